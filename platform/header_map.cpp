/*
 * Keeps header fields in a vector whose first used_ slots are live; the slots behind them are
 * spares whose strings keep their capacity for later fields. Lookups ignore ASCII case and scan
 * from the front, so the first match wins. Set and Add store new keys through append, which brings
 * them into canonical form, while Set and Del close gaps by swapping fields forward and then
 * lowering used_.
 */
#include "platform/header_map.h"

#include <algorithm>
#include <array>

namespace platform {
namespace {

// The characters a field name may hold (RFC 9110 "tchar"), looked up rather
// than tested: every response header passes through here.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

// The two cases of an ASCII letter differ only in bit 0x20: 'A' is 0x41, 'a' is 0x61. The range
// test leaves every other character as it is.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c & ~0x20) : c; }

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return lower(x) == lower(y); });
}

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
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return kTokenChars[static_cast<unsigned char>(c)];
    });
}

std::string CanonicalHeaderKey(std::string_view key) {
    std::string out(key);
    canonicalize(out);
    return out;
}

HeaderMap::Field* HeaderMap::find(std::string_view key) {
    for (std::size_t i = 0; i < used_; ++i) {
        if (equalFold(fields_[i].key, key)) return &fields_[i];
    }
    return nullptr;
}

HeaderMap::Field& HeaderMap::append(std::string_view key, std::string_view value) {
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
    return field;
}

void HeaderMap::Set(std::string_view key, std::string_view value) {
    Field* first = find(key);
    if (first == nullptr) {
        append(key, value);
        return;
    }
    first->value.assign(value);
    // Remove later values of the same key, keeping the order of the others.
    auto* keep = first + 1;
    for (auto* f = first + 1; f != fields_.data() + used_; ++f) {
        if (equalFold(f->key, key)) continue;
        // Swapping instead of overwriting moves a dropped field's strings behind used_, where
        // append can reuse them. With A=1, B, A=2, C, setting A leaves B in place, skips the
        // second A and swaps C with it: A, B, C stay live and used_ becomes 3.
        if (keep != f) std::swap(*keep, *f);
        ++keep;
    }
    used_ = static_cast<std::size_t>(keep - fields_.data());
}

void HeaderMap::Assign(const HeaderMap& other) {
    // Without this, Clear would empty the map being copied and the loop would find no fields.
    if (this == &other) return;
    Clear();
    for (const Field& field : other) {
        if (used_ == fields_.size()) fields_.emplace_back();
        Field& copy = fields_[used_++];
        // The other map's keys went through canonicalize when they were stored, so a plain copy is
        // enough.
        copy.key.assign(field.key);
        copy.value.assign(field.value);
    }
}

bool HeaderMap::operator==(const HeaderMap& other) const {
    return std::equal(begin(), end(), other.begin(), other.end(), [](const Field& a, const Field& b) {
        // Keys compare exactly: canonical form has already evened out their case, except in keys
        // that are not field names.
        return a.key == b.key && a.value == b.value;
    });
}

void HeaderMap::Add(std::string_view key, std::string_view value) { append(key, value); }

std::string_view HeaderMap::Get(std::string_view key) const {
    for (const Field& f : *this) {
        // The view points into the stored string, so it must not be used after that field changes.
        if (equalFold(f.key, key)) return f.value;
    }
    return {};
}

bool HeaderMap::Has(std::string_view key) const {
    return std::any_of(begin(), end(), [&](const Field& f) { return equalFold(f.key, key); });
}

void HeaderMap::Del(std::string_view key) {
    auto* keep = fields_.data();
    for (auto* f = fields_.data(); f != fields_.data() + used_; ++f) {
        if (equalFold(f->key, key)) continue;
        if (keep != f) std::swap(*keep, *f);
        ++keep;
    }
    used_ = static_cast<std::size_t>(keep - fields_.data());
}

}  // namespace platform
