// mkscripts: builds one SCRIPTS program at build time and writes the header
// the firmware includes: the instruction words, each label's byte offset,
// the list of words that take the load address, and one list per outside
// symbol (E_<symbol>_Used) of the words that take its value.
//
//   mkscripts <name> <output header>
//
// The program comes from the source linked with this driver, which defines
// scriptsBuild(Program&).
#include <cstdio>
#include <exception>

#include "scripts.h"

void scriptsBuild(scripts::Program& p);

namespace {

void list(FILE* f, const char* type, const std::string& name, const std::vector<uint32_t>& v, bool hex) {
    fprintf(f, "inline constexpr %s %s[%zu] = {", type, name.c_str(), v.empty() ? (size_t)1 : v.size());
    for (size_t k = 0; k < v.size(); k++) {
        fputs(k % 6 ? " " : "\n    ", f);
        fprintf(f, hex ? "0x%08xu," : "%uu,", v[k]);
    }
    if (v.empty()) fprintf(f, "0");
    fprintf(f, "\n};\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: mkscripts <name> <output header>\n");
        return 2;
    }
    std::string name = argv[1];
    scripts::Program p;
    try {
        scriptsBuild(p);
        p.finish();
    } catch (const std::exception& e) {
        fprintf(stderr, "mkscripts %s: %s\n", name.c_str(), e.what());
        return 1;
    }
    FILE* f = fopen(argv[2], "w");
    if (!f) {
        perror(argv[2]);
        return 1;
    }
    fprintf(f, "// The SCRIPTS program %s, made by mkscripts; do not edit.\n#pragma once\n\n#include <stdint.h>\n\n",
            name.c_str());
    fprintf(f, "inline constexpr uint32_t %s_WORDS = %zu;\n", name.c_str(), p.words.size());
    list(f, "uint32_t", name, p.words, true);
    for (const auto& l : p.labels) fprintf(f, "inline constexpr uint32_t %s_%s = %u;\n", name.c_str(), l.first.c_str(), l.second);
    fprintf(f, "inline constexpr uint32_t %s_RELOCS = %zu;\n", name.c_str(), p.relocs.size());
    list(f, "uint32_t", name + "_Reloc", p.relocs, false);
    for (const auto& s : p.patches) {
        fprintf(f, "inline constexpr uint32_t E_%s_Count = %zu;\n", s.first.c_str(), s.second.size());
        list(f, "uint32_t", "E_" + s.first + "_Used", s.second, false);
    }
    if (fclose(f) != 0) {
        perror(argv[2]);
        return 1;
    }
    return 0;
}
