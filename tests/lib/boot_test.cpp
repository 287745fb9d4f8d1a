// The boot-line library: lines with every field, empty fields and a netmask
// read and written back unchanged; parse errors point at the bad text; lines
// that could not be read back are refused; the display and the prompt.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "pf/bootlib.h"
#include "shell/iocapture.h"
#include "support/ktest.h"

namespace {

std::string toString(const BOOT_PARAMS& bp) {
    char line[BOOT_LINE_SIZE + 1];
    if (bootStructToString(line, &bp) != OK) return "<error>";
    return line;
}

TEST(BootLine, RoundTrip) {
    const char* lines[] = {
        "korEmac(0,0)host:vxWorks e=192.168.1.200 h=192.168.1.128 u=user pw=quiltbox",
        "korEmac(1,2)bootHost:/ffs/bnx.img e=10.0.0.5:ffffff00 b=10.1.0.5:ffff0000 h=10.0.0.1 "
        "g=10.0.0.254 u=tarnwick pw=secret f=0x2024 tn=vxTarget s=//ffs/bnx.rc o=korEmac",
        "scsi(0,0):",
        "tffs(0,0)host:file f=0x8000",
        "korEmac(0,0)host:vxWorks e=10.0.0.5:ffffff00:e10:3a2b1c00 s=/ffs/mt/diagvane.rc",
    };
    for (const char* line : lines) {
        BOOT_PARAMS bp;
        char* end = bootStringToStruct(line, &bp);
        EXPECT_EQ('\0', *end) << line;
        EXPECT_EQ(line, toString(bp)) << line;
    }

    BOOT_PARAMS bp;
    EXPECT_EQ('\0', *bootStringToStruct("  ", &bp));  // no parameters at all
    EXPECT_STREQ("", bp.bootDev);
    bootStringToStruct(lines[1], &bp);
    EXPECT_STREQ("korEmac", bp.bootDev);
    EXPECT_EQ(1, bp.unitNum);
    EXPECT_EQ(2, bp.procNum);
    EXPECT_STREQ("bootHost", bp.hostName);
    EXPECT_STREQ("/ffs/bnx.img", bp.bootFile);
    EXPECT_STREQ("10.0.0.5:ffffff00", bp.ead);
    EXPECT_STREQ("10.1.0.5:ffff0000", bp.bad);
    EXPECT_STREQ("10.0.0.1", bp.had);
    EXPECT_STREQ("10.0.0.254", bp.gad);
    EXPECT_STREQ("tarnwick", bp.usr);
    EXPECT_STREQ("secret", bp.passwd);
    EXPECT_EQ(0x2024, bp.flags);
    EXPECT_STREQ("vxTarget", bp.targetName);
    EXPECT_STREQ("//ffs/bnx.rc", bp.startupScript);
    EXPECT_STREQ("korEmac", bp.other);
}

TEST(BootLine, FieldsInAnyOrderAndEmptyValues) {
    BOOT_PARAMS bp;
    const char* line = "  korEmac(0,0)host:file   tn=t1 f=12 e= u=me  ";
    EXPECT_EQ('\0', *bootStringToStruct(line, &bp));
    EXPECT_EQ(12, bp.flags);
    EXPECT_STREQ("", bp.ead);
    EXPECT_EQ("korEmac(0,0)host:file u=me f=0xc tn=t1", toString(bp));

    // The built-in default line, written in another order.
    EXPECT_EQ('\0', *bootStringToStruct(
                         "korEmac(0,0)host:vxWorks h=192.168.1.128 e=192.168.1.200 u=user pw=quiltbox", &bp));
    EXPECT_EQ("korEmac(0,0)host:vxWorks e=192.168.1.200 h=192.168.1.128 u=user pw=quiltbox", toString(bp));

    // A value longer than its field is cut to the field.
    std::string longUser = "korEmac(0,0)h:f u=" + std::string(40, 'x');
    EXPECT_EQ('\0', *bootStringToStruct(longUser.c_str(), &bp));
    EXPECT_EQ(std::string(BOOT_USR_LEN - 1, 'x'), bp.usr);
}

TEST(BootLine, ErrorsPointAtTheBadText) {
    struct Case {
        const char* line;
        const char* rest;
    } cases[] = {
        {"korEmac(0,0)host:file x=1", "x=1"},
        {"korEmac(0,0)host:file e=1.2.3.4 junk", "junk"},
        {"korEmac(0,0)host:file f=0xzz", "f=0xzz"},
        {"korEmac(0,0)host:file f=", "f="},
        {"korEmac(0,0)host", "host"},
        {"korEmac(0", "(0"},
        {"korEmac", "korEmac"},
        {"korEmac(a,0)host:file", "(a,0)host:file"},
    };
    for (const Case& c : cases) {
        BOOT_PARAMS bp;
        EXPECT_STREQ(c.rest, bootStringToStruct(c.line, &bp)) << c.line;
    }
}

TEST(BootLine, LinesThatWouldNotReadBackAreRefused) {
    BOOT_PARAMS bp;
    bootStringToStruct("korEmac(0,0)host:file", &bp);
    char line[BOOT_LINE_SIZE + 1];
    BOOT_PARAMS blank = bp;
    strcpy(blank.startupScript, "/ffs/my script");
    EXPECT_EQ(ERROR, bootStructToString(line, &blank));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_STREQ("", line);
    BOOT_PARAMS colon = bp;
    strcpy(colon.hostName, "a:b");
    EXPECT_EQ(ERROR, bootStructToString(line, &colon));
    // Every field full: longer than a boot line can be.
    BOOT_PARAMS full = bp;
    memset(full.bootFile, 'f', sizeof full.bootFile - 1);
    memset(full.startupScript, 's', sizeof full.startupScript - 1);
    memset(full.other, 'o', sizeof full.other - 1);
    memset(full.usr, 'u', sizeof full.usr - 1);
    EXPECT_EQ(ERROR, bootStructToString(line, &full));
    full.other[0] = '\0';
    EXPECT_EQ(OK, bootStructToString(line, &full));
    EXPECT_LE(strlen(line), (size_t)BOOT_LINE_SIZE);
}

TEST(BootLine, NetmaskAndLease) {
    struct Case {
        const char* in;
        int rc;
        int mask;
        const char* out;
    } masks[] = {
        {"10.0.0.5:ffffff00", 1, (int)0xffffff00, "10.0.0.5"},
        {"10.0.0.5", 0, 0, "10.0.0.5"},
        {"10.0.0.5:zz", -1, 0, "10.0.0.5:zz"},
        {"10.0.0.5:ffff0000:e10", 1, (int)0xffff0000, "10.0.0.5"},
    };
    for (const Case& c : masks) {
        char s[BOOT_TARGET_ADDR_LEN];
        strcpy(s, c.in);
        int mask = 0;
        EXPECT_EQ(c.rc, bootNetmaskExtract(s, &mask)) << c.in;
        EXPECT_EQ(c.mask, mask) << c.in;
        EXPECT_STREQ(c.out, s) << c.in;
    }
    char s[BOOT_TARGET_ADDR_LEN] = "10.0.0.5:ffffff00:e10:3a2b1c00";
    ULONG len = 0, start = 0;
    EXPECT_EQ(2, bootLeaseExtract(s, &len, &start));
    EXPECT_EQ(0xe10u, len);
    EXPECT_EQ(0x3a2b1c00u, start);
    EXPECT_STREQ("10.0.0.5:ffffff00", s);
    strcpy(s, "10.0.0.5:ffffff00:e10");
    EXPECT_EQ(1, bootLeaseExtract(s, &len, &start));
    EXPECT_STREQ("10.0.0.5:ffffff00", s);
    strcpy(s, "10.0.0.5:ffffff00");
    EXPECT_EQ(0, bootLeaseExtract(s, &len, &start));
}

TEST(BootLine, ShowAndPrompt) {
    ktest::AsTask self(100);
    iotest::HostDir dir;
    iotest::Capture cap(dir);
    bootParamsShow("korEmac(0,0)host:vxWorks e=192.168.1.200 u=user pw=quiltbox f=0x20 s=//ffs/bnx.rc");
    EXPECT_EQ("\n"
              "boot device          : korEmac\n"
              "unit number          : 0\n"
              "processor number     : 0\n"
              "host name            : host\n"
              "file name            : vxWorks\n"
              "inet on ethernet (e) : 192.168.1.200\n"
              "user (u)             : user\n"
              "ftp password (pw)    : ********\n"
              "flags (f)            : 0x20\n"
              "startup script (s)   : //ffs/bnx.rc\n"
              "\n",
              cap.take());
    bootParamsShow("korEmac(0,0)host:vxWorks bad=1");
    EXPECT_EQ("Error in boot line:\nkorEmac(0,0)host:vxWorks bad=1\n                         ^\n", cap.take());
    // Called with no line (a bare command at the shell).
    bootParamsShow(nullptr);
    EXPECT_EQ("Usage: bootParamsShow \"boot line\"\n", cap.take());
    bootParamsPrompt(nullptr);
    EXPECT_EQ("bootParamsPrompt: no boot line buffer given; bootChange changes the boot line\n", cap.take());

    // Keep, change, clear, go back, and stop at the end of input.
    dir.put("answers", "\n\n\n-\n\nnewHost\n.\n\n\n\n\n\n\n0x4\n");
    int in = dir.open("answers", O_RDONLY);
    int oldIn = ioTaskStdGet(0, STD_IN);
    ioTaskStdSet(0, STD_IN, in);
    char line[BOOT_LINE_SIZE + 1] = "korEmac(0,0)host:vxWorks e=192.168.1.200 u=user pw=quiltbox";
    bootParamsPrompt(line);
    ioTaskStdSet(0, STD_IN, oldIn);
    pf_close(in);
    EXPECT_STREQ("korEmac(0,0)newHost: e=192.168.1.200 u=user pw=quiltbox f=0x4", line);
    std::string shown = cap.take();
    EXPECT_EQ(0u, shown.find("\n'.' = clear field;  '-' = go to previous field;  ^D = quit\n\n"
                             "boot device          : korEmac unit number          : 0 "))
        << shown;
    EXPECT_NE(std::string::npos, shown.find("ftp password (pw)    : ******** "));
    EXPECT_EQ(std::string::npos, shown.find("quiltbox"));
}

// The prompt's answers of a case, one a call; -1 after the last.
std::vector<std::string> answers;
size_t nextAnswer;
std::string prompted;
int answerLine(char* buf, int size) {
    if (nextAnswer >= answers.size()) return -1;
    snprintf(buf, (size_t)size, "%s", answers[nextAnswer++].c_str());
    return (int)strlen(buf);
}
void promptOut(const char* text) { prompted += text; }

// The address fields take only addresses (a mask after the colon); other
// answers are asked again.
TEST(BootLine, PromptRefusesWhatIsNoAddress) {
    answers = {"", "", "", "", "", "0xZZ", "10.0.0.9:ffffff00", "", "999.999.1.1", "10.0.0.1", "1.2.3"};
    nextAnswer = 0;
    prompted.clear();
    char line[BOOT_LINE_SIZE + 1] = "korEmac(0,0)host:vxWorks e=192.168.1.200 u=user";
    bootParamsPromptIo(line, answerLine, promptOut);
    EXPECT_STREQ("korEmac(0,0)host:vxWorks e=10.0.0.9:ffffff00 h=10.0.0.1 u=user", line);
    size_t n = 0;
    for (size_t at = prompted.find("not an internet address"); at != std::string::npos;
         at = prompted.find("not an internet address", at + 1))
        n++;
    EXPECT_EQ(n, 3u) << prompted;
}

}  // namespace
