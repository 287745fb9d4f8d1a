// A wake-up flag one host thread sleeps on while another hands it the turn,
// the way the kernel hands its processor from task to task (futex).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

struct HandOffFlag {
    std::atomic<int> v{0};
    void post() {
        v.store(1, std::memory_order_release);
        syscall(SYS_futex, &v, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    void wait() {
        while (v.exchange(0, std::memory_order_acquire) == 0)
            syscall(SYS_futex, &v, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
};
