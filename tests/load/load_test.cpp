// The loader: a module read through the I/O system calls into the image,
// is called by name through the system symbol table, and goes again.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>

#include "pf/hostfs.h"
#include "pf/ios.h"
#include "pf/load.h"
#include "pf/stdio.h"
#include "pf/sym.h"
#include "pf/task.h"
#include "tests/io/iofix.h"

// The test program's image stamp.
extern "C" const char sysImageStamp[] = "ld-test-image";

namespace {

class Loader : public iofix::IoTest {
   protected:
    void SetUp() override {
        IoTest::SetUp();
        ASSERT_EQ(hostFsDevCreate("/m", LDTEST_DIR), OK);
        if (!sysSymTbl) sysSymTbl = symTblCreate(8, TRUE, nullptr);
        ASSERT_NE(sysSymTbl, nullptr);
    }

    // Looks name up in the system symbol table.
    bool find(const char* name, char** value, SYM_TYPE* type = nullptr) {
        SYM_TYPE t;
        if (symFindByName(sysSymTbl, name, value, &t) != OK) return false;
        if (type) *type = t;
        return true;
    }
};

using IntFn = int (*)(int);

TEST_F(Loader, ModuleCallsTheImageAndIsCalledByName) {
    iofix::Cap out("/cap");
    int fd = out.open();
    ioTaskStdSet(0, STD_OUT, fd);

    MODULE_ID m = ld(0, FALSE, "/m/ldTestMod.so");
    ASSERT_NE(m, nullptr) << out.text();
    EXPECT_STREQ(m->name, "ldTestMod.so");
    EXPECT_EQ(moduleFindByName("ldTestMod.so"), m);

    char* entry = nullptr;
    SYM_TYPE type = 0;
    ASSERT_TRUE(find("ldTestEntry", &entry, &type));
    EXPECT_EQ(type, N_TEXT | N_EXT);
    EXPECT_GE(entry, m->text);
    int r = reinterpret_cast<IntFn>(entry)(20);
    EXPECT_EQ(r, 41);
    char want[64];
    snprintf(want, sizeof want, "ldTestEntry(20) in task %#x\n", (unsigned)taskIdSelf());
    EXPECT_EQ(out.text(), want) << "its printf went to the calling task's standard output";

    char* calls = nullptr;
    ASSERT_TRUE(find("ldTestCalls", &calls, &type));
    EXPECT_EQ(type, N_DATA | N_EXT);
    EXPECT_EQ(*reinterpret_cast<int*>(calls), 101);
    char* scratch = nullptr;
    ASSERT_TRUE(find("ldTestScratch", &scratch, &type));
    EXPECT_EQ(type, N_BSS | N_EXT);
    EXPECT_EQ(*reinterpret_cast<int*>(scratch), 10);
    char* plus = nullptr;
    ASSERT_TRUE(find("ldTestPlus", &plus)) << "a C++ function under its base name";
    EXPECT_EQ(reinterpret_cast<IntFn>(plus)(1), 101);
    EXPECT_FALSE(find("ldTestHalf", &plus)) << "local symbols only when asked for";
    EXPECT_FALSE(find("_end", &plus));

    ASSERT_EQ(unld(m, 0), OK);
    EXPECT_FALSE(find("ldTestEntry", &entry));
    EXPECT_FALSE(find("ldTestCalls", &calls));
    EXPECT_EQ(moduleFindByName("ldTestMod.so"), nullptr);
    ioTaskStdSet(0, STD_OUT, STD_OUT);
    pf_close(fd);
}

TEST_F(Loader, CLibraryCallsBindToTheImagesRoutines) {
    // The image's table knows the platform's printf by its C name.
    ASSERT_EQ(symAdd(sysSymTbl, "printf", (char*)pf_printf, N_TEXT | N_EXT, 0), OK);
    iofix::Cap out("/cap");
    int fd = out.open();
    ioTaskStdSet(0, STD_OUT, fd);
    MODULE_ID m = ld(0, FALSE, "/m/ldTestPlain.so");
    ASSERT_NE(m, nullptr) << out.text();
    char* entry = nullptr;
    ASSERT_TRUE(find("ldPlainEntry", &entry));
    EXPECT_EQ(reinterpret_cast<IntFn>(entry)(6), 7);
    EXPECT_EQ(out.text(), "ldPlainEntry(6)\n") << "its printf went to the task's standard output";
    ASSERT_EQ(unld(m, 0), OK);
    ioTaskStdSet(0, STD_OUT, STD_OUT);
    pf_close(fd);
    symRemove(sysSymTbl, "printf", N_TEXT | N_EXT);
}

TEST_F(Loader, LoadsFromStandardInputWithEverySymbol) {
    int fd = pf_open("/m/ldTestMod.so", O_RDONLY, 0);
    ASSERT_GE(fd, 3);
    ioTaskStdSet(0, STD_IN, fd);
    MODULE_ID m = ld(1, FALSE, nullptr);
    ioTaskStdSet(0, STD_IN, STD_IN);
    pf_close(fd);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "ldTestMod.so") << "named after the file it was read from";
    char* half = nullptr;
    SYM_TYPE type = 0;
    ASSERT_TRUE(find("ldTestHalf", &half, &type));
    EXPECT_EQ(type, N_TEXT);
    EXPECT_EQ(reinterpret_cast<IntFn>(half)(8), 4);
    EXPECT_EQ(unld(const_cast<char*>("ldTestMod.so"), 0), OK);
    EXPECT_FALSE(find("ldTestHalf", &half));

    // Without symbols the module is loaded but not known by name.
    m = ld(-1, FALSE, "/m/ldTestMod.so");
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(find("ldTestEntry", &half));
    EXPECT_EQ(unldByModuleId(m, 0), OK);
    char *text = nullptr, *data = nullptr, *bss = nullptr;
    fd = pf_open("/m/ldTestMod.so", O_RDONLY, 0);
    MODULE_ID m2 = loadModuleAt(fd, LOAD_GLOBAL_SYMBOLS, &text, &data, &bss);
    pf_close(fd);
    ASSERT_NE(m2, nullptr);
    EXPECT_NE(text, nullptr);
    EXPECT_NE(data, nullptr);
    EXPECT_LE(data, bss);
    EXPECT_EQ(unldByModuleId(m2, 0), OK);
    EXPECT_EQ(unldByModuleId(m2, 0), ERROR) << "gone";
}

TEST_F(Loader, UndefinedSymbolsRefuseTheLoad) {
    iofix::Cap err("/cap");
    int fd = err.open();
    ioTaskStdSet(0, STD_ERR, fd);
    errno = 0;
    EXPECT_EQ(ld(0, TRUE, "/m/ldTestUndef.so"), nullptr);
    EXPECT_EQ(errno, S_loadLib_UNDEFINED_SYMBOL);
    ioTaskStdSet(0, STD_ERR, STD_ERR);
    pf_close(fd);
    EXPECT_EQ(err.text(), "Undefined symbol: ldTestNowhere\n");
    char* v;
    EXPECT_FALSE(find("ldTestUndefEntry", &v));
    EXPECT_EQ(moduleFindByName("ldTestUndef.so"), nullptr);
}

TEST_F(Loader, StampedModuleBindsOnlyToItsImage) {
    iofix::Cap err("/cap");
    int fd = err.open();
    ioTaskStdSet(0, STD_ERR, fd);
    MODULE_ID m = ld(0, FALSE, "/m/ldTestStamped.so");
    ASSERT_NE(m, nullptr);
    char* entry = nullptr;
    ASSERT_TRUE(find("ldTestStampedEntry", &entry));
    EXPECT_EQ(reinterpret_cast<IntFn>(entry)(1), 3);
    errno = 0;
    EXPECT_EQ(ld(0, FALSE, "/m/ldTestForeign.so"), nullptr);
    EXPECT_EQ(errno, S_loadLib_IMAGE_MISMATCH);
    EXPECT_FALSE(find("ldTestForeignEntry", &entry));
    EXPECT_EQ(moduleFindByName("ldTestForeign.so"), nullptr);
    ioTaskStdSet(0, STD_ERR, STD_ERR);
    pf_close(fd);
    EXPECT_EQ(err.text(), "Module ldTestForeign.so was built for another image\n");
    EXPECT_EQ(unld(m, 0), OK);
}

TEST_F(Loader, WhatIsNotAModuleIsRefused) {
    put("text.o", "not an object module\n");
    errno = 0;
    EXPECT_EQ(ld(0, FALSE, "/h/text.o"), nullptr);
    EXPECT_EQ(errno, S_loadLib_UNKNOWN_OBJ_FORMAT);
    EXPECT_EQ(ld(0, FALSE, "/h/missing.o"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    char* where = reinterpret_cast<char*>(0x100000);
    int fd = pf_open("/m/ldTestMod.so", O_RDONLY, 0);
    EXPECT_EQ(loadModuleAt(fd, LOAD_GLOBAL_SYMBOLS, &where, nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, S_loadLib_NO_RELOCATION_ADDRESS);
    pf_close(fd);

    EXPECT_EQ(unld(const_cast<char*>("nothing.o"), 0), ERROR);
    EXPECT_EQ(errno, S_loadLib_MODULE_NOT_FOUND);
}

}  // namespace
