// Help tables and their pager: row counts and literal rows, the prompt before
// every 20th row, stopping with q or Q, empty and missing tables.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/help.h"
#include "support/ktest.h"

namespace {

const std::string kPrompt = "\nType <CR> to continue, Q<CR> to stop: ";
const std::string kTrailer = "\nSee User's Guide for more infomation\n\n";

// Runs fn with standard input fed from `answers` (then end of file) and
// returns what it printed on standard output.
template <typename Fn>
std::string runWithInput(const std::string& answers, Fn fn) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(write(p[1], answers.data(), answers.size()), (ssize_t)answers.size());
    close(p[1]);
    int saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    clearerr(stdin);
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    return out;
}

std::string rows(const char* const* table, int first, int last) {
    std::string s;
    for (int k = first; k <= last; k++) s += std::string(table[k - 1]) + "\n";
    return s;
}

int countRows(const char* const* t) {
    int n = 0;
    while (t[n]) n++;
    return n;
}

}  // namespace

TEST(Help, TablesHaveTheirRows) {
    struct {
        const char* const* table;
        int rows;
        const char* first;
        const char* last;
    } cases[] = {
        {helpTable, 52, "help                       Print this list",
         "uptime                    Display time since last boot"},
        {netHelpTable, 23, "arptabShow       - Display a list of known ARP entries",
         "udpstatShow      - Display statistics for UDP"},
        {userHelpTable, 3, "userAdd    \"username\",\"password\" - Add user to user list",
         "userList                         - Display user list"},
        {diagHelpTable, 5, " ** Diagnostic commands:  Available in Diagnostic Mode Only **",
         "scsiChannelTest <x,y> Test specified SCSI Channels w/loop-back cable"},
        {hlthChkHelpTable, 5, "hlthChkIntervalGet            - Display Check Interval",
         "hlthChkNow                    - Run Health Check Now"},
        {mapHelpTable, 5, "mapCompressDatabase - Compress Device Map Database (reboot required)",
         "mapWinnowDatabase   - Remove unatached devices from database"},
        {snmpHelpTable, 9, "snmpCommunitiesShow", "trapDestShow"},
        {pvlHelpTable, 11, "pvlAccessApply", "pvlTypeSet [host index]\"OS type string\""},
        {xfqHelpTable, 11, "xfqAccessApply", "xfqTypeSet [host index]\"OS type string\""},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(countRows(c.table), c.rows) << c.first;
        EXPECT_STREQ(c.table[0], c.first);
        EXPECT_STREQ(c.table[c.rows - 1], c.last);
    }
    // Rows whose exact form is easy to lose.
    EXPECT_STREQ(helpTable[9], "");
    EXPECT_STREQ(helpTable[15], "");
    EXPECT_STREQ(helpTable[16], "");
    EXPECT_STREQ(helpTable[38], "setFcFrameSize [chan],[size] Set FC Frame Size ");
    EXPECT_STREQ(helpTable[41],
                 "                             OS may be \"zol\", \"nt\", \"solaris\", \"hpux\", \"kt900\", "
                 "\"autosense/nt\", ...");
    EXPECT_STREQ(netHelpTable[11], "icmpstatShow     - Display statistics for ICMP");
    EXPECT_STREQ(pvlHelpTable[9], "pvlSparseAccessSet [host index],\"LUN string\"<access>");
    EXPECT_STREQ(xfqHelpTable[4], "xfqConnectionSet [host index],\"host connection string\"");
    // The user rows line up their descriptions in one column.
    size_t col = std::string(userHelpTable[0]).find(" - ");
    for (int k = 0; k < 3; k++) EXPECT_EQ(std::string(userHelpTable[k]).find(" - "), col);
    EXPECT_EQ(std::string(userHelpTable[1]).substr(0, 11), "userDelete ");
}

TEST(Help, PagesEveryTwentiethRow) {
    ktest::AsTask self(100);
    std::string out = runWithInput("\n\n", [] { EXPECT_EQ(help(), 0); });
    std::string want = "\n" + rows(helpTable, 1, 19) + kPrompt + "\n" + rows(helpTable, 20, 39) + kPrompt +
                       "\n" + rows(helpTable, 40, 52) + kTrailer;
    EXPECT_EQ(out, want);
    // Any answer but q goes on; end of input too.
    out = runWithInput("x", [] { help(); });
    EXPECT_EQ(out, want);
}

TEST(Help, QuitAtThePrompt) {
    ktest::AsTask self(100);
    for (const char* answer : {"q", "Q"}) {
        std::string out = runWithInput(answer, [] { EXPECT_EQ(help(), 0); });
        EXPECT_EQ(out, "\n" + rows(helpTable, 1, 19) + kPrompt + kTrailer) << answer;
    }
    // Quitting at the second prompt keeps the second page.
    std::string out = runWithInput("\nq", [] { help(); });
    EXPECT_EQ(out, "\n" + rows(helpTable, 1, 19) + kPrompt + "\n" + rows(helpTable, 20, 39) + kPrompt + kTrailer);
}

TEST(Help, ShortAndEmptyTables) {
    ktest::AsTask self(100);
    // A table shorter than a page never asks.
    std::string out = runWithInput("", [] { EXPECT_EQ(netHelp(), 0); });
    EXPECT_EQ(out, "\n" + rows(netHelpTable, 1, 19) + kPrompt + "\n" + rows(netHelpTable, 20, 23) + kTrailer);
    out = runWithInput("", [] { EXPECT_EQ(mapHelp(), 0); });
    EXPECT_EQ(out, "\n" + rows(mapHelpTable, 1, 5) + kTrailer);
    static const char* const empty[] = {nullptr};
    out = runWithInput("", [] { EXPECT_EQ(show_help(empty), 0); });
    EXPECT_EQ(out, "\n" + kTrailer);
    out = runWithInput("", [] { EXPECT_EQ(show_help(nullptr), 0); });
    EXPECT_EQ(out, "\n" + kTrailer);
}

TEST(Help, EveryFamilyCommandPrintsItsTable) {
    ktest::AsTask self(100);
    struct {
        int (*cmd)(void);
        const char* const* table;
    } cases[] = {{userHelp, userHelpTable},       {diagHelp, diagHelpTable}, {hlthChkHelp, hlthChkHelpTable},
                 {snmpHelp, snmpHelpTable},       {pvlHelp, pvlHelpTable},   {xfqHelp, xfqHelpTable}};
    for (const auto& c : cases) {
        std::string out = runWithInput("", [&] { EXPECT_EQ(c.cmd(), 0); });
        EXPECT_EQ(out, "\n" + rows(c.table, 1, countRows(c.table)) + kTrailer);
    }
}

TEST(Help, Uptime) {
    ktest::AsTask self(100);
    std::string out = runWithInput("", [] { EXPECT_EQ(uptime(), 0); });
    EXPECT_EQ(out.rfind("Elapsed time since reset: ", 0), 0u) << out;
    EXPECT_EQ(grabTar(), 0);  // no tar library in this image
}
