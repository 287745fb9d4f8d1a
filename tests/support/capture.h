// Test helpers: what a call prints on the process's standard output, what
// the kernel's polled output and the board's model reports print, how often
// a text stands in another, and a pointer as the 32-bit board address it is.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "hw/bus.h"
#include "pf/kernel.h"
#include "pf/types.h"

namespace ktest {

template <typename Fn>
std::string captured(Fn fn) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// What the kernel's polled output printed while a CapturePolled lived (since
// the latest one began).
inline std::string polled;
struct CapturePolled {
    KernelPolledOutRtn old;
    CapturePolled() {
        polled.clear();
        old = kernelPolledOutSet([](const char* b, int n) { polled.append(b, (size_t)n); });
    }
    ~CapturePolled() { kernelPolledOutSet(old); }
};

// The board models' reports while a CaptureReports lived (since the latest
// one began).
inline std::string reports;
struct CaptureReports {
    HwReportRtn old;
    CaptureReports() {
        reports.clear();
        old = hwReportRtnSet([](const char* t) { reports += t; });
    }
    ~CaptureReports() { hwReportRtnSet(old); }
};

// How many times needle stands in hay (overlapping ones counted).
inline int count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

inline UINT32 addr(const void* p) { return static_cast<UINT32>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace ktest
