// The response header map, and the token and case rules of HTTP field names.
#include "platform/http/header_map.h"

#include <algorithm>
#include <array>

#include <boost/beast/core/string.hpp>

namespace platform {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c & ~0x20) : c; }

// "Content-Type" for "content-TYPE": the first letter and every letter after
// a hyphen upper case, the rest lower case. A key holding a character that
// cannot appear in a field name stays as it is.
void canonicalize(std::string& key) {
    if (!IsFieldName(key)) return;
    bool startOfWord = true;
    for (char& c : key) {
        c = startOfWord ? upper(c) : lower(c);
        startOfWord = c == '-';
    }
}

}  // namespace

bool IsFieldName(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), IsTokenChar);
}

bool EqualFold(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

HeaderMap::Field* HeaderMap::find(std::string_view key) {
    for (std::size_t i = 0; i < used_; ++i) {
        if (EqualFold(fields_[i].key, key)) return &fields_[i];
    }
    return nullptr;
}

std::size_t HeaderMap::Footprint() const {
    std::size_t bytes = fields_.capacity() * sizeof(Field);
    for (const Field& field : fields_) bytes += field.key.capacity() + field.value.capacity();
    return bytes;
}

void HeaderMap::Set(std::string_view key, std::string_view value) {
    if (Field* field = find(key)) {
        field->value.assign(value);
        return;
    }
    if (used_ == fields_.size()) fields_.emplace_back();
    Field& field = fields_[used_++];
    // A slot keeps its key from an earlier request, in canonical form like
    // every key stored; a handler that sets the same fields every time finds
    // them there. assign() reuses the strings' capacity.
    if (field.key != key) {
        field.key.assign(key);
        canonicalize(field.key);
    }
    field.value.assign(value);
}

void HeaderMap::Assign(const HeaderMap& other) {
    if (this == &other) return;
    Clear();
    for (const Field& field : other) {
        if (used_ == fields_.size()) fields_.emplace_back();
        Field& copy = fields_[used_++];
        copy.key.assign(field.key);
        copy.value.assign(field.value);
    }
}

bool HeaderMap::operator==(const HeaderMap& other) const {
    return std::equal(
        begin(), end(), other.begin(), other.end(),
        [](const Field& a, const Field& b) { return a.key == b.key && a.value == b.value; });
}

std::string_view HeaderMap::Get(std::string_view key) const {
    for (const Field& f : *this) {
        if (EqualFold(f.key, key)) return f.value;
    }
    return {};
}

}  // namespace platform
