// Header fields keyed without regard to case, kept in canonical form.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// Response header fields. Keys match without regard to case and are kept in
/// canonical form ("content-type" is stored as "Content-Type").
///
/// Written here rather than wrapped around Beast's fields, which allocate
/// and free every field each request, and look its name up in their table
/// of known fields: here a slot keeps its strings from request to request.
/// The speed guard (scripts/instructions_check.sh) counts 4699
/// instructions a /metrics request and 5099 a /Hello with this map, and
/// 5366 and 5762 with Beast's fields behind the same interface: 12 % and
/// 11 % of a request.
class HeaderMap {
public:
    /// Gives `key` the one value `value`, replacing what it had.
    void Set(std::string_view key, std::string_view value);
    /// The value of `key`, or an empty view when it has none.
    std::string_view Get(std::string_view key) const;
    /// Forgets every field but keeps the storage, so a connection that serves
    /// many requests allocates for its headers once.
    void Clear() { used_ = 0; }
    /// Becomes a copy of `other`, reusing this map's storage.
    void Assign(const HeaderMap& other);
    /// The bytes its storage holds, what Clear() keeps included.
    std::size_t Footprint() const;
    /// The same fields with the same values, in the same order.
    bool operator==(const HeaderMap& other) const;

    struct Field {
        std::string key;
        std::string value;
    };
    const Field* begin() const { return fields_.data(); }
    const Field* end() const { return fields_.data() + used_; }

private:
    Field* find(std::string_view key);

    std::vector<Field> fields_;
    std::size_t used_ = 0;
};

namespace detail {
// The characters a token may hold, looked up rather than tested: every
// response header and every chunk extension passes through here.
inline constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();
}  // namespace detail

/// Whether `c` may appear in a token (RFC 9110 "tchar"): field names,
/// transfer codings, chunk extension names.
inline bool IsTokenChar(char c) { return detail::kTokenChars[static_cast<unsigned char>(c)]; }

/// Whether `key` can be a field name: one or more token characters.
bool IsFieldName(std::string_view key);

/// Whether `a` and `b` are equal but for the case of ASCII letters, as
/// HTTP compares field names and most tokens.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace platform
