// The HTTP vocabulary the service's handlers see: the header map, the
// response writer, the request and the handler type. Nothing here exposes
// the HTTP library underneath.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace platform {

/// Response header fields. Keys match without regard to case and are kept in
/// canonical form ("content-type" is stored as "Content-Type").
class HeaderMap {
public:
    /// Replaces every value of `key` with `value`.
    void Set(std::string_view key, std::string_view value);
    /// Adds `value` to `key`, keeping the values it had.
    void Add(std::string_view key, std::string_view value);
    /// The first value of `key`, or an empty view when it has none.
    std::string_view Get(std::string_view key) const;
    bool Has(std::string_view key) const;
    void Del(std::string_view key);
    /// Forgets every field but keeps the storage, so a connection that serves
    /// many requests allocates for its headers once.
    void Clear() { used_ = 0; }
    /// Becomes a copy of `other`, reusing this map's storage.
    void Assign(const HeaderMap& other);

    struct Field {
        std::string key;
        std::string value;
    };
    const Field* begin() const { return fields_.data(); }
    const Field* end() const { return fields_.data() + used_; }

private:
    Field* find(std::string_view key);
    Field& append(std::string_view key, std::string_view value);

    std::vector<Field> fields_;
    std::size_t used_ = 0;
};

/// "Content-Type" for "content-TYPE": the first letter and every letter after
/// a hyphen upper case, the rest lower case. A key holding a character that
/// cannot appear in a field name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

struct WriteResult {
    std::size_t count = 0;
    std::error_code error;
};

/// The response side of one request as a handler sees it.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    /// The response's header map; changes after WriteHeader have no effect.
    virtual HeaderMap& Header() = 0;
    /// Fixes the status and the headers. Only the first call counts.
    virtual void WriteHeader(int statusCode) = 0;
    /// Appends body bytes; fixes status 200 first when WriteHeader has not
    /// been called.
    virtual WriteResult Write(std::string_view bytes) = 0;
};

/// The parsed request. The views point into the connection's input and stay
/// valid until the handler returns.
struct Request {
    std::string_view Method;
    std::string_view Target;
    /// 10 for HTTP/1.0, 11 for HTTP/1.1.
    int Version = 11;
};

/// A handler is a coroutine: it may await timers or I/O without holding a
/// thread. A handler must outlive every request it serves.
using RequestHandler =
    std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

/// Suspends the calling handler for at least `duration` (its end rounded up
/// to the next millisecond); only that request waits.
boost::asio::awaitable<void> Sleep(std::chrono::steady_clock::duration duration);

}  // namespace platform
