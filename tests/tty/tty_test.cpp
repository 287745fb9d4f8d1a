// The tty line discipline over a fake serial channel: editing, echo, modes,
// special characters and flow control.
#include <gtest/gtest.h>

#include <string>

#include "pf/sem.h"
#include "pf/task.h"
#include "pf/tty.h"
#include "support/ktest.h"
#include "support/siochan.h"

namespace {

using ktest::FakeChan;

FakeChan* current = nullptr;
int startup(TY_DEV*) { return ktest::fakeChanTxStartup(&current->chan); }

class Tty : public ::testing::Test {
   protected:
    ktest::AsTask self{100};
    FakeChan fc;
    TY_DEV dev;

    void SetUp() override {
        current = &fc;
        ASSERT_EQ(OK, tyDevInit(&dev, 512, 512, PF_FUNC(startup)));
        ktest::fakeChanCallback(&fc.chan, SIO_CALLBACK_GET_TX_CHAR, PF_FUNC(tyITx), &dev);
        ktest::fakeChanCallback(&fc.chan, SIO_CALLBACK_PUT_RCV_CHAR, PF_FUNC(tyIRd), &dev);
        tyIoctl(&dev, FIOSETOPTIONS, OPT_TERMINAL);
    }
    void TearDown() override { tyDevRemove(&dev); }

    void type(const std::string& s) { fc.type(s); }
    std::string read(int n = 256) {
        char buf[512];
        int got = tyRead(&dev, buf, n);
        return got < 0 ? "<error>" : std::string(buf, got);
    }
    int pending() {
        int n = -1;
        tyIoctl(&dev, FIONREAD, (int)(intptr_t)&n);
        return n;
    }
};

TEST_F(Tty, LineModeEditsEchoesAndMapsCarriageReturn) {
    struct Case {
        const char* typed;
        const char* line;
        const char* echo;
    } cases[] = {
        {"ab\bc\r", "ac\n", "ab\b \bc\r\n"},
        {"ab\x7f" "d\n", "ad\n", "ab\b \bd\r\n"},
        {"xyz\x15ok\r", "ok\n", "xyz\b \b\b \b\b \bok\r\n"},
        {"\b\bq\r", "q\n", "q\r\n"},
    };
    for (const Case& c : cases) {
        fc.out.clear();
        type(c.typed);
        EXPECT_EQ(c.line, read()) << c.typed;
        EXPECT_EQ(c.echo, fc.out) << c.typed;
    }
}

TEST_F(Tty, LineModeHandsOutOneLineAtATimeAndEndOfFile) {
    type("hello\rworld\r");
    EXPECT_EQ(12, pending());
    EXPECT_EQ("he", read(2));
    EXPECT_EQ("llo\n", read());
    EXPECT_EQ("world\n", read());
    // Nothing is delivered before the line ends.
    type("part");
    EXPECT_EQ(0, pending());
    type("ial\x04");
    EXPECT_EQ("partial", read());  // end of file inside a line ends the line
    type("\x04");
    EXPECT_EQ("", read());  // at the start of a line it is the end of file
    type("next\r");
    EXPECT_EQ("next\n", read());
}

TEST_F(Tty, WriteMapsNewLines) {
    char text[] = "a\nb\n";
    EXPECT_EQ(4, tyWrite(&dev, text, 4));
    EXPECT_EQ("a\r\nb\r\n", fc.out);
    fc.out.clear();
    tyIoctl(&dev, FIOSETOPTIONS, OPT_RAW);
    EXPECT_EQ(4, tyWrite(&dev, text, 4));
    EXPECT_EQ("a\nb\n", fc.out);
}

TEST_F(Tty, SingleKeyReadInCharacterMode) {
    // The confirmation pattern: leave line mode, drop what was typed, take one key.
    type("stale");
    tyIoctl(&dev, FIOSETOPTIONS, 0x2F);
    EXPECT_EQ(0x2F, tyIoctl(&dev, FIOGETOPTIONS, 0));
    type("zz");
    tyIoctl(&dev, FIORFLUSH, 0);
    fc.out.clear();
    type("y");
    EXPECT_EQ(1, pending());
    EXPECT_EQ("y", read(1));
    EXPECT_EQ("y", fc.out);
    // Editing characters are plain input here.
    type("\b\x15");
    EXPECT_EQ("\b\x15", read());
    tyIoctl(&dev, FIOSETOPTIONS, OPT_TERMINAL);
    type("ok\r");
    EXPECT_EQ("ok\n", read());

    // Raw mode: no echo, no mapping.
    tyIoctl(&dev, FIOSETOPTIONS, OPT_RAW);
    fc.out.clear();
    type("\r\x03\x80");
    EXPECT_EQ("\r\x03\x80", read());
    EXPECT_EQ("", fc.out);
}

int abortCalls = 0;
int onAbort() { return ++abortCalls; }
int trapCalls = 0;
int onTrap() { return ++trapCalls; }

TEST_F(Tty, AbortAndMonitorTrapCharacters) {
    tyAbortFuncSet(PF_FUNC(onAbort));
    tyMonitorTrapFuncSet(PF_FUNC(onTrap));
    type("a\x03" "b\x18\r");
    ktest::settle();
    EXPECT_EQ(1, abortCalls);
    EXPECT_EQ(1, trapCalls);
    EXPECT_EQ("ab\n", read());

    // Options off, or the character disabled (255): plain input.
    tyIoctl(&dev, FIOSETOPTIONS, OPT_TERMINAL & ~(OPT_ABORT | OPT_MON_TRAP));
    type("\x03\x18\r");
    EXPECT_EQ("\x03\x18\n", read());
    tyMonitorTrapSet((char)255);
    tyAbortSet((char)255);
    tyIoctl(&dev, FIOSETOPTIONS, OPT_TERMINAL & ~OPT_LINE);
    type("\x03\x18\xff");
    ktest::settle();
    EXPECT_EQ("\x03\x18\x7f", read());  // 7-bit strips the 0xff
    EXPECT_EQ(1, abortCalls);
    EXPECT_EQ(1, trapCalls);
    tyMonitorTrapSet(0x18);
    tyAbortSet(0x03);
    tyAbortFuncSet(nullptr);
    tyMonitorTrapFuncSet(nullptr);
}

TEST_F(Tty, XonXoffHoldsOutput) {
    type("\x13");
    char text[] = "held";
    tyWrite(&dev, text, 4);
    EXPECT_EQ("", fc.out);
    int waiting = 0;
    tyIoctl(&dev, FIONWRITE, (int)(intptr_t)&waiting);
    EXPECT_EQ(4, waiting);
    type("\x11");
    EXPECT_EQ("held", fc.out);
    EXPECT_EQ(0, pending());  // the flow characters are not input

    // FIOWFLUSH drops output that waits.
    type("\x13");
    tyWrite(&dev, text, 4);
    tyIoctl(&dev, FIOWFLUSH, 0);
    fc.out.clear();
    type("\x11");
    EXPECT_EQ("", fc.out);
}

TEST_F(Tty, ReaderBlocksUntilALineArrives) {
    std::string got;
    bool done = false;
    ktest::spawn("tReader", 50, [&] {
        char buf[64];
        int n = tyRead(&dev, buf, sizeof buf);
        got.assign(buf, n > 0 ? n : 0);
        done = true;
    });
    ktest::settle();
    EXPECT_FALSE(done);
    type("go");
    ktest::settle();
    EXPECT_FALSE(done);
    type("\r");
    ktest::settle();
    EXPECT_TRUE(done);
    EXPECT_EQ("go\n", got);
}

TEST_F(Tty, WriterBlocksWhileOutputIsFullAndResumes) {
    type("\x13");  // the line is held: nothing drains
    std::string text(1500, 'x');
    bool done = false;
    ktest::spawn("tWriter", 50, [&] {
        tyIoctl(&dev, FIOSETOPTIONS, OPT_TERMINAL);
        tyWrite(&dev, &text[0], (int)text.size());
        done = true;
    });
    ktest::settle();
    EXPECT_FALSE(done);
    type("\x11");
    ktest::settle();
    EXPECT_TRUE(done);
    EXPECT_EQ(text, fc.out);
}

}  // namespace
