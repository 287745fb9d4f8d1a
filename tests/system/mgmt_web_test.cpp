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
