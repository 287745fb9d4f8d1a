// Helpers of the network tests.
#include "net/nettest.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "pf/ifLib.h"
#include "pf/ios.h"
#include "pf/muxLib.h"
#include "pf/net.h"
#include "pf/sockLib.h"
#include "pf/stdio.h"
#include "platform/net/netpriv.h"
#include "support/host.h"

namespace nettest {

// Below the host's ephemeral ports (32768 up), which its own connections
// take, and above every slot's mapped well-known ports.
int port(int k) { return 20000 + slot() * 20 + k; }

void NetFixture::SetUp() {
    netPortOffsetSet(slotOffset(slot()));
    iosInit(30, 50, "/null");
    ASSERT_EQ(netLibInit(), OK);
}

void waitFor(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "condition not met in time";
            return;
        }
        idle(5);
    }
}

void idle(int ms) {
    HostBlock hb;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int bindTo(int s, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    return pf_bind(s, (sockaddr*)&a, sizeof a);
}

int listenOn(int port) { return net::listenOn(port, 5); }

int hostConnect(int port) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)netHostPort(port));
    a.sin_addr.s_addr = netBindAddrGet();
    HostBlock hb;
    if (connect(c, (sockaddr*)&a, sizeof a) != 0) {
        close(c);
        return -1;
    }
    return c;
}

void attachEthernet(const char* addr, int mask) {
    void* end = muxDevLoad(0, korEmacEndLoad, (char*)"", FALSE, nullptr);
    ASSERT_NE(end, nullptr);
    ASSERT_EQ(muxDevStart(end), OK);
    ASSERT_EQ(ipAttach(0, (char*)"korEmac"), OK);
    ASSERT_EQ(ifAddrSet((char*)"korEmac0", (char*)addr), OK);
    ASSERT_EQ(ifMaskSet((char*)"korEmac0", mask), OK);
}

int runHost(const std::string& cmd, std::string* out) {
    HostBlock hb;
    return ktest::runHost(cmd, out);
}

}  // namespace nettest
