// Tasks in blocking host calls: deletion and restart end the wait through
// the task's cancel handle, and a restart never gives the processor to a
// thread still inside its host call.
#include <thread>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "pf/sem.h"
#include "pf/status.h"
#include "support/ktest.h"

namespace ios {
int hostStdRead(int fd, char* buf, int n);
}

namespace {

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (pipe(fds) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe() {
        close(r);
        close(w);
    }
};

// Waits (host time) until the task sits in its host call.
void untilHostBlocked(int tid) {
    for (int k = 0; k < 2000 && !(taskTcb(tid)->status & WIND_PEND); k++) usleep(1000);
    usleep(20000);
}

}  // namespace

// A reader deleted in its console read leaves at once: a byte written after
// the delete stays for the living.
TEST(HostCall, DeletedReaderTakesNoInputMeantForTheLiving) {
    ktest::AsTask self(100);
    Pipe p;
    std::atomic<int> got{0};
    int tid = ktest::spawn("tReader", 50, [&] {
        char c;
        if (ios::hostStdRead(p.r, &c, 1) == 1) got++;
    });
    untilHostBlocked(tid);
    EXPECT_EQ(taskDelete(tid), OK);
    usleep(50000);  // its thread leaves meanwhile
    ASSERT_EQ(write(p.w, "x", 1), 1);
    usleep(50000);
    EXPECT_EQ(got, 0);
    fcntl(p.r, F_SETFL, O_NONBLOCK);
    char c = 0;
    EXPECT_EQ(read(p.r, &c, 1), 1);
    EXPECT_EQ(c, 'x');
}

// Restart of a task waiting in the reactor starts it again at once; a host
// call the reactor does not wait for runs inline.
TEST(HostCall, RestartOfATaskInAHostCall) {
    ktest::AsTask self(100);
    Pipe p;
    std::atomic<int> runs{0};
    int tid = ktest::spawn("tPoller", 50, [&] {
        runs++;
        pollfd f = {p.r, POLLIN, 0};
        kernelHostBlockBegin();
        kernelHostPoll(&f, 1, -1);
        kernelHostBlockEnd();
    });
    untilHostBlocked(tid);
    EXPECT_EQ(taskRestart(tid), OK);
    ktest::settle();
    for (int k = 0; k < 5000 && runs < 2; k++) {
        taskDelay(0);
        usleep(1000);
    }
    EXPECT_EQ(runs, 2);  // its poll never ends by itself
    taskDelete(tid);

    // A host call the reactor does not wait for runs inline: the processor
    // waits for it (a host thread ends it here), and the task goes on; a
    // restart afterwards starts it again.
    runs = 0;
    std::thread writer([&] {
        usleep(100000);
        ASSERT_EQ(write(p.w, "x", 1), 1);
    });
    tid = ktest::spawn("tPlain", 50, [&] {
        if (++runs == 1) {
            char c;
            kernelHostBlockBegin();
            ssize_t n;
            do n = read(p.r, &c, 1);
            while (n < 0 && errno == EINTR);
            kernelHostBlockEnd();
        }
        SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        semTake(never, WAIT_FOREVER);
    });
    writer.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(taskRestart(tid), OK);
    for (int k = 0; k < 5000 && runs < 2; k++) {
        taskDelay(0);
        usleep(1000);
    }
    EXPECT_EQ(runs, 2);
}

// A task deleted while it waits in the reactor leaves nothing behind there:
// data on its descriptor wakes the next task that waits for it, and no other.
TEST(HostCall, ATaskDeletedInItsWaitLeavesNoRegistration) {
    ktest::AsTask self(100);
    Pipe a, b;
    std::atomic<int> wokeA{0}, wokeB{0};
    int gone = ktest::spawn("tGone", 50, [&] {
        pollfd f = {a.r, POLLIN, 0};
        kernelHostPoll(&f, 1, -1);
        wokeA++;
    });
    EXPECT_EQ(taskDelete(gone), OK);
    ktest::spawn("tOther", 50, [&] {
        pollfd f = {b.r, POLLIN, 0};
        if (kernelHostPoll(&f, 1, -1) == 1 && (f.revents & POLLIN)) wokeB++;
    });
    std::atomic<int> next{0};
    ktest::spawn("tNext", 50, [&] {
        pollfd f = {a.r, POLLIN, 0};
        if (kernelHostPoll(&f, 1, -1) == 1 && (f.revents & POLLIN)) next++;
    });
    ASSERT_EQ(write(a.w, "x", 1), 1);
    for (int k = 0; k < 2000 && next == 0; k++) {
        taskDelay(0);
        usleep(1000);
    }
    EXPECT_EQ(next, 1);
    EXPECT_EQ(wokeA, 0);
    EXPECT_EQ(wokeB, 0);
}

// A descriptor kept registered between waits: every wait on it sees its
// data, whether it came during the wait or before it while nobody waited,
// and a wait that times out leaves it working. Once let go, the number
// serves the next file opened under it.
TEST(HostCall, AKeptDescriptorServesEveryWaitAndItsNumberTheNextFile) {
    ktest::AsTask self(100);
    auto* a = new Pipe;
    int number = a->r;
    kernelHostPollKeep(a->r, TRUE);
    SEM_ID go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<int> got{0}, timedOut{0}, done{0};
    auto waitOnce = [](int fd, int ms) {
        pollfd f = {fd, POLLIN, 0};
        return kernelHostPoll(&f, 1, ms) == 1 && (f.revents & POLLIN);
    };
    int tid = ktest::spawn("tKept", 50, [&] {
        for (int k = 0; k < 4; k++) {
            semTake(go, WAIT_FOREVER);
            if (!waitOnce(a->r, 2000)) continue;
            char c;
            if (read(a->r, &c, 1) == 1) got++;
        }
        semTake(go, WAIT_FOREVER);
        if (!waitOnce(a->r, 30)) timedOut++;
        done = 1;
    });
    auto until = [](const std::atomic<int>& v, int want) {
        for (int k = 0; k < 3000 && v < want; k++) {
            taskDelay(0);
            usleep(1000);
        }
    };
    for (int k = 0; k < 4; k++) {
        if (k % 2 == 1) {
            ASSERT_EQ(write(a->w, "x", 1), 1);  // before the wait
            semGive(go);
        } else {
            semGive(go);
            untilHostBlocked(tid);
            ASSERT_EQ(write(a->w, "y", 1), 1);  // during it
        }
        until(got, k + 1);
        ASSERT_EQ(got, k + 1) << "wait " << k;
    }
    semGive(go);
    until(done, 1);
    EXPECT_EQ(timedOut, 1);
    kernelHostPollKeep(a->r, FALSE);
    delete a;

    Pipe b;  // most likely under the same number
    if (b.r != number) {
        GTEST_LOG_(INFO) << "the new pipe has another number: " << b.r << " for " << number;
    }
    std::atomic<int> next{0};
    tid = ktest::spawn("tNext", 50, [&] {
        pollfd f = {b.r, POLLIN, 0};
        if (kernelHostPoll(&f, 1, 2000) == 1 && (f.revents & POLLIN)) next++;
    });
    untilHostBlocked(tid);
    ASSERT_EQ(write(b.w, "z", 1), 1);
    until(next, 1);
    EXPECT_EQ(next, 1);
    semDelete(go);
}
