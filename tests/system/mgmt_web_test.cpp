// The web interface of the running router, started by the factory start-up
// script: curl fetches every page with the operator's login, and nothing
// without it; missing pages and secrets answer 404. A headless browser,
// where the host has one, draws each page into a PNG of the test's build
// folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "router_unit.h"

namespace {

using namespace routerunit;
using bootunit::Unit;

std::string base() { return "http://127.0.0.1:" + std::to_string(80 + bootunit::portOffset()); }

// curl's status code, the body in *body.
int get(const std::string& path, const std::string& login, std::string* body) {
    std::string out;
    std::string user = login.empty() ? "" : " --user " + login;
    int rc = ktest::runHost("curl -s -S --max-time 20 --path-as-is -w '\n%{http_code}'" + user + " '" + base() +
                                path + "'",
                            &out);
    if (rc != 0) return -rc;
    size_t nl = out.rfind('\n');
    *body = out.substr(0, nl);
    return std::stoi(out.substr(nl + 1));
}

struct Page {
    const char* path;
    const char* shows;
};

// Every page the home page leads to, the start-up script's and a text view
// of a file of /nvfs.
const Page kPages[] = {
    {"/", "Halvex Home"},
    {"/www/home.htm", "Startup Script: "},
    {"/www/status.htm", "Halvex Status"},
    {"/www/log.htm", "<HTML>"},
    {"/www/config.htm", "Showbox not available"},
    {"/www/cdb.log", "<HTML>"},
    {"/www/Changer.htm", "Changer"},
    {"//ffs/bnx.rc", "httpdInit"},  // the home page's link
    {"//nvfs/config/Options.cnf", "Halvex \"/nvfs/config/Options.cnf\""},
};

// Logs in and waits for the server, which comes up with the start-up
// script.
void serving(Unit& u) {
    logIn(u);
    std::string body;
    int code = 0;
    for (int k = 0; k < 30 && (code = get("/", "admin:bridgefw", &body)) <= 0; k++) sleep(1);
    ASSERT_EQ(code, 200) << body << u.seen();
}

TEST(MgmtWeb, EveryPageServedToTheOperatorOnly) {
    bootunit::TempDir tmp;
    Unit u(defaultBoard(tmp.path), tmp.path + "/state");
    ASSERT_NO_FATAL_FAILURE(serving(u));
    std::string body;

    for (const Page& p : kPages) {
        EXPECT_EQ(get(p.path, "admin:bridgefw", &body), 200) << p.path;
        EXPECT_NE(body.find(p.shows), std::string::npos) << p.path << ": " << body;
        EXPECT_EQ(get(p.path, "", &body), 401) << p.path;
        EXPECT_EQ(get(p.path, "admin:wrong", &body), 401) << p.path;
    }
    // Neither a missing page nor a secret, whatever the case of its name.
    for (const char* path : {"/www/nothere.htm", "//nvfs/mgmt/passwd", "//NVFS/MGMT/PASSWD", "//nvfs/Mgmt/Passwd",
                             "/www/../nvfs/mgmt/passwd"})
        EXPECT_EQ(get(path, "admin:bridgefw", &body), 404) << path << ": " << body;
}

// The library page's drive form acts on the library's own drive, found by
// the identifier the changer reports for it, whatever drive the operator
// selected at the prompt; a drive the library does not have is refused
// with nothing sent.
TEST(MgmtWeb, TheDriveFormActsOnTheLibrarysDrive) {
    bootunit::TempDir tmp;
    Unit u(defaultBoard(tmp.path), tmp.path + "/state");
    ASSERT_NO_FATAL_FAILURE(serving(u));
    std::map<Address, int> devs = mapped(u);
    ASSERT_EQ(devs.size(), 4u);
    std::string tape, drive;
    for (auto& [addr, devId] : devs) {
        if (std::get<1>(addr) == 4) tape = std::to_string(devId);
        if (std::get<1>(addr) == 5) drive = std::to_string(devId);
    }
    // The first visit chooses the library's changer; then the operator
    // selects the other drive.
    std::string body;
    ASSERT_EQ(get("/www/Changer.htm", "admin:bridgefw", &body), 200);
    std::string out = u.command("tapeSet " + tape, kPrompt);
    ASSERT_NE(out.find("value = 0 "), std::string::npos) << out;
    // A cartridge from the first slot into the library's drive.
    ASSERT_EQ(get("/www/Changer.htm?Source=1000&Destination=500", "admin:bridgefw", &body), 200);
    ASSERT_NE(body.find("<p>Move from 1000 to 500 - Success"), std::string::npos) << body;
    int ready = -1;
    for (int k = 0; k < 10 && ready != 0; k++) ready = value(out = u.command("tTur " + drive, kPrompt));
    ASSERT_EQ(ready, 0) << out;

    ASSERT_EQ(get("/www/Changer.htm?Drive=1&Operation=6&Count=0", "admin:bridgefw", &body), 200);
    EXPECT_NE(body.find("Command Status: Drive 1 - offl : Count 0 Success"), std::string::npos) << body;
    out = u.command("tTur " + drive, kPrompt);
    EXPECT_NE(out.find("Not Ready"), std::string::npos) << out;  // the library's drive is off line
    out = u.command("tTur " + tape, kPrompt);
    EXPECT_EQ(value(out), 0) << out;  // the selected one untouched

    ASSERT_EQ(get("/www/Changer.htm?Drive=2&Operation=6&Count=0", "admin:bridgefw", &body), 200);
    EXPECT_NE(body.find("Command Status: Drive 2 - offl : Count 0 Failed"), std::string::npos) << body;
    out = u.command("tTur " + tape, kPrompt);
    EXPECT_EQ(value(out), 0) << out;
}

TEST(MgmtWeb, ABrowserDrawsEveryPage) {
    if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no headless browser on this host";
    bootunit::TempDir tmp;
    Unit u(defaultBoard(tmp.path), tmp.path + "/state");
    ASSERT_NO_FATAL_FAILURE(serving(u));
    std::string body;
    ASSERT_EQ(ktest::runHost("mkdir -p '" BF_SHOT_DIR "'", &body), 0) << body;
    int n = 0;
    for (const Page& p : kPages) {
        // The login in the address, as an operator's bookmark has it; a
        // profile of its own for each page.
        std::string png = std::string(BF_SHOT_DIR) + "/page" + std::to_string(n) + ".png";
        unlink(png.c_str());
        std::string url = "http://admin:bridgefw@127.0.0.1:" + std::to_string(80 + bootunit::portOffset()) + p.path;
        std::string out;
        ktest::runHost("timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir='" +
                           tmp.path + "/profile" + std::to_string(n++) + "' --window-size=800,600 --screenshot='" +
                           png + "' '" + url + "' 2>&1",
                       &out);
        std::string img = ktest::slurp(png);
        ASSERT_GT(img.size(), 8u) << p.path << ": " << out;
        EXPECT_EQ(img.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << p.path;
    }
}

}  // namespace
