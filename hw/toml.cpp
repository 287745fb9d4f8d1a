// The board description's TOML reader: toml++ parses the document, which is
// then laid out as the flat list of dotted keys that toml.h describes.
#include "hw/toml.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string_view>

#include <toml++/toml.h>

namespace {

int lineOf(const toml::node& n) { return (int)n.source().begin.line; }

struct Flattener {
    TomlDoc& doc;
    // Entries with where they were written, to put them in document order.
    std::vector<std::pair<std::pair<int, int>, size_t>> order;

    void add(const std::string& key, const TomlValue& v, const toml::node& n) {
        order.push_back({{lineOf(n), (int)n.source().begin.column}, doc.entries.size()});
        doc.entries.push_back({key, v});
    }
    void node(const std::string& key, const toml::node& n) {
        TomlValue v;
        v.line = lineOf(n);
        if (const toml::table* t = n.as_table()) {
            table(key + ".", *t);
        } else if (const toml::array* a = n.as_array()) {
            // An array of tables is its entries ("key.n.x"); any other
            // array is itself an entry, then its elements ("key.n").
            if (!a->is_array_of_tables()) {
                v.kind = TomlValue::ARRAY;
                add(key, v, n);
            }
            for (size_t k = 0; k < a->size(); k++) node(key + "." + std::to_string(k), *a->get(k));
        } else if (n.is_string()) {
            v.kind = TomlValue::STRING;
            v.str = n.as_string()->get();
            add(key, v, n);
        } else if (n.is_integer()) {
            v.kind = TomlValue::INTEGER;
            v.num = n.as_integer()->get();
            add(key, v, n);
        } else if (n.is_boolean()) {
            v.kind = TomlValue::BOOLEAN;
            v.num = n.as_boolean()->get() ? 1 : 0;
            add(key, v, n);
        } else {
            // A float, date or time: valid TOML that no setting takes; it
            // is kept (as its text) so that the reader names it.
            v.kind = TomlValue::OTHER;
            std::ostringstream text;
            n.visit([&](auto&& x) { text << x; });
            v.str = text.str();
            add(key, v, n);
        }
    }
    void table(const std::string& prefix, const toml::table& t) {
        for (auto&& [k, n] : t) node(prefix + std::string(k.str()), n);
    }
};

}  // namespace

const TomlValue* TomlDoc::find(const std::string& key) const {
    for (auto& e : entries)
        if (e.first == key) return &e.second;
    return nullptr;
}

int TomlDoc::count(const std::string& key) const {
    int n = 0;
    while (true) {
        std::string prefix = key + "." + std::to_string(n) + ".";
        std::string exact = key + "." + std::to_string(n);
        bool any = false;
        for (auto& e : entries)
            if (e.first == exact || e.first.compare(0, prefix.size(), prefix) == 0) any = true;
        if (!any) return n;
        n++;
    }
}

bool tomlParse(const std::string& text, const std::string& name, TomlDoc& doc, std::string& err) {
    toml::table root;
    try {
        root = toml::parse(std::string_view(text), std::string_view(name));
    } catch (const toml::parse_error& e) {
        err = name + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return false;
    }
    TomlDoc flat;
    Flattener f{flat, {}};
    f.table("", root);
    std::stable_sort(f.order.begin(), f.order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& o : f.order) doc.entries.push_back(std::move(flat.entries[o.second]));
    err.clear();
    return true;
}

bool TomlReader::fail(const TomlValue* v, const std::string& what) {
    if (err.empty()) err = name + ":" + std::to_string(v ? v->line : 0) + ": " + what;
    return false;
}

bool TomlReader::str(const std::string& key, char* dst, size_t n) {
    const TomlValue* v = doc.find(key);
    if (!v) return true;
    if (v->kind != TomlValue::STRING) return fail(v, key + " must be a string");
    if (v->str.size() >= n) return fail(v, key + " is longer than " + std::to_string(n - 1));
    snprintf(dst, n, "%s", v->str.c_str());
    return true;
}

bool TomlReader::flag(const std::string& key, int* dst) {
    const TomlValue* v = doc.find(key);
    if (!v) return true;
    if (v->kind != TomlValue::BOOLEAN) return fail(v, key + " must be true or false");
    *dst = (int)v->num;
    return true;
}
