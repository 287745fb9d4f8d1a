// The target shell: calls in both syntaxes with numbers, characters and
// strings, arithmetic, variables read, assigned and created, the value line,
// errors, redirection, the script shell to its end, the interactive shell
// with its prompt, login hook and restart, and the task and memory commands.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>

#include "pf/ios.h"
#include "pf/shell.h"
#include "pf/stdio.h"
#include "pf/sym.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "shell/iocapture.h"
#include "support/ktest.h"

extern "C" {

STATUS i(int tid);  // the kernel's task list

int testVar = 5;
int testArgs[MAX_SHELL_ARGS];
int testCalls = 0;
const char* testKept = nullptr;

int testRecord(int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10) {
    int a[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};
    memcpy(testArgs, a, sizeof a);
    testCalls++;
    return a1 + a2;
}
int testStrlen(const char* s) { return (int)strlen(s); }
int testKeep(const char* s) {
    testKept = s;
    return 0;
}
int testPrint(const char* s) {
    pf_printf("%s\n", s);
    return 0;
}
int testReadChar(void) {
    char c = 0;
    return pf_read(STD_IN, &c, 1) == 1 ? c : -1;
}
int testSetErrno(int e) {
    errno = e;
    return -1;
}
int testGetErrno(void) { return errno; }
int testSpawnedPri = -1;
int testSpawnedArg = 0;
int testSpawned(int arg) {
    taskPriorityGet(0, &testSpawnedPri);
    testSpawnedArg = arg;
    return 0;
}
int testLogins = 0;
int testLogin(int) { return ++testLogins == 1 ? ERROR : OK; }
// What the exception path does to the shell task when a call faults (a
// string argument given as a number): restarts it out of the call.
int testFault(const char*) { return taskRestart(taskIdSelf()); }

}  // extern "C"

namespace {

std::string hex(const void* p) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", (unsigned)(uintptr_t)p);
    return b;
}

std::string dec(const void* p) { return std::to_string((int)(intptr_t)p); }

class Shell : public ::testing::Test {
   protected:
    ktest::AsTask self{100};
    iotest::HostDir dir;

    void SetUp() override {
        sysSymTbl = symTblCreate(8, TRUE, nullptr);
        struct {
            const char* name;
            void* value;
            SYM_TYPE type;
        } syms[] = {
            {"testVar", &testVar, N_DATA | N_EXT},
            {"testRecord", (void*)testRecord, N_TEXT | N_EXT},
            {"testStrlen", (void*)testStrlen, N_TEXT | N_EXT},
            {"testKeep", (void*)testKeep, N_TEXT | N_EXT},
            {"testPrint", (void*)testPrint, N_TEXT | N_EXT},
            {"testReadChar", (void*)testReadChar, N_TEXT | N_EXT},
            {"testSetErrno", (void*)testSetErrno, N_TEXT | N_EXT},
            {"testGetErrno", (void*)testGetErrno, N_TEXT | N_EXT},
            {"testSpawned", (void*)testSpawned, N_TEXT | N_EXT},
            {"printErrno", (void*)printErrno, N_TEXT | N_EXT},
            {"testFault", (void*)testFault, N_TEXT | N_EXT},
            {"sp", (void*)sp, N_TEXT | N_EXT},
            {"td", (void*)td, N_TEXT | N_EXT},
            {"d", (void*)d, N_TEXT | N_EXT},
            {"h", (void*)h, N_TEXT | N_EXT},
            {"m", (void*)m, N_TEXT | N_EXT},
            {"cd", (void*)cd, N_TEXT | N_EXT},
            {"pwd", (void*)pwd, N_TEXT | N_EXT},
            {"ls", (void*)ls, N_TEXT | N_EXT},
            {"i", (void*)i, N_TEXT | N_EXT},
        };
        for (auto& s : syms) symAdd(sysSymTbl, s.name, (char*)s.value, s.type, 0);
        testVar = 5;
        testCalls = 0;
    }

    std::string run(const std::string& line, STATUS* rc = nullptr) {
        iotest::Capture cap(dir);
        STATUS r = execute(line.c_str());
        if (rc) *rc = r;
        return cap.text();
    }

    // Starts the interactive shell on the keys, its console the file "con",
    // behind testLogin (whose first try fails) and the prompt "bnx > ".
    void startInteractive(const char* keys) {
        dir.put("keys", keys);
        int in = dir.open("keys", O_RDONLY);
        int out = dir.open("con", O_WRONLY | O_CREAT | O_TRUNC);
        ioGlobalStdSet(STD_IN, in);
        ioGlobalStdSet(STD_OUT, out);
        ioGlobalStdSet(STD_ERR, out);
        testLogins = 0;
        shellLoginInstall(PF_FUNC(testLogin), 0);
        shellPromptSet("bnx > ");
        ASSERT_EQ(OK, shellInit(0, TRUE));
    }

    // Lets the other tasks run, stepping the clock, until done() holds.
    template <typename F>
    bool waitFor(F done) {
        for (int k = 0; k < 3000; k++) {
            ktest::settle();
            if (done()) return true;
            usleep(200);
            ktest::step(1);
        }
        return done();
    }
};

TEST_F(Shell, CallsNumbersCharactersAndStrings) {
    struct Case {
        const char* line;
        const char* out;
        int args[4];
    } cases[] = {
        {"testRecord(1, 2)", "value = 3 = 0x3\n", {1, 2, 0, 0}},
        {"testRecord 0x10, 010, 'A', '\\n'", "value = 24 = 0x18\n", {16, 8, 65, 10}},
        {"testRecord '\\x7f', '\\101', -3, ~0", "value = 192 = 0xc0\n", {127, 65, -3, -1}},
        {"testRecord 4 * 5, (1 << 4 | 1)", "value = 37 = 0x25 = '%'\n", {20, 17, 0, 0}},
        {"testRecord", "value = 0 = 0x0\n", {0, 0, 0, 0}},
        {"testStrlen \"a\\tb\\\"c\"", "value = 5 = 0x5\n", {20, 17, 0, 0}},
    };
    for (const Case& c : cases) {
        memset(testArgs, 0, sizeof testArgs);
        EXPECT_EQ(c.out, run(c.line)) << c.line;
        if (strncmp(c.line, "testRecord", 10) == 0) {
            for (int k = 0; k < 4; k++) EXPECT_EQ(c.args[k], testArgs[k]) << c.line << " arg " << k;
        }
    }
    EXPECT_EQ("value = 3 = 0x3\n", run("testRecord 1,2,3,4,5,6,7,8,9,10"));
    for (int k = 0; k < 10; k++) EXPECT_EQ(k + 1, testArgs[k]);
}

TEST_F(Shell, StringsOutliveTheCall) {
    run("testKeep \"kept text\"");
    run("testPrint \"something else\"");
    ASSERT_NE(nullptr, testKept);
    EXPECT_STREQ("kept text", testKept);
}

TEST_F(Shell, ArithmeticAndValueLine) {
    struct Case {
        const char* line;
        const char* out;
    } cases[] = {
        {"2 + 3 * 4", "value = 14 = 0xe\n"},
        {"(2 + 3) * 4 - 1", "value = 19 = 0x13\n"},
        {"-8 >> 1", "value = -4 = 0xfffffffc\n"},
        {"7 / 2 + 7 % 3", "value = 4 = 0x4\n"},
        {"0xff & 0x0f | 0x100 ^ 0x1", "value = 271 = 0x10f\n"},
        {"!5 + (3 > 2) + (2 <= 1)", "value = 1 = 0x1\n"},
        {"0x41", "value = 65 = 0x41 = 'A'\n"},
        {"'z'", "value = 122 = 0x7a = 'z'\n"},
        {"0", "value = 0 = 0x0\n"},
        {"0xffffffff", "value = -1 = 0xffffffff\n"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, run(c.line)) << c.line;
}

TEST_F(Shell, VariablesReadAssignedAndCreated) {
    std::string at = hex(&testVar);
    EXPECT_EQ("testVar = " + at + ": value = 5 = 0x5\n", run("testVar"));
    EXPECT_EQ("testVar = " + at + ": value = 7 = 0x7\n", run("testVar = 7"));
    EXPECT_EQ(7, testVar);
    EXPECT_EQ("value = 9 = 0x9\n", run("*&testVar = testVar + 2"));
    EXPECT_EQ(9, testVar);
    EXPECT_EQ("value = " + dec(&testVar) + " = " + at + " = testVar\n", run("&testVar"));
    EXPECT_EQ("value = " + dec((void*)testRecord) + " = " + hex((void*)testRecord) + " = testRecord\n",
              run("&testRecord"));

    std::string out = run("newVar = 3");
    char* addr = nullptr;
    SYM_TYPE type = 0;
    ASSERT_EQ(OK, symFindByName(sysSymTbl, "newVar", &addr, &type));
    EXPECT_EQ(N_BSS | N_EXT, type);
    EXPECT_EQ(3, *reinterpret_cast<int*>(addr));
    EXPECT_EQ("new symbol \"newVar\" added to symbol table.\nnewVar = " + hex(addr) +
                  ": value = 3 = 0x3\n",
              out);
    EXPECT_EQ("newVar = " + hex(addr) + ": value = 4 = 0x4\n", run("newVar = newVar + 1"));
    EXPECT_EQ("testVar = " + at + ": value = 9 = 0x9\ntestVar = " + at + ": value = 10 = 0xa\n",
              run("testVar; testVar = 10;"));
}

TEST_F(Shell, ErrorsRunNothing) {
    struct Case {
        const char* line;
        const char* out;
    } cases[] = {
        {"nosuch", "undefined symbol: nosuch\n"},
        {"nosuch 1, 2", "undefined symbol: nosuch\n"},
        {"testRecord(1, nosuch)", "undefined symbol: nosuch\n"},
        {"testRecord 1,2,3,4,5,6,7,8,9,10,11", "too many arguments\n"},
        {"testRecord(1", "syntax error\n"},
        {"1 +", "syntax error\n"},
        {"testPrint \"open", "syntax error\n"},
        {"testVar 5", "syntax error\n"},
        {"08", "syntax error\n"},
        {"testRecord @", "syntax error\n"},
        {"testRecord(1) = 2", "not an lvalue\n"},
        {"testRecord 5 / 0", "division by zero\n"},
        {"testRecord(((((((((((((((((((((((((((((((((((((((((((((((((((1)))))))))))))))))))))))))))))))))))))))))))))))))))",
         "expression too complex\n"},
    };
    for (const Case& c : cases) {
        STATUS rc = OK;
        EXPECT_EQ(c.out, run(c.line, &rc)) << c.line;
        EXPECT_EQ(ERROR, rc) << c.line;
    }
    EXPECT_EQ(0, testCalls);
}

TEST_F(Shell, RedirectionOfACall) {
    dir.put("in", "Q");
    EXPECT_EQ("value = 0 = 0x0\n", run("testPrint \"to a file\" > /h/o1"));
    EXPECT_EQ("to a file\n", dir.get("o1"));
    EXPECT_EQ("value = 81 = 0x51 = 'Q'\n", run("testReadChar < /h/in"));
    EXPECT_EQ("value = 0 = 0x0\n", run("testPrint(\"quoted\") >\"/h/o 2\""));
    EXPECT_EQ("quoted\n", dir.get("o 2"));
    // Comparisons stay comparisons.
    EXPECT_EQ("value = 1 = 0x1\n", run("testVar > 2"));
    EXPECT_EQ("value = 0 = 0x0\n", run("3 < 1"));
    STATUS rc;
    EXPECT_EQ("can't open output \"/nodev/x\"\n", run("testPrint \"x\" > /nodev/x", &rc));
    EXPECT_EQ(ERROR, rc);
    EXPECT_EQ("syntax error\n", run("testPrint \"x\" >", &rc));
    EXPECT_EQ(ERROR, rc);
    // The task's own standard output is back after the call.
    EXPECT_EQ("after\nvalue = 0 = 0x0\n", run("testPrint \"after\""));
}

TEST_F(Shell, ScriptRunsToItsEndAndEnds) {
    dir.put("script",
            "# start-up\n"
            "testVar = 11\n"
            "\n"
            "testPrint \"from script\"\n"
            "testReadChar\n"
            "y\n"
            "testSetErrno 0x30065\n"
            "testGetErrno\n"
            "printErrno 0\n"
            "nosuch\n"
            "testVar\n");
    int in = dir.open("script", O_RDONLY);
    int out = dir.open("out", O_WRONLY | O_CREAT | O_TRUNC);
    ioGlobalStdSet(STD_IN, in);
    ioGlobalStdSet(STD_OUT, out);
    ioGlobalStdSet(STD_ERR, out);
    ASSERT_EQ(OK, shellInit(20000, FALSE));
    EXPECT_TRUE(waitFor([&] { return taskNameToId("tShell") == ERROR; }));
    EXPECT_EQ(0, shellTaskId);
    std::string at = hex(&testVar);
    std::string text = dir.get("out");
    EXPECT_EQ(0u, text.find("testVar = 11\n"
                           "testVar = " + at + ": value = 11 = 0xb\n"
                           "testPrint \"from script\"\n"
                           "from script\n"
                           "value = 0 = 0x0\n"
                           "testReadChar\n"
                           "value = 121 = 0x79 = 'y'\n"
                           "testSetErrno 0x30065\n"
                           "value = -1 = 0xffffffff\n"
                           "testGetErrno\n"
                           "value = 196709 = 0x30065\n"
                           "printErrno 0\n"
                           "S_taskLib_NAME_NOT_FOUND\n"))
        << text;
    std::string tail = "nosuch\nundefined symbol: nosuch\ntestVar\ntestVar = " + at + ": value = 11 = 0xb\n";
    EXPECT_EQ(text.size() - tail.size(), text.rfind(tail)) << text;
}

TEST_F(Shell, InteractiveLoginPromptHistoryAndRestart) {
    startInteractive("testVar = 1\nh\n");
    EXPECT_EQ(OK, taskIdVerify(shellTaskId));
    EXPECT_EQ(-1, shellInit(0, TRUE));  // one shell at a time
    EXPECT_EQ(EBUSY, errno);
    // The first login fails, the second passes; then the keys run.
    std::string want = "bnx > testVar = " + hex(&testVar) +
                       ": value = 1 = 0x1\nbnx >    1  testVar = 1\n   2  h\nvalue = 0 = 0x0\nbnx > ";
    EXPECT_TRUE(waitFor([&] { return dir.get("con") == want; })) << dir.get("con");
    EXPECT_EQ(2, testLogins);
    EXPECT_EQ(1, testVar);

    // A restart asks the login routine again and prompts anew.
    shellRestart(FALSE);
    EXPECT_TRUE(waitFor([&] { return dir.get("con") == want + "bnx > "; })) << dir.get("con");
    EXPECT_EQ(3, testLogins);
    EXPECT_EQ(OK, taskIdVerify(shellTaskId));
    shellLoginInstall(nullptr, 0);
}

// A call that faults restarts the shell out of it: the session goes on
// without a new login, told which call ended; a restart of the session
// still asks the login routine again.
TEST_F(Shell, AFaultInACallKeepsTheSession) {
    startInteractive("testFault 5\ntestVar = 2\n(testFault)(5)\ntestVar = 3\n");
    std::string want = "bnx > testFault: ended by an exception; check its arguments (a string goes in double quotes)\n"
                       "bnx > testVar = " + hex(&testVar) + ": value = 2 = 0x2\n"
                       "bnx > testFault: ended by an exception; check its arguments (a string goes in double quotes)\n"
                       "bnx > testVar = " + hex(&testVar) + ": value = 3 = 0x3\nbnx > ";
    EXPECT_TRUE(waitFor([&] { return dir.get("con") == want; })) << dir.get("con");
    EXPECT_EQ(2, testLogins);
    EXPECT_EQ(3, testVar);
    shellRestart(FALSE);
    EXPECT_TRUE(waitFor([&] { return testLogins == 3; })) << dir.get("con");
    shellLoginInstall(nullptr, 0);
}

// The history, which later sessions list, shows no pass phrase given to
// the commands that take one; other commands' strings stay.
TEST_F(Shell, HistoryMasksPassPhrases) {
    dir.put("keys",
            "userAdd \"histuser\",\"SecretPhrase1\"\n"
            "  userDelete(\"histuser\", \"Secret\\\"Phrase2\", 0)\n"
            "testPrint \"SecretShown\"\n"
            "h\n");
    int in = dir.open("keys", O_RDONLY);
    int out = dir.open("con", O_WRONLY | O_CREAT | O_TRUNC);
    ioGlobalStdSet(STD_IN, in);
    ioGlobalStdSet(STD_OUT, out);
    ioGlobalStdSet(STD_ERR, out);
    ASSERT_EQ(OK, shellInit(0, TRUE));
    EXPECT_TRUE(waitFor([&] { return dir.get("con").find("   4  h\n") != std::string::npos; })) << dir.get("con");
    std::string con = dir.get("con");
    EXPECT_NE(con.find("   1  userAdd \"histuser\",\"*************\"\n"), std::string::npos) << con;
    EXPECT_NE(con.find("   2    userDelete(\"histuser\", \"***************\", 0)\n"), std::string::npos) << con;
    EXPECT_NE(con.find("   3  testPrint \"SecretShown\"\n"), std::string::npos) << con;
    EXPECT_EQ(con.find("Phrase"), std::string::npos) << con;
}

TEST_F(Shell, LockIsExclusive) {
    EXPECT_TRUE(shellLock(TRUE));
    EXPECT_FALSE(shellLock(TRUE));
    EXPECT_TRUE(shellLock(FALSE));
    EXPECT_FALSE(shellLock(FALSE));
}

TEST_F(Shell, SpawnAndDeleteByName) {
    std::string out = run("sp testSpawned, 42");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("^task spawned: id = (0x[0-9a-f]+), name = (t[0-9]+)\n")))
        << out;
    ktest::settle();
    taskDelay(0);
    EXPECT_EQ(42, testSpawnedArg);
    EXPECT_EQ(100, testSpawnedPri);

    int tid = ktest::spawn("tVictim", 200, [] { taskDelay(WAIT_FOREVER); });
    EXPECT_EQ("value = 0 = 0x0\n", run("td \"tVictim\""));
    EXPECT_NE(OK, taskIdVerify(tid));
    EXPECT_EQ("Task not found.\nvalue = -1 = 0xffffffff\n", run("td \"tVictim\""));
}

// The task list shows where a task that waits stands: the PC and SP it
// saved when it was switched out.
TEST_F(Shell, TaskListShowsAWaitingTasksPcAndSp) {
    int tid = ktest::spawn("tWaiter", 200, [] { taskDelay(WAIT_FOREVER); });
    ktest::settle();
    // The shell runs as a task of its own, as on the board.
    REG_SET r;
    std::string out;
    bool done = false;
    ktest::spawn("tShow", 50, [&] {
        taskRegsGet(tid, &r);
        out = run("i " + hex(reinterpret_cast<void*>((uintptr_t)tid)));
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done; }));
    ASSERT_NE(0u, r.pc);
    ASSERT_NE(0u, r.gpr[G_REG_SP]);
    char want[80];
    snprintf(want, sizeof want, " %8x %8x ", (unsigned)r.pc, (unsigned)r.gpr[G_REG_SP]);
    EXPECT_NE(std::string::npos, out.find("tWaiter")) << out;
    EXPECT_NE(std::string::npos, out.find(want)) << out;
    taskDelete(tid);
}

TEST_F(Shell, MemoryDisplayContinues) {
    alignas(16) static unsigned char buf[48];
    for (int k = 0; k < 48; k++) buf[k] = (unsigned char)(k < 16 ? 'A' + k : k);
    symAdd(sysSymTbl, "testBuf", (char*)buf, N_DATA | N_EXT, 0);
    char line[200];
    std::string want;
    snprintf(line, sizeof line, "%08x:  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  *ABCDEFGHIJKLMNOP*\n",
             (unsigned)(uintptr_t)buf);
    EXPECT_EQ(std::string(line) + "value = 0 = 0x0\n", run("d &testBuf, 16, 1"));
    // Units are shown as the processor reads them: "1011 1213 ..." on the
    // big-endian board, "1110 1312 ..." on a little-endian host.
    UINT16 half[8];
    memcpy(half, buf + 16, sizeof half);
    snprintf(line, sizeof line, "%08x:  %04x %04x %04x %04x %04x %04x %04x %04x  *................*\n",
             (unsigned)(uintptr_t)(buf + 16), half[0], half[1], half[2], half[3], half[4], half[5], half[6],
             half[7]);
    EXPECT_EQ(std::string(line) + "value = 0 = 0x0\n", run("d 0, 8, 2"));
    UINT32 word;
    memcpy(&word, buf + 36, sizeof word);
    snprintf(line, sizeof line, "%08x:  %9s%08x %18s", (unsigned)(uintptr_t)(buf + 32), "", (unsigned)word, "");
    want = std::string(line) + " *    $%&'        *\nvalue = 0 = 0x0\n";
    EXPECT_EQ(want, run("d &testBuf + 36, 1, 4"));
}

TEST_F(Shell, MemoryModifyAndFileCommands) {
    alignas(8) static UINT16 words[4] = {0x1111, 0x2222, 0x3333, 0x4444};
    symAdd(sysSymTbl, "testWords", (char*)words, N_DATA | N_EXT, 0);
    dir.put("keys", "abcd\n\nzz\n5\n.\n");
    char line[200];
    snprintf(line, sizeof line, "%08x:  1111-%08x:  2222-%08x:  3333-invalid value\n%08x:  3333-%08x:  4444-",
             (unsigned)(uintptr_t)words, (unsigned)(uintptr_t)(words + 1), (unsigned)(uintptr_t)(words + 2),
             (unsigned)(uintptr_t)(words + 2), (unsigned)(uintptr_t)(words + 3));
    EXPECT_EQ(std::string(line) + "value = 0 = 0x0\n", run("m &testWords, 2 < /h/keys"));
    EXPECT_EQ(0xabcd, words[0]);
    EXPECT_EQ(0x2222, words[1]);
    EXPECT_EQ(0x0005, words[2]);
    EXPECT_EQ(0x4444, words[3]);

    dir.put("listed.txt", "x");
    EXPECT_EQ("value = 0 = 0x0\n", run("cd \"/h\""));
    std::string out = run("pwd");
    EXPECT_EQ(0u, out.find("/h\n")) << out;
    out = run("ls");
    EXPECT_NE(std::string::npos, out.find("listed.txt\n")) << out;
    EXPECT_NE(std::string::npos, run("cd \"/nodev\"").find("cd: error = "));
}

}  // namespace
