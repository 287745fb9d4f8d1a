// Network time on the running router: chronyd on the host's loopback sets
// the router's clock, put back to 2001 first, when the operator asks it.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "router_unit.h"

namespace {

using namespace routerunit;
using bootunit::Unit;

TEST(MgmtTime, ChronydOnTheLoopbackSetsTheClock) {
    if (access("/usr/sbin/chronyd", X_OK) != 0) GTEST_SKIP() << "chronyd missing";
    bootunit::TempDir tmp;
    Unit u(defaultBoard(tmp.path), tmp.path + "/state");
    logIn(u);
    std::string out = u.command("dateSet 1,1,2001,0,0,0", kPrompt);
    ASSERT_NE(out.find("2001"), std::string::npos) << out;

    std::string conf = tmp.path + "/chrony.conf";
    std::ofstream(conf) << "port " << 123 + bootunit::portOffset()
                        << "\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\npidfile "
                        << tmp.path << "/chrony.pid\n";
    out.clear();
    ASSERT_EQ(ktest::runHost("/usr/sbin/chronyd -x -d -u root -f '" + conf + "' > '" + tmp.path +
                                 "/chrony.log' 2>&1 & echo $!",
                             &out),
              0);
    int pid = atoi(out.c_str());
    ASSERT_GT(pid, 0);
    bool set = false;
    for (int k = 0; k < 20 && !set; k++) {
        out = u.command("rdate \"127.0.0.1\",0", kPrompt);
        set = out.find("value = 0 ") != std::string::npos;
        if (!set) sleep(1);
    }
    kill(pid, SIGTERM);
    ASSERT_TRUE(set) << out << ktest::slurp(tmp.path + "/chrony.log");
    // The router's date is the host's again.
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    out = u.command("date", kPrompt);
    EXPECT_NE(out.find(std::to_string(utc.tm_year + 1900)), std::string::npos) << out;
    EXPECT_EQ(out.find("2001"), std::string::npos) << out;
}

}  // namespace
