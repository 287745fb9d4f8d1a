// Network time against time servers on the host's loopback: the server
// written here (answers of every shape) and chronyd.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "mgmt/nettime.h"
#include "net/nettest.h"
#include "pf/hostLib.h"
#include "pf/net.h"
#include "pf/timelib.h"

namespace {

// An answer to one request: the bytes to send back (none: stay silent) and
// whether to send them from a socket other than the service's.
struct Answer {
    std::string bytes;
    bool fromOtherPort = false;
};
using Responder = std::function<Answer(const std::string& request)>;

// A UDP server on the host port of router port `port`, answering each
// request through its responder until it is destroyed.
class HostServer {
   public:
    HostServer(int port, Responder r) : respond_(std::move(r)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        other_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)netHostPort(port));
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        bound_ = bind(fd_, (sockaddr*)&a, sizeof a) == 0;
        thread_ = std::thread([this] { run(); });
    }
    ~HostServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
        close(other_);
    }
    bool bound() const { return bound_; }
    int requests() const { return requests_; }
    std::string lastRequest() {
        std::lock_guard<std::mutex> g(m_);
        return last_;
    }

   private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[512];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, (sockaddr*)&from, &fl);
            if (n < 0) continue;
            std::string req(buf, (size_t)n);
            {
                std::lock_guard<std::mutex> g(m_);
                last_ = req;
            }
            requests_++;
            Answer a = respond_(req);
            if (!a.bytes.empty())
                sendto(a.fromOtherPort ? other_ : fd_, a.bytes.data(), a.bytes.size(), 0, (sockaddr*)&from, fl);
        }
    }
    Responder respond_;
    int fd_, other_;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex m_;
    std::string last_;
    std::thread thread_;
};

std::string be32(uint32_t v) {
    char b[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    return std::string(b, 4);
}

// A server's SNTP answer (mode 4, stratum 2) to request with the transmit
// seconds given; originate copied from the request unless told otherwise.
std::string sntpAnswer(const std::string& request, uint32_t seconds, bool echo = true, size_t len = 48) {
    std::string r(48, '\0');
    r[0] = (char)(0 << 6 | 1 << 3 | 4);
    r[1] = 2;
    if (echo && request.size() >= 48) r.replace(24, 8, request.substr(40, 8));
    r.replace(40, 4, be32(seconds));
    r.resize(len, '\0');
    return r;
}

class NetTime : public nettest::NetFixture {
   protected:
    void SetUp() override {
        NetFixture::SetUp();
        kernelClockMode(KCLOCK_REAL, 1.0);
        ASSERT_EQ(hostAdd((char*)"timehost", (char*)"10.9.9.9"), OK);
        setClock(1000);
    }
    static void setClock(time_t t) {
        timespec ts{t, 0};
        pf_clock_settime(CLOCK_REALTIME, &ts);
    }
    // The board's calendar clock.
    static time_t now() {
        timespec ts{};
        pf_clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    }
};

constexpr uint32_t k2024 = 3913056000u;  // 1 January 2024, seconds since 1900

TEST(NetTimeEra, SecondsSince1900AcrossTheWrapOf2036) {
    struct {
        uint32_t seconds;
        long long expect;  // -1: does not fit the clock
    } const cases[] = {
        {k2024, 1704067200},
        {D1970, 0},
        {0xFFFFFFFFu, 0xFFFFFFFFll - D1970},  // 7 February 2036, 06:28:15
        {0, 0x100000000ll - D1970},           // one second later, era 1
        {16, 0x100000000ll - D1970 + 16},
        {D1970 - 1, -1},  // 1969 is before the clock's range
    };
    for (const auto& c : cases) {
        time_t t = 0;
        bool fits = (long long)(time_t)c.expect == c.expect && c.expect >= 0;
        int r = ntpSecondsToTime(c.seconds, &t);
        if (c.expect < 0 || !fits) {
            EXPECT_EQ(r, -1) << c.seconds;
        } else {
            EXPECT_EQ(r, 0) << c.seconds;
            EXPECT_EQ((long long)t, c.expect) << c.seconds;
        }
    }
}

TEST_F(NetTime, TimeServerSetsTheClock) {
    HostServer time37(37, [](const std::string& req) {
        return Answer{req == "what's the time?" ? be32(k2024) : std::string()};
    });
    ASSERT_TRUE(time37.bound());
    EXPECT_EQ(rdate((char*)"timehost", 1), 0);
    EXPECT_NEAR((double)now(), 1704067200.0, 2.0);
    EXPECT_EQ(time37.lastRequest(), "what's the time?");
}

TEST_F(NetTime, SntpAnswersOnlyCountForTheRequestJustSent) {
    std::atomic<int> n{0};
    HostServer ntp(123, [&](const std::string& req) {
        // First a stale answer (originate not ours), then the true one.
        int k = n++;
        return Answer{sntpAnswer(req, k == 0 ? 100000u + D1970 : k2024, k != 0)};
    });
    ASSERT_TRUE(ntp.bound());
    time_t t = 0;
    // The first request's only answer does not echo it: no time.
    EXPECT_EQ(getSntpTime(&t, (char*)"timehost", 1), -1);
    EXPECT_EQ(now() < 10000, true);
    std::string req = ntp.lastRequest();
    ASSERT_EQ(req.size(), 48u);
    EXPECT_EQ((unsigned char)req[0], 0x0B);  // version 1, client
    EXPECT_EQ(getSntpTime(&t, (char*)"timehost", 1), 0);
    EXPECT_EQ((long long)t, 1704067200ll);
}

TEST_F(NetTime, AnswersFromAnotherSenderAreIgnored) {
    HostServer ntp(123, [](const std::string& req) { return Answer{sntpAnswer(req, k2024), true}; });
    HostServer time37(37, [](const std::string&) { return Answer{be32(k2024), true}; });
    ASSERT_TRUE(ntp.bound() && time37.bound());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rdate((char*)"timehost", 1), -1);
    // A named time host is the only source: no broadcast follows.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(7));
    EXPECT_LT(now(), 10000);
    EXPECT_EQ(ntp.requests(), 1);
    EXPECT_EQ(time37.requests(), 1);
}

TEST_F(NetTime, SntpAnswerOfAnotherLengthFallsBackToTime) {
    HostServer ntp(123, [](const std::string& req) { return Answer{sntpAnswer(req, k2024 + 500, true, 52)}; });
    HostServer time37(37, [](const std::string&) { return Answer{be32(k2024)}; });
    ASSERT_TRUE(ntp.bound() && time37.bound());
    EXPECT_EQ(rdate((char*)"timehost", 1), 0);
    EXPECT_NEAR((double)now(), 1704067200.0, 2.0);
}

TEST_F(NetTime, UnsynchronisedServerIsNotUsed) {
    HostServer ntp(123, [](const std::string& req) {
        std::string a = sntpAnswer(req, k2024);
        a[0] = (char)(3 << 6 | 1 << 3 | 4);  // leap 3: clock not synchronised
        return Answer{a};
    });
    ASSERT_TRUE(ntp.bound());
    time_t t = 0;
    EXPECT_EQ(getSntpTime(&t, (char*)"timehost", 1), -1);
}

TEST_F(NetTime, WithoutATimeHostABroadcastAnswerSetsTheClock) {
    // No boot line here: only the broadcasts are asked.
    HostServer ntp(123, [](const std::string& req) { return Answer{sntpAnswer(req, k2024 + 60)}; });
    ASSERT_TRUE(ntp.bound());
    EXPECT_EQ(rdate(nullptr, 1), 0);
    EXPECT_NEAR((double)now(), 1704067260.0, 2.0);
}

TEST_F(NetTime, NoServerLeavesTheClockAlone) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rdate(nullptr, 1), -1);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(3500));  // two exchanges of 8 quarter seconds
    EXPECT_LT(now(), 10000);
}

TEST_F(NetTime, DateSetNormalisesAndPrints) {
    setenv("TIMEZONE", "UTC::0::", 1);
    EXPECT_EQ(dateSet(2, 29, 2023, 0, 0, 0), 0);
    EXPECT_EQ((long long)now(), 1677628800ll);  // 1 March 2023
    EXPECT_EQ(dateSet(1, 1, 2100, 0, 0, 0), -1);  // beyond the clock
    EXPECT_EQ((long long)now(), 1677628800ll);
}

// chronyd serving its own clock on the host's loopback sets the router's.
TEST_F(NetTime, ChronydSetsTheClock) {
    if (access("/usr/sbin/chronyd", X_OK) != 0) GTEST_SKIP() << "chronyd missing";
    char dir[] = "/tmp/bf-chrony-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string conf = std::string(dir) + "/chrony.conf";
    FILE* f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "port %d\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\npidfile %s/pid\n",
            netHostPort(123), dir);
    fclose(f);
    std::string cmd = std::string("/usr/sbin/chronyd -x -d -u root -f ") + conf + " > " + dir + "/log 2>&1 & echo $!";
    std::string out;
    nettest::runHost(cmd, &out);
    int pid = atoi(out.c_str());
    ASSERT_GT(pid, 0);
    int rc = -1;
    for (int k = 0; k < 20 && rc != 0; k++) {
        rc = rdate((char*)"timehost", 1);
        if (rc != 0) nettest::idle(500);
    }
    kill(pid, SIGTERM);
    std::string log;
    nettest::runHost(std::string("cat ") + dir + "/log; rm -rf " + dir, &log);
    ASSERT_EQ(rc, 0) << log;
    EXPECT_NEAR((double)now(), (double)::time(nullptr), 5.0);
}

}  // namespace
