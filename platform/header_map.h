// Header fields keyed without regard to case, kept in canonical form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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
    Field& append(std::string_view key, std::string_view value);

    std::vector<Field> fields_;
    std::size_t used_ = 0;
};

/// Whether `key` can be a field name: one or more token characters.
bool IsFieldName(std::string_view key);

/// "Content-Type" for "content-TYPE": the first letter and every letter after
/// a hyphen upper case, the rest lower case. A key holding a character that
/// cannot appear in a field name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

}  // namespace platform
