// A reader of the part of TOML that board descriptions use: tables
// ([a.b]), arrays of tables ([[a.b]]), keys with string, integer (decimal,
// hexadecimal 0x, underscores), boolean values and arrays of them, and
// comments. The document becomes a flat list of dotted keys: a table's keys
// are "a.b.key", the n-th entry of an array of tables is "a.b.n.key" and an
// array's elements are "key.n".
#pragma once

#include <string>
#include <vector>

struct TomlValue {
    enum Kind { STRING, INTEGER, BOOLEAN, ARRAY } kind;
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
