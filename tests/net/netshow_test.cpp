// The network show routines: the router's sockets and the stack's counters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>

#include "net/nettest.h"
#include "pf/hostfs.h"
#include "pf/ios.h"
#include "pf/netShow.h"
#include "pf/sockLib.h"
#include "pf/stdio.h"
#include "support/host.h"

namespace {

// Sends the task's standard output to a file in a scratch host directory, runs the show routines
// one after another, then searches the captured text for known headings.
class NetShow : public nettest::NetFixture {};

TEST_F(NetShow, SocketsAndCountersAreShown) {
    std::string dir = ktest::tempDir("bfnetshow");
    ASSERT_EQ(hostFsDevCreate((char*)"/h", dir.c_str()), OK);
    // Kept open until the routines have run, so that the socket list has a port number to search
    // for.
    int s = nettest::listenOn(nettest::port(1));
    ASSERT_GE(s, 0);
    int out = pf_open("/h/out", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    int saved = ioTaskStdGet(0, STD_OUT);
    ioTaskStdSet(0, STD_OUT, out);
    inetstatShow();
    tcpstatShow();
    udpstatShow();
    ipstatShow(0);
    icmpstatShow();
    arptabShow();
    mbufShow();
    ioHelp();
    // Text still buffered in pf_stdout has to reach the file before the old descriptor returns, or
    // the search would miss it.
    pf_fflush(pf_stdout);
    ioTaskStdSet(0, STD_OUT, saved);
    pf_close(out);
    pf_close(s);
    std::string text = ktest::slurp(dir + "/out");
    const std::string port = std::to_string(nettest::port(1));
    // Only substrings are matched, so counter values don't matter.
    for (const char* t : {"Active Internet connections", port.c_str(), "TCP:", "UDP:",
                          "IP:", "ICMP:", "destination", "cd        \"path\""})
        EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << text;
    ktest::removeTree(dir);
}

}  // namespace
