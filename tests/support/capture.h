// Test helpers: what a call prints on the process's standard output, and a
// pointer as the 32-bit board address it is.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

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

inline UINT32 addr(const void* p) { return static_cast<UINT32>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace ktest
