// Polled console output: works at any interrupt level and without the serial
// driver, for fault reports, the panic banner and last-words messages.
#pragma once

#include "pf/types.h"

#define UART0_THR 0xEF600300u  // console data register
#define UART0_LSR 0xEF600305u  // console line status register
#define UART_LSR_TX_EMPTY 0x20

PF_BEGIN_DECLS

void utestc(int c);                // writes c without waiting
void uputc(int c);                 // waits for the transmitter; a line feed adds a carriage return
void uputs(const char* text);      // at most 258 characters
int uprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));  // formatted, cut to 259
void panicPrint(const char* message);

PF_END_DECLS
