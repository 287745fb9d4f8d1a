// stdio streams over the I/O system: buffering modes, positioning with
// read-ahead and ungetc, open modes, end of file and errors, formatted
// output and error texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "pf/ios.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "tests/io/iofix.h"

using iofix::Cap;
using iofix::IoTest;

namespace {

TEST_F(IoTest, FullBufferingWritesWhenTheBufferIsFullOrFlushed) {
    FILE* fp = pf_fopen("/h/full", "w");
    ASSERT_NE(fp, nullptr);
    char buf[16];
    ASSERT_EQ(pf_setvbuf(fp, buf, _IOFBF, sizeof buf), 0);
    ASSERT_EQ(pf_fputs("0123456789\n", fp), 0);
    EXPECT_EQ(hostSize("full"), 0) << "a newline does not flush a fully buffered stream";
    ASSERT_EQ(pf_fputs("abcdefgh", fp), 0);
    EXPECT_EQ(hostSize("full"), 16) << "the full buffer went out";
    ASSERT_EQ(pf_fflush(fp), 0);
    EXPECT_EQ(get("full"), "0123456789\nabcdefgh");
    // A block larger than the buffer goes out at once.
    std::string big(100, 'z');
    ASSERT_EQ(pf_fwrite(big.data(), 1, big.size(), fp), big.size());
    EXPECT_EQ(hostSize("full"), 119);
    ASSERT_EQ(pf_fclose(fp), 0);
}

TEST_F(IoTest, LineAndNoBuffering) {
    FILE* fp = pf_fopen("/h/line", "w");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(pf_setvbuf(fp, nullptr, _IOLBF, 64), 0);
    pf_fputs("abc", fp);
    EXPECT_EQ(hostSize("line"), 0);
    pf_fprintf(fp, "%s\n", "def");
    EXPECT_EQ(get("line"), "abcdef\n");
    pf_fputs("tail", fp);
    ASSERT_EQ(pf_setvbuf(fp, nullptr, _IONBF, 0), 0);
    EXPECT_EQ(get("line"), "abcdef\ntail") << "changing the mode flushes";
    pf_fputc('!', fp);
    EXPECT_EQ(get("line"), "abcdef\ntail!");
    EXPECT_EQ(pf_setvbuf(fp, nullptr, 12345, 0), EOF);
    pf_fclose(fp);

    // A terminal is line buffered by default; a file fully.
    Cap tty("/tty");
    tty.dev().tty = true;
    FILE* t = pf_fdopen(tty.open(), "w");
    ASSERT_NE(t, nullptr);
    pf_fputs("no newline", t);
    EXPECT_EQ(tty.text(), "");
    pf_fputs(" yet\n", t);
    EXPECT_EQ(tty.text(), "no newline yet\n");
    pf_fclose(t);
}

TEST_F(IoTest, StandardOutputIsOneWritePerCall) {
    Cap out("/cap");
    int fd = out.open();
    ioTaskStdSet(0, STD_OUT, fd);
    pf_printf("%d-%s", 42, "x");
    EXPECT_EQ(out.text(), "42-x") << "unbuffered: seen at once, without a newline";
    EXPECT_EQ(out.dev().writes, 1);
    pf_puts("line");
    EXPECT_EQ(out.dev().writes, 2);
    std::string longText(3000, 'q');
    pf_printf("%s", longText.c_str());
    EXPECT_EQ(out.dev().writes, 3);
    pf_putchar('\n');
    EXPECT_EQ(out.text(), "42-xline\n" + longText + "\n");
    ioTaskStdSet(0, STD_OUT, STD_OUT);
    pf_close(fd);
}

TEST_F(IoTest, SeekAndTellKeepTrackOfReadAheadAndUngetc) {
    put("pos", "0123456789abcdef");
    FILE* fp = pf_fopen("/h/pos", "r+");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(pf_fgetc(fp), '0');
    EXPECT_EQ(pf_ftell(fp), 1) << "read-ahead of the whole file is not counted";
    EXPECT_EQ(pf_ungetc('X', fp), 'X');
    EXPECT_EQ(pf_ftell(fp), 0);
    EXPECT_EQ(pf_fgetc(fp), 'X');
    EXPECT_EQ(pf_fseek(fp, 4, SEEK_CUR), 0);
    EXPECT_EQ(pf_ftell(fp), 5);
    EXPECT_EQ(pf_fgetc(fp), '5');
    EXPECT_EQ(pf_fseek(fp, -3, SEEK_END), 0);
    EXPECT_EQ(pf_fgetc(fp), 'd');

    // Writing after reading: the bytes land where the stream is.
    ASSERT_EQ(pf_fseek(fp, 2, SEEK_SET), 0);
    EXPECT_EQ(pf_fgetc(fp), '2');
    EXPECT_EQ(pf_fputs("WX", fp), 0);
    EXPECT_EQ(pf_ftell(fp), 5);
    ASSERT_EQ(pf_fflush(fp), 0);
    EXPECT_EQ(get("pos"), "012WX56789abcdef");
    pf_rewind(fp);
    char line[8];
    ASSERT_NE(pf_fgets(line, sizeof line, fp), nullptr);
    EXPECT_STREQ(line, "012WX56");
    EXPECT_EQ(pf_fseek(fp, -100, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pf_ftell(fp), 7);
    ASSERT_EQ(pf_fclose(fp), 0);
}

TEST_F(IoTest, OpenModes) {
    put("m", "old");
    FILE* fp;
    ASSERT_NE(fp = pf_fopen("/h/m", "a"), nullptr);
    pf_fputs("+1", fp);
    pf_fclose(fp);
    ASSERT_NE(fp = pf_fopen("/h/m", "a+"), nullptr);
    EXPECT_EQ(pf_fgetc(fp), 'o') << "a+ reads from the start";
    pf_fputs("+2", fp);
    pf_fclose(fp);
    EXPECT_EQ(get("m"), "old+1+2") << "appends go to the end";
    ASSERT_NE(fp = pf_fopen("/h/m", "w+"), nullptr);
    EXPECT_EQ(pf_fgetc(fp), EOF) << "w+ truncates";
    pf_fclose(fp);
    EXPECT_EQ(hostSize("m"), 0);

    errno = 0;
    EXPECT_EQ(pf_fopen("/h/missing", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(pf_fopen("/h/m", "wx"), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(pf_fopen("/h/m", "q"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pf_fopen("/nodevice/x", "w"), nullptr);
    EXPECT_EQ(errno, S_iosLib_DEVICE_NOT_FOUND);

    // Writing a read-only stream fails and says so.
    ASSERT_NE(fp = pf_fopen("/h/m", "r"), nullptr);
    EXPECT_EQ(pf_fputc('x', fp), EOF);
    EXPECT_TRUE(pf_ferror(fp));
    pf_clearerr(fp);
    EXPECT_FALSE(pf_ferror(fp));
    pf_fclose(fp);
}

TEST_F(IoTest, ReadingLinesBlocksAndTheEnd) {
    std::string text;
    for (int k = 0; k < 200; k++) text += "line " + std::to_string(k) + "\n";
    put("lines", text);
    FILE* fp = pf_fopen("/h/lines", "r");
    ASSERT_NE(fp, nullptr);
    char line[16];
    std::string back;
    int n = 0;
    while (pf_fgets(line, sizeof line, fp)) {
        back += line;
        n++;
    }
    EXPECT_EQ(back, text) << "lines across buffer boundaries";
    EXPECT_EQ(n, 200);
    EXPECT_TRUE(pf_feof(fp));
    EXPECT_FALSE(pf_ferror(fp));
    EXPECT_EQ(pf_fgetc(fp), EOF);
    pf_rewind(fp);
    EXPECT_FALSE(pf_feof(fp));
    std::string all(text.size() + 10, 0);
    EXPECT_EQ(pf_fread(&all[0], 1, all.size(), fp), text.size());
    EXPECT_TRUE(pf_feof(fp));
    all.resize(text.size());
    EXPECT_EQ(all, text);
    pf_rewind(fp);
    char small[4];
    ASSERT_NE(pf_fgets(small, sizeof small, fp), nullptr);
    EXPECT_STREQ(small, "lin") << "a short buffer takes what fits";
    EXPECT_EQ(pf_fileno(fp), 3);
    pf_fclose(fp);
    EXPECT_EQ(pf_fileno(pf_stderr), 2);
}

TEST_F(IoTest, ErrorTextsAndPerror) {
    Cap err("/cap");
    int fd = err.open();
    ioTaskStdSet(0, STD_ERR, fd);
    errno = ENOENT;
    pf_perror("fopen");
    errno = S_iosLib_TOO_MANY_OPEN_FILES;
    pf_perror("open");
    errno = 0x7ff0001;
    pf_perror("");
    ioTaskStdSet(0, STD_ERR, STD_ERR);
    EXPECT_EQ(err.text(),
              "fopen: No such file or directory\n"
              "open: S_iosLib_TOO_MANY_OPEN_FILES\n"
              "errno = 0x7ff0001\n");
    pf_close(fd);
}

TEST_F(IoTest, ExitAndAssertEndOnlyTheTaskAndKeepItsOutput) {
    Cap out("/cap");
    int fd = out.open();
    ioGlobalStdSet(STD_OUT, fd);
    ioGlobalStdSet(STD_ERR, fd);
    int exiting = ktest::spawn("tExit", 50, [] {
        pf_setvbuf(pf_stdout, nullptr, _IOFBF, 256);
        pf_printf("buffered ");
        pf_exit(3);
        pf_printf("never\n");
    });
    ktest::settle();
    EXPECT_EQ(taskIdVerify(exiting), ERROR);
    EXPECT_EQ(out.text(), "buffered ") << "exit flushes the task's streams";

    int dropped = ktest::spawn("tDrop", 50, [] {
        pf_setvbuf(pf_stdout, nullptr, _IOLBF, 0);
        pf_printf("half a line");
        taskSuspend(0);
    });
    ktest::settle();
    EXPECT_EQ(taskDelete(dropped), OK);
    EXPECT_EQ(out.text(), "buffered half a line") << "a deleted task's buffered output goes out";

    int asserting = ktest::spawn("tAssert", 50, [] {
        pf___assert_fail("x > 0", "file.cpp", 12, "f");
        pf_printf("never\n");
    });
    ktest::settle();
    EXPECT_TRUE(taskIsSuspended(asserting));
    EXPECT_EQ(out.text(), "buffered half a lineAssertion failed: x > 0, file file.cpp, line 12, function f\n");
    ioGlobalStdSet(STD_OUT, -1);
    ioGlobalStdSet(STD_ERR, -1);
    pf_close(fd);
}

}  // namespace
