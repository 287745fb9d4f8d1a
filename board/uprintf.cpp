// Polled console output on the console UART's registers. No lock and no
// interrupt masking: the output may interleave with the serial driver's.
#include "board/uprintf.h"

#include <cstdarg>
#include <cstdio>

#include "pf/hwio.h"

namespace {

constexpr int UPUTS_MAX = 258;
constexpr int UPRINTF_BUF = 260;

void waitTx() {
    while (!(sysInByte(UART0_LSR) & UART_LSR_TX_EMPTY)) {
    }
}

}  // namespace

extern "C" {

void utestc(int c) { sysOutByte(UART0_THR, (UINT8)c); }

void uputc(int c) {
    waitTx();
    sysOutByte(UART0_THR, (UINT8)c);
    if (c == '\n') {
        waitTx();
        sysOutByte(UART0_THR, '\r');
    }
}

void uputs(const char* text) {
    for (int n = 0; n < UPUTS_MAX && text[n]; n++) uputc((unsigned char)text[n]);
}

int uprintf(const char* fmt, ...) {
    char buf[UPRINTF_BUF];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    uputs(buf);
    return n < (int)sizeof buf ? n : (int)sizeof buf - 1;
}

void panicPrint(const char* message) {
    uputs("===== P A N I C =====\n");
    uprintf("%s\n", message);
}

}  // extern "C"
