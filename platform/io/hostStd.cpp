// The host process's own standard input, output and error, which stand in
// for a standard descriptor that was never set (before the console exists,
// and in programs that never set one up).
#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "pf/kernel.h"

namespace ios {

int hostStdRead(int fd, char* buf, int n) {
    kernelHostBlockBegin();
    // The wait ends early when the task is deleted or restarted, so a
    // task that is gone never takes input meant for the living.
    pollfd p = {fd, POLLIN, 0};
    ssize_t r;
    do {
        r = kernelHostPoll(&p, 1, -1);
        if (r > 0) r = ::read(fd, buf, (size_t)n);
    } while (r < 0 && errno == EINTR);
    int e = errno;
    kernelHostBlockEnd();
    errno = e;
    return r < 0 ? -1 : (int)r;
}

int hostStdWrite(int fd, const char* buf, int n) {
    int done = 0;
    while (done < n) {
        ssize_t r = ::write(fd, buf + done, (size_t)(n - done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return done ? done : -1;
        }
        done += (int)r;
    }
    return done;
}

int hostStdNread(int fd) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) < 0) return 0;
    return n;
}

bool hostStdIsatty(int fd) { return ::isatty(fd) == 1; }

// The host's codes of the two requests that share a name with the
// platform's, as code built with only the host's headers passes them.
extern const int hostFionread = FIONREAD;
extern const int hostFionbio = FIONBIO;

}  // namespace ios
