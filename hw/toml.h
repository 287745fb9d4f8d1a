// The board description's TOML (any valid TOML document, read with toml++)
// as a flat list of dotted keys: a table's keys, inline or not, are
// "a.b.key", the n-th entry of an array of tables is "a.b.n.key" and an
// array's elements are "key.n". Settings take strings, integers, booleans
// and arrays of them; other values (floats, dates and times) are kept as
// OTHER, so that reading them as a setting names the line.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

struct TomlValue {
    enum Kind { STRING, INTEGER, BOOLEAN, ARRAY, OTHER } kind;
    std::string str;
    long long num = 0;
    int line = 0;  // where it was defined
};

struct TomlDoc {
    std::vector<std::pair<std::string, TomlValue>> entries;  // in document order
    const TomlValue* find(const std::string& key) const;
    // Number of entries of an array of tables (or elements of an array).
    int count(const std::string& key) const;
};

// Parses text; on an error returns false with "name:line: what" in err.
bool tomlParse(const std::string& text, const std::string& name, TomlDoc& doc, std::string& err);

// Typed reads of a parsed document's keys. A key that is not there leaves
// its destination alone; one of the wrong kind or out of range gives false
// and keeps the first such error, "name:line: what", in err.
struct TomlReader {
    const TomlDoc& doc;
    const std::string& name;
    std::string& err;

    // Records what is wrong with v (NULL: line 0) unless an error is kept.
    bool fail(const TomlValue* v, const std::string& what);
    // A string that fits n bytes with its terminator.
    bool str(const std::string& key, char* dst, size_t n);
    // An integer from lo to hi.
    template <typename T>
    bool num(const std::string& key, long long lo, long long hi, T* dst) {
        const TomlValue* v = doc.find(key);
        if (!v) return true;
        if (v->kind != TomlValue::INTEGER) return fail(v, key + " must be a number");
        if (v->num < lo || v->num > hi)
            return fail(v, key + " must be between " + std::to_string(lo) + " and " + std::to_string(hi));
        *dst = (std::remove_reference_t<T>)v->num;
        return true;
    }
    // A boolean, as 1 or 0.
    bool flag(const std::string& key, int* dst);
};
