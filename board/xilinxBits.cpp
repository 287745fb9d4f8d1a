// The FPGA's configuration bitstream carried in the image. The loader sends
// it unchanged and never looks inside; this build carries a placeholder of
// the bitstream's length in place of the vendor tools' output: a short text
// that names it, then a fixed pseudo-random fill in which every bit value
// occurs. The array is constant data (no code runs to fill it).
#include <array>

#include "board/xilinx.h"

namespace {

constexpr std::array<UINT8, XILINX_SIZE> placeholder() {
    std::array<UINT8, XILINX_SIZE> a{};
    const char tag[] = "bridgefw placeholder FPGA configuration";
    UINT32 x = 0x2545F491u;
    for (int k = 0; k < XILINX_SIZE; k++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        a[(size_t)k] = k < (int)sizeof tag - 1 ? (UINT8)tag[k] : (UINT8)(x >> 24);
    }
    return a;
}

constexpr std::array<UINT8, XILINX_SIZE> bits = placeholder();

}  // namespace

// Initialiser lists of 1, 10, 100, 1000 and 10000 elements from index n on.
#define XB1(n) bits[(n)],
#define XB10(n) XB1(n) XB1(n + 1) XB1(n + 2) XB1(n + 3) XB1(n + 4) XB1(n + 5) XB1(n + 6) XB1(n + 7) XB1(n + 8) XB1(n + 9)
#define XB100(n) \
    XB10(n) XB10(n + 10) XB10(n + 20) XB10(n + 30) XB10(n + 40) XB10(n + 50) XB10(n + 60) XB10(n + 70) XB10(n + 80) XB10(n + 90)
#define XB1000(n)                                                                                              \
    XB100(n) XB100(n + 100) XB100(n + 200) XB100(n + 300) XB100(n + 400) XB100(n + 500) XB100(n + 600) \
        XB100(n + 700) XB100(n + 800) XB100(n + 900)
#define XB10000(n)                                                                                                \
    XB1000(n) XB1000(n + 1000) XB1000(n + 2000) XB1000(n + 3000) XB1000(n + 4000) XB1000(n + 5000) \
        XB1000(n + 6000) XB1000(n + 7000) XB1000(n + 8000) XB1000(n + 9000)

static_assert(XILINX_SIZE == 31146, "the initialiser below spells out 31146 elements");

extern "C" const UINT8 XILINX_ARRAY[XILINX_SIZE] = {
    XB10000(0) XB10000(10000) XB10000(20000) XB1000(30000) XB100(31000) XB10(31100) XB10(31110) XB10(31120)
        XB10(31130) XB1(31140) XB1(31141) XB1(31142) XB1(31143) XB1(31144) XB1(31145)};
