-- Counts the responses of each status class and prints them when wrk ends:
-- "/Hello" answers 500 by design, so wrk's own "Non-2xx" line says nothing.
-- A file after wrk's "--" is the request to send, as with request.lua.
local threads = {}
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "request.lua")
local sendRecorded = init

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  sendRecorded(args)
  non5xx = 0
  total = 0
end

function response(status, headers, body)
  total = total + 1
  if status < 500 or status > 599 then
    non5xx = non5xx + 1
  end
end

function done(summary, latency, requests)
  local n, t = 0, 0
  for _, thread in ipairs(threads) do
    n = n + thread:get("non5xx")
    t = t + thread:get("total")
  end
  io.write(string.format("Status: non-5xx %d of %d\n", n, t))
end
