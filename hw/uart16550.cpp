// Model of the two 16550-compatible serial channels and their host sides.
//
// Receive: a host thread per channel (the console reader, or the TCP
// listener) reads the host side and appends to the channel's receive queue;
// LSR[DR] is set while the queue holds a byte, and the receive interrupt is
// raised while IER enables it. The queue holds 4 KiB; while it is full the
// host thread stops reading, so the host side waits as behind a line with
// hardware flow control (text pasted or a file transfer faster than the
// firmware reads it is held back, never dropped).
// Transmit: a write to THR goes to the host side at once, so THR is always
// empty again; the transmitter-empty interrupt becomes pending at each THR
// write and when IER enables it, and is cleared by reading IIR (when it is
// the interrupt reported) or by the next THR write, as on the chip. A host
// side that cannot take the byte (a pseudo-terminal nobody reads, a TCP port
// without a client) drops it.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <initializer_list>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "hw/bus.h"
#include "hw/uart16550.h"
#include "platform/bsp/lastWords.h"
#include "hw/uic.h"
#include "pf/kernel.h"

namespace {

constexpr size_t RX_QUEUE = 4096;
constexpr UINT32 UART_CLOCK = 11059200;

struct Uart {
    std::mutex m;
    std::condition_variable rxCv;
    std::condition_variable roomCv;  // the receive queue has room again
    bool created = false;
    int channel = 0;
    UINT32 base = 0;
    int source = 0;
    HwUartConfig cfg{};
    // registers
    UINT8 ier = 0, lcr = 0, mcr = 0, scr = 0, fcr = 0;
    UINT8 dll = 0, dlm = 0;
    bool overrun = false;
    bool threPending = false;
    std::deque<UINT8> rx;
    // host side
    int inFd = -1, outFd = -1;   // stdio, pty master, fd
    int listenFd = -1, clientFd = -1;
    char ptyName[128] = {};
    bool reported = false;
};

Uart* uarts[2];

Uart& chan(int k) {
    if (!uarts[k]) uarts[k] = new Uart;  // never destroyed: reader threads run until exit
    return *uarts[k];
}

bool intPendingLocked(Uart& u) {
    return ((u.ier & UART_IER_RDI) && !u.rx.empty()) || ((u.ier & UART_IER_THRI) && u.threPending) ||
           ((u.ier & UART_IER_RLSI) && u.overrun);
}

void lineLocked(Uart& u) { hwUicInput(u.source, intPendingLocked(u)); }

void hostWriteLocked(Uart& u, const char* buf, int len) {
    int fd = u.cfg.connect == HW_UART_TCP ? u.clientFd : u.outFd;
    while (fd >= 0 && len > 0) {
        // Never wait for the host side (standard output may block): the
        // board runs on while nobody reads its console, as on a line.
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) return;
        ssize_t n = write(fd, buf, (size_t)len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the host side cannot take it: dropped
        buf += n;
        len -= (int)n;
    }
}

UINT32 regRead(void* ctx, UINT32 off, int) {
    Uart& u = *(Uart*)ctx;
    std::lock_guard<std::mutex> lk(u.m);
    bool dlab = u.lcr & UART_LCR_DLAB;
    switch (off) {
        case UART_RBR: {
            if (dlab) return u.dll;
            if (u.rx.empty()) return 0;
            UINT8 c = u.rx.front();
            u.rx.pop_front();
            u.roomCv.notify_all();
            lineLocked(u);
            return c;
        }
        case UART_IER: return dlab ? u.dlm : u.ier;
        case UART_IIR: {
            UINT8 fifo = (u.fcr & 1) ? 0xC0 : 0;
            if ((u.ier & UART_IER_RLSI) && u.overrun) return fifo | UART_IIR_RLSI;
            if ((u.ier & UART_IER_RDI) && !u.rx.empty()) return fifo | UART_IIR_RDI;
            if ((u.ier & UART_IER_THRI) && u.threPending) {
                u.threPending = false;  // reading IIR clears it
                lineLocked(u);
                return fifo | UART_IIR_THRI;
            }
            return fifo | UART_IIR_NO_INT;
        }
        case UART_LCR: return u.lcr;
        case UART_MCR: return u.mcr;
        case UART_LSR: {
            UINT32 v = UART_LSR_THRE | UART_LSR_TEMT;
            if (!u.rx.empty()) v |= UART_LSR_DR;
            if (u.overrun) v |= UART_LSR_OE;
            u.overrun = false;  // reading LSR clears the error bits
            lineLocked(u);
            return v;
        }
        case UART_MSR: return 0xB0;  // CTS, DSR and DCD asserted
        case UART_SCR: return u.scr;
    }
    return 0xFF;
}

void regWrite(void* ctx, UINT32 off, UINT32 v, int) {
    Uart& u = *(Uart*)ctx;
    std::lock_guard<std::mutex> lk(u.m);
    bool dlab = u.lcr & UART_LCR_DLAB;
    UINT8 b = (UINT8)v;
    switch (off) {
        case UART_RBR:
            if (dlab) {
                u.dll = b;
            } else {
                char c = (char)b;
                hostWriteLocked(u, &c, 1);
                u.threPending = true;
            }
            break;
        case UART_IER:
            if (dlab) {
                u.dlm = b;
            } else {
                if ((b & UART_IER_THRI) && !(u.ier & UART_IER_THRI)) u.threPending = true;
                u.ier = b & 0x0F;
            }
            break;
        case UART_IIR:  // FIFO control
            u.fcr = b & 0xC9;
            if (b & 0x02) u.rx.clear();
            break;
        case UART_LCR: u.lcr = b; break;
        case UART_MCR:
            if ((b & 0x10) && !u.reported) {
                u.reported = true;
                kernelPolledPuts("uart: loop-back mode is not emulated\n");
            }
            u.mcr = b;
            break;
        case UART_SCR: u.scr = b; break;
        default: break;  // LSR and MSR are read only
    }
    lineLocked(u);
}

void rxAppend(Uart& u, const char* buf, ssize_t n) {
    std::unique_lock<std::mutex> lk(u.m);
    for (ssize_t k = 0; k < n; k++) {
        if (u.rx.size() >= RX_QUEUE) {
            // Held back until the firmware reads: the receive interrupt
            // stays raised meanwhile.
            lineLocked(u);
            u.rxCv.notify_all();
            u.roomCv.wait(lk, [&] { return u.rx.size() < RX_QUEUE; });
        }
        u.rx.push_back((UINT8)buf[k]);
    }
    lineLocked(u);
    u.rxCv.notify_all();
}

// Reads one descriptor into the receive queue until it ends.
void readerLoop(Uart& u, int fd) {
    char buf[256];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 200);
            continue;
        }
        if (n < 0 && errno == EIO) {  // a pty whose other side is closed
            usleep(50000);
            continue;
        }
        if (n <= 0) return;
        rxAppend(u, buf, n);
    }
}

void readerThread(Uart* u) {
    kernelHostThreadInit();
    readerLoop(*u, u->inFd);
}

void listenerThread(Uart* u) {
    kernelHostThreadInit();
    for (;;) {
        int c = accept(u->listenFd, nullptr, nullptr);
        if (c < 0) {
            if (errno == EINTR) continue;
            return;
        }
        {
            std::lock_guard<std::mutex> lk(u->m);
            if (u->clientFd >= 0) {  // one client at a time
                const char busy[] = "serial port in use\r\n";
                ssize_t ignored = write(c, busy, sizeof busy - 1);
                (void)ignored;
                close(c);
                continue;
            }
            u->clientFd = c;
        }
        readerLoop(*u, c);
        std::lock_guard<std::mutex> lk(u->m);
        close(u->clientFd);
        u->clientFd = -1;
    }
}

// The host terminal of a standard-I/O console runs raw while the board
// runs: the firmware's own line discipline edits and echoes. The interrupt
// character is handed to the firmware too; the quit character (control-\)
// still stops the board.
termios savedTermios;
bool termiosSaved = false;

void restoreTerminal() {
    if (termiosSaved) tcsetattr(0, TCSANOW, &savedTermios);
}

void fatalSignal(int sig) {
    restoreTerminal();
    pfLastWords("board process ended by signal %d (%s)", sig, strsignal(sig));
    signal(sig, SIG_DFL);
    raise(sig);
}

void rawTerminal(int fd) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return;
    if (fd == 0 && !termiosSaved) {
        savedTermios = t;
        termiosSaved = true;
        atexit(restoreTerminal);
        for (int sig : {SIGQUIT, SIGTERM, SIGHUP, SIGABRT}) signal(sig, fatalSignal);
    }
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN);
    t.c_lflag |= ISIG;
    t.c_cc[VINTR] = _POSIX_VDISABLE;
    t.c_cc[VSUSP] = _POSIX_VDISABLE;
    t.c_cflag &= ~(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
}

STATUS openHostSide(Uart& u) {
    switch (u.cfg.connect) {
        case HW_UART_NONE: return OK;
        case HW_UART_STDIO:
            u.inFd = 0;
            u.outFd = 1;
            if (isatty(0)) rawTerminal(0);
            return OK;
        case HW_UART_FD:
            u.inFd = u.cfg.inFd;
            u.outFd = u.cfg.outFd;
            return OK;
        case HW_UART_PTY: {
            int m = posix_openpt(O_RDWR | O_NOCTTY);
            if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0 || !ptsname(m)) {
                fprintf(stderr, "serial %d: no pseudo-terminal: %s\n", u.channel, strerror(errno));
                if (m >= 0) close(m);
                return ERROR;
            }
            snprintf(u.ptyName, sizeof u.ptyName, "%s", ptsname(m));
            // Our own hold on the terminal keeps the master readable while no
            // program has it open.
            int s = open(u.ptyName, O_RDWR | O_NOCTTY);
            if (s >= 0) rawTerminal(s);
            fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
            u.inFd = u.outFd = m;
            if (u.cfg.ptyLink && *u.cfg.ptyLink) {
                unlink(u.cfg.ptyLink);
                if (symlink(u.ptyName, u.cfg.ptyLink) != 0)
                    fprintf(stderr, "serial %d: cannot link %s: %s\n", u.channel, u.cfg.ptyLink,
                            strerror(errno));
            }
            fprintf(stderr, "serial %d on %s\n", u.channel, u.ptyName);
            return OK;
        }
        case HW_UART_TCP: {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)u.cfg.tcpPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (s < 0 || bind(s, (sockaddr*)&a, sizeof a) != 0 || listen(s, 1) != 0) {
                fprintf(stderr, "serial %d: cannot listen on 127.0.0.1:%d: %s\n", u.channel,
                        u.cfg.tcpPort, strerror(errno));
                if (s >= 0) close(s);
                return ERROR;
            }
            u.listenFd = s;
            fprintf(stderr, "serial %d on tcp 127.0.0.1:%d\n", u.channel, u.cfg.tcpPort);
            return OK;
        }
    }
    fprintf(stderr, "serial %d: unknown connection\n", u.channel);
    return ERROR;
}

}  // namespace

extern "C" {

void hwConsoleRestore(void) { restoreTerminal(); }

STATUS hwUartCreate(int channel, const HwUartConfig* cfg) {
    if (channel < 0 || channel > 1 || !cfg) return ERROR;
    Uart& u = chan(channel);
    std::unique_lock<std::mutex> lk(u.m);
    if (u.created) return OK;  // the host side stays as first connected
    u.channel = channel;
    u.base = channel ? HW_UART1_BASE : HW_UART0_BASE;
    u.source = channel ? HW_UART1_UIC_SOURCE : HW_UART0_UIC_SOURCE;
    u.cfg = *cfg;
    if (u.cfg.ptyLink) u.cfg.ptyLink = strdup(u.cfg.ptyLink);
    if (openHostSide(u) != OK) return ERROR;
    if (hwRegClaim(u.base, 8, HW_BIG_ENDIAN, regRead, regWrite, &u, channel ? "uart1" : "uart0") != OK)
        return ERROR;
    u.created = true;
    if (u.inFd >= 0) std::thread(readerThread, &u).detach();
    if (u.listenFd >= 0) std::thread(listenerThread, &u).detach();
    return OK;
}

const char* hwUartPtyName(int channel) {
    if (channel < 0 || channel > 1 || !uarts[channel]) return nullptr;
    return uarts[channel]->ptyName[0] ? uarts[channel]->ptyName : nullptr;
}

void hwUartTransmit(int channel, const char* buf, int len) {
    if (channel < 0 || channel > 1 || !uarts[channel]) return;
    Uart& u = *uarts[channel];
    std::lock_guard<std::mutex> lk(u.m);
    hostWriteLocked(u, buf, len);
}

int hwUartHostGetc(int channel, int timeoutMs) {
    if (channel < 0 || channel > 1 || !uarts[channel]) return -1;
    Uart& u = *uarts[channel];
    std::unique_lock<std::mutex> lk(u.m);
    auto ready = [&] { return !u.rx.empty(); };
    if (timeoutMs < 0)
        u.rxCv.wait(lk, ready);
    else if (!u.rxCv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready))
        return -1;
    UINT8 c = u.rx.front();
    u.rx.pop_front();
    u.roomCv.notify_all();
    lineLocked(u);
    return c;
}

UINT32 hwUartDivisor(int channel) {
    if (channel < 0 || channel > 1 || !uarts[channel]) return 0;
    Uart& u = *uarts[channel];
    std::lock_guard<std::mutex> lk(u.m);
    return (UINT32)u.dlm << 8 | u.dll;
}

UINT32 hwUartClock(void) { return UART_CLOCK; }

}  // extern "C"
