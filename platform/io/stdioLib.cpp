// Buffered stdio streams over descriptors of the I/O system: full, line and
// no buffering, the standard streams of each task, positioning, ungetc,
// error and end-of-file flags.
//
// The standard streams are made per task on first use; pf_stdin, pf_stdout
// and pf_stderr are fixed records that stand for them. A stream is not
// locked: one stream shared by several tasks needs their own lock, as on
// the platform.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pf/ios.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "platform/io/iosPriv.h"
#include "platform/io/stdioPriv.h"

namespace ios {

constexpr UINT32 STREAM_MAGIC = 0x53545245;
constexpr UINT32 STD_MAGIC = 0x53544453;
constexpr size_t BUF_SIZE = 1024;
enum { S_IDLE, S_READING, S_WRITING };

struct Stream {
    UINT32 magic;
    int fd;
    int owner;  // the task whose descriptors a standard stream uses (0 the caller)
    int std;    // 0 to 2 for a task's standard stream, else -1
    bool canRead, canWrite, append;
    int mode;  // _IOFBF, _IOLBF, _IONBF, or -1 until the first transfer
    char* buf;
    size_t size;
    bool ownBuf;
    size_t rpos, rlen;  // unread bytes of the read buffer
    size_t wlen;        // bytes waiting in the write buffer
    int state;
    bool eof, err;
    unsigned char unget[4];
    int nunget;
};

namespace {

Stream stdRecord[3] = {{STD_MAGIC, 0, 0, 0, true, false, false, -1, nullptr, 0, false, 0, 0, 0, 0, false, false, {}, 0},
                       {STD_MAGIC, 1, 0, 1, false, true, false, -1, nullptr, 0, false, 0, 0, 0, 0, false, false, {}, 0},
                       {STD_MAGIC, 2, 0, 2, false, true, false, -1, nullptr, 0, false, 0, 0, 0, 0, false, false, {}, 0}};

std::mutex mtx;  // the lists below; never held across a transfer
std::vector<Stream*>& streams = *new std::vector<Stream*>;
std::unordered_map<int, Stream*>& taskStd = *new std::unordered_map<int, Stream*>;  // tid*4 + std
bool hooksOn = false;

void freeStream(Stream* s) {
    if (s->ownBuf) delete[] s->buf;
    s->magic = 0;
    delete s;
}

int flushOut(Stream* s);

void stdDrop(int tid, bool flush) {
    Stream* mine[3] = {};
    {
        std::lock_guard<std::mutex> lk(mtx);
        for (int k = 0; k < 3; k++) {
            auto it = taskStd.find(tid * 4 + k);
            if (it == taskStd.end()) continue;
            mine[k] = it->second;
            taskStd.erase(it);
        }
    }
    for (Stream* s : mine) {
        if (!s) continue;
        if (flush && s->state == S_WRITING) flushOut(s);
        freeStream(s);
    }
}

void onCreate(WIND_TCB* tcb) { stdDrop((int)(intptr_t)tcb, false); }
void onDelete(WIND_TCB* tcb) { stdDrop((int)(intptr_t)tcb, true); }

Stream* newStream(int fd, int std, int owner, bool r, bool w, bool append) {
    auto* s = new Stream{};
    s->magic = STREAM_MAGIC;
    s->fd = fd;
    s->std = std;
    s->owner = owner;
    s->canRead = r;
    s->canWrite = w;
    s->append = append;
    s->mode = std == 0 ? _IOLBF : (std > 0 ? _IONBF : -1);
    return s;
}

Stream* taskStream(int k) {
    int tid = taskIdSelf();
    bool hooks = false;
    Stream* s;
    {
        std::lock_guard<std::mutex> lk(mtx);
        auto it = taskStd.find(tid * 4 + k);
        if (it != taskStd.end()) return it->second;
        s = newStream(k, k, tid, k == 0, k != 0, false);
        taskStd[tid * 4 + k] = s;
        if (!hooksOn && tid != 0) hooksOn = hooks = true;
    }
    if (hooks) {
        taskCreateHookAdd(onCreate);
        taskDeleteHookAdd(onDelete);
    }
    return s;
}

// ---- transfers

size_t rawWrite(Stream* s, const char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        size_t k = std::min(n - done, (size_t)0x40000000);
        int r = fdWrite(s->fd, s->owner, p + done, (int)k);
        if (r <= 0) {
            s->err = true;
            break;
        }
        done += (size_t)r;
    }
    return done;
}

int rawRead(Stream* s, char* p, size_t n) {
    streamFlushStd();
    int r = fdRead(s->fd, s->owner, p, (int)std::min(n, (size_t)0x40000000));
    if (r == 0) s->eof = true;
    if (r < 0) s->err = true;
    return r;
}

void seekEnd(Stream* s) {
    if (s->append) pf_lseek64(s->fd, 0, SEEK_END);
}

int flushOut(Stream* s) {
    if (s->wlen == 0) return 0;
    seekEnd(s);
    size_t n = s->wlen;
    s->wlen = 0;
    return rawWrite(s, s->buf, n) == n ? 0 : EOF;
}

// The bytes the stream holds ahead of its reader: buffered and pushed back.
size_t readAhead(const Stream* s) { return (s->rlen - s->rpos) + (size_t)s->nunget; }

// Gives back read-ahead to the descriptor so that its position is the
// stream's (nothing to do on a terminal, which cannot seek).
void dropReadAhead(Stream* s) {
    size_t unread = readAhead(s);
    if (unread > 0 && s->std < 0) {
        int e = errno;
        pf_lseek64(s->fd, -(off64_t)unread, SEEK_CUR);
        errno = e;
    }
    s->rpos = s->rlen = 0;
    s->nunget = 0;
}

void decide(Stream* s) {
    if (s->mode < 0) {
        int e = errno;
        s->mode = fdIoctl(s->fd, s->owner, FIOISATTY, 0) == TRUE ? _IOLBF : _IOFBF;
        errno = e;
    }
    if (s->mode != _IONBF && !s->buf) {
        s->buf = new char[BUF_SIZE];
        s->size = BUF_SIZE;
        s->ownBuf = true;
    }
}

bool prepRead(Stream* s) {
    if (!s->canRead) {
        errno = EBADF;
        s->err = true;
        return false;
    }
    if (s->state == S_WRITING && flushOut(s) != 0) return false;
    s->state = S_READING;
    decide(s);
    return true;
}

bool prepWrite(Stream* s) {
    if (!s->canWrite) {
        errno = EBADF;
        s->err = true;
        return false;
    }
    if (s->state == S_READING) dropReadAhead(s);
    s->state = S_WRITING;
    decide(s);
    return true;
}

int getOne(Stream* s) {
    if (!prepRead(s)) return EOF;
    if (s->nunget) return s->unget[--s->nunget];
    if (s->rpos < s->rlen) return (unsigned char)s->buf[s->rpos++];
    if (s->eof) return EOF;
    if (s->mode == _IONBF) {
        char c;
        return rawRead(s, &c, 1) == 1 ? (unsigned char)c : EOF;
    }
    int r = rawRead(s, s->buf, s->size);
    if (r <= 0) return EOF;
    s->rpos = 1;
    s->rlen = (size_t)r;
    return (unsigned char)s->buf[0];
}

size_t streamGet(Stream* s, char* p, size_t n) {
    if (!prepRead(s)) return 0;
    size_t got = 0;
    while (got < n && s->nunget) p[got++] = (char)s->unget[--s->nunget];
    while (got < n) {
        if (s->rpos < s->rlen) {
            size_t k = std::min(n - got, s->rlen - s->rpos);
            memcpy(p + got, s->buf + s->rpos, k);
            s->rpos += k;
            got += k;
            continue;
        }
        if (s->eof) break;
        if (s->mode == _IONBF || n - got >= s->size) {
            int r = rawRead(s, p + got, n - got);
            if (r <= 0) break;
            got += (size_t)r;
            continue;
        }
        int r = rawRead(s, s->buf, s->size);
        if (r <= 0) break;
        s->rpos = 0;
        s->rlen = (size_t)r;
    }
    return got;
}

bool isHostStd(FILE* fp, int* k) {
    if (fp == stdin) *k = 0;
    else if (fp == stdout) *k = 1;
    else if (fp == stderr) *k = 2;
    else return false;
    return true;
}

int stdIndex(FILE* fp) {
    int k;
    auto* r = reinterpret_cast<Stream*>(fp);
    if (r >= &stdRecord[0] && r <= &stdRecord[2]) return (int)(r - stdRecord);
    if (isHostStd(fp, &k)) return k;
    return -1;
}

bool parseMode(const char* mode, int* flags, bool* r, bool* w, bool* a) {
    if (!mode) return false;
    switch (mode[0]) {
        case 'r':
            *flags = O_RDONLY;
            *r = true;
            *w = *a = false;
            break;
        case 'w':
            *flags = O_WRONLY | O_CREAT | O_TRUNC;
            *w = true;
            *r = *a = false;
            break;
        case 'a':
            *flags = O_WRONLY | O_CREAT | O_APPEND;
            *w = *a = true;
            *r = false;
            break;
        default:
            return false;
    }
    for (const char* p = mode + 1; *p; p++) {
        if (*p == '+') {
            *flags = (*flags & ~O_ACCMODE) | O_RDWR;
            *r = *w = true;
        } else if (*p == 'x') {
            *flags |= O_EXCL;
        } else if (*p != 'b' && *p != 'e' && *p != 't') {
            return false;
        }
    }
    return true;
}

FILE* publish(Stream* s) {
    std::lock_guard<std::mutex> lk(mtx);
    streams.push_back(s);
    return reinterpret_cast<FILE*>(s);
}

bool stillOpen(Stream* s) {
    std::lock_guard<std::mutex> lk(mtx);
    return std::find(streams.begin(), streams.end(), s) != streams.end();
}

}  // namespace

Stream* streamOf(FILE* fp) {
    int k = stdIndex(fp);
    if (k >= 0) return taskStream(k);
    auto* s = reinterpret_cast<Stream*>(fp);
    if (!s || s->magic != STREAM_MAGIC) {
        errno = EBADF;
        return nullptr;
    }
    return s;
}

size_t streamPut(Stream* s, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    if (!prepWrite(s)) return 0;
    if (n == 0) return 0;
    if (s->mode == _IONBF) {
        seekEnd(s);
        return rawWrite(s, p, n);
    }
    size_t done = 0;
    if (s->wlen == 0 && n >= s->size) {
        seekEnd(s);
        done = rawWrite(s, p, n);
    } else {
        while (done < n) {
            size_t k = std::min(s->size - s->wlen, n - done);
            memcpy(s->buf + s->wlen, p + done, k);
            s->wlen += k;
            done += k;
            if (s->wlen == s->size && flushOut(s) != 0) return done;
        }
    }
    if (s->mode == _IOLBF && memchr(p, '\n', n)) flushOut(s);
    return done;
}

void streamFlushStd() {
    int tid = taskIdSelf();
    Stream* mine[2] = {};
    {
        std::lock_guard<std::mutex> lk(mtx);
        for (int k = 1; k < 3; k++) {
            auto it = taskStd.find(tid * 4 + k);
            if (it != taskStd.end()) mine[k - 1] = it->second;
        }
    }
    for (Stream* s : mine)
        if (s && s->state == S_WRITING && s->wlen) flushOut(s);
}

}  // namespace ios

using namespace ios;

extern "C" {

FILE* pf_stdin = reinterpret_cast<FILE*>(&ios::stdRecord[0]);
FILE* pf_stdout = reinterpret_cast<FILE*>(&ios::stdRecord[1]);
FILE* pf_stderr = reinterpret_cast<FILE*>(&ios::stdRecord[2]);

FILE* pf_fopen(const char* path, const char* mode) {
    int flags;
    bool r, w, a;
    if (!parseMode(mode, &flags, &r, &w, &a)) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = pf_open(path, flags, 0666);
    if (fd < 0) return nullptr;
    return publish(newStream(fd, -1, 0, r, w, a));
}

FILE* pf_fopen64(const char* path, const char* mode) { return pf_fopen(path, mode); }

FILE* pf_fdopen(int fd, const char* mode) {
    int flags;
    bool r, w, a;
    FdRef ref;
    if (!parseMode(mode, &flags, &r, &w, &a)) {
        errno = EINVAL;
        return nullptr;
    }
    if (!fdRef(fd, 0, &ref)) {
        errno = EBADF;
        return nullptr;
    }
    return publish(newStream(fd, -1, 0, r, w, a));
}

int pf_fclose(FILE* fp) {
    if (stdIndex(fp) >= 0) return pf_fflush(fp);  // a task's standard streams stay
    Stream* s = streamOf(fp);
    if (!s) return EOF;
    int r = s->state == S_WRITING ? flushOut(s) : 0;
    {
        std::lock_guard<std::mutex> lk(mtx);
        streams.erase(std::remove(streams.begin(), streams.end(), s), streams.end());
    }
    int c = pf_close(s->fd);
    freeStream(s);
    return (r != 0 || c != 0) ? EOF : 0;
}

int pf_fflush(FILE* fp) {
    if (!fp) {
        std::vector<Stream*> all;
        {
            std::lock_guard<std::mutex> lk(mtx);
            all = streams;
        }
        int r = 0;
        for (Stream* s : all)
            if (stillOpen(s) && s->state == S_WRITING && flushOut(s) != 0) r = EOF;
        streamFlushStd();
        return r;
    }
    Stream* s = streamOf(fp);
    if (!s) return EOF;
    if (s->state == S_WRITING) return flushOut(s);
    if (s->state == S_READING) dropReadAhead(s);
    return 0;
}

int pf_fileno(FILE* fp) {
    int k = stdIndex(fp);
    if (k >= 0) return k;
    Stream* s = streamOf(fp);
    return s ? s->fd : -1;
}

int pf_setvbuf(FILE* fp, char* buf, int mode, size_t size) {
    Stream* s = streamOf(fp);
    if (!s) return EOF;
    if (mode != _IOFBF && mode != _IOLBF && mode != _IONBF) {
        errno = EINVAL;
        return EOF;
    }
    if (s->state == S_WRITING) flushOut(s);
    if (s->state == S_READING) dropReadAhead(s);
    s->state = S_IDLE;
    if (s->ownBuf) delete[] s->buf;
    s->buf = nullptr;
    s->size = 0;
    s->ownBuf = false;
    s->mode = mode;
    if (mode == _IONBF) return 0;
    if (buf && size > 0) {
        s->buf = buf;
        s->size = size;
    } else {
        s->size = size ? size : BUF_SIZE;
        s->buf = new char[s->size];
        s->ownBuf = true;
    }
    return 0;
}

void pf_setbuf(FILE* fp, char* buf) { pf_setvbuf(fp, buf, buf ? _IOFBF : _IONBF, BUFSIZ); }
void pf_setbuffer(FILE* fp, char* buf, size_t size) { pf_setvbuf(fp, buf, buf ? _IOFBF : _IONBF, size); }
void pf_setlinebuf(FILE* fp) { pf_setvbuf(fp, nullptr, _IOLBF, 0); }

int pf_fseeko64(FILE* fp, off64_t off, int whence) {
    Stream* s = streamOf(fp);
    if (!s) return -1;
    if (s->state == S_WRITING && flushOut(s) != 0) return -1;
    if (whence == SEEK_CUR) off -= (off64_t)readAhead(s);
    if (pf_lseek64(s->fd, off, whence) < 0) return -1;
    s->rpos = s->rlen = 0;
    s->nunget = 0;
    s->eof = false;
    s->state = S_IDLE;
    return 0;
}

int pf_fseeko(FILE* fp, off_t off, int whence) { return pf_fseeko64(fp, off, whence); }
int pf_fseek(FILE* fp, long off, int whence) { return pf_fseeko64(fp, off, whence); }

off64_t pf_ftello64(FILE* fp) {
    Stream* s = streamOf(fp);
    if (!s) return -1;
    off64_t cur = pf_lseek64(s->fd, 0, SEEK_CUR);
    if (cur < 0) return -1;
    if (s->state == S_WRITING) return cur + (off64_t)s->wlen;
    return cur - (off64_t)readAhead(s);
}

off_t pf_ftello(FILE* fp) { return (off_t)pf_ftello64(fp); }
long pf_ftell(FILE* fp) { return (long)pf_ftello64(fp); }

void pf_rewind(FILE* fp) {
    pf_fseeko64(fp, 0, SEEK_SET);
    if (Stream* s = streamOf(fp)) s->err = false;
}

int pf_feof(FILE* fp) {
    Stream* s = streamOf(fp);
    return s && s->eof;
}

int pf_ferror(FILE* fp) {
    Stream* s = streamOf(fp);
    return s && s->err;
}

void pf_clearerr(FILE* fp) {
    if (Stream* s = streamOf(fp)) s->eof = s->err = false;
}

// ---- characters, strings, blocks

int pf_fgetc(FILE* fp) {
    Stream* s = streamOf(fp);
    return s ? getOne(s) : EOF;
}

int pf_getc(FILE* fp) { return pf_fgetc(fp); }
int pf__IO_getc(FILE* fp) { return pf_fgetc(fp); }
int pf_getchar(void) { return pf_fgetc(pf_stdin); }

char* pf_fgets(char* buf, int n, FILE* fp) {
    Stream* s = streamOf(fp);
    if (!s || !buf || n <= 0) {
        if (s) errno = EINVAL;
        return nullptr;
    }
    int i = 0;
    bool errBefore = s->err;
    while (i < n - 1) {
        int c = getOne(s);
        if (c == EOF) break;
        buf[i++] = (char)c;
        if (c == '\n') break;
    }
    if (i == 0 && n > 1) return nullptr;
    if (!errBefore && s->err) return nullptr;
    buf[i] = 0;
    return buf;
}

int pf_ungetc(int c, FILE* fp) {
    Stream* s = streamOf(fp);
    if (!s || c == EOF || !s->canRead) return EOF;
    if (s->state == S_WRITING && flushOut(s) != 0) return EOF;
    if (s->nunget >= (int)sizeof s->unget) return EOF;
    s->state = S_READING;
    s->unget[s->nunget++] = (unsigned char)c;
    s->eof = false;
    return (unsigned char)c;
}

int pf_fputc(int c, FILE* fp) {
    Stream* s = streamOf(fp);
    unsigned char ch = (unsigned char)c;
    if (!s || streamPut(s, &ch, 1) != 1) return EOF;
    return ch;
}

int pf_putc(int c, FILE* fp) { return pf_fputc(c, fp); }
int pf__IO_putc(int c, FILE* fp) { return pf_fputc(c, fp); }
int pf_putchar(int c) { return pf_fputc(c, pf_stdout); }

int pf_fputs(const char* str, FILE* fp) {
    Stream* s = streamOf(fp);
    if (!s) return EOF;
    size_t n = strlen(str);
    return streamPut(s, str, n) == n ? 0 : EOF;
}

int pf_puts(const char* str) {
    Stream* s = streamOf(pf_stdout);
    if (!s) return EOF;
    size_t n = strlen(str);
    char small[512];
    if (n < sizeof small) {
        memcpy(small, str, n);
        small[n] = '\n';
        return streamPut(s, small, n + 1) == n + 1 ? 0 : EOF;
    }
    if (streamPut(s, str, n) != n) return EOF;
    return streamPut(s, "\n", 1) == 1 ? 0 : EOF;
}

size_t pf_fwrite(const void* p, size_t size, size_t n, FILE* fp) {
    Stream* s = streamOf(fp);
    if (!s || size == 0 || n == 0) return 0;
    if (n > (size_t)-1 / size) {
        errno = EINVAL;
        return 0;
    }
    return streamPut(s, p, size * n) / size;
}

size_t pf_fread(void* p, size_t size, size_t n, FILE* fp) {
    Stream* s = streamOf(fp);
    if (!s || size == 0 || n == 0) return 0;
    if (n > (size_t)-1 / size) {
        errno = EINVAL;
        return 0;
    }
    return streamGet(s, static_cast<char*>(p), size * n) / size;
}

int pf_getc_unlocked(FILE* fp) { return pf_fgetc(fp); }
int pf_getchar_unlocked(void) { return pf_getchar(); }
int pf_fgetc_unlocked(FILE* fp) { return pf_fgetc(fp); }
int pf_putc_unlocked(int c, FILE* fp) { return pf_fputc(c, fp); }
int pf_putchar_unlocked(int c) { return pf_putchar(c); }
int pf_fputc_unlocked(int c, FILE* fp) { return pf_fputc(c, fp); }
int pf_fputs_unlocked(const char* s, FILE* fp) { return pf_fputs(s, fp); }
char* pf_fgets_unlocked(char* s, int n, FILE* fp) { return pf_fgets(s, n, fp); }
size_t pf_fwrite_unlocked(const void* p, size_t size, size_t n, FILE* fp) { return pf_fwrite(p, size, n, fp); }
size_t pf_fread_unlocked(void* p, size_t size, size_t n, FILE* fp) { return pf_fread(p, size, n, fp); }
int pf_fflush_unlocked(FILE* fp) { return pf_fflush(fp); }
int pf_feof_unlocked(FILE* fp) { return pf_feof(fp); }
int pf_ferror_unlocked(FILE* fp) { return pf_ferror(fp); }
void pf_clearerr_unlocked(FILE* fp) { pf_clearerr(fp); }

}  // extern "C"
