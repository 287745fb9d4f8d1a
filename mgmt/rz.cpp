// ZMODEM receive: transfer start and end, the serial line layer (polled
// reads, buffered writes, drain, modes, cancel), the frame layer (headers of
// the three forms, data subpackets with CRC-16 and CRC-32, ZDLE escaping)
// and the receiver: ZRINIT, file header, data, end of file, ZFIN.
#include "mgmt/rz.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include "core/crcLib.h"
#include "mgmt/fwload.h"
#include "mgmt/writebuf.h"
#include "pf/ios.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "pf/tty.h"

extern "C" {

// Transfers files by ZMODEM over a line given as read, write and pending routines; rz and sz
// supply the terminal's. Receiving goes from rzLine through tryz, procheader and rzfile to
// closeit: the file is collected in a memory block and written at its end, or kept for extractBin
// when it is an image. Sending goes from szLine through szSend to zsendfdata, which reads the file
// through a ring buffer. The state sits in these variables, zm and tx, so one transfer can run at
// a time, and resetState must come first.
int Verbose = 0;
int zmOverrideLockout = 0;
int zmExitCode = 0;
int zmIsTrueTty = 0;
int zmPriority = 0;
int zmPChanged = 0;
// Converts the time-outs, given in tenths of a second, to clock ticks. It is recomputed at the
// start of a transfer and is at least 1, so a slow clock does not turn a wait into none.
int TicksPerTenth = 6;
// Time-out for one byte inside frames, in tenths of a second: 100 is ten seconds. szLine raises it
// to 600.
int Rxtimeout = 100;
int Baudrate = 19200;
// Used together with Baudrate as the number of garbage bytes zgethdr accepts before it gives up:
// 1400 + 19200 = 20600.
int Zrwindow = 1400;
int Readnum = 2048;
int zmHighWater = 0;
int Zctlesc = 0;
int tryzhdrtype = ZRINIT;
char* zmFileBuffer = nullptr;
char* zmFBPointer = nullptr;
int zmFBSize = 0;
// Bytes still expected for the current file. It must be exactly 0 at the end of the file; it goes
// negative when more arrives than was announced, and closeit rejects both cases.
int Bytesleft = 2000000000;
// 0 for none, 1 for a ".bin" and 2 for a ".cfg" image that lies complete in zmFileBuffer. While it
// is set, tryz refuses further files.
int zmWrapFilePending = 0;
char Pathname[257];
int Modtime = 0;
int Filemode = 0;

}  // extern "C"

namespace {

constexpr int ZPAD = '*', ZDLE = 0x18, ZDLEE = ZDLE ^ 0x40, ZBIN = 'A', ZHEX = 'B', ZBIN32 = 'C';
constexpr int ZCRCE = 'h', ZCRCG = 'i', ZCRCQ = 'j', ZCRCW = 'k', ZRUB0 = 'l', ZRUB1 = 'm';
// Bit 8 lifts the subpacket ends out of the byte range: 'k' (0x6B) becomes 0x16B. One test, c &
// ~0xFF, then catches these ends as well as the negative error codes.
constexpr int GOTOR = 0x100, GOTCRCE = ZCRCE | GOTOR, GOTCRCG = ZCRCG | GOTOR, GOTCRCQ = ZCRCQ | GOTOR,
              GOTCRCW = ZCRCW | GOTOR, GOTCAN = GOTOR | 0x18;
constexpr int CAN = 0x18, XON = 0x11, XOFF = 0x13;
constexpr int ZP0 = 0, ZP1 = 1, ZF0 = 3;
constexpr int CANFDX = 0x01, CANOVIO = 0x02, CANFC32 = 0x20, ESCCTL = 0x40;
constexpr int kLineBuf = 2048, kSubpacket = 1024, kAttn = 32;
constexpr int kNoLength = 2000000000;
constexpr int ZCNL = 2, ZCBIN = 1, ZMAPND = 3;
constexpr int kOutBuf = 2048;

const char* const frameNames[] = {"Carrier Lost", "TIMEOUT",  "ERROR",      "ZRQINIT", "ZRINIT",   "ZSINIT",
                                  "ZACK",         "ZFILE",    "ZSKIP",      "ZNAK",    "ZABORT",   "ZFIN",
                                  "ZRPOS",        "ZDATA",    "ZEOF",       "ZFERR",   "ZCRC",     "ZCHALLENGE",
                                  "ZCOMPL",       "ZCAN",     "ZFREECNT",   "ZCOMMAND", "ZSTDERR"};

// The table starts with the three negative codes, hence the shift by 3: type 4 reads entry 7,
// "ZFILE". Values outside -3 to 19 give "?".
const char* frameName(int t) { return t >= -3 && t <= 19 ? frameNames[t + 3] : "?"; }

// The transfer's module-wide state beyond the shell-visible variables.
struct Zm {
    // Just the pointer is kept, so the caller's ZmLine has to live until the transfer returns.
    const ZmLine* line;
    UINT8 in[kLineBuf];
    // The unread bytes are those from inPos up to inLen; equal values mean the buffer is empty.
    int inLen, inPos;
    UINT8 out[kOutBuf];
    int outLen;
    FILE* log;
    ULONG startTick;
    int rxType;       // form of the last header received
    bool crc32;       // last header received in the CRC-32 form
    UINT8 rxHdr[4];
    // Position from the last header. zgethdr stores it even when the header's check failed, so it
    // means something only with a good header type.
    long rxPos;
    // Set once a header has passed its CRC. tryz then makes 15 attempts instead of 5.
    bool zmodemPeer;
    char attn[kAttn + 1];
    int zconv, zmanag, ztrans;
    bool binary;
    bool append;
    int retries;
    // File position the sender must continue from. It counts bytes taken from the line, including
    // carriage returns that a text transfer does not store.
    long bytesReceived;
};
Zm zm;

void zlog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void zlog(int level, const char* format, ...) {
    // A message of level n needs Verbose above n: level 0 appears from Verbose 1 on. Without an
    // open log nothing is formatted.
    if (!zm.log || Verbose <= level) return;
    fprintf(zm.log, "%d{%lu} ", level, (unsigned long)(tickGet() - zm.startTick));
    va_list ap;
    va_start(ap, format);
    vfprintf(zm.log, format, ap);
    va_end(ap);
    fprintf(zm.log, "\n");
}

int errCount;
void zperr(const char* text) {
    if (Verbose >= 1) zlog(0, "Retry %d: %s", errCount, text);
}

// ---- line layer

void flushOut() {
    if (zm.outLen) zm.line->write(zm.line->arg, zm.out, zm.outLen);
    zm.outLen = 0;
}

void sendByte(int c) {
    // Bytes wait here until the buffer is full or someone flushes. readline flushes before it
    // waits, so a request is on its way before its answer is expected.
    if (zm.outLen == kOutBuf) flushOut();
    zm.out[zm.outLen++] = (UINT8)c;
}

// Everything written gone from the line, within 60 ticks.
void flushmo() {
    flushOut();
    // A line without a pending routine offers nothing to ask, so the function returns after
    // handing over the bytes.
    if (!zm.line->pending) return;
    for (int k = 0; k < 60; k++) {
        int n = zm.line->pending(zm.line->arg);
        if (n < 0) {
            zlog(0, "flushmo(): ioctl failed(%d)", n);
            // When the count cannot be read, one second of waiting takes the place of polling.
            taskDelay(sysClkRateGet());
            return;
        }
        if (n == 0) {
            zlog(5, "rz(flushmo): exit at %d", k);
            return;
        }
        taskDelay(1);
    }
    zlog(0, "flushmo(): watchdog expired(%d)!", 60);
}

int readline(int tenths) {
    for (;;) {
        while (zm.inPos < zm.inLen) {
            int c = zm.in[zm.inPos++];
            // Flow-control characters are dropped at this lowest level, for headers and data
            // alike. The sending side escapes them in data, so none of the file's bytes is lost.
            if (c == XON || c == XOFF) {
                zlog(5, "Got XON/XOFF(%x)", c);
                continue;
            }
            return c;
        }
        // Output is flushed only when the input buffer has run dry, just before blocking. With 6
        // ticks per tenth, readline(5) then waits up to 30 ticks.
        flushOut();
        int ticks = tenths * TicksPerTenth;
        if (ticks < 1) ticks = 1;
        int n = zm.line->read(zm.line->arg, zm.in, Readnum < kLineBuf ? Readnum : kLineBuf, ticks);
        // A read error is logged but returned as a time-out, so callers have a single failure to
        // handle.
        if (n <= 0) {
            zm.inLen = zm.inPos = 0;
            if (n < 0) zlog(0, "rz(readline): Read Error returns 0");
            zlog(3, "rz(readline): Timeout %d", tenths);
            return ZM_TIMEOUT;
        }
        if (n > zmHighWater) zmHighWater = n;
        zlog(4, "rz(readline): got %d bytes, TO(%d), n(%d)", n, tenths, n);
        zm.inLen = n;
        zm.inPos = 0;
    }
}

void purgeline() {
    // Two places hold input: the local buffer and the terminal's queue. Clearing one alone would
    // leave old bytes to be taken for an answer.
    zm.inLen = zm.inPos = 0;
    int fd = ioTaskStdGet(0, STD_IN);
    ioctl(fd, FIORFLUSH, 0);
}

// The end of a transfer: whatever the other side still sends (the rest of
// a refused command, frames after a cancel) is read and dropped until the
// line has been quiet half a second (at most ten seconds in all), and the
// terminal's input queue is flushed, so that none of it reaches the shell.
void drainLine() {
    ULONG until = tickGet() + 10 * (ULONG)sysClkRateGet();
    zm.inLen = zm.inPos = 0;
    while ((long)(until - tickGet()) > 0 && readline(5) != ZM_TIMEOUT) zm.inLen = zm.inPos = 0;
    purgeline();
}

void canit() {
    static const UINT8 seq[] = {CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
    // Buffered output goes first, because the sequence is written past the buffer and would
    // otherwise overtake it. Ten CANs are twice the five that zgethdr on this side takes as a
    // cancel.
    flushOut();
    zm.line->write(zm.line->arg, seq, sizeof seq);
    zm.inLen = zm.inPos = 0;
    flushmo();
}

void zmputs(const char* s) {
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        // In the sender's attention string 0xDE stands for a pause of one second, so the bytes
        // before it are flushed first. 0xDD, the code for a break, is skipped.
        if (c == 0xDE) {
            flushOut();
            taskDelay(sysClkRateGet());
        } else if (c != 0xDD) {
            sendByte(c);
        }
    }
    flushOut();
}

int terminalFd() { return ioTaskStdGet(0, STD_IN); }

void mode(int n) {
    int fd = terminalFd();
    int before = ioctl(fd, FIOGETOPTIONS, 0);
    zlog(4, "mode(%d): Entry: options(0x%x)", n, before);
    // 1 selects raw mode for the protocol, 2 and 3 flow control alone, and 0 the normal terminal.
    // Another number changes nothing and is just logged.
    int opt = n == 1 ? OPT_RAW : (n == 2 || n == 3) ? OPT_TANDEM : n == 0 ? OPT_TERMINAL : -1;
    int st = opt >= 0 ? ioctl(fd, FIOSETOPTIONS, opt) : 0;
    zlog(4, "mode(%d): Exit status(%d), options(0x%x)", n, st, ioctl(fd, FIOGETOPTIONS, 0));
}

// ---- frame layer

void zputhex(int c) {
    static const char digits[] = "0123456789abcdef";
    sendByte(digits[(c >> 4) & 0xF]);
    sendByte(digits[c & 0xF]);
}

void stohdr(UINT8* hdr, long pos) {
    // Lowest byte first: position 1024 (0x400) is stored as 00 04 00 00.
    hdr[0] = (UINT8)pos;
    hdr[1] = (UINT8)(pos >> 8);
    hdr[2] = (UINT8)(pos >> 16);
    hdr[3] = (UINT8)(pos >> 24);
}

long rclhdr(const UINT8* hdr) {
    return (long)((UINT32)hdr[0] | (UINT32)hdr[1] << 8 | (UINT32)hdr[2] << 16 | (UINT32)hdr[3] << 24);
}

void zshhdr(int type, const UINT8* hdr) {
    zlog(3, "zshhdr: %s %lx", frameName(type), rclhdr(hdr));
    sendByte(ZPAD);
    sendByte(ZPAD);
    sendByte(ZDLE);
    sendByte(ZHEX);
    zputhex(type);
    UINT16 crc = updcrc((UINT32)type, 0);
    for (int n = 0; n < 4; n++) {
        zputhex(hdr[n]);
        crc = updcrc(hdr[n], crc);
    }
    // Two zero bytes pushed through the CRC complete it. A receiver that runs the same sum over
    // the data and both CRC bytes then ends at 0, which zrhhdr and zrbhdr test for.
    crc = updcrc(0, updcrc(0, crc));
    zputhex(crc >> 8);
    zputhex(crc & 0xFF);
    sendByte(0x0D);
    sendByte(0x8A);
    // XON restarts a sender stopped by flow control. It is left out after ZFIN and ZACK.
    if (type != ZFIN && type != ZACK) sendByte(XON);
    flushmo();
}

void sendPos(int type, long pos) {
    UINT8 hdr[4];
    stohdr(hdr, pos);
    zshhdr(type, hdr);
}

int zdlread() {
    int c;
again:
    c = readline(Rxtimeout);
    if (c < 0) return c;
    // Bytes 0x20 to 0x7F and 0xA0 to 0xFF need no further look, which covers the bulk of ordinary
    // data. Control characters, ZDLE among them, fall through to the switch.
    if (c & 0x60) return c;
    switch (c) {
    case ZDLE: break;
    case 0x13:
    case 0x93:
    case 0x11:
    case 0x91: goto again;
    default:
        // With control characters escaped by agreement, a bare one cannot be data and is dropped
        // as line noise.
        if (Zctlesc && !(c & 0x60)) goto again;
        return c;
    }
again2:
    if ((c = readline(Rxtimeout)) < 0) return c;
    // ZDLE and CAN are the same code. The one already read, the one after it and up to three more
    // make five in a row, which counts as a cancel; fewer are followed by an ordinary escaped
    // character.
    for (int k = 0; k < 3 && c == CAN; k++)
        if ((c = readline(Rxtimeout)) < 0) return c;
    switch (c) {
    case CAN: return GOTCAN;
    case ZCRCE:
    case ZCRCG:
    case ZCRCQ:
    case ZCRCW: return c | GOTOR;
    case ZRUB0: return 0x7F;
    case ZRUB1: return 0xFF;
    case 0x13:
    case 0x93:
    case 0x11:
    case 0x91: goto again2;
    default:
        if (Zctlesc && !(c & 0x60)) goto again2;
        // An escaped character travels with bit 6 flipped: 0x58 gives back 0x18 and 0x51 gives
        // 0x11. Codes outside 0x40 to 0x5F and 0xC0 to 0xDF are no valid escape.
        if ((c & 0x60) == 0x40) return c ^ 0x40;
        break;
    }
    if (Verbose > 1) zlog(1, "Bad escape sequence %x", c);
    return ZM_ERROR;
}

int noxrd7() {
    for (;;) {
        int c = readline(Rxtimeout);
        if (c < 0) return c;
        // Hex headers are plain text, so the parity bit is stripped. CR, LF and ZDLE are let
        // through ahead of the control-character test, since the header framing depends on them.
        c &= 0x7F;
        if (c == XON || c == XOFF) continue;
        if (c == '\r' || c == '\n' || c == ZDLE) return c;
        if (Zctlesc && !(c & 0x60)) continue;
        return c;
    }
}

int hexval(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int zgethex() {
    int c = noxrd7();
    if (c < 0) return c;
    int hi = hexval(c);
    c = noxrd7();
    if (c < 0) return c;
    int lo = hexval(c);
    // Judged after both digits are read, so a bad first digit still consumes its pair. Lower-case
    // digits alone are accepted: "1f" gives 0x1F, "1F" gives ZM_ERROR.
    if (hi < 0 || lo < 0) return ZM_ERROR;
    return hi << 4 | lo;
}

int zrbhdr(UINT8* hdr) {
    int c = zdlread();
    // Nonzero for a time-out, an error, a cancel and a subpacket end alike; none of these belongs
    // inside a header, so the code goes back to zgethdr as it is.
    if (c & ~0xFF) return c;
    int type = c;
    UINT16 crc = updcrc((UINT32)c, 0);
    for (int n = 0; n < 4; n++) {
        if ((c = zdlread()) & ~0xFF) return c;
        crc = updcrc((UINT32)c, crc);
        hdr[n] = (UINT8)c;
    }
    for (int n = 0; n < 2; n++) {
        if ((c = zdlread()) & ~0xFF) return c;
        crc = updcrc((UINT32)c, crc);
    }
    // The sum ran over the type, the four header bytes and the two CRC bytes. An intact header
    // leaves 0, so the received CRC is not compared separately.
    if (crc) {
        zperr("Bad CRC");
        return ZM_ERROR;
    }
    zm.zmodemPeer = true;
    return type;
}

int zrbhdr32(UINT8* hdr) {
    int c = zdlread();
    if (c & ~0xFF) return c;
    int type = c;
    UINT32 crc = UPDC32((UINT32)c, 0xFFFFFFFFu);
    for (int n = 0; n < 4; n++) {
        if ((c = zdlread()) & ~0xFF) return c;
        crc = UPDC32((UINT32)c, crc);
        hdr[n] = (UINT8)c;
    }
    for (int n = 0; n < 4; n++) {
        if ((c = zdlread()) & ~0xFF) return c;
        crc = UPDC32((UINT32)c, crc);
    }
    // CRC-32 is sent complemented, so an intact header does not end at 0 but at this fixed
    // remainder. zrdata uses the same test.
    if (crc != 0xDEBB20E3u) {
        zperr("Bad CRC");
        return ZM_ERROR;
    }
    zm.zmodemPeer = true;
    return type;
}

int zrhhdr(UINT8* hdr) {
    int c = zgethex();
    if (c < 0) return c;
    int type = c;
    UINT16 crc = updcrc((UINT32)c, 0);
    for (int n = 0; n < 4; n++) {
        if ((c = zgethex()) < 0) return c;
        crc = updcrc((UINT32)c, crc);
        hdr[n] = (UINT8)c;
    }
    for (int n = 0; n < 2; n++) {
        if ((c = zgethex()) < 0) return c;
        crc = updcrc((UINT32)c, crc);
    }
    if (crc) {
        zperr("Bad CRC");
        return ZM_ERROR;
    }
    // Takes the CR and LF that close a hex header, so they are not counted as garbage by the next
    // zgethdr. The wait is a tenth of a second, as a sender may leave them out.
    c = readline(1);
    if (c == 0x0D || c == 0x8D) readline(1);
    zm.zmodemPeer = true;
    return type;
}

int zgethdr(UINT8* hdr, int eflag) {
    // Budget of bytes that fit no header. It spans the whole call, so a line full of noise ends in
    // ZM_ERROR instead of keeping the loop busy for ever.
    int garbage = Zrwindow + Baudrate;
    int c, cancount;
    zm.rxType = 0;
startover:
    cancount = 5;
again:
    c = readline(Rxtimeout);
    switch (c) {
    case ZM_TIMEOUT: goto fifi;
    case CAN:
    gotcan:
        // Five CANs cancel. The count drops here and in the inner read, so CANs that come close
        // together are taken in pairs; a garbage byte starts it again at 5.
        if (--cancount <= 0) {
            c = ZCAN;
            goto fifi;
        }
        switch (c = readline(1)) {
        case ZM_TIMEOUT: goto again;
        // ZDLE and 'k' are the end of a data subpacket after which the sender waits for an answer.
        // Reporting an error at once lets the caller reply instead of running into the time-out.
        case ZCRCW: c = ZM_ERROR; goto fifi;
        case CAN:
            if (--cancount <= 0) {
                c = ZCAN;
                goto fifi;
            }
            goto again;
        default: break;
        }
        [[fallthrough]];
    default:
    agn2:
        if (--garbage <= 0) {
            zperr("Garbage count exceeded");
            return ZM_ERROR;
        }
        // Garbage goes to the log for eflag 1 when printable and for higher values in full, which
        // shows text the other side printed between frames.
        if (zm.log && c >= 0 && ((eflag == 1 && ((c & 0x7F) & 0x60)) || eflag > 1)) fputc(c & 0x7F, zm.log);
        goto startover;
    case ZPAD | 0x80:
    case ZPAD: break;
    }
    cancount = 5;
splat:
    switch (c = noxrd7()) {
    // A hex header starts with two '*' and a binary one with one; skipping repeats covers both.
    case ZPAD: goto splat;
    case ZM_TIMEOUT: goto fifi;
    default: goto agn2;
    case ZDLE: break;
    }
    switch (c = noxrd7()) {
    case ZM_TIMEOUT: goto fifi;
    case ZBIN:
        zm.rxType = ZBIN;
        zm.crc32 = false;
        c = zrbhdr(hdr);
        break;
    case ZBIN32:
        zm.rxType = ZBIN32;
        zm.crc32 = true;
        c = zrbhdr32(hdr);
        break;
    case ZHEX:
        zm.rxType = ZHEX;
        zm.crc32 = false;
        c = zrhhdr(hdr);
        break;
    case CAN: goto gotcan;
    default: goto agn2;
    }
    // Reached after a failed header as well, so callers look at the returned type before they use
    // rxPos.
    zm.rxPos = rclhdr(hdr);
fifi:
    if (c == GOTCAN) c = ZCAN;
    if (c >= 0 && c <= 19)
        zlog(2, "zgethdr: %s 0x%lx", frameName(c), zm.rxPos);
    else
        zlog(2, "zgethdr: %d 0x%lx", c, zm.rxPos);
    if (c == ZNAK || c == ZCAN || c == ZM_ERROR || c == ZM_TIMEOUT) zlog(0, "Got %s", frameName(c));
    return c;
}

// One data subpacket of at most len bytes (len + 1 fit in buf) in the form
// of the last header; its end (GOTCRCx), ZM_ERROR, ZM_TIMEOUT or ZCAN.
int zrdata(UINT8* buf, int len, int* got) {
    UINT8* p = buf;
    UINT8* end = buf + len;
    UINT16 crc16 = 0;
    UINT32 crc32 = 0xFFFFFFFFu;
    // The form is fixed by the header in front of the data, so it is read once and kept for the
    // whole subpacket.
    bool c32 = zm.crc32;
    *got = 0;
    // The bound is inclusive so that the end mark can follow exactly len bytes. With len 1024 a
    // 1025th byte is still stored at buf[1024] and then refused, which is why the buffer needs len
    // + 1.
    while (p <= end) {
        int c = zdlread();
        if (c & ~0xFF) {
            switch (c) {
            case GOTCRCE:
            case GOTCRCG:
            case GOTCRCQ:
            case GOTCRCW: {
                int d = c;
                int n = c32 ? 4 : 2;
                // The end mark itself is part of the CRC, so a damaged mark is noticed too. zsdata
                // builds its sum the same way.
                if (c32) crc32 = UPDC32((UINT32)(d & 0xFF), crc32);
                else crc16 = updcrc((UINT32)(d & 0xFF), crc16);
                for (int k = 0; k < n; k++) {
                    c = zdlread();
                    if (c & ~0xFF) {
                        zperr("Bad data subpacket");
                        // *got is still 0 on a failure, although buf already holds bytes. A
                        // subpacket end in the middle of the CRC counts as a plain error.
                        return c == GOTCAN ? ZCAN : c < 0 ? c : ZM_ERROR;
                    }
                    if (c32) crc32 = UPDC32((UINT32)c, crc32);
                    else crc16 = updcrc((UINT32)c, crc16);
                }
                if (c32 ? crc32 != 0xDEBB20E3u : crc16 != 0) {
                    zperr("Bad CRC");
                    return ZM_ERROR;
                }
                *got = (int)(p - buf);
                zlog(3, c32 ? "zrdat32: %d %s" : "zrdata: %d  %s", *got,
                     d == GOTCRCE ? "ZCRCE" : d == GOTCRCG ? "ZCRCG" : d == GOTCRCQ ? "ZCRCQ" : "ZCRCW");
                return d;
            }
            case GOTCAN: zperr("Sender Canceled"); return ZCAN;
            case ZM_TIMEOUT: zperr("TIMEOUT"); return c;
            default: zperr("Bad data subpacket"); return c < 0 ? c : ZM_ERROR;
            }
        }
        *p++ = (UINT8)c;
        if (c32) crc32 = UPDC32((UINT32)c, crc32);
        else crc16 = updcrc((UINT32)c, crc16);
    }
    zperr("Data subpacket too long");
    return ZM_ERROR;
}


// ---- frame layer, sending side

int lastsent;
// Set when the receiver's ZRINIT offers CRC-32; until then binary frames go out with CRC-16.
// szLine clears it for a new transfer.
bool txCrc32;  // binary headers and subpackets in the CRC-32 form

void zsendline(int c) {
    c &= 0xFF;
    switch (c) {
    case ZDLE:
        sendByte(ZDLE);
        sendByte(lastsent = ZDLEE);
        return;
    case 0x0D:
    case 0x8D:
        // A carriage return is escaped after '@', or when the receiver wants control characters
        // escaped; otherwise it goes out as it is. That is the reason lastsent is kept.
        if (!Zctlesc && (lastsent & 0x7F) != '@') break;
        [[fallthrough]];
    case 0x10:
    case 0x11:
    case 0x13:
    case 0x90:
    case 0x91:
    case 0x93:
        sendByte(ZDLE);
        // The flipped bit turns 0x11 into 0x51, a printable character that zdlread turns back.
        c ^= 0x40;
        break;
    default:
        if (Zctlesc && !(c & 0x60)) {
            sendByte(ZDLE);
            c ^= 0x40;
        }
        break;
    }
    sendByte(lastsent = c);
}

void zsbhdr(int type, const UINT8* hdr) {
    zlog(3, "zsbhdr: %s %lx", frameName(type), rclhdr(hdr));
    sendByte(ZPAD);
    sendByte(ZDLE);
    if (txCrc32) {
        sendByte(ZBIN32);
        zsendline(type);
        UINT32 crc = UPDC32((UINT32)type, 0xFFFFFFFFu);
        for (int n = 0; n < 4; n++) {
            zsendline(hdr[n]);
            crc = UPDC32(hdr[n], crc);
        }
        // Complemented and sent lowest byte first, while the 16-bit form below sends its high byte
        // first. Both orders have to match what the receiver sums up.
        crc = ~crc;
        for (int n = 0; n < 4; n++) {
            zsendline((int)(crc & 0xFF));
            crc >>= 8;
        }
    } else {
        sendByte(ZBIN);
        zsendline(type);
        UINT16 crc = updcrc((UINT32)type, 0);
        for (int n = 0; n < 4; n++) {
            zsendline(hdr[n]);
            crc = updcrc(hdr[n], crc);
        }
        crc = updcrc(0, updcrc(0, crc));
        zsendline(crc >> 8);
        zsendline(crc & 0xFF);
    }
    // After ZDATA the subpackets follow directly, so there is no wait for the line to empty.
    if (type != ZDATA) flushmo();
}

void zsdata(const UINT8* buf, int len, int end) {
    zlog(3, txCrc32 ? "zsda32: %d %s" : "zsdata: %d %s", len,
         end == ZCRCE ? "ZCRCE" : end == ZCRCG ? "ZCRCG" : end == ZCRCQ ? "ZCRCQ" : "ZCRCW");
    if (txCrc32) {
        UINT32 crc = 0xFFFFFFFFu;
        for (int k = 0; k < len; k++) {
            zsendline(buf[k]);
            crc = UPDC32(buf[k], crc);
        }
        // The end mark is sent raw behind a bare ZDLE. Sent through zsendline, the ZDLE would be
        // escaped and read as data.
        sendByte(ZDLE);
        sendByte(end);
        crc = ~UPDC32((UINT32)end, crc);
        for (int n = 0; n < 4; n++) {
            zsendline((int)(crc & 0xFF));
            crc >>= 8;
        }
    } else {
        UINT16 crc = 0;
        for (int k = 0; k < len; k++) {
            zsendline(buf[k]);
            crc = updcrc(buf[k], crc);
        }
        sendByte(ZDLE);
        sendByte(end);
        crc = updcrc((UINT32)end, crc);
        crc = updcrc(0, updcrc(0, crc));
        zsendline(crc >> 8);
        zsendline(crc & 0xFF);
    }
    if (end == ZCRCW) sendByte(XON);
    // ZCRCG means more data follows at once, so the bytes are just handed on. The other ends wait
    // until the line has drained.
    if (end != ZCRCG) flushmo();
    else flushOut();
}

void sendBin(int type, long pos) {
    UINT8 hdr[4];
    stohdr(hdr, pos);
    zsbhdr(type, hdr);
}

// ---- the receiver

void freeBlock() {
    free(zmFileBuffer);
    zmFileBuffer = zmFBPointer = nullptr;
    zmFBSize = 0;
}

// The free bytes of the volume a path lies on; -1 when unknown.
long long volumeRoom(const char* full) {
    char vol[16];
    const char* slash = strchr(full + 1, '/');
    size_t n = slash ? (size_t)(slash - full) : strlen(full);
    // "/ffs/a/b" gives the volume "/ffs". A first component too long for vol is reported as
    // unknown room, and procheader lets the transfer go on then.
    if (n >= sizeof vol) return -1;
    memcpy(vol, full, n);
    vol[n] = 0;
    int fd = open(vol, O_RDONLY, 0);
    if (fd < 0) return -1;
    UINT32 room = 0;  // the file system's count of free bytes
    int st = ioctl(fd, FIONFREE, (int)(intptr_t)&room);
    close(fd);
    return st == OK ? (long long)room : -1;
}

bool isImageName(const char* path, int* kind) {
    const char* bin = strstr(path, ".bin");
    const char* cfg = strstr(path, ".cfg");
    // The first ".bin" must be the end of the name: "fw.bin" is kind 1. "a.bin.cfg" is no image,
    // because a ".bin" anywhere rules out kind 2.
    if (bin && bin[4] == 0) {
        *kind = 1;
        return true;
    }
    if (!bin && cfg && cfg[4] == 0) {
        *kind = 2;
        return true;
    }
    return false;
}

// The file header's subpacket: path, NUL, "length mtime mode". 0 to go on,
// else the transfer result.
int procheader(const UINT8* info, int len) {
    char name[kSubpacket + 1];
    memcpy(name, info, (size_t)len);
    name[len] = 0;
    // A prefix up to the first colon is dropped: "x:dir/f" is received as "dir/f".
    const char* colon = strchr(name, ':');
    const char* path = colon ? colon + 1 : name;
    if (strlen(path) >= sizeof Pathname) return -2;  // longer than any path here
    strcpy(Pathname, path);
    zm.binary = true;
    zm.append = zm.zmanag == ZMAPND;
    Bytesleft = kNoLength;
    Modtime = Filemode = 0;
    size_t nl = strlen(name);
    bool haveLength = false;
    if ((int)nl + 1 < len) {
        long length = -1;
        unsigned long mtime = 0;
        unsigned int fmode = 0;
        // The length is decimal, the time and mode octal. "1000 0 100644" gives 1000 bytes, no
        // time and mode 0x81A4. Fields missing at the end keep the defaults set above.
        int n = sscanf(name + nl + 1, "%ld%lo%o", &length, &mtime, &fmode);
        if (n >= 1 && length >= 0 && length < kNoLength) {
            Bytesleft = (int)length;
            haveLength = true;
        }
        if (n >= 2) Modtime = (int)mtime;
        if (n >= 3) Filemode = (int)fmode;
    }
    // The sender's request for text conversion counts only when the mode has no file type bits.
    // Mode 0x81A4 has one (0x8000), so that file stays binary.
    if (zm.zconv == ZCNL && !(Filemode & 0xF000)) zm.binary = false;
    if (zm.zconv == ZCBIN) zm.binary = true;
    zlog(1, "Incoming: %s %ld 0x%x", name, (long)Bytesleft, Filemode);
    if (colon) zlog(1, "Full Name %s %s %s", name, zm.binary ? "BIN" : "ASCII", zm.append ? "a" : "w");
    // No length: nothing to size the block by.
    if (!haveLength) {
        zlog(0, "rz(rzfile): Cannot allocate file buffer!");
        return -9;
    }
    int kind = 0;
    // An image stays in memory and is not written under its name, so neither the path rules nor
    // the room on the volume apply to it.
    if (!isImageName(Pathname, &kind)) {
        char full[257];
        if (zmPathResolve(Pathname, full) != 0) {
            zlog(0, "rz(closeit): fopen error: %s", Pathname);
            return -2;
        }
        snprintf(Pathname, sizeof Pathname, "%s", full);
        long long room = volumeRoom(full);
        // -1 means the room is unknown; the transfer then goes on, and a full volume shows up as a
        // write error in closeit.
        if (room >= 0 && room < Bytesleft) {
            zlog(0, "rz(rzfile): Cannot allocate file buffer!");
            return -9;
        }
    }
    // An empty file gets a block of one byte, because malloc(0) may return null and would look
    // like a lack of memory.
    zmFileBuffer = static_cast<char*>(malloc(Bytesleft ? (size_t)Bytesleft : 1));
    if (!zmFileBuffer) {
        zlog(0, "rz(rzfile): Cannot allocate file buffer!");
        return -9;
    }
    zmFBPointer = zmFileBuffer;
    zmFBSize = Bytesleft;
    zlog(1, "rz(rzfile): File buffer allocated %d bytes", Bytesleft);
    zlog(1, "rz(): Receiving %s %s %s", Pathname, zm.binary ? "BIN" : "ASCII", zm.append ? "a" : "w");
    return 0;
}

void putsec(const UINT8* buf, int n) {
    if (zm.binary) {
        // A subpacket that would overrun the block is dropped whole. With 10 bytes left, 16 more
        // make the count -6; it stays below 0 from there, nothing more is copied, and closeit
        // returns -14.
        if (Bytesleft - n < 0) {
            Bytesleft -= n;
            return;
        }
        memcpy(zmFBPointer, buf, (size_t)n);
        zmFBPointer += n;
        Bytesleft -= n;
        zlog(4, "rz(putsec): wrote %d bytes to buffer, %d bytes left", n, Bytesleft);
        return;
    }
    for (int k = 0; k < n; k++) {
        UINT8 c = buf[k];
        // Carriage returns are not stored, but they were part of the announced length and so still
        // count as received.
        if (c == '\r') {
            zmFBSize--;
            Bytesleft--;
            continue;
        }
        if (c == 0x1A) {
            // 0x1A ends the text. The count is settled to 0 and the rest of this subpacket is
            // ignored.
            Bytesleft = 0;
            return;
        }
        if (Bytesleft <= 0) {
            Bytesleft--;
            continue;
        }
        *zmFBPointer++ = (char)c;
        Bytesleft--;
    }
}

int closeit() {
    int code = 0;
    int kind = 0;
    // Checked first, so an incomplete file is neither written nor handed to the loader.
    if (Bytesleft != 0) {
        zlog(0, "rz(closeit): Bytesleft(%d) not zero", Bytesleft);
        code = -14;
    } else if (isImageName(Pathname, &kind)) {
        zmWrapFilePending = kind;
        zlog(1, "rz(closeit): Wrapped file detected: %s", Pathname);
        zlog(1, "closeit: exitcode = %d", 0);
        // This is the one way out that does not free the block. It then belongs to rzLine, which
        // passes it to extractBin and frees it.
        return 0;  // the block is kept for the loader
    } else {
        FILE* f = fopen(Pathname, zm.append ? "ab" : "wb");
        if (!f) {
            zlog(0, "rz(closeit): fopen error: %s", Pathname);
            code = -2;
        } else {
            size_t want = (size_t)(zmFBPointer - zmFileBuffer);
            size_t put = want ? fwrite(zmFileBuffer, 1, want, f) : 0;
            if (put != want) {
                zlog(0, "rz(closeit): fwrite error: %d bytes to %s", (int)put, Pathname);
                code = -3;
            } else {
                zlog(1, "rz(closeit): %d bytes written to  %s", (int)put, Pathname);
            }
            // Closing can be where a write error first appears, so it counts as a failure; an
            // earlier code is kept.
            if (fclose(f) != 0 && code == 0) {
                zlog(0, "rz(): file close ERROR");
                code = -4;
            }
            if (code == 0 && Modtime) {
                // Access time is now, modification time the sender's. A failure to set them does
                // not change the result, since the data is already stored.
                struct utimbuf t = {time(nullptr), (time_t)(UINT32)Modtime};
                int fd = open(Pathname, O_RDONLY, 0);
                if (fd >= 0) {
                    ioctl(fd, FIOTIMESET, (int)(intptr_t)&t);
                    close(fd);
                }
                zlog(1, "rz(closeit): modify file time");
            }
        }
    }
    freeBlock();
    zlog(1, "closeit: exitcode = %d", code);
    return code;
}

void ackbibi() {
    zlog(1, "ackbibi:");
    // Single-byte reads from here on: the closing "OO" is taken without pulling what follows it
    // into the local buffer.
    Readnum = 1;
    for (int k = 0; k < 3; k++) {
        purgeline();
        sendPos(ZFIN, 0);
        int c = readline(100);
        // The first 'O' settles it; the second is read if it comes within a second. Another byte
        // or silence for ten seconds repeats the ZFIN, three times in all.
        if (c == 'O') {
            readline(10);
            zlog(1, "ackbibi complete");
            return;
        }
        zlog(0, "ackbibi bailout");
    }
}

// Waits for a sender: ZFILE (1, its info in *info and *infoLen), ZFIN
// (ZFIN), or a failure code (< 0).
int tryz(UINT8* info, int* infoLen, bool* finished) {
    UINT8 hdr[4];
    int attempts = zm.zmodemPeer ? 15 : 5;
    for (int n = attempts; --n >= 0;) {
        stohdr(hdr, 0);
        // These two bytes announce the receive buffer: 0 + 256 * 3 = 768, after which the sender
        // must pause for an answer. Off this branch they stay 0, which means no limit.
        if (!zmIsTrueTty) {
            hdr[ZP0] = 0;
            hdr[ZP1] = 3;  // 768 bytes
        }
        hdr[ZF0] = (UINT8)(CANFDX | CANOVIO | CANFC32 | (Zctlesc ? ESCCTL : 0));
        zshhdr(tryzhdrtype, hdr);
        for (;;) {
            int t = zgethdr(hdr, 0);
            switch (t) {
            case ZRQINIT: goto nextAttempt;
            case ZSINIT: {
                Zctlesc = hdr[ZF0] & ESCCTL;
                UINT8 buf[kSubpacket + 1];
                int got = 0;
                int e = zrdata(buf, kAttn, &got);
                if (e == GOTCRCW) {
                    memcpy(zm.attn, buf, (size_t)got);
                    zm.attn[got] = 0;
                    sendPos(ZACK, 1);
                } else {
                    sendPos(ZNAK, 0);
                }
                // Goes on to the next header within the same attempt, without another ZRINIT. The
                // cases that leave through nextAttempt send a new one and use up an attempt.
                continue;
            }
            case ZFILE: {
                zm.zconv = hdr[ZF0];
                zm.zmanag = hdr[2];
                zm.ztrans = hdr[1];
                int got = 0;
                int e = zrdata(info, kSubpacket, &got);
                // Tested after zrdata so that the file information is off the line. The file is
                // refused because a new one would replace the block that still holds the image.
                if (zmWrapFilePending) {
                    sendPos(ZSKIP, 0);
                    continue;
                }
                if (e == GOTCRCW) {
                    mode(3);
                    *infoLen = got;
                    return 1;
                }
                sendPos(ZNAK, 0);
                continue;
            }
            case ZFIN:
                *finished = true;
                return ZFIN;
            case ZCOMPL: continue;
            // All bits set stands for an unlimited amount of room; the real limits are checked
            // when a file is announced.
            case ZFREECNT: sendPos(ZACK, 0xFFFFFFFFL); continue;
            case ZCAN: return -7;
            case ZCOMMAND: return -8;
            default: goto nextAttempt;
            }
        }
    nextAttempt:;
    }
    return -11;
}

// Receives one accepted file's data; 0 when it ended (ZEOF, ZSKIP), else
// the transfer result.
int rzfile() {
    UINT8 hdr[4];
    UINT8 buf[kSubpacket + 1];
    zm.retries = 20;
    zm.bytesReceived = 0;
    // The sender waits for this position before it sends data. Sending a ZRPOS again later is also
    // how lost data is asked for.
    sendPos(ZRPOS, 0);
    for (;;) {
        int t = zgethdr(hdr, 0);
        switch (t) {
        case ZNAK:
        case ZM_TIMEOUT: {
            if (--zm.retries < 0) return -13;
            int got;
            zrdata(buf, kSubpacket, &got);
            sendPos(ZRPOS, zm.bytesReceived);
            continue;
        }
        // A repeated ZFILE means the sender missed the position. Its information is read and
        // dropped, and the position is sent again without using up a retry.
        case ZFILE: {
            int got;
            zrdata(buf, kSubpacket, &got);
            sendPos(ZRPOS, zm.bytesReceived);
            continue;
        }
        case ZEOF:
            // An end at another position than ours belongs to data that has been asked for again,
            // so it is passed over and the next header awaited.
            if (zm.rxPos != zm.bytesReceived) {
                errCount = 0;
                continue;
            }
            return closeit();
        case ZSKIP:
            zlog(1, "rzfile: Sender SKIPPED file");
            freeBlock();
            return 0;
        case ZM_ERROR:
            if (--zm.retries < 0) {
                zlog(0, "rzfile: zgethdr returned %d", t);
                return -11;
            }
            zmputs(zm.attn);
            sendPos(ZRPOS, zm.bytesReceived);
            continue;
        case ZDATA:
            // Data from the wrong place cannot be stored, as the block is filled strictly in
            // order. The attention string interrupts the sender and the position tells it where to
            // resume.
            if (zm.rxPos != zm.bytesReceived) {
                if (--zm.retries < 0) return -12;
                zmputs(zm.attn);
                sendPos(ZRPOS, zm.bytesReceived);
                continue;
            }
            for (;;) {
                int got = 0;
                int e = zrdata(buf, kSubpacket, &got);
                if (e == ZCAN) return -7;
                if (e == ZM_ERROR || e == ZM_TIMEOUT) {
                    if (--zm.retries < 0) {
                        zlog(0, "rzfile: zgethdr returned %d", e);
                        return e == ZM_ERROR ? -12 : -13;
                    }
                    if (e == ZM_ERROR) zmputs(zm.attn);
                    sendPos(ZRPOS, zm.bytesReceived);
                    break;
                }
                if (e < 0) return -11;
                // A good subpacket restores the full 20, so the limit applies to failures in a row
                // and not to the whole file.
                zm.retries = 20;
                putsec(buf, got);
                zm.bytesReceived += got;
                zlog(3, "%7ld ZMODEM%s    ", zm.bytesReceived, zm.crc32 ? " CRC-32" : "");
                // The sender waits after ZCRCW, so the answer is flushed at once, and a new header
                // must follow. After ZCRCQ it keeps sending and the loop reads on; ZCRCE ends the
                // frame without an answer.
                if (e == GOTCRCW) {
                    sendPos(ZACK, zm.bytesReceived);
                    sendByte(XON);
                    flushOut();
                    break;
                }
                if (e == GOTCRCQ) {
                    sendPos(ZACK, zm.bytesReceived);
                    continue;
                }
                if (e == GOTCRCE) break;
                // ZCRCG: read on
            }
            continue;
        default:
            zlog(0, "rzfile: zgethdr returned %d", t);
            return -7;
        }
    }
}

int stdinRead(void* arg, UINT8* buf, int max, int ticks) {
    int fd = (int)(intptr_t)arg;
    for (int k = 0;; k++) {
        int waiting = 0;
        // Reading only what is already waiting keeps read from blocking, so the time-out is kept
        // by the one-tick delay. With ticks 0 the queue is checked once, which reverseChannel
        // relies on.
        if (ioctl(fd, FIONREAD, (int)(intptr_t)&waiting) == OK && waiting > 0) {
            int n = (int)read(fd, buf, (size_t)(waiting < max ? waiting : max));
            return n > 0 ? n : -1;
        }
        if (k >= ticks) return 0;
        taskDelay(1);
    }
}

void stdoutWrite(void*, const UINT8* buf, int n) {
    int fd = ioTaskStdGet(0, STD_OUT);
    while (n > 0) {
        int w = (int)write(fd, buf, (size_t)n);
        // There is no way to report a failure, so the rest is dropped; the other side then notices
        // missing data or silence.
        if (w <= 0) return;
        buf += w;
        n -= w;
    }
}

int stdoutPending(void*) {
    int fd = ioTaskStdGet(0, STD_OUT);
    int n = 0;
    return ioctl(fd, FIONWRITE, (int)(intptr_t)&n) == OK ? n : -1;
}


// ---- the sender

constexpr int kTxBuf = 16384;      // the transmit buffer
// 1024 bytes less than the buffer, which leaves one full subpacket of margin against overwritten
// data.
constexpr int kTxBehind = 15360;   // how far behind its end a position is still served from it

struct Tx {
    FILE* f;
    long size;
    // Position of the next byte to send. Lrxpos is the last one the receiver confirmed; their
    // difference is what the window limits.
    long Txpos;
    long Lrxpos;
    // Position of the last ZRPOS. The same one again counts in Beenhereb4, and getinsync shortens
    // the subpackets after several repeats.
    long Lastsync;
    int Beenhereb4;
    int Rxbuflen;
    int Tframlen;
    int blklen;
    bool closed;
    int Canseek;       // 1 the file can be positioned, -1 it cannot
    UINT32 Txwindow;   // unacknowledged bytes allowed (0: no window)
    int Txwspac;       // ZCRCQ spacing within the window
    // The transmit buffer: file position p at p % kTxBuf; it holds the
    // positions from lo up to vpos. eof: a read came back short.
    UINT8* ring;
    // bytcnt is where zfilbuf takes its next byte. It has to lie between lo and vpos for the
    // buffer to serve it.
    long lo, vpos, bytcnt;
    bool eof;
};
Tx tx;

void txClose() {
    if (tx.f && !tx.closed) fclose(tx.f);
    tx.closed = true;
    tx.f = nullptr;
}

// Reads up to n bytes of the file into the buffer at vpos, never past the
// buffer's end; a short read marks the end of the file.
void ringRead(long n) {
    int at = (int)(tx.vpos % kTxBuf);
    // One read does not wrap. At vpos 20000 the offset is 3616, so at most 12768 bytes are read
    // and the caller's loop fetches the rest.
    if (n > kTxBuf - at) n = kTxBuf - at;
    if (n <= 0 || tx.eof || !tx.f) return;
    int r = (int)fread(tx.ring + at, 1, (size_t)n, tx.f);
    if (r < 0) r = 0;
    if (r < n) tx.eof = true;
    tx.vpos += r;
    // New bytes have replaced the oldest ones, so the lower limit moves up to keep at most one
    // buffer length valid.
    if (tx.vpos - tx.lo > kTxBuf) tx.lo = tx.vpos - kTxBuf;
}

// Empties the buffer at file position p (the file positioned there).
void ringAt(long p) {
    tx.lo = tx.vpos = p;
    tx.eof = false;
}

// Positions the file at bo with the buffer empty there; false when it
// cannot.
bool ringSeek(long bo) {
    // Clears an end-of-file or error mark left by earlier reads, since a receiver may ask for old
    // data after the end was reached.
    clearerr(tx.f);
    if (fseek(tx.f, bo, SEEK_SET) != 0) return false;
    ringAt(bo);
    return true;
}

// Positions the data to send at p: 0, or -1 when the input cannot go there.
int fooseek(long p) {
    if (Verbose > 1)
        zlog(2, "sz(fooseek): pos =%lu vpos=%lu Canseek=%d", (unsigned long)p, (unsigned long)tx.vpos, tx.Canseek);
    // Three cases: too far back needs a seek, ahead needs reading on, and a position still in the
    // buffer just moves bytcnt.
    if (p < tx.vpos - kTxBehind || p < tx.lo) {
        if (tx.Canseek < 0 || !tx.f) return -1;
        long bo = p & ~(long)(kTxBuf - 1);
        // A position on a buffer boundary starts one buffer earlier, so that data before it is
        // held too: 32768 loads from 16384, while 40000 loads from 32768.
        if (bo == p && bo >= kTxBuf) bo -= kTxBuf;
        if (!ringSeek(bo)) return -1;
        while (tx.vpos <= p && !tx.eof) {
            long before = tx.vpos;
            ringRead(kTxBuf);
            zlog(1, "sz(fooseek): n=%d vpos=%ld", (int)(tx.vpos - before), tx.vpos);
        }
        zlog(1, "sz(fooseek): vpos=%ld", tx.vpos);
    } else if (p > tx.vpos) {
        // Input that cannot be positioned skips the seek and simply reads forward until p is
        // covered.
        if (tx.Canseek > 0 && tx.f && !ringSeek(p & ~(long)(kTxBuf - 1))) return -1;
        while (tx.vpos <= p && !tx.eof) {
            long before = tx.vpos;
            ringRead(kTxBuf);
            if (Verbose > 1)
                zlog(2, "sz(fooseek): bo=%d n=%d vpos=%ld", (int)(before % kTxBuf), (int)(tx.vpos - before), tx.vpos);
        }
    }
    tx.bytcnt = p;
    return 0;
}

// The next subpacket's data, up to blklen bytes at bytcnt, into out; its
// length.
int zfilbuf(UINT8* out) {
    long want = tx.bytcnt + tx.blklen;
    while (tx.vpos < want && !tx.eof) ringRead(want - tx.vpos);
    long n = tx.vpos - tx.bytcnt;
    if (n > tx.blklen) n = tx.blklen;
    // A position that has dropped out of the buffer, or lies past its data, yields no bytes
    // instead of wrong ones.
    if (n < 0 || tx.bytcnt < tx.lo) n = 0;
    for (long k = 0; k < n;) {
        int at = (int)((tx.bytcnt + k) % kTxBuf);
        // A block across the buffer's end is copied in two pieces: 1024 bytes from position 16000
        // are 384 up to the end and 640 from the start.
        long piece = kTxBuf - at < n - k ? kTxBuf - at : n - k;
        memcpy(out + k, tx.ring + at, (size_t)piece);
        k += piece;
    }
    tx.bytcnt += n;
    return (int)n;
}

// The byte just read goes back to the line buffer (a '*' that starts a
// header).
void unread() {
    if (zm.inPos > 0) zm.inPos--;
}

// Waits for the receiver's first '*': 0, or the transfer result.
int getnak() {
    zlog(1, "sz(getnak):");
    zperr("Awaiting pathname nak");
    int cans = 0;
    for (;;) {
        int c = readline(800);
        if (c == ZM_TIMEOUT) {
            zperr("Timeout on pathname");
            return -13;
        }
        if (c == '*') {
            unread();
            return 0;
        }
        if (c == 'C' || c == 'G' || c == 0x15) return -7;  // XMODEM or YMODEM: not served
        // CANs are looked at in pairs here: two pairs end the wait with -8. A '*' behind a CAN
        // still counts as the start of a header.
        if (c == CAN) {
            c = readline(20);
            if (c == CAN && ++cans >= 2) return -8;
            if (c == '*') {
                unread();
                return 0;
            }
            continue;
        }
        cans = 0;
    }
}

int getzrxinit() {
    zlog(1, "sz(getzrxinit): ");
    UINT8 hdr[4];
    for (int n = 10; --n >= 0;) {
        int t = zgethdr(hdr, 1);
        switch (t) {
        case ZCHALLENGE: sendPos(ZACK, zm.rxPos); continue;
        case ZCOMMAND: sendPos(ZRQINIT, 0); continue;
        case ZRQINIT:
            if (hdr[ZF0] == ZCOMMAND) continue;
            sendBin(ZNAK, 0);
            continue;
        case ZCAN:
        case ZM_TIMEOUT: return -11;
        case ZRINIT: {
            txCrc32 = (hdr[ZF0] & CANFC32) != 0;
            if (hdr[ZF0] & ESCCTL) Zctlesc = 1;
            if (!(hdr[ZF0] & CANFDX)) tx.Txwindow = 0;
            // The receiver's buffer length, low byte first: 0 and 3 give 768. Zero means it can
            // take data without a pause.
            tx.Rxbuflen = hdr[ZP0] + 256 * hdr[ZP1];
            zlog(1, "sz(getzrxinit): Rxbuflen=%d Tframlen=%d", tx.Rxbuflen, tx.Tframlen);
            // Tframlen, when set, caps that length. With 256 a receiver offering 768 is served 256
            // bytes at a time, and blklen below is cut to 256 as well.
            if (tx.Rxbuflen && tx.Rxbuflen > tx.Tframlen && tx.Tframlen >= 32) tx.Rxbuflen = tx.Tframlen;
            if (!tx.Rxbuflen && tx.Tframlen >= 32 && tx.Tframlen <= 1024) tx.Rxbuflen = tx.Tframlen;
            zlog(1, "sz(getzrxinit): Rxbuflen=%d", tx.Rxbuflen);
            struct stat st {};
            if (tx.f && (fstat(fileno(tx.f), &st) != 0 || !S_ISREG(st.st_mode))) {
                // Input that cannot be positioned: the window keeps the
                // receiver's requests inside the transmit buffer.
                tx.Canseek = -1;
                tx.Txwindow = kTxBuf - 1024;
                tx.Txwspac = 4096;
            }
            tx.blklen = 1024;
            if (tx.Rxbuflen && tx.blklen > tx.Rxbuflen) tx.blklen = tx.Rxbuflen;
            if (tx.blklen > 1024) tx.blklen = 1024;
            zlog(1, "sz(getzrxinit): Rxbuflen=%d blklen=%d", tx.Rxbuflen, tx.blklen);
            zlog(1, "sz(getzrxinit): Txwindow = %u Txwspac = %d", tx.Txwindow, tx.Txwspac);
            return 0;
        }
        default: sendBin(ZNAK, 0); continue;
        }
    }
    return -16;
}

// An answer of the receiver; the header type, or the transfer result (< -2).
int getinsync(int flag) {
    UINT8 hdr[4];
    for (;;) {
        int t = zgethdr(hdr, 0);
        switch (t) {
        case ZCAN:
        case ZABORT:
        case ZFIN:
        case ZM_TIMEOUT: return -7;
        case ZRPOS:
            // The new position may lie before the end that was already reached, so the mark must
            // go or no more data would be read.
            tx.eof = false;
            if (fooseek(zm.rxPos) != 0) return -17;
            tx.Txpos = tx.Lrxpos = zm.rxPos;
            // The fifth and later repeats of a position halve the subpacket, as shorter ones have
            // a better chance on a noisy line. Halving stops once it is 32 or less.
            if (tx.Lastsync == zm.rxPos && ++tx.Beenhereb4 > 4 && tx.blklen > 32) tx.blklen /= 2;
            tx.Lastsync = zm.rxPos;
            return ZRPOS;
        case ZACK:
            tx.Lrxpos = zm.rxPos;
            // With flag 0 only an acknowledgement of everything sent will do; older ones still on
            // their way are passed over. With flag 1 each one counts, as the window needs just
            // progress.
            if (flag || tx.Txpos == zm.rxPos) return ZACK;
            continue;
        case ZRINIT:
        case ZSKIP: txClose(); return t;
        default: sendBin(ZNAK, 0); continue;
        }
    }
}

// What the receiver sent back while data streams: 0 to go on, ZRPOS to
// restart at Txpos, 1 when the file is done, or the transfer result.
int reverseChannel(int* stray) {
    for (;;) {
        if (zm.inPos >= zm.inLen) {
            flushOut();
            // A wait of 0 ticks: data keeps flowing unless the receiver has already sent
            // something.
            int n = zm.line->read(zm.line->arg, zm.in, kLineBuf, 0);
            if (n <= 0) return 0;
            zm.inLen = n;
            zm.inPos = 0;
        }
        int c = zm.in[zm.inPos++];
        if (c == CAN || c == ZPAD) {
            unread();
            int t = getinsync(1);
            if (t == ZACK) continue;
            static const UINT8 none[1] = {0};
            // The ZDATA frame is still open. An empty subpacket ending in ZCRCE closes it before
            // another header goes out.
            zsdata(none, 0, ZCRCE);
            if (t == ZRPOS) return ZRPOS;
            if (t == ZRINIT || t == ZSKIP) return 1;
            return t < 0 ? t : -7;
        }
        if (c == XOFF || c == (XOFF | 0x80)) {
            readline(100);
            continue;
        }
        (*stray)++;
    }
}

// After an acknowledgement wait: 1 go on from Txpos with a new ZDATA
// header, 0 the file is done, or the transfer result.
int answered(int t) {
    if (t == ZACK || t == ZRPOS) return 1;
    if (t == ZRINIT || t == ZSKIP) return 0;
    return t < 0 ? t : -7;
}

int zsendfdata() {
    UINT8 buf[kSubpacket];
    static const UINT8 none[1] = {0};
    for (;;) {  // each pass starts with a ZDATA header at Txpos
        sendBin(ZDATA, tx.Txpos);
        int rxcount = tx.Rxbuflen;
        int stray = 0;
        bool first = true;
        bool restart = false;
        long lastq = tx.Txpos;  // where the last ZCRCQ went
        if (tx.bytcnt != tx.Txpos && fooseek(tx.Txpos) != 0) return -17;
        for (;;) {
            int n = zfilbuf(buf);
            // Input that cannot be positioned ends when the buffer runs out after a short read; a
            // regular file also ends at the size found at the start.
            bool atEnd = (tx.eof && tx.bytcnt >= tx.vpos) || (tx.Canseek > 0 && tx.Txpos + n >= tx.size);
            int end = ZCRCG;
            if (atEnd) {
                end = ZCRCE;
            } else if (stray > 3 || (!first && tx.Txpos == tx.Lastsync)) {
                end = ZCRCW;
            } else if (tx.Rxbuflen && (rxcount -= n) <= 0) {
                // The receiver's buffer is full, so an answer is needed. With 256 for both
                // Rxbuflen and blklen this holds for the first subpacket already, and each one
                // gets its own ZDATA header.
                end = ZCRCW;
            } else if (tx.Txwindow && tx.Txpos + n - lastq >= tx.Txwspac) {
                end = ZCRCQ;
            }
            first = false;
            zsdata(buf, n, end);
            tx.Txpos += n;
            if (end == ZCRCQ) lastq = tx.Txpos;
            zlog(1, "sz(zsendifle): %7ld ZMODEM%s    ", tx.Txpos, txCrc32 ? " CRC-32" : "");
            if (atEnd) break;
            if (end == ZCRCW) {
                // A ZCRCW ends the frame, so even a plain acknowledgement leads to a restart with
                // a new header at Txpos.
                int r = answered(getinsync(0));
                if (r == 1) {
                    restart = true;
                    break;
                }
                return r;
            }
            int r = reverseChannel(&stray);
            if (r == ZRPOS) {
                restart = true;
                break;
            }
            if (r == 1) return 0;
            if (r < 0) return r;
            // The window: no more than Txwindow bytes unacknowledged.
            if (tx.Txwindow && tx.Txpos - tx.Lrxpos >= (long)tx.Txwindow) {
                zlog(1, "sz(zsendifle): %ld window >= %u", tx.Txpos - tx.Lrxpos, tx.Txwindow);
                // Without a ZCRCQ the receiver would have no reason to answer and the wait below
                // would time out. An empty subpacket asks for the acknowledgement.
                if (end != ZCRCQ) {
                    zsdata(none, 0, ZCRCQ);
                    lastq = tx.Txpos;
                }
                while (tx.Txpos - tx.Lrxpos >= (long)tx.Txwindow) {
                    int t = getinsync(1);
                    if (t == ZACK) continue;
                    zsdata(none, 0, ZCRCE);
                    int a = answered(t);
                    if (a == 1) {
                        restart = true;
                        break;
                    }
                    return a;
                }
                if (restart) break;
                zlog(1, "sz(zsendifle): window = %ld", tx.Txpos - tx.Lrxpos);
            }
        }
        if (restart) continue;
        // End of file.
        for (;;) {
            sendBin(ZEOF, tx.Txpos);
            int t = getinsync(0);
            // An acknowledgement does not yet say that the file is finished, so ZEOF is sent
            // again. ZRPOS goes back to the outer loop, which sends data from the position asked
            // for.
            if (t == ZACK) continue;
            if (t == ZRPOS) break;
            if (t == ZRINIT || t == ZSKIP) return 0;
            return t < 0 ? t : -7;
        }
    }
}

int zsendfile(const UINT8* info, int len) {
    zlog(1, "sz(zsendifle):");
    UINT8 hdr[4];
    for (;;) {
        sendBin(ZFILE, 0);
        zsdata(info, len, ZCRCW);
    again:
        int t = zgethdr(hdr, 1);
        switch (t) {
        case ZRINIT: {
            for (;;) {
                // A second ZRINIT may be a late duplicate. If a '*' arrives within the wait, the
                // next header is read; after five seconds of silence the ZFILE is sent again.
                int c = readline(50);
                if (c == '*') {
                    unread();
                    goto again;
                }
                if (c < 0) break;
            }
            continue;  // send the ZFILE again
        }
        case ZSKIP: txClose(); return 0;
        case ZRPOS:
            if (fooseek(zm.rxPos) != 0) return -17;
            tx.Txpos = zm.rxPos;
            // One less than the start, so the first ZRPOS for this position is not taken for a
            // repeat.
            tx.Lastsync = zm.rxPos - 1;
            return zsendfdata();
        case ZCRC: {
            UINT32 crc = 0xFFFFFFFFu;
            long n = zm.rxPos - 1;
            clearerr(tx.f);
            if (tx.Canseek < 0 || fseek(tx.f, 0, SEEK_SET) != 0) {
                crc = 0xFFFFFFFFu;
            } else {
                UINT8 b[512];
                long done = 0;
                int r;
                while ((n <= 0 || done < n) && (r = (int)fread(b, 1, sizeof b, tx.f)) > 0) {
                    int use = n > 0 && done + r > n ? (int)(n - done) : r;
                    for (int k = 0; k < use; k++) crc = UPDC32(b[k], crc);
                    done += use;
                }
                crc = ~crc;
                // Reading for the checksum moved the file, so file and buffer are both put back to
                // 0. Otherwise the next fooseek would work from a position that no longer fits.
                fseek(tx.f, 0, SEEK_SET);
                ringAt(0);
            }
            UINT8 h[4];
            stohdr(h, (long)crc);
            zsbhdr(ZCRC, h);
            goto again;
        }
        default: return -7;
        }
    }
}

void saybibi() {
    UINT8 hdr[4];
    for (int k = 0; k < 10; k++) {
        sendPos(ZFIN, 0);
        int t = zgethdr(hdr, 0);
        // The receiver confirms the end with its own ZFIN, which "OO" answers; ackbibi is the
        // opposite side of this exchange.
        if (t == ZFIN) {
            sendByte('O');
            sendByte('O');
            flushmo();
            return;
        }
        if (t == ZCAN || t == ZM_TIMEOUT) return;
    }
}

// One file sent over the line; the transfer result.
int szSend(const char* path) {
    struct stat st {};
    tx.f = fopen(path, "r");
    if (!tx.f) zlog(0, "sz(wcs): cannot open file %s", path);
    // Directories and block devices are refused here, before the receiver learns of a file.
    if (tx.f && (fstat(fileno(tx.f), &st) != 0 || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode))) {
        zlog(0, "sz(wcs): failed fstat check");
        fclose(tx.f);
        tx.f = nullptr;
    }
    if (!tx.f) {
        canit();
        zlog(0, "sz(wcsend):Can't open any files.");
        return -10;
    }
    tx.closed = false;
    tx.size = (long)st.st_size;
    tx.Canseek = 1;
    tx.ring = static_cast<UINT8*>(malloc(kTxBuf));
    if (!tx.ring) {
        txClose();
        canit();
        return -10;
    }
    ringAt(0);
    int r = getnak();
    if (r == 0) r = getzrxinit();
    if (r == 0) {
        // Cleared at the start, so the NUL that separates the name from the numbers, and the one
        // after them, need not be written.
        UINT8 info[kSubpacket] = {};
        const char* base = strrchr(path, '/');
        base = base ? base + 1 : path;
        int n = snprintf(reinterpret_cast<char*>(info), sizeof info - 2, "%s", base);
        if (n >= (int)sizeof info - 2) n = (int)sizeof info - 3;
        int m = snprintf(reinterpret_cast<char*>(info) + n + 1, sizeof info - (size_t)n - 2, "%lu %lo %o 0 %d %ld",
                         (unsigned long)st.st_size, (unsigned long)st.st_mtime, (unsigned)(st.st_mode & 0777), 1,
                         (long)st.st_size);
        if (m < 0) m = 0;
        // Name, its NUL, the numbers and their NUL. procheader reads the same layout on the
        // receiving side.
        int len = n + 1 + m + 1;
        if (len > (int)sizeof info) len = (int)sizeof info;
        if (info[125]) tx.blklen = 1024;
        r = zsendfile(info, len);
    }
    txClose();
    free(tx.ring);
    tx.ring = nullptr;
    // The closing exchange belongs to a successful transfer; after a failure szLine sends the
    // cancel sequence instead.
    if (r == 0) saybibi();
    return r;
}

void resetState() {
    zmExitCode = 0;
    TicksPerTenth = sysClkRateGet() / 10;
    if (TicksPerTenth < 1) TicksPerTenth = 1;
    Rxtimeout = 100;
    Baudrate = 19200;
    Zrwindow = 1400;
    Readnum = 2048;
    zmHighWater = 0;
    Zctlesc = 0;
    tryzhdrtype = ZRINIT;
    // Has to come while zmFileBuffer still points at a block left by an earlier transfer.
    freeBlock();
    Bytesleft = kNoLength;
    zmWrapFilePending = 0;
    Pathname[0] = 0;
    Modtime = Filemode = 0;
    zmPChanged = 0;
    // The log and the line belong to the caller and are carried across the clearing; the rest of
    // zm starts from zero.
    FILE* keep = zm.log;
    const ZmLine* line = zm.line;
    memset(&zm, 0, sizeof zm);
    zm.log = keep;
    zm.line = line;
    errCount = 0;
}

void transferEnd(const char* name) {
    if (zmPChanged) {
        if (taskPrioritySet(0, zmPriority) == OK)
            zlog(1, "%s(): priority restored to %d", name, zmPriority);
        else
            zlog(0, "%s(): failed to restore Priority(%d)", name, zmPriority);
        zmPChanged = 0;
    }
    // Closed last, as the messages about the priority still go into it.
    if (zm.log) fclose(zm.log);
    zm.log = nullptr;
}

}  // namespace

extern "C" {

int zmPathResolve(const char* name, char* full) {
    if (!name || !*name) return -1;
    char joined[600];
    if (name[0] == '/') {
        snprintf(joined, sizeof joined, "%s", name);
    } else {
        char cwd[IOS_PATH_MAX] = "";
        // A relative name is joined to the current default path first, so the checks below apply
        // to the full path in both cases.
        ioDefPathGet(cwd);
        snprintf(joined, sizeof joined, "%s/%s", cwd, name);
    }
    // Components, without "." and empty ones; ".." is refused.
    char out[600];
    size_t n = 0;
    const char* p = joined;
    while (*p) {
        while (*p == '/') p++;
        size_t len = strcspn(p, "/");
        if (len == 0) break;
        if (len == 2 && p[0] == '.' && p[1] == '.') return -1;
        if (!(len == 1 && p[0] == '.')) {
            // Counts the slash and the closing NUL along with the component, so out cannot
            // overflow.
            if (n + len + 2 >= sizeof out) return -1;
            out[n++] = '/';
            memcpy(out + n, p, len);
            n += len;
        }
        p += len;
    }
    out[n] = 0;
    // The prefix includes the slash and something must follow it: "/ffs//a/./b" becomes "/ffs/a/b"
    // and passes, while "/ffs" and "/ffsx/a" fail.
    bool inside = (strncmp(out, "/ffs/", 5) == 0 && out[5]) || (strncmp(out, "/nvfs/", 6) == 0 && out[6]);
    if (!inside || n > 256 || strchr(out, '\\') || strchr(out, ':')) return -1;
    memcpy(full, out, n + 1);
    return 0;
}

int zmInit(const char* name) {
    int in = ioTaskStdGet(0, STD_IN);
    zmIsTrueTty = in == 3;
    // sz is limited to a terminal whose input is descriptor 3 unless the override is set; rz is
    // not. Nothing has been changed at this point or at the log failure below, so the callers
    // return without cleaning up.
    if (!zmIsTrueTty && strcmp(name, "sz") == 0 && !zmOverrideLockout) {
        printf("\r%s(): Available on Service Port Only!\n", name);
        return -5;
    }
    zm.startTick = tickGet();
    if (Verbose > 0) {
        zm.log = fopen("ZMLOG.TXT", "w");
        if (!zm.log) {
            printf("Can't open log file %s\n", "ZMLOG.TXT");
            return -6;
        }
        setbuf(zm.log, nullptr);
        zlog(0, "%s(zmInit): Message file open, level %d", name, Verbose);
        zlog(1, "%s(): Not true TTY%s", name, zmIsTrueTty ? "True TTY Device" : "Not True TTY");
    }
    if (taskPriorityGet(0, &zmPriority) == OK) {
        if (taskPrioritySet(0, 9) == OK) {
            // Tells transferEnd that zmPriority holds a value to go back to. If the change fails
            // it stays 0 and the priority is left alone.
            zmPChanged = 1;
            zlog(1, "%s(): Priority changed from (%d) to (%d).", name, zmPriority, 9);
        } else {
            zlog(0, "%s(): Priority change from (%d) to (%d) FAILED!", name, zmPriority, 9);
        }
    }
    TicksPerTenth = sysClkRateGet() / 10;
    if (TicksPerTenth < 1) TicksPerTenth = 1;
    zlog(1, "%s(): %d Ticks per tenth second", name, TicksPerTenth);
    return 0;
}

int rzLine(const ZmLine* line, int onServicePort) {
    zm.line = line;
    // resetState keeps zm.log, so it has to be cleared before, or an old pointer would survive.
    zm.log = nullptr;
    resetState();
    int r = zmInit("rz");
    if (r != 0) return zmExitCode = r;
    // A negative value keeps what zmInit found; 0 or more replaces it.
    if (onServicePort >= 0) zmIsTrueTty = onServicePort;
    if (zm.log) fprintf(zm.log, "%s %s for %s\n", "rz", "1.20 03-25-1999", "VxWorks");
    mode(1);
    UINT8 info[kSubpacket + 1];
    int code = 0;
    bool finished = false;
    bool gotFile = false;
    while (code == 0 && !finished) {
        int infoLen = 0;
        int t = tryz(info, &infoLen, &finished);
        if (finished) break;
        if (t < 0) {
            // The end of the session after a good file is no error, but a
            // cancel or a command to run is, whatever came before.
            code = gotFile && t != -7 && t != -8 && t != -11 ? 0 : t;
            break;
        }
        code = procheader(info, infoLen);
        if (code == 0) code = rzfile();
        if (code == 0) gotFile = true;
    }
    if (finished) ackbibi();
    // Tells the sender to stop and gives up a partly filled block before the line is drained.
    if (code != 0) {
        canit();
        freeBlock();
    }
    flushmo();
    drainLine();
    // Set back only after the drain, so leftover protocol bytes are not handled as typed input.
    mode(0);
    purgeline();
    const char* label = zmWrapFilePending == 1 ? "Firmware " : zmWrapFilePending == 2 ? "Configuration " : "File ";
    if (zmWrapFilePending && code == 0 && zmFileBuffer) {
        printf("\r%sUpdate in Progress....                  \n", label);
        // Runs after the terminal is back to normal and before transferEnd, since the loader
        // writes to the log. The length is what was stored, not the announced size.
        code = extractBin(zmFileBuffer, (int)(zmFBPointer - zmFileBuffer), zm.log);
    }
    bool loaded = zmWrapFilePending && code == 0;
    freeBlock();
    transferEnd("rz");
    if (Verbose > 0) printf("\rrz(): Largest chunk = %d  \n", zmHighWater);
    zmExitCode = code;
    if (code != 0) {
        taskDelay(5 * sysClkRateGet());
        printf("\r%sUpload Error: Exitcode = %d\n", label, code);
    } else {
        printf("\r%sUpdate Complete.  %s\n", label, loaded ? "Reboot for Update to Take Effect." : "              ");
    }
    return code;
}

int rz(void) {
    static const ZmLine line = {stdinRead, stdoutWrite, stdoutPending, nullptr};
    // The copy takes the descriptor of this call. It lives on this stack frame, which is long
    // enough because rzLine returns after the transfer.
    ZmLine l = line;
    l.arg = (void*)(intptr_t)ioTaskStdGet(0, STD_IN);
    return rzLine(&l, -1);
}


int sz(char* name) {
    if (!name || !*name) {
        printf("\rsz must be invoked with a file name in quotes!\n");
        return -1;
    }
    static const ZmLine line = {stdinRead, stdoutWrite, stdoutPending, nullptr};
    ZmLine l = line;
    l.arg = (void*)(intptr_t)ioTaskStdGet(0, STD_IN);
    return szLine(&l, name);
}

int szLine(const ZmLine* line, const char* name) {
    zm.line = line;
    zm.log = nullptr;
    resetState();
    memset(&tx, 0, sizeof tx);
    Rxtimeout = 600;
    tx.Rxbuflen = 16384;
    tx.blklen = 128;
    txCrc32 = false;
    lastsent = 0;
    int r = zmInit("sz");
    if (r != 0) return zmExitCode = r;
    // Off the service port frames are held to 256 bytes, which getzrxinit applies to the
    // receiver's buffer length.
    if (!zmIsTrueTty) tx.Tframlen = 256;
    if (zm.log) {
        fprintf(zm.log, "%s %s for %s\n", "sz", "1.20 03-25-1999", "VxWorks");
        zlog(1, "argc(%d), argv(%s)", 1, name);
    }
    mode(1);
    // Typed into a command shell at the other end, this starts its receiver.
    static const UINT8 hello[] = {'r', 'z', '\r'};
    flushOut();
    zm.line->write(zm.line->arg, hello, 3);
    flushmo();
    // The configuration backup is written below /nvfs; that file is sent and
    // removed, nothing of the current directory.
    char path[300];
    snprintf(path, sizeof path, "%s", name);
    bool backup = false;
    zlog(2, "sz(Countem): %03d %s ", 1, name);
    const char* cfg = strstr(name, ".cfg");
    // The first ".cfg" must end the name. "dir/site.cfg" creates a backup "site.cfg" and sends
    // "/nvfs/site.cfg"; if the backup fails, path still holds the name as given.
    if (cfg && cfg[4] == 0) {
        const char* base = strrchr(name, '/');
        base = base ? base + 1 : name;
        if (backupFiles(base, zm.log) == 0) {
            backup = true;
            snprintf(path, sizeof path, "/nvfs/%s", base);
        } else {
            zlog(0, "sz(countem): backup() failed to %s", name);
            char partial[300];
            snprintf(partial, sizeof partial, "/nvfs/%s", base);
            remove(partial);  // what the failed backup left
        }
    }
    sendPos(ZRQINIT, 0);
    r = szSend(path);
    if (r != 0) canit();
    flushmo();
    drainLine();
    mode(0);
    purgeline();
    const char* label = backup ? "Configuration " : "File ";
    // The backup was made for this transfer, so it is removed whether or not the sending worked. A
    // file named by the user is left alone.
    if (backup && remove(path) != 0) zlog(0, "sz(): can't remove %s", path);
    transferEnd("sz");
    if (Verbose > 0) printf("\rsz(): Largest Chunk = %d\n", zmHighWater);
    zmExitCode = r;
    if (r == 0) {
        printf("\r%sDownload Complete:  %s\n", label, name);
    } else {
        taskDelay(5 * sysClkRateGet());
        printf("\r%sDownload  Error %d: %s\n", label, r, name);
    }
    return r;
}

}  // extern "C"
