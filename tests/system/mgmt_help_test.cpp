// Every help table on the running router: each family help command is run
// at the prompt (its pager answered), and every command name its rows list
// is looked up by the shell as a function of the image.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "router_unit.h"

namespace {

using namespace routerunit;
using bootunit::Unit;

const char kPager[] = "Type <CR> to continue, Q<CR> to stop: ";

// A shell line and what it printed up to the next prompt, the help pager
// answered with <CR> each time it asks.
std::string run(Unit& u, const std::string& line) {
    u.since();
    u.type(line);
    std::string out;
    size_t answered = 0;
    for (int k = 0; k < 400; k++) {
        bool done = u.waitFor(kPrompt, 1);
        out += u.since();
        if (done) return out;
        size_t asked = 0;
        for (size_t at = out.find(kPager); at != std::string::npos; at = out.find(kPager, at + 1)) asked++;
        for (; answered < asked; answered++) u.type("");
    }
    return "<no prompt>: " + out;
}

// Words that open a row without naming a command: headings, notes and the
// arguments explained under a command.
const std::set<std::string> kNotCommands = {
    "Simple", "Read", "Memory", "Tape", "CLE", "conventions", "leaves", "leaf", "length", "use", "func",
    "OS", "option", "cmd", "dir", "blocking", "archive", "Diagnostic", "See", "Type", "value",
};

// The command names a help listing shows: the first word of each row.
std::vector<std::string> namesOf(const std::string& out) {
    std::vector<std::string> names;
    std::regex word(R"(^[ \t]*\**[ \t]*([A-Za-z_][A-Za-z0-9_]*)([ \t(]|$))");
    std::istringstream in(out);
    bool first = true;
    for (std::string line; std::getline(in, line);) {
        if (first) {  // the command's own echo
            first = false;
            continue;
        }
        if (line.find(kPrompt) != std::string::npos) break;
        std::smatch m;
        if (std::regex_search(line, m, word) && !kNotCommands.count(m[1])) names.push_back(m[1]);
    }
    return names;
}

TEST(MgmtHelp, EveryListedCommandIsAFunctionOfTheImage) {
    bootunit::TempDir tmp;
    Unit u(defaultBoard(tmp.path), tmp.path + "/state");
    logIn(u);
    // The family help commands, the main list first: it names the others.
    const std::vector<std::string> families = {
        "help",    "cleHelp",     "diagHelp", "hlthChkHelp", "ioHelp",      "mapHelp",
        "netHelp", "snmpHelp",    "userHelp", "pvlHelp",     "xfqHelp",     "testHelp",
        "tapeHelp", "tapeCmdHelp", "mtHelp",  "memTestHelp", "stHelp",      "grabTar",
    };
    std::set<std::string> names, diagNames;
    for (const std::string& f : families) {
        std::string out = run(u, f);
        ASSERT_EQ(out.find("<no prompt>"), std::string::npos) << f << ": " << out;
        EXPECT_EQ(out.find("undefined symbol"), std::string::npos) << out;
        std::vector<std::string> listed = namesOf(out);
        EXPECT_FALSE(listed.empty()) << f << ": " << out;
        // The diagnostic commands come with the diagnostics module, in
        // diagnostic mode only (looked up there by its own test).
        (f == "diagHelp" ? diagNames : names).insert(listed.begin(), listed.end());
    }
    EXPECT_EQ(diagNames, (std::set<std::string>{"elTest", "fcSlotTest", "normalBoot", "scsiChannelTest"}));

    // Each name is a function the shell finds: its address is a value and
    // the symbol table has it as text.
    std::string missing;
    for (const std::string& n : names) {
        std::string out = run(u, "&" + n);
        if (out.find("undefined symbol") != std::string::npos || out.find("value = ") == std::string::npos) {
            missing += n + " ";
            continue;
        }
        out = run(u, "lkup \"" + n + "\"");
        std::regex row("\n" + n + " +0x[0-9a-f]{8} text");
        if (!std::regex_search(out, row)) missing += n + "(not text) ";
    }
    EXPECT_EQ(missing, "");
}

}  // namespace
