// The start-up's own routines: the console line editor and the alternative
// login, the clock-tick hook's announcements, the MMU task hooks and the
// built-in default boot line from its settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>

#include <string>

#include "board/usrConfig_st.h"
#include "fixture.h"
#include "pf/login.h"
#include "pf/tick.h"

namespace {

char* S(const char* s) { return (char*)s; }

class StartUp : public startup::HostFsTest {
   protected:
    // Every task's standard input reads the keys.
    void keys(const std::string& text) {
        put("nvfs/keys", text);
        int fd = pf_open("/nvfs/keys", O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        ioGlobalStdSet(STD_IN, fd);
    }
};

TEST_F(StartUp, LineEditorEditsCancelsAndRefusesOverlongLines) {
    const struct {
        std::string keys;
        int max, echo;
        int length;
        std::string line, shown;
    } cases[] = {
        {"admin\r", 32, 1, 5, "admin", "admin"},
        {"adx\bmin\n", 32, 1, 5, "admin", "adx\b \bmin"},
        {"\b\bok\r", 32, 1, 2, "ok", "ok"},
        {"secret\r", 32, 0, 6, "secret", "******"},
        {"abc\x1b" "def\r", 32, 1, 0, "", "abc"},  // escape cancels
        {"abcd\r", 3, 1, 0, "", "abc\n"},        // one too many drops the line
        {"ab", 32, 1, 0, "", "ab"},              // the end of input cancels
    };
    for (const auto& c : cases) {
        keys(c.keys);
        char buf[40];
        int n = -1;
        std::string shown = startup::printed([&] { n = getLine(buf, c.max, c.echo); });
        EXPECT_EQ(n, c.length) << c.keys;
        EXPECT_EQ(std::string(buf), c.line) << c.keys;
        EXPECT_EQ(shown, c.shown) << c.keys;
    }
}

TEST_F(StartUp, AlternativeLoginChecksTheLoginTable) {
    loginInit();
    char encrypted[LOGIN_ENCRYPTED_LEN + 1];
    ASSERT_EQ(loginDefaultEncrypt(S("right-phrase"), encrypted), OK);
    ASSERT_EQ(loginUserAdd(S("admin"), encrypted), OK);
    // An empty name, the hidden name (a picture, no pass phrase asked), a
    // wrong pass phrase, then the right one.
    keys(std::string("\r") + usrHiddenLoginName + "\radmin\rwrong-phrase\radmin\rright-phrase\r");
    int rc = -2;
    std::string out = startup::printed([&] { startup::stepped([&] { rc = pathLoginPrompt(); }); });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("you found me"), std::string::npos) << out;
    size_t logins = 0;
    for (size_t at = 0; (at = out.find("\n\rLogin: ", at)) != std::string::npos; at++) logins++;
    EXPECT_EQ(logins, 4u) << out;
    EXPECT_EQ(out.find("right-phrase"), std::string::npos);
    // Four failures end it.
    keys("a\rb1234567\ra\rb1234567\ra\rb1234567\ra\rb1234567\radmin\rright-phrase\r");
    startup::printed([&] { startup::stepped([&] { rc = pathLoginPrompt(); }); });
    EXPECT_EQ(rc, -1);
}

TEST_F(StartUp, ClockHookAnnouncesEveryTickAndFollowsASetCount) {
    ULONG before = tickGet();
    tickNext = (UINT32)before;
    for (int k = 0; k < 5; k++) usrClock();
    EXPECT_EQ(tickGet(), before + 5);
    EXPECT_EQ(tickNext, (UINT32)(before + 5));
    tickSet(100000);  // set from the shell: announcing goes on from there
    usrClock();
    EXPECT_EQ(tickGet(), 100001u);
    EXPECT_EQ(tickNext, 100001u);
}

TEST_F(StartUp, TaskHooksTurnDataTranslationOn) {
    WIND_TCB a{}, b{};
    taskEnableMmu(&a);
    EXPECT_EQ(a.regs.msr & USR_MSR_DR, (UINT32)USR_MSR_DR);
    taskSwitchEnableMmu(&a, &b);
    EXPECT_EQ(b.regs.msr & USR_MSR_DR, (UINT32)USR_MSR_DR);
    char line[BOOT_LINE_SIZE + 1];
    usrDefaultBootLine(line, sizeof line);
    EXPECT_STREQ(line, "korEmac(0,0)host:vxWorks h=192.168.1.128 e=192.168.1.200 u=user pw=quiltbox");
}

}  // namespace
