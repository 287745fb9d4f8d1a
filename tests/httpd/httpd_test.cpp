// The web server against curl: the operator's login, the pages and their
// lengths, missing pages, the text views and what they never show, over-long
// requests, and many connections at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "mgmt/httpd.h"
#include "net/nettest.h"
#include "pf/dosfs.h"
#include "pf/hostfs.h"
#include "pf/login.h"
#include "pf/net.h"
#include "support/host.h"

namespace {

class Httpd : public nettest::NetFixture {
   protected:
    void SetUp() override {
        NetFixture::SetUp();
        dir_ = ktest::tempDir("bfhttpd");
        ::mkdir((dir_ + "/config").c_str(), 0777);
        ::mkdir((dir_ + "/mgmt").c_str(), 0777);
        ktest::writeFile(dir_ + "/config/Options.cnf", "options text\n");
        ktest::writeFile(dir_ + "/mgmt/passwd", "admin:SECRETHASH\n");
        ktest::writeFile(dir_ + "/config/getcomm.txt", "SECRETCOMMUNITY\n");
        ASSERT_EQ(hostFsDevCreate((char*)"/nvfs", dir_.c_str()), OK);
        ASSERT_EQ(dosFsLibInit(0), OK);
        loginInit();
        loginFailDelayMs = 0;
        char enc[LOGIN_ENCRYPTED_LEN + 1];
        ASSERT_EQ(loginDefaultEncrypt((char*)"quiltbox9", enc), OK);
        ASSERT_EQ(loginUserAdd((char*)"admin", enc), OK);
        httpdDebug = 0;
        ASSERT_EQ(httpdInit(), 0);
        EXPECT_EQ(httpdInit(), 0);
        nettest::waitFor([] { return fetch("/", "admin:quiltbox9").find("HTTP/1.0") != std::string::npos; });
    }
    void TearDown() override { ktest::removeTree(dir_); }

    // curl's whole answer (status line and headers included).
    static std::string fetch(const std::string& path, const std::string& login, const std::string& extra = "") {
        std::string cmd = "curl -s -i --path-as-is --max-time 10 " + extra + " ";
        if (!login.empty()) cmd += "-u '" + login + "' ";
        cmd += "'http://127.0.0.1:" + std::to_string(netHostPort(80)) + path + "'";
        std::string out;
        nettest::runHost(cmd, &out);
        return out;
    }
    static std::string status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
    static std::string body(const std::string& answer) {
        size_t p = answer.find("\r\n\r\n");
        return p == std::string::npos ? "" : answer.substr(p + 4);
    }
    std::string dir_;
};

constexpr const char* kLogin = "admin:quiltbox9";

TEST_F(Httpd, EveryPageNeedsTheOperatorsLogin) {
    for (const char* login : {"", "admin:wrongpass1", "nobody:quiltbox9"}) {
        std::string a = fetch("/", login);
        EXPECT_EQ(status(a), "HTTP/1.0 401 Unauthorized") << login;
        EXPECT_NE(a.find("WWW-Authenticate: Basic realm="), std::string::npos) << login;
        EXPECT_EQ(a.find("Halvex Home"), std::string::npos) << login;
    }
    EXPECT_EQ(status(fetch("//nvfs/config/Options.cnf", "")), "HTTP/1.0 401 Unauthorized");
}

TEST_F(Httpd, PagesWithTheirTypeAndLength) {
    struct {
        const char* path;
        const char* text;
    } const pages[] = {
        {"/", "<BR><H2>Halvex Home</H2><HR>\n"},
        {"/www/home.htm", "<p><A HREF=\"/www/Changer.htm\">Library Control</A>\n"},
        {"/www/status.htm", "<p>BIG_TODO: Display the Halvex's Status\n"},
        {"/www/config.htm", "<pre>Showbox not available at this time\n"},
        {"/www/log.htm", "<pre>SEQUENCE  ELAPSED TIME         CODE  SOURCE          DESCRIPTION\n"},
        {"/www/cdb.log", "<BR><H2>Halvex CDB Log</H2><HR>\n"},
        {"//nvfs/config/Options.cnf", "<pre>options text\n"},
    };
    for (const auto& p : pages) {
        std::string a = fetch(p.path, kLogin);
        EXPECT_EQ(status(a), "HTTP/1.0 200 OK") << p.path;
        EXPECT_NE(a.find("\r\nContent-type: text/html\r\n"), std::string::npos) << p.path;
        std::string b = body(a);
        EXPECT_NE(a.find("Content-length: " + std::to_string(b.size()) + "\r\n"), std::string::npos) << p.path;
        EXPECT_NE(b.find(p.text), std::string::npos) << p.path << "\n" << b;
        EXPECT_NE(b.find("<p><p>Halvex has been up for: "), std::string::npos) << p.path;
    }
}

TEST_F(Httpd, MissingAndRefusedPagesAnswer404) {
    const char* const missing[] = {
        "/www/nothere.htm",
        "/nvfs/config/Options.cnf",  // not below /www: only the text view shows it
        "//nvfs/mgmt/passwd",
        "//nvfs/MGMT/PassWD",
        "//nvfs/mgmt/passwd.",
        "//nvfs/config/../mgmt/passwd",
        "//nvfs/config/GETCOMM.TXT",
        "//nvfs//mgmt/passwd",
        "/www/Changer.htm",  // no changer behind the router
        "/www/temp_0.htm",
        "/etc/passwd",
        "/www/../nvfs/mgmt/passwd",
    };
    for (const char* path : missing) {
        std::string a = fetch(path, kLogin);
        EXPECT_EQ(status(a), "HTTP/1.0 404 Not Found") << path;
        EXPECT_NE(a.find("<BR><H2>Resource Not Found</H2><HR>\n"), std::string::npos) << path;
        EXPECT_EQ(a.find("SECRET"), std::string::npos) << path;
    }
}

TEST_F(Httpd, OverlongRequestsAreRefusedWhole) {
    std::string longPath = "/www/" + std::string(100, 'a') + ".htm";
    EXPECT_EQ(status(fetch(longPath, kLogin)), "HTTP/1.0 414 Request-URI Too Long");
    std::string exactly = "/www/" + std::string(HTTPD_PATH_MAX - 1 - 5, 'b');  // 79 characters: looked for
    EXPECT_EQ(status(fetch(exactly, kLogin)), "HTTP/1.0 404 Not Found");
    std::string big = "-H 'X-Filler: " + std::string(HTTPD_REQUEST_MAX, 'x') + "'";
    EXPECT_EQ(status(fetch("/", kLogin, big)), "HTTP/1.0 413 Request Entity Too Large");
    // The server goes on.
    EXPECT_EQ(status(fetch("/", kLogin)), "HTTP/1.0 200 OK");
}

TEST_F(Httpd, ManyConnectionsEachGetTheirOwnPage) {
    std::string cmd;
    for (int k = 0; k < 12; k++) {
        cmd += "curl -s -u " + std::string(kLogin) + " --max-time 20 -o " + dir_ + "/page" + std::to_string(k) +
               " http://127.0.0.1:" + std::to_string(netHostPort(80)) + (k % 2 ? "/www/status.htm" : "/") + " & ";
    }
    cmd += "wait";
    nettest::runHost(cmd);
    for (int k = 0; k < 12; k++) {
        std::string page = ktest::slurp(dir_ + "/page" + std::to_string(k));
        EXPECT_NE(page.find(k % 2 ? "Halvex Status</H2>" : "Halvex Home</H2>"), std::string::npos) << k;
        EXPECT_NE(page.find("</center></BODY></HTML>\n"), std::string::npos) << k;
        EXPECT_EQ(page.find(k % 2 ? "Halvex Home" : "Halvex Status"), std::string::npos) << k;
    }
}

// Whatever their names: no image container (the backup holds the users'
// hashes), no directory, no empty page for /www itself.
TEST_F(Httpd, ContainersAndDirectoriesAreNeverShown) {
    ktest::writeFile(dir_ + "/bnxconf.bak", std::string("QNVMGHDR") + std::string(120, ' ') + "admin:SECRETHASH\n");
    ktest::writeFile(dir_ + "/config/any.name", std::string("QNVMGHDR") + "SECRETHASH");
    for (const char* path : {"//nvfs/bnxconf.bak", "//nvfs/config/any.name", "//nvfs/config", "/www/", "/www"}) {
        std::string a = fetch(path, kLogin);
        EXPECT_EQ(status(a), "HTTP/1.0 404 Not Found") << path;
        EXPECT_EQ(a.find("SECRET"), std::string::npos) << path;
    }
}

// Clients that connect and send nothing are dropped after the read
// time-out; while they hold their connections others get 503, and the
// server never stops.
TEST_F(Httpd, SilentClientsDoNotStopTheServer) {
    httpdReadTimeout = 1;
    std::string cmd = "python3 -c \"\nimport socket, time\nss = []\nfor k in range(60):\n"
                      "    s = socket.create_connection(('127.0.0.1', " +
                      std::to_string(netHostPort(80)) +
                      "))\n    ss.append(s)\n    time.sleep(0.01)\ntime.sleep(2.5)\n"
                      "for s in ss: s.close()\n\"";
    std::string out;
    EXPECT_EQ(nettest::runHost(cmd + " 2>&1", &out), 0) << out;
    std::string a;
    for (int k = 0; k < 20 && status(a = fetch("/", kLogin)) != "HTTP/1.0 200 OK"; k++) usleep(200 * 1000);
    EXPECT_EQ(status(a), "HTTP/1.0 200 OK");
    EXPECT_EQ(httpdRunning, 1);
    httpdReadTimeout = 10;
}

// At the highest trace level the request is printed, its credentials not.
TEST_F(Httpd, TheConsoleNeverShowsTheCredentials) {
    httpdDebug = 2;
    testing::internal::CaptureStdout();
    fetch("/", kLogin);
    fetch("/", "admin:guessedwrong");
    std::string out = testing::internal::GetCapturedStdout();
    httpdDebug = 0;
    EXPECT_NE(out.find("GET / HTTP/1."), std::string::npos) << out;
    EXPECT_EQ(out.find("YWRtaW46"), std::string::npos) << out;  // "admin:" in base64
    EXPECT_EQ(out.find("quiltbox9"), std::string::npos) << out;
}

TEST(HttpdParse, PathAndCredentials) {
    char path[HTTPD_PATH_MAX], user[64], pass[64];
    EXPECT_EQ(httpdRequestPath("GET /www/log.htm HTTP/1.0\r\n\r\n", path), 0);
    EXPECT_STREQ(path, "/www/log.htm");
    EXPECT_EQ(httpdRequestPath("POST / HTTP/1.0\r\n\r\n", path), -1);
    EXPECT_EQ(httpdRequestPath("GET \r\n", path), -1);
    // admin:quiltbox9
    EXPECT_EQ(httpdRequestCredentials("GET / HTTP/1.0\r\nauthorization: Basic YWRtaW46cXVpbHRib3g5\r\n\r\n", user, pass), 0);
    EXPECT_STREQ(user, "admin");
    EXPECT_STREQ(pass, "quiltbox9");
    EXPECT_EQ(httpdRequestCredentials("GET / HTTP/1.0\r\nAuthorization: Basic YWRtaW4=\r\n\r\n", user, pass), -1);
    EXPECT_EQ(httpdRequestCredentials("GET / HTTP/1.0\r\nAuthorization: Digest x\r\n\r\n", user, pass), -1);
    EXPECT_EQ(httpdRequestCredentials("GET / HTTP/1.0\r\nAuthorization: Basic !!!!\r\n\r\n", user, pass), -1);
    EXPECT_EQ(httpdRequestCredentials("GET / HTTP/1.0\r\n\r\n", user, pass), -1);
}

}  // namespace
