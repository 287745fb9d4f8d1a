// Symbol tables: lookups by name, by name and type and by nearest value,
// equal names, removal, walks, the listing, the standalone start-up, status
// names and the naming of addresses in kernel reports.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "pf/kernel.h"
#include "pf/sym.h"
#include "pf/task.h"
#include "shell/iocapture.h"
#include "support/ktest.h"

namespace {

char area[0x100];

class Sym : public ::testing::Test {
   protected:
    ktest::AsTask self{100};
    SYMTAB_ID t = nullptr;
    void SetUp() override {
        t = symTblCreate(4, TRUE, nullptr);
        ASSERT_NE(nullptr, t);
        symAdd(t, "alpha", area + 0x10, N_TEXT | N_EXT, 0);
        symAdd(t, "beta", area + 0x40, N_DATA | N_EXT, 0);
        symAdd(t, "gamma", area + 0x80, N_BSS, 0);
    }
    void TearDown() override {
        if (sysSymTbl == t) return;  // left in use as the system table
        symEach(
            t,
            [](char* name, int, SYM_TYPE type, int tbl, UINT16) -> BOOL {
                symRemove(reinterpret_cast<SYMTAB_ID>(tbl), name, type);
                return TRUE;
            },
            (int)(intptr_t)t);
        EXPECT_EQ(OK, symTblDelete(t));
    }
};

TEST_F(Sym, FindByNameAndType) {
    char* v;
    SYM_TYPE type;
    ASSERT_EQ(OK, symFindByName(t, "beta", &v, &type));
    EXPECT_EQ(area + 0x40, v);
    EXPECT_EQ(N_DATA | N_EXT, type);
    EXPECT_EQ(ERROR, symFindByName(t, "delta", &v, &type));
    EXPECT_EQ(S_symLib_SYMBOL_NOT_FOUND, errno);

    // Equal names: the newest is found first; the type mask picks another.
    symAdd(t, "beta", area + 0x44, N_TEXT | N_EXT, 0);
    ASSERT_EQ(OK, symFindByName(t, "beta", &v, &type));
    EXPECT_EQ(area + 0x44, v);
    ASSERT_EQ(OK, symFindByNameAndType(t, "beta", &v, &type, N_DATA, 0x0e));
    EXPECT_EQ(area + 0x40, v);
    EXPECT_EQ(ERROR, symFindByNameAndType(t, "alpha", &v, &type, N_DATA, 0x0e));

    // Removal takes the symbol of that type only.
    EXPECT_EQ(OK, symRemove(t, "beta", N_TEXT | N_EXT));
    ASSERT_EQ(OK, symFindByName(t, "beta", &v, &type));
    EXPECT_EQ(area + 0x40, v);
    EXPECT_EQ(ERROR, symRemove(t, "beta", N_TEXT | N_EXT));
    EXPECT_EQ(3, symTblCount(t));

    SYMTAB_ID unique = symTblCreate(2, FALSE, nullptr);
    EXPECT_EQ(OK, symAdd(unique, "x", area, N_ABS, 0));
    EXPECT_EQ(ERROR, symAdd(unique, "x", area + 1, N_ABS, 0));
    EXPECT_EQ(S_symLib_NAME_CLASH, errno);
    EXPECT_EQ(ERROR, symTblDelete(unique));
    EXPECT_EQ(S_symLib_TABLE_NOT_EMPTY, errno);
    EXPECT_EQ(OK, symRemove(unique, "x", N_ABS));
    EXPECT_EQ(OK, symTblDelete(unique));
    EXPECT_EQ(ERROR, symAdd(unique, "y", area, N_ABS, 0));
    EXPECT_EQ(S_symLib_INVALID_SYMTAB_ID, errno);
}

TEST_F(Sym, FindByValueIsNearestAtOrBelow) {
    struct Case {
        int off;
        const char* name;
        int symOff;
    } cases[] = {{0x10, "alpha", 0x10}, {0x3f, "alpha", 0x10}, {0x40, "beta", 0x40},
                 {0x7f, "beta", 0x40},  {0xff, "gamma", 0x80}};
    for (const Case& c : cases) {
        char name[MAX_SYS_SYM_LEN + 1];
        int value;
        SYM_TYPE type;
        ASSERT_EQ(OK, symFindByValue(t, (UINT)(uintptr_t)(area + c.off), name, &value, &type)) << c.off;
        EXPECT_STREQ(c.name, name) << c.off;
        EXPECT_EQ((int)(uintptr_t)(area + c.symOff), value) << c.off;
    }
    char name[MAX_SYS_SYM_LEN + 1];
    int value;
    EXPECT_EQ(ERROR, symFindByValue(t, (UINT)(uintptr_t)(area + 0xf), name, &value, nullptr));
}

TEST_F(Sym, EachStopsWhereTheRoutineSays) {
    struct Seen {
        int count;
    } seen{0};
    char* stop = symEach(
        t,
        [](char* name, int, SYM_TYPE, int arg, UINT16) -> BOOL {
            reinterpret_cast<Seen*>(arg)->count++;
            return strcmp(name, "beta") != 0;
        },
        (int)(intptr_t)&seen);
    ASSERT_NE(nullptr, stop);
    EXPECT_STREQ("beta", stop);
    EXPECT_LE(seen.count, 3);
    seen.count = 0;
    EXPECT_EQ(nullptr, symEach(
                           t,
                           [](char*, int, SYM_TYPE, int arg, UINT16) -> BOOL {
                               reinterpret_cast<Seen*>(arg)->count++;
                               return TRUE;
                           },
                           (int)(intptr_t)&seen));
    EXPECT_EQ(3, seen.count);
}

TEST_F(Sym, ListingAndKernelNames) {
    iotest::HostDir dir;
    sysSymTbl = t;
    {
        iotest::Capture cap(dir);
        lkup("a");
        char want[256];
        snprintf(want, sizeof want,
                 "alpha                     0x%08x text    \n"
                 "beta                      0x%08x data    \n"
                 "gamma                     0x%08x bss      (local)\n",
                 (unsigned)(uintptr_t)(area + 0x10), (unsigned)(uintptr_t)(area + 0x40),
                 (unsigned)(uintptr_t)(area + 0x80));
        EXPECT_EQ(want, cap.take());
        lkup("et");
        EXPECT_EQ(0u, cap.take().find("beta "));
    }
    ASSERT_NE(nullptr, _func_kernelSymName);
    char buf[64];
    EXPECT_EQ(OK, _func_kernelSymName(area + 0x44, buf, sizeof buf));
    EXPECT_STREQ("beta+0x4", buf);
    EXPECT_EQ(OK, _func_kernelSymName(area + 0x10, buf, sizeof buf));
    EXPECT_STREQ("alpha", buf);
    EXPECT_EQ(ERROR, _func_kernelSymName(area, buf, sizeof buf));
}

TEST(SymStandalone, TablesAndStatusNames) {
    ktest::AsTask self(100);
    iotest::HostDir dir;
    {
        iotest::Capture cap(dir);
        ASSERT_EQ(OK, symStandaloneInit());
        char want[64];
        snprintf(want, sizeof want, "\nAdding %ld symbols for standalone.\n", (long)standTblSize);
        EXPECT_EQ(want, cap.take());
        ASSERT_NE(nullptr, sysSymTbl);
        ASSERT_NE(nullptr, statSymTbl);
        EXPECT_EQ((int)standTblSize, symTblCount(sysSymTbl));

        struct Case {
            int status;
            const char* out;
        } cases[] = {
            {S_objLib_OBJ_ID_ERROR, "S_objLib_OBJ_ID_ERROR\n"},
            {S_symLib_NAME_CLASH, "S_symLib_NAME_CLASH\n"},
            {ENOENT, "ENOENT\n"},
            {0x7fff0001, "errno = 0x7fff0001\n"},
        };
        for (const Case& c : cases) {
            printErrno(c.status);
            EXPECT_EQ(c.out, cap.take());
        }
        errno = S_iosLib_DEVICE_NOT_FOUND;
        printErrno(0);
        EXPECT_EQ("S_iosLib_DEVICE_NOT_FOUND\n", cap.take());
    }
    // Every status code has one name.
    for (ULONG k = 0; k < statTblSize; k++)
        for (ULONG j = k + 1; j < statTblSize; j++)
            EXPECT_NE(statTbl[k].value, statTbl[j].value) << statTbl[k].name << " " << statTbl[j].name;
}

}  // namespace
