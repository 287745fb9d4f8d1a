// The environment library: the standard calls, private environments of
// tasks spawned with VX_PRIVATE_ENV or given one, and the listing.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "pf/env.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "shell/iocapture.h"
#include "support/ktest.h"

namespace {

std::string get(const char* name) {
    const char* v = pf_getenv(name);
    return v ? v : "<unset>";
}

TEST(Env, StandardCalls) {
    ktest::AsTask self(100);
    char a[] = "TIMEZONE=UTC::0:040102:100102";
    EXPECT_EQ(0, pf_putenv(a));
    a[0] = 'X';  // putenv keeps a copy
    EXPECT_EQ("UTC::0:040102:100102", get("TIMEZONE"));
    EXPECT_EQ(0, pf_setenv("TIMEZONE", "EST", 0));
    EXPECT_EQ("UTC::0:040102:100102", get("TIMEZONE"));
    EXPECT_EQ(0, pf_setenv("TIMEZONE", "EST", 1));
    EXPECT_EQ("EST", get("TIMEZONE"));
    EXPECT_EQ(0, pf_setenv("EMPTY", "", 1));
    EXPECT_EQ("", get("EMPTY"));
    EXPECT_EQ(0, pf_unsetenv("TIMEZONE"));
    EXPECT_EQ("<unset>", get("TIMEZONE"));
    EXPECT_EQ(0, pf_unsetenv("NEVER"));

    char noEq[] = "NAME", noName[] = "=v";
    for (char* bad : {noEq, noName}) {
        EXPECT_EQ(-1, pf_putenv(bad)) << bad;
        EXPECT_EQ(EINVAL, errno);
    }
    EXPECT_EQ(-1, pf_setenv("A=B", "x", 1));
    EXPECT_EQ(-1, pf_setenv("", "x", 1));
    EXPECT_EQ(-1, pf_unsetenv("A=B"));
    EXPECT_EQ("<unset>", get("A"));
}

TEST(Env, PrivateEnvironmentsStayPrivate) {
    ktest::AsTask self(100);
    ASSERT_EQ(OK, envLibInit(TRUE));
    pf_setenv("SHARED", "global", 1);

    std::string seenByChild, seenByPlain;
    SEM_ID done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    auto body = [&] {
        seenByChild = get("SHARED");
        pf_setenv("SHARED", "child", 1);
        pf_setenv("MINE", "only here", 1);
        semGive(done);
        taskDelay(WAIT_FOREVER);
    };
    int tid = ktest::spawn("tPriv", 50, body);  // plain task: global environment
    semTake(done, WAIT_FOREVER);
    EXPECT_EQ("child", get("SHARED"));  // it changed the global one
    pf_setenv("SHARED", "global", 1);
    pf_unsetenv("MINE");
    taskDelete(tid);

    // A task with VX_PRIVATE_ENV gets a copy of its creator's environment.
    auto* fn = new std::function<void()>(body);
    tid = taskSpawn("tPriv2", 50, VX_PRIVATE_ENV, 16384,
                    PF_FUNC(+[](int a) {
                        (*reinterpret_cast<std::function<void()>*>(a))();
                        return 0;
                    }),
                    (int)(intptr_t)fn);
    semTake(done, WAIT_FOREVER);
    EXPECT_EQ("global", seenByChild);
    EXPECT_EQ("global", get("SHARED"));
    EXPECT_EQ("<unset>", get("MINE"));

    iotest::HostDir dir;
    {
        iotest::Capture cap(dir);
        envShow(tid);
        std::string shown = cap.take();
        EXPECT_EQ(0u, shown.find("(private environment)\n0: SHARED=child\n1: MINE=only here\n")) << shown;
        envShow(0);
        EXPECT_EQ(0u, cap.take().find("(global environment)\n0: SHARED=global\n"));
    }

    // The caller takes a private one, empty or copied; destroying it
    // returns to the global environment.
    ASSERT_EQ(OK, envPrivateCreate(0, -1));
    EXPECT_EQ("<unset>", get("SHARED"));
    pf_setenv("SHARED", "mine", 1);
    ASSERT_EQ(OK, envPrivateCreate(0, tid));
    EXPECT_EQ("only here", get("MINE"));
    ASSERT_EQ(OK, envPrivateDestroy(0));
    EXPECT_EQ("global", get("SHARED"));
    EXPECT_EQ(ERROR, envPrivateDestroy(0));

    // A deleted task's environment goes with it.
    taskDelete(tid);
    EXPECT_EQ(ERROR, envPrivateDestroy(tid));
    delete fn;
    semDelete(done);
}

}  // namespace
