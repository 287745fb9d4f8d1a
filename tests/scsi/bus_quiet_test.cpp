// A long data transfer run with the SCSI world's lock let go: the lock is
// free for other threads meanwhile, another bus goes on, its own bus is
// held for the transfer's thread (which may still call it), and a reset of
// that bus from elsewhere waits until the transfer is over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "hw/scsi_bus.h"

namespace {

using namespace std::chrono_literals;

struct Transfer {
    HwScsiBus* bus;
    std::atomic<bool> inside{false}, release{false};
    std::atomic<int> ownCalls{0};
};

UINT32 slowTransfer(void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    t->inside = true;
    // The transfer's own thread still reaches its bus.
    hwScsiBusReq(t->bus);
    hwScsiBusRelease(t->bus);
    t->ownCalls++;
    while (!t->release) std::this_thread::sleep_for(1ms);
    return 4096;
}

bool waitFor(const std::atomic<bool>& flag) {
    for (int k = 0; k < 5000 && !flag; k++) std::this_thread::sleep_for(1ms);
    return flag;
}

}  // namespace

TEST(BusQuiet, AResetOfABusWaitsForItsUnlockedTransferAndOtherBusesGoOn) {
    HwScsiBus* held = hwScsiBusCreate("quiet.0", TRUE);
    HwScsiBus* other = hwScsiBusCreate("quiet.1", TRUE);
    Transfer t{held};
    std::atomic<UINT32> moved{0};
    std::thread chip([&] {
        hwScsiLock();
        hwScsiXferUnlockAllow(TRUE);
        moved = hwScsiBusUnlockedXfer(held, slowTransfer, &t);
        hwScsiXferUnlockAllow(FALSE);
        hwScsiUnlock();
    });
    ASSERT_TRUE(waitFor(t.inside));

    // The world's lock is free, and another bus is not held.
    int before = hwScsiBusResetCount(other);
    hwScsiBusReset(other, nullptr);
    EXPECT_EQ(hwScsiBusResetCount(other), before + 1);

    std::atomic<bool> resetDone{false};
    int heldBefore = hwScsiBusResetCount(held);
    std::thread resetter([&] {
        hwScsiBusReset(held, nullptr);
        resetDone = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(resetDone) << "the reset went on under the transfer";
    EXPECT_EQ(hwScsiBusResetCount(held), heldBefore);

    t.release = true;
    chip.join();
    resetter.join();
    EXPECT_TRUE(resetDone);
    EXPECT_EQ(moved.load(), 4096u);
    EXPECT_EQ(t.ownCalls.load(), 1);
    EXPECT_EQ(hwScsiBusResetCount(held), heldBefore + 1);
}

struct Probe {
    HwScsiBus* other;
    std::atomic<bool> done{false};
    std::thread thread;
};

UINT32 lockedTransfer(void* arg) {
    auto* p = static_cast<Probe*>(arg);
    p->thread = std::thread([p] {
        hwScsiBusReset(p->other, nullptr);
        p->done = true;
    });
    std::this_thread::sleep_for(50ms);
    return p->done ? 0 : 7;  // 7: the other thread was still held off
}

TEST(BusQuiet, ATransferTheThreadDidNotAllowKeepsTheLock) {
    HwScsiBus* bus = hwScsiBusCreate("quiet.2", TRUE);
    Probe p;
    p.other = hwScsiBusCreate("quiet.3", TRUE);
    hwScsiLock();
    EXPECT_FALSE(hwScsiXferMayUnlock());
    UINT32 n = hwScsiBusUnlockedXfer(bus, lockedTransfer, &p);
    hwScsiUnlock();
    p.thread.join();
    EXPECT_EQ(n, 7u) << "the lock was let go for a transfer nobody allowed";
    EXPECT_TRUE(p.done);
}
