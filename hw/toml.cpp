// The board description's TOML reader (see toml.h for the subset).
#include "hw/toml.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

namespace {

struct Parser {
    const std::string& s;
    const std::string& name;
    size_t i = 0;
    int line = 1;
    std::string err;

    Parser(const std::string& text, const std::string& n) : s(text), name(n) {}

    bool fail(const std::string& what) {
        if (err.empty()) err = name + ":" + std::to_string(line) + ": " + what;
        return false;
    }
    bool end() const { return i >= s.size(); }
    void blanks() {
        while (!end() && (s[i] == ' ' || s[i] == '\t')) i++;
    }
    // Blanks, comments and line ends (inside arrays).
    void space() {
        for (;;) {
            blanks();
            if (!end() && s[i] == '#')
                while (!end() && s[i] != '\n') i++;
            if (!end() && (s[i] == '\n' || s[i] == '\r')) {
                if (s[i] == '\n') line++;
                i++;
                continue;
            }
            return;
        }
    }
    // The rest of a line must be blank or a comment.
    bool lineEnd() {
        blanks();
        if (!end() && s[i] == '#')
            while (!end() && s[i] != '\n') i++;
        if (!end() && s[i] == '\r') i++;
        if (end()) return true;
        if (s[i] != '\n') return fail(std::string("unexpected '") + s[i] + "' after the value");
        i++;
        line++;
        return true;
    }
    bool key(std::string& out) {
        out.clear();
        for (;;) {
            blanks();
            std::string part;
            if (!end() && s[i] == '"') {
                TomlValue v;
                if (!string(v)) return false;
                part = v.str;
            } else {
                while (!end() && (isalnum((unsigned char)s[i]) || s[i] == '_' || s[i] == '-')) part += s[i++];
            }
            if (part.empty()) return fail("a key is missing");
            out += out.empty() ? part : "." + part;
            blanks();
            if (end() || s[i] != '.') return true;
            i++;
        }
    }
    bool string(TomlValue& v) {
        v.kind = TomlValue::STRING;
        v.line = line;
        i++;  // opening quote
        while (!end() && s[i] != '"') {
            char c = s[i++];
            if (c == '\n') return fail("unterminated string");
            if (c == '\\') {
                if (end()) return fail("unterminated string");
                char e = s[i++];
                switch (e) {
                    case 'n': c = '\n'; break;
                    case 't': c = '\t'; break;
                    case 'r': c = '\r'; break;
                    case '"': c = '"'; break;
                    case '\\': c = '\\'; break;
                    default: return fail(std::string("unknown escape \\") + e);
                }
            }
            v.str += c;
        }
        if (end()) return fail("unterminated string");
        i++;
        return true;
    }
    bool value(TomlValue& v, std::vector<TomlValue>* elems) {
        blanks();
        v.line = line;
        if (end()) return fail("a value is missing");
        char c = s[i];
        if (c == '"') return string(v);
        if (c == '[') {
            if (!elems) return fail("arrays inside arrays are not supported");
            v.kind = TomlValue::ARRAY;
            i++;
            for (;;) {
                space();
                if (end()) return fail("unterminated array");
                if (s[i] == ']') {
                    i++;
                    return true;
                }
                TomlValue e;
                if (!value(e, nullptr)) return false;
                elems->push_back(e);
                space();
                if (!end() && s[i] == ',') {
                    i++;
                    continue;
                }
                if (!end() && s[i] == ']') continue;
                return fail("expected ',' or ']' in the array");
            }
        }
        std::string word;
        while (!end() && (isalnum((unsigned char)s[i]) || s[i] == '_' || s[i] == '-' || s[i] == '+'))
            word += s[i++];
        if (word == "true" || word == "false") {
            v.kind = TomlValue::BOOLEAN;
            v.num = word == "true";
            return true;
        }
        std::string digits;
        for (char d : word)
            if (d != '_') digits += d;
        if (digits.empty()) return fail("a value is missing");
        char* stop = nullptr;
        bool neg = digits[0] == '-';
        std::string body = (neg || digits[0] == '+') ? digits.substr(1) : digits;
        int base = 10;
        if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
            base = 16;
            body = body.substr(2);
        }
        if (body.empty()) return fail("bad number '" + word + "'");
        unsigned long long n = strtoull(body.c_str(), &stop, base);
        if (*stop) return fail("bad value '" + word + "' (strings need quotes)");
        v.kind = TomlValue::INTEGER;
        v.num = neg ? -(long long)n : (long long)n;
        return true;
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
    Parser p(text, name);
    std::string table;
    std::map<std::string, int> arrayCount;  // arrays of tables
    std::set<std::string> tables, keys;
    for (;;) {
        p.space();
        if (p.end()) break;
        if (p.s[p.i] == '[') {
            bool array = p.i + 1 < p.s.size() && p.s[p.i + 1] == '[';
            p.i += array ? 2 : 1;
            std::string k;
            if (!p.key(k)) break;
            p.blanks();
            if (p.end() || p.s[p.i] != ']' || (array && (p.i + 1 >= p.s.size() || p.s[p.i + 1] != ']'))) {
                p.fail(array ? "expected ']]'" : "expected ']'");
                break;
            }
            p.i += array ? 2 : 1;
            if (array) {
                table = k + "." + std::to_string(arrayCount[k]++);
            } else {
                if (!tables.insert(k).second) {
                    p.fail("table [" + k + "] defined twice");
                    break;
                }
                table = k;
            }
            if (!p.lineEnd()) break;
            continue;
        }
        std::string k;
        if (!p.key(k)) break;
        p.blanks();
        if (p.end() || p.s[p.i] != '=') {
            p.fail("expected '=' after " + k);
            break;
        }
        p.i++;
        TomlValue v;
        std::vector<TomlValue> elems;
        if (!p.value(v, &elems)) break;
        std::string full = table.empty() ? k : table + "." + k;
        if (!keys.insert(full).second) {
            p.fail("key " + full + " defined twice");
            break;
        }
        doc.entries.push_back({full, v});
        for (size_t n = 0; n < elems.size(); n++) doc.entries.push_back({full + "." + std::to_string(n), elems[n]});
        if (!p.lineEnd()) break;
    }
    err = p.err;
    return err.empty();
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
