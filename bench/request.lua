-- Sends, on every connection, the request recorded in the file named after
-- wrk's "--" (bench/requests/), byte for byte, in place of wrk's own 47
-- bytes: Prometheus's scrape, curl's or a browser's request, as they send
-- it. The request is still built once, when a thread starts, so wrk does no
-- more work per request than with its own.
--
--   wrk -s bench/request.lua URL -- bench/requests/prometheus.http
function init(args)
  if not args[1] then return end
  local file = assert(io.open(args[1], "rb"))
  local request = file:read("*a")
  file:close()
  assert(request:sub(-4) == "\r\n\r\n", args[1] .. ": not one request head ending in an empty line")
  -- wrk formats the thread's one request once init returns.
  wrk.format = function() return request end
end
