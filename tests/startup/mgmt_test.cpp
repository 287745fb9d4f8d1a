// The users, hosts and routes files: the start-up readers and the commands
// that change platform table and file together.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>

#include <string>

#include "core/utils.h"
#include "fixture.h"
#include "mgmt/hostRC.h"
#include "mgmt/route.h"
#include "mgmt/userAdd.h"
#include "mgmt/userDelete.h"
#include "mgmt/userRC.h"
#include "pf/hostLib.h"
#include "pf/ifLib.h"
#include "pf/login.h"
#include "pf/muxLib.h"
#include "pf/net.h"
#include "pf/routeLib.h"

namespace {

char* S(const char* s) { return (char*)s; }

class Mgmt : public startup::HostFsTest {
   protected:
    void SetUp() override {
        HostFsTest::SetUp();
        loginInit();
        hostTblInit();
    }
    // The task's standard input reads text.
    void answer(const std::string& text) {
        put("nvfs/answer", text);
        int fd = pf_open("/nvfs/answer", O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        ioTaskStdSet(0, STD_IN, fd);
    }
};

TEST_F(Mgmt, DefaultUserOnlyWithoutUserFile) {
    std::string out = startup::printed([] { EXPECT_EQ(userRC(), 0); });
    EXPECT_EQ(out, "");
    std::string file = get("nvfs/mgmt/passwd");
    ASSERT_EQ(file.rfind("admin:$5$", 0), 0u) << file;
    EXPECT_EQ(file.find(userDefaultPassPhrase), std::string::npos);
    EXPECT_EQ(loginUserVerify(S("admin"), userDefaultPassPhrase), OK);
    EXPECT_NE(loginUserVerify(S("admin"), S("wrongpass")), OK);

    // A second start reads the file it made; an empty file leaves no users.
    EXPECT_EQ(userRC(), 0);
    EXPECT_EQ(loginUserVerify(S("admin"), userDefaultPassPhrase), OK);
    put("nvfs/mgmt/passwd", "");
    EXPECT_EQ(userRC(), 0);
    EXPECT_NE(loginUserVerify(S("admin"), userDefaultPassPhrase), OK);
    EXPECT_EQ(get("nvfs/mgmt/passwd"), "");
}

TEST_F(Mgmt, UserAddChecksAndNeverShowsThePassPhrase) {
    userRC();
    std::string before = get("nvfs/mgmt/passwd");
    const std::string longPass(41, 'p');
    struct Case {
        std::string name, pass, says;
    } cases[] = {
        {"ab", "goodpass", "User name ab must be 3 or more characters\n"},
        {std::string(81, 'n'), "goodpass", "may not exceed 80 characters\n"},
        {"bad:name", "goodpass", "may not hold"},
        {"bad name", "goodpass", "may not hold"},
        {"shorty", "seven77", "8"},
        {"longy", longPass, "40"},
    };
    for (const Case& c : cases) {
        std::string out = startup::printed(
            [&] { EXPECT_EQ(userAdd(S(c.name.c_str()), S(c.pass.c_str()), 0), -1) << c.name; });
        EXPECT_NE(out.find(c.says), std::string::npos) << c.name << ": " << out;
        EXPECT_EQ(out.find(c.pass), std::string::npos) << "the pass phrase was shown: " << out;
        EXPECT_NE(loginUserVerify(S(c.name.c_str()), S(c.pass.c_str())), OK);
    }
    EXPECT_EQ(get("nvfs/mgmt/passwd"), before);
    // quiet says nothing, also when it refuses.
    EXPECT_EQ(startup::printed([] { EXPECT_EQ(userAdd(S("ab"), S("goodpass"), 1), -1); }), "");
}

TEST_F(Mgmt, UsersAddedListedAndDeleted) {
    userRC();
    ASSERT_EQ(userAdd(S("operator"), S("s3cret-phrase"), 0), 0);
    EXPECT_EQ(loginUserVerify(S("operator"), S("s3cret-phrase")), OK);
    std::string file = get("nvfs/mgmt/passwd");
    EXPECT_NE(file.find("\noperator:$5$"), std::string::npos) << file;
    EXPECT_EQ(file.find("s3cret-phrase"), std::string::npos);
    // A name twice is refused by the table; the file keeps one line.
    EXPECT_EQ(userAdd(S("operator"), S("other-phrase"), 1), -1);
    EXPECT_EQ(get("nvfs/mgmt/passwd"), file);

    std::string list = startup::printed([] { EXPECT_EQ(userList(), 0); });
    EXPECT_EQ(list, "Name\nadmin\noperator\n");

    // A wrong pass phrase leaves table and file as they are.
    std::string out = startup::printed([] { EXPECT_EQ(userDelete(S("operator"), S("not-the-one")), -1); });
    EXPECT_NE(out.find("loginUserDelete failed."), std::string::npos);
    EXPECT_EQ(get("nvfs/mgmt/passwd"), file);
    EXPECT_EQ(loginUserVerify(S("operator"), S("s3cret-phrase")), OK);

    ASSERT_EQ(userDelete(S("operator"), S("s3cret-phrase")), 0);
    EXPECT_NE(loginUserVerify(S("operator"), S("s3cret-phrase")), OK);
    EXPECT_EQ(get("nvfs/mgmt/passwd").find("operator"), std::string::npos);
    EXPECT_FALSE(exists("nvfs/mgmt/passwd.tmp"));
    EXPECT_EQ(loginUserVerify(S("admin"), userDefaultPassPhrase), OK);

    // The last user stays: without one nobody could log in at the next start.
    std::string last = get("nvfs/mgmt/passwd");
    out = startup::printed([] { EXPECT_EQ(userDelete(S("admin"), S(userDefaultPassPhrase)), -1); });
    EXPECT_EQ(out, "admin is the last user and cannot be deleted: add another user first.\n");
    EXPECT_EQ(get("nvfs/mgmt/passwd"), last);
    EXPECT_EQ(loginUserVerify(S("admin"), userDefaultPassPhrase), OK);

    ::unlink(hostPath("nvfs/mgmt/passwd").c_str());
    EXPECT_EQ(startup::printed([] { userList(); }), "No Password file\n");
}

TEST_F(Mgmt, HostsFileReadAtStart) {
    put("nvfs/mgmt/hosts",
        "# the hosts of the lab\n"
        "\n"
        "10.0.0.5 alpha beta\tgamma\n"
        "10.0.0.6 delta # the backup host\n"
        "10.0.0.7 alpha\n");
    std::string out = startup::printed([] { EXPECT_EQ(hostRC(), 0); });
    for (const char* name : {"alpha", "beta", "gamma"}) EXPECT_EQ(hostGetByName(S(name)), (int)inet_addr("10.0.0.5"));
    EXPECT_EQ(hostGetByName(S("delta")), (int)inet_addr("10.0.0.6"));
    // The second alpha is reported with its line, counted from 0, and skipped.
    EXPECT_NE(out.find("Host file, line 4: 10.0.0.7 alpha\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Attempt to add Host Name alpha with IP address 10.0.0.7 failed\n"), std::string::npos);

    ::unlink(hostPath("nvfs/mgmt/hosts").c_str());
    EXPECT_EQ(startup::printed([] { EXPECT_EQ(hostRC(), 0); }), "");
}

TEST_F(Mgmt, ARewriteCutShortAfterTheOldFileWentIsTakenFromItsWorkFile) {
    // What a power cut between the steps of a rewrite leaves (found by the
    // power-cut sweep, where the rewrite once copied over the file in place).
    put("nvfs/mgmt/hosts.tmp", "10.0.0.5 alpha\n");
    startup::printed([] { EXPECT_EQ(hostRC(), 0); });
    EXPECT_EQ(hostGetByName(S("alpha")), (int)inet_addr("10.0.0.5"));
    EXPECT_EQ(get("nvfs/mgmt/hosts"), "10.0.0.5 alpha\n");
    EXPECT_FALSE(exists("nvfs/mgmt/hosts.tmp"));

    startup::printed([] { EXPECT_EQ(userRC(), 0); });
    std::string users = get("nvfs/mgmt/passwd");
    ASSERT_FALSE(users.empty());
    ::unlink(hostPath("nvfs/mgmt/passwd").c_str());
    put("nvfs/mgmt/passwd.tmp", users);
    startup::printed([] { EXPECT_EQ(userRC(), 0); });
    EXPECT_EQ(get("nvfs/mgmt/passwd"), users);
    EXPECT_FALSE(exists("nvfs/mgmt/passwd.tmp"));
    EXPECT_EQ(loginUserVerify(S("admin"), userDefaultPassPhrase), OK);

    // A work file beside a whole file is a rewrite that never finished.
    put("nvfs/mgmt/hosts.tmp", "10.0.0.6 half");
    startup::printed([] { EXPECT_EQ(hostRC(), 0); });
    EXPECT_EQ(get("nvfs/mgmt/hosts"), "10.0.0.5 alpha\n");
}

TEST_F(Mgmt, HostCommandKeepsTableAndFileAlike) {
    std::string out = startup::printed([] { EXPECT_EQ(host(S("add"), S("alpha"), S("10.0.0.5")), 0); });
    EXPECT_EQ(out, "Host file missing. Creating host file.\n");
    EXPECT_EQ(get("nvfs/mgmt/hosts"), "10.0.0.5 alpha\n");
    put("nvfs/mgmt/hosts", "10.0.0.5 alpha # lab\n10.0.0.9 omega\n");
    ASSERT_EQ(host(S("add"), S("beta"), S("10.0.0.5")), 0);
    ASSERT_EQ(host(S("add"), S("zeta"), S("10.0.0.8")), 0);
    EXPECT_EQ(get("nvfs/mgmt/hosts"), "10.0.0.5 alpha beta # lab\n10.0.0.9 omega\n10.0.0.8 zeta\n");
    EXPECT_EQ(hostGetByName(S("beta")), (int)inet_addr("10.0.0.5"));
    EXPECT_FALSE(exists("nvfs/mgmt/hosts.tmp"));

    // A name the table knows: "n" cancels, an unclear answer asks again, "y" replaces.
    answer("n\n");
    out = startup::printed([] { EXPECT_EQ(host(S("add"), S("zeta"), S("10.0.0.4")), -1); });
    EXPECT_NE(out.find("You have chosen to cancel your add request\n"), std::string::npos) << out;
    answer("maybe\ny\n");
    out = startup::printed([] { EXPECT_EQ(host(S("add"), S("zeta"), S("10.0.0.4")), 0); });
    EXPECT_NE(out.find("You did not answer y or n\n"), std::string::npos) << out;
    EXPECT_EQ(hostGetByName(S("zeta")), (int)inet_addr("10.0.0.4"));
    EXPECT_EQ(get("nvfs/mgmt/hosts"), "10.0.0.5 alpha beta # lab\n10.0.0.9 omega\n10.0.0.4 zeta\n");
    // The end of the input cancels instead of asking for ever.
    answer("");
    EXPECT_EQ(host(S("add"), S("zeta"), S("10.0.0.3")), -1);

    // A name that would break its line is refused.
    EXPECT_EQ(host(S("add"), S("two words"), S("10.0.0.3")), -1);
    EXPECT_EQ(host(S("add"), S("hash#name"), S("10.0.0.3")), -1);

    // An alias goes from its line; a host name takes its whole line.
    ASSERT_EQ(host(S("delete"), S("beta"), nullptr), 0);
    EXPECT_EQ(get("nvfs/mgmt/hosts"), "10.0.0.5 alpha \n10.0.0.9 omega\n10.0.0.4 zeta\n");
    EXPECT_EQ(hostGetByName(S("beta")), ERROR);
    ASSERT_EQ(host(S("delete"), S("omega"), nullptr), 0);
    EXPECT_EQ(get("nvfs/mgmt/hosts"), "10.0.0.5 alpha \n10.0.0.4 zeta\n");
    out = startup::printed([] { EXPECT_EQ(host(S("delete"), S("nobody"), nullptr), 0); });
    EXPECT_NE(out.find("nobody is not in table.  Delete failed.\n"), std::string::npos);

    EXPECT_EQ(startup::printed([] { EXPECT_EQ(host(S("list"), nullptr, nullptr), 0); }),
              "10.0.0.5 alpha \n10.0.0.4 zeta\n");
    EXPECT_EQ(startup::printed([] { EXPECT_EQ(host(S("show"), nullptr, nullptr), 0); }), "Invalid function show\n");
}

class Routes : public Mgmt {
   protected:
    void SetUp() override {
        Mgmt::SetUp();
        ASSERT_EQ(netLibInit(), OK);
        void* end = muxDevLoad(0, korEmacEndLoad, S(""), FALSE, nullptr);
        ASSERT_NE(end, nullptr);
        ASSERT_EQ(muxDevStart(end), OK);
        ASSERT_EQ(ipAttach(0, S("korEmac")), OK);
        ASSERT_EQ(ifAddrSet(S("korEmac0"), S("192.168.1.200")), OK);
        ASSERT_EQ(ifMaskSet(S("korEmac0"), (int)0xffffff00), OK);
    }
};

TEST_F(Routes, RoutesFileReadAtStartWithLineNumbers) {
    put("nvfs/mgmt/route", "# routes\n10.1.0.0:192.168.1.1\n10.2.0.0:172.16.0.1\n\n10.3.0.0 192.168.1.2\n");
    std::string out = startup::printed([] { EXPECT_EQ(routeRC(), 0); });
    EXPECT_NE(out.find("Bad Route in line 3: \"10.2.0.0\", \"172.16.0.1\"\n"), std::string::npos) << out;
    // The good routes are in the table: adding them again is refused.
    EXPECT_EQ(routeAdd(S("10.1.0.0"), S("192.168.1.1")), ERROR);
    EXPECT_EQ(routeAdd(S("10.3.0.0"), S("192.168.1.2")), ERROR);
}

TEST_F(Routes, RouteCommandKeepsTableAndFileAlike) {
    ASSERT_EQ(route(S("add"), S("10.1.0.0"), S("192.168.1.1")), 0);
    ASSERT_EQ(route(S("add"), S("10.2.0.0"), S("192.168.1.1")), 0);
    ASSERT_EQ(route(S("add"), S("10.3.0.0"), S("192.168.1.2")), 0);
    EXPECT_EQ(get("nvfs/mgmt/route"), "10.1.0.0:192.168.1.1\n10.2.0.0:192.168.1.1\n10.3.0.0:192.168.1.2\n");
    // A route the table refuses goes nowhere.
    EXPECT_EQ(route(S("add"), S("10.4.0.0"), S("172.16.0.1")), -1);
    EXPECT_EQ(get("nvfs/mgmt/route").find("10.4.0.0"), std::string::npos);

    std::string list = startup::printed([] { EXPECT_EQ(route(S("list"), nullptr, nullptr), 0); });
    EXPECT_EQ(list,
              "  Destination           Gateway          \n"
              "-------------------- --------------------\n"
              "            10.1.0.0          192.168.1.1\n"
              "            10.2.0.0          192.168.1.1\n"
              "            10.3.0.0          192.168.1.2\n");

    ASSERT_EQ(route(S("delete"), S("10.2.0.0"), S("192.168.1.1")), 0);
    EXPECT_EQ(get("nvfs/mgmt/route"), "10.1.0.0:192.168.1.1\n10.3.0.0:192.168.1.2\n");
    EXPECT_EQ(get("nvfs/mgmt/route.old"), "10.1.0.0:192.168.1.1\n10.2.0.0:192.168.1.1\n10.3.0.0:192.168.1.2\n");
    EXPECT_EQ(routeAdd(S("10.2.0.0"), S("192.168.1.1")), OK);  // gone from the table
    std::string out = startup::printed([] { EXPECT_EQ(route(S("delete"), S("10.9.0.0"), S("192.168.1.1")), 0); });
    EXPECT_NE(out.find("Route not found in route file.  Delete failed.\n"), std::string::npos);
    EXPECT_FALSE(exists("nvfs/mgmt/route.tmp"));
}

TEST_F(Mgmt, ManagementStartReadsTheFilesInOrder) {
    ::rmdir(hostPath("nvfs/mgmt").c_str());
    EXPECT_EQ(utilsStart(), 0);
    EXPECT_TRUE(exists("nvfs/mgmt/passwd"));
    EXPECT_TRUE(exists("nvfs/mt"));
    EXPECT_EQ(loginUserVerify(S("admin"), userDefaultPassPhrase), OK);
}

}  // namespace
