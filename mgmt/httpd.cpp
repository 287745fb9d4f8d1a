// The web server: the accept loop, one task per connection, the operator's
// login, the dispatch on the request path and the page makers.
#include "mgmt/httpd.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "board/sysLib.h"
#include "core/cnf.h"
#include "core/csEvent.h"
#include "core/loggerSrvc.h"
#include "core/util.h"
#include "mgmt/imgHdr.h"
#include "pf/bootlib.h"
#include "pf/cbio.h"
#include "pf/dosfs.h"
#include "pf/intr.h"
#include "pf/ios.h"
#include "pf/login.h"
#include "pf/net.h"
#include "pf/ramdrv.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/cdblog.h"

extern "C" {

// Serves the unit's pages over HTTP/1.0. httpdInit makes a RAM volume and starts httpdServer,
// which accepts connections and runs httpdProc in a task for each. That reads the request, checks
// the login and chooses a page by its path. The page makers write a temporary file named after the
// connection number and overwrite the caller's path with its name; httpdProc then opens whatever
// path names, sends it and removes the temporary file. The accept loop and the connection tasks
// share activeConns, which is touched only under intLock.
int httpdRunning = 0;
int httpdTid = 0;
// Trace level on the console; the request text at level 2 never shows the
// credentials it carries.
int httpdDebug = 0;
int rmuDebug = 1;
// A client has this many seconds to send its whole request.
int httpdReadTimeout = 10;
// Connections served at once; more are answered 503 at once.
int httpdMaxConns = 16;

}  // extern "C"

namespace {

constexpr int kPort = 80;
constexpr int kPriority = 100, kStack = 20000;
// The RAM volume holds 1000 blocks of 512 bytes, 512000 bytes in all, shared by the temporary
// pages of all open connections.
constexpr int kBlocks = 1000, kBlockBytes = 512;
constexpr int kChunk = 512;
constexpr int kLogLevel = 3;
constexpr int kCdbLogLun = 80;
constexpr char kRealm[] = "bridgefw";

// Set once the RAM volume exists, so that httpdInit after a failed task start does not make it
// again.
bool wwwMade;
int connSeq;  // connection numbers: each connection's own while fewer than 10000 are open

void sendText(int s, const char* t) { send(s, t, strlen(t), 0); }

// A status line other than 200 with its page, and the end of the answer.
void sendError(int s, const char* status, const char* extraHeader, const char* body) {
    char head[256];
    // extraHeader must bring its own CR LF, because the Content-type line follows directly behind
    // it; null means none.
    snprintf(head, sizeof head, "HTTP/1.0 %s\r\n%sContent-type: text/html\r\nContent-length: %d\r\n\r\n", status,
             extraHeader ? extraHeader : "", (int)strlen(body));
    sendText(s, head);
    sendText(s, body);
}

// The value 0 to 63 of a Base64 digit, for example 26 for 'a', or -1 for any other character. The
// pad '=' is no digit; the caller stops there.
int b64(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The value of header name (case-insensitive) in request, up to the line
// end, into out (size bytes); false when absent or too long.
bool header(const char* request, const char* name, char* out, size_t size) {
    size_t nl = strlen(name);
    // The search starts at the end of the request line, so that line is never taken for a header.
    // Each CR LF found is the one in front of the next candidate.
    for (const char* line = strstr(request, "\r\n"); line && line[2]; line = strstr(line + 2, "\r\n")) {
        const char* h = line + 2;
        // The colon must follow directly, or a longer header name with the same beginning would
        // match.
        if (strncasecmp(h, name, nl) != 0 || h[nl] != ':') continue;
        const char* v = h + nl + 1;
        while (*v == ' ' || *v == '\t') v++;
        size_t len = strcspn(v, "\r\n");
        // A value that does not fit is refused rather than cut, so no caller works with half a
        // value.
        if (len >= size) return false;
        memcpy(out, v, len);
        out[len] = 0;
        return true;
    }
    return false;
}

// Reads the request line and headers, up to the empty line. The length
// read, 0 when the connection ended first, -1 when they do not fit.
int readRequest(int s, char* buf, int size) {
    int n = 0;
    // Falls back to 60 ticks a second, which also keeps the divisions below from dividing by zero.
    int rate = sysClkRateGet() > 0 ? sysClkRateGet() : 60;
    ULONG deadline = tickGet() + (ULONG)(httpdReadTimeout > 0 ? httpdReadTimeout : 10) * (ULONG)rate;
    while (n < size - 1) {
        // The whole request within the time-out, however it trickles in.
        long left = (long)(deadline - tickGet());
        // The difference is signed, so a deadline already passed comes out below zero instead of
        // as a huge wait.
        if (left <= 0) break;
        // The ticks left become seconds and microseconds: 90 ticks at 60 a second give 1 s and
        // 500000 us.
        timeval tv{left / rate, (left % rate) * 1000000 / rate};
        // A zero SO_RCVTIMEO means no time-out at all, so at least one microsecond is set.
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int r = (int)recv(s, buf + n, (size_t)(size - 1 - n), 0);
        if (r <= 0) break;
        n += r;
        buf[n] = 0;
        // Bare line feeds are accepted as well as CR LF. The whole buffer is searched each time,
        // since the empty line may be split over two reads.
        if (strstr(buf, "\r\n\r\n") || strstr(buf, "\n\n")) return n;
    }
    // Time-out, error, a closed connection and a full buffer all end here. A full buffer is too
    // long a request; otherwise what has come counts if it holds at least one line end.
    buf[n] = 0;
    if (n == size - 1) return -1;
    // A client that ended its request without the empty line (HTTP/0.9).
    return strchr(buf, '\n') ? n : 0;
}

// The prefix is written out here, while httpdOpenTempFile builds its names from HTTPD_ROOT; the
// two have to agree.
bool isGenerated(const char* path) { return strncmp(path, "/www/temp_", 10) == 0; }

const char* contentType(const char* path) {
    // The first dot of the path decides. Whatever is not .gif or .jpg goes out as HTML,
    // "/www/cdb.log" included, because its page is generated as HTML.
    const char* dot = strchr(path, '.');
    if (dot && strncmp(dot, ".gif", 4) == 0) return "Content-type: image/gif\r\n";
    if (dot && strncmp(dot, ".jpg", 4) == 0) return "Content-type: image/jpeg\r\n";
    return "Content-type: text/html\r\n";
}

// The start-up script named in the boot line ("" when none).
void startupScript(char* out, size_t size) {
    BOOT_PARAMS bp;
    // Emptied first, so a boot line that does not parse reads as "no script".
    out[0] = 0;
    if (sysBootLineParse(&bp)) snprintf(out, size, "%s", bp.startupScript);
}

void heading(FILE* f, const char* title) { fprintf(f, "<BR><H2>%s</H2><HR>\n", title); }

int activeConns;  // connection tasks running

// The entry of a connection task. The accept loop counted the connection before the task began;
// the count is given back here however httpdProc ends.
int procTask(int conn, int number) {
    int r = httpdProc(conn, number);
    int key = intLock();
    activeConns--;
    intUnlock(key);
    return r;
}

// The request for the console: the value of an Authorization line is
// never shown.
void printRequest(const char* req) {
    for (const char* line = req; *line;) {
        size_t len = strcspn(line, "\n");
        if (strncasecmp(line, "Authorization:", 14) == 0)
            printf("Authorization: (not shown)\n");
        else
            printf("%.*s%s", (int)len, line, line[len] ? "\n" : "");
        // A last line without a newline moves on by its length alone, which lands on the ending
        // zero and stops the loop.
        line += len + (line[len] ? 1 : 0);
    }
}

// Files whose text view is never given whatever their name: directories
// and image containers (a backup holds the users' pass phrase hashes).
bool viewable(const char* file) {
    struct stat st;
    if (stat(file, &st) != 0) return true;  // "Could not find file"
    if (S_ISDIR(st.st_mode)) return false;
    FILE* in = fopen(file, "r");
    // A file that cannot be opened passes too: it has nothing to show, and httpdMakeTxtFile then
    // says that it was not found.
    if (!in) return true;
    char head[IMG_HDR_SIZE];
    size_t n = fread(head, 1, sizeof head, in);
    fclose(in);
    return !(n >= strlen(IMG_HDR_MAGIC) && memcmp(head + IMG_OFF_MAGIC, IMG_HDR_MAGIC, strlen(IMG_HDR_MAGIC)) == 0);
}

}  // namespace

extern "C" {

// path is an output of HTTPD_PATH_MAX bytes. The requested path in it is replaced by the temporary
// file's name, which is how httpdProc learns what to send. The connection number keeps tasks from
// writing into each other's page.
FILE* httpdOpenTempFile(char* path, int number) {
    snprintf(path, HTTPD_PATH_MAX, "%s/temp_%d.htm", HTTPD_ROOT, number);
    if (httpdDebug > 0) printf("Conn ID: %d, Opening file: %s\n", number, path);
    return fopen(path, "w");
}

void httpdMakePageTop(FILE* file, const char* title) {
    fprintf(file, "<HTML><HEAD><TITLE>%s</TITLE></HEAD>\n", title);
    fprintf(file, "<BODY><center>\n");
}

void httpdMakePageBottom(FILE* file) {
    char up[64] = {};
    ticksToStr((UINT32)tickGet(), up);
    // Opens the centring again for the footer, as txtToHttp may have closed it.
    fprintf(file, "<BODY><center>\n");
    fprintf(file, "<p><p>Halvex has been up for: %s\n", up);
    fprintf(file, "<p><A HREF=\"%s\">Home</A>\n", HTTPD_HOME);
    fprintf(file, "</center></BODY></HTML>\n");
}

int txtToHttp(FILE* in, FILE* out) {
    // Closes the centring begun by httpdMakePageTop, so that the text stands at the left.
    fprintf(out, "</center>");
    // A line of more than 79 characters is read in pieces, each of them opened by a pre tag of its
    // own.
    char line[80];
    while (fgets(line, sizeof line, in)) fprintf(out, "<pre>%s", line);
    return 0;
}

int httpdMakeHomePage(char* path, int number) {
    FILE* f = httpdOpenTempFile(path, number);
    if (!f) return -1;
    httpdMakePageTop(f, "Halvex Home");
    heading(f, "Halvex Home");
    BOOT_PARAMS bp;
    // Without a readable boot line the page still appears, with just the links and the footer.
    if (sysBootLineParse(&bp)) {
        if (bp.targetName[0]) fprintf(f, "<p>Halvex Name: %s\n", bp.targetName);
        if (bp.bootDev[0]) fprintf(f, "<p>Boot Device: %s\n", bp.bootDev);
        if (bp.ead[0]) fprintf(f, "<BR>Ethernet IP Address: %s\n", bp.ead);
        if (bp.bootFile[0]) fprintf(f, "<p>Boot File: %s\n", bp.bootFile);
        // The link target is the script's name itself; httpdProc knows that path and answers it
        // with the script's text.
        if (bp.startupScript[0])
            fprintf(f, "<BR>Startup Script: <A HREF =\"%s\">%s</A>\n", bp.startupScript, bp.startupScript);
        if (bp.hostName[0]) {
            fprintf(f, "<p>Host Name: %s\n", bp.hostName);
            if (bp.had[0]) fprintf(f, "<BR>Host IP Address: %s\n", bp.had);
        }
        if (bp.gad[0]) fprintf(f, "<p>Gateway IP Address: %s\n", bp.gad);
    }
    fprintf(f, "<p><A HREF=\"%s\">Current Log</A>\n", "/www/log.htm");
    fprintf(f, "<p><A HREF=\"%s\">CDB Log</A>\n", "/www/cdb.log");
    fprintf(f, "<p><A HREF=\"%s\">Configuration</A>\n", "/www/config.htm");
    fprintf(f, "<p><A HREF=\"%s\">Status</A>\n", "/www/status.htm");
    fprintf(f, "<p><A HREF=\"%s\">Library Control</A>\n", "/www/Changer.htm");
    httpdMakePageBottom(f);
    fclose(f);
    return 0;
}

int httpdMakeStatusPage(char* path, int number) {
    FILE* f = httpdOpenTempFile(path, number);
    if (!f) return -1;
    httpdMakePageTop(f, "Halvex Status");
    heading(f, "Halvex Status");
    fprintf(f, "<p>BIG_TODO: Display the Halvex's Status\n");
    httpdMakePageBottom(f);
    fclose(f);
    return 0;
}

int httpdMakeConfigPage(char* path, int number) {
    FILE* f = httpdOpenTempFile(path, number);
    if (!f) return -1;
    httpdMakePageTop(f, "Halvex Configuration");
    heading(f, "Halvex Configuration");
    char box[HTTPD_PATH_MAX];
    // Named after the connection, like the page, so two configuration pages made at once do not
    // share the file. It is written and read back because txtToHttp takes its text from a stream.
    snprintf(box, sizeof box, "%s/box%d.txt", HTTPD_ROOT, number);
    FILE* b = fopen(box, "w");
    if (b) {
        fprintf(b, "\n\nShowbox not available at this time\n\n");
        fclose(b);
        b = fopen(box, "r");
        if (b) {
            txtToHttp(b, f);
            fclose(b);
        }
        remove(box);
    }
    httpdMakePageBottom(f);
    fclose(f);
    return 0;
}

int httpdMakeCurrentLogPage(char* path, int number) {
    int max = 25;
    CsEventMessage* recs = static_cast<CsEventMessage*>(malloc((size_t)max * CS_EV_SIZE));
    if (!recs) {
        printf("httpdMakeCurrentLogPage: Cannot get memory for initial buffer\n");
        return -1;
    }
    int got = 0, since = 0, firstIdx = 0, total = 0;
    loggerGetRecordsCurrent(recs, max, &got, &since, &firstIdx, &total, kLogLevel);
    // The first call also tells how many records there are. With 40, the buffer for 25 is dropped
    // and one for 40 is filled by a second call; with 25 or fewer the first result is printed.
    if (since > max) {
        free(recs);
        max = since;
        recs = static_cast<CsEventMessage*>(malloc((size_t)max * CS_EV_SIZE));
        if (!recs) {
            printf("httpdMakeCurrentLogPage: Cannot get memory for final buffer\n");
            return -1;
        }
        loggerGetRecordsCurrent(recs, max, &got, &since, &firstIdx, &total, kLogLevel);
    }
    // The page is opened after the records are fetched, so running out of memory above leaves no
    // half-made file behind.
    FILE* f = httpdOpenTempFile(path, number);
    if (!f) {
        free(recs);
        return -1;
    }
    httpdMakePageTop(f, "Halvex Current Log");
    heading(f, "Halvex Current Log");
    fprintf(f, "</center><pre>Dumping %d current records (of %d total) with level <= %d\n", got, since, kLogLevel);
    fprintf(f, "<pre>SEQUENCE  ELAPSED TIME         CODE  SOURCE          DESCRIPTION\n");
    for (int k = 0; k < got; k++) {
        CsEventMessage* m = &recs[k];
        char when[64], text[128], source[32];
        UINT32 stamp = m->timeStamp.get();
        csEventTimestampToString(&stamp, when, sizeof when, 0);
        csEventMessageToString(m, text, sizeof text, 0);
        UINT32 prod = m->producer.get();
        // The source is the module's name and the upper 16 bits of the producer code: 0x000100F0
        // puts a 1 behind the comma.
        snprintf(source, sizeof source, "%s,%d", cnfModName((int)CNF_MODULE(prod)), (int)(prod >> 16));
        fprintf(f, "<pre>%04d      %s   %02d    %-14s  %s\n", (int)m->sequence.get(), when, (int)m->evCode.get(),
                source, text);
    }
    httpdMakePageBottom(f);
    fclose(f);
    free(recs);
    return 0;
}

int httpdMakeCdbLogPage(char* path, int number) {
    FILE* f = httpdOpenTempFile(path, number);
    if (!f) return -1;
    httpdMakePageTop(f, "Halvex CDB Log");
    heading(f, "Halvex CDB Log");
    // Empties the stream's buffer, so the heading is in the file before cleShow adds the log.
    fflush(f);
    cleShow(kCdbLogLun, f);
    httpdMakePageBottom(f);
    fclose(f);
    return 0;
}

// Judges by the name alone, without touching the file. The part behind "/nvfs/" is rebuilt in
// lower case in rel, because the DOS file system ignores case: "/NVFS/Mgmt/PASSWD" becomes
// "mgmt/passwd" and is refused like the plain spelling.
BOOL httpdTextViewAllowed(const char* file) {
    if (!file || strncasecmp(file, "/nvfs/", 6) != 0) return FALSE;
    // Each component a plain name: no "." or "..", no empty component, and
    // none that the file system would open as another name (trailing dots
    // or blanks).
    const char* p = file + 6;
    char rel[HTTPD_PATH_MAX];
    size_t n = 0;
    while (*p) {
        size_t len = strcspn(p, "/\\");
        if (len == 0) return FALSE;
        if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) return FALSE;
        if (p[len - 1] == '.' || p[len - 1] == ' ') return FALSE;
        // The 1 is for the slash that may follow; the comparison with >= keeps one more byte for
        // the ending zero.
        if (n + len + 1 >= sizeof rel) return FALSE;
        for (size_t k = 0; k < len; k++) rel[n++] = (char)tolower((unsigned char)p[k]);
        p += len;
        if (*p) {
            // DOS paths can also be separated by backslashes, and a name spelt that way would not
            // match the list below.
            if (*p == '\\') return FALSE;
            rel[n++] = '/';
            p++;
            // A name ending in a slash means a directory, not a file.
            if (!*p) return FALSE;
        }
    }
    rel[n] = 0;
    // "/nvfs/" with nothing behind it.
    if (n == 0) return FALSE;
    // Pass phrases, communities and the saved boot line are never shown.
    static const char* const secret[] = {"mgmt/passwd", "config/getcomm.txt", "config/setcomm.txt",
                                         "config/trapcomm.txt", "mt/backup.bln"};
    for (const char* s : secret) {
        size_t sl = strlen(s);
        if (strncmp(rel, s, sl) == 0) return FALSE;  // and its work files (passwd.tmp)
    }
    return TRUE;
}

// Gives -1 without a page for a directory or an image, which httpdProc turns into a 404; a missing
// or refused name gets a page saying so. file must not lie in the path buffer, because
// httpdOpenTempFile overwrites that before file is used.
int httpdMakeTxtFile(char* path, int number, const char* file) {
    if (!viewable(file)) return -1;
    FILE* f = httpdOpenTempFile(path, number);
    if (!f) return -1;
    httpdMakePageTop(f, "Halvex Local File");
    fprintf(f, "<BR><H2>Halvex \"%s\"</H2><HR>\n", file);
    FILE* in = httpdTextViewAllowed(file) ? fopen(file, "r") : nullptr;
    if (in) {
        txtToHttp(in, f);
        fclose(in);
    } else {
        fprintf(f, "Could not find file\n");
    }
    httpdMakePageBottom(f);
    fclose(f);
    return 0;
}

int httpdMakeNoResourcePage(char* path, int number) {
    FILE* f = httpdOpenTempFile(path, number);
    if (!f) return -1;
    httpdMakePageTop(f, "No Resource");
    fprintf(f, "<BR><H2>Resource Not Found</H2><HR>\n");
    fprintf(f, "<p>The requested URL was not found on this server.\n");
    httpdMakePageBottom(f);
    fclose(f);
    return 0;
}

// Takes the text between "GET " and the next blank or line end: "GET /www/log.htm HTTP/1.0" gives
// "/www/log.htm". Nothing is decoded, and other methods fail. path must hold HTTPD_PATH_MAX bytes.
int httpdRequestPath(const char* request, char* path) {
    if (strncmp(request, "GET ", 4) != 0) return -1;
    const char* p = request + 4;
    size_t len = strcspn(p, " \r\n");
    if (len == 0 || len >= HTTPD_PATH_MAX) return -1;
    memcpy(path, p, len);
    path[len] = 0;
    return 0;
}

// Decodes the Basic credentials, Base64 of "user:pass", into two buffers of at least 64 bytes.
// They are written only on success, so after -1 their content is undefined for a caller that did
// not set them.
int httpdRequestCredentials(const char* request, char* user, char* pass) {
    char value[200];
    if (!header(request, "Authorization", value, sizeof value)) return -1;
    if (strncasecmp(value, "Basic ", 6) != 0) return -1;
    const char* p = value + 6;
    while (*p == ' ') p++;
    char plain[160];
    size_t n = 0;
    UINT32 acc = 0;
    int bits = 0;
    for (; *p && *p != '='; p++) {
        int v = b64(*p);
        if (v < 0) return -1;
        // Six bits come in per digit and a byte leaves whenever eight are there. "YTpi" has the
        // values 24, 19, 41, 34: after two digits acc is 0x613 with 12 bits, so 0x61 ('a') goes
        // out and 4 bits stay; the rest gives ":b". Older bits shift out at the top unused.
        acc = acc << 6 | (UINT32)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (n + 1 >= sizeof plain) return -1;
            plain[n++] = (char)(acc >> bits & 0xFF);
        }
    }
    plain[n] = 0;
    if (strlen(plain) != n) return -1;  // a NUL inside
    // The first colon divides the two, so a pass phrase may contain colons but a user name may
    // not.
    char* colon = strchr(plain, ':');
    if (!colon) return -1;
    *colon = 0;
    if (strlen(plain) >= 64 || strlen(colon + 1) >= 64) return -1;
    strcpy(user, plain);
    strcpy(pass, colon + 1);
    return 0;
}

// Owns conn and closes it on every way out. The result is 0 also for a refused login or a request
// error; -1 means that memory or even the "not found" page could not be had.
int httpdProc(int conn, int number) {
    char* req = static_cast<char*>(malloc(HTTPD_REQUEST_MAX));
    if (!req) {
        close(conn);
        return -1;
    }
    int n = readRequest(conn, req, HTTPD_REQUEST_MAX);
    if (n > 0 && httpdDebug > 1) printRequest(req);
    char path[HTTPD_PATH_MAX] = {};
    char user[64], pass[64];
    bool ok = false;
    if (n < 0) {
        // No login is asked for yet: the request is incomplete, so an Authorization line may be
        // missing from it.
        sendError(conn, "413 Request Entity Too Large", nullptr, "<HTML><BODY>Request too long</BODY></HTML>\n");
    } else if (n == 0) {
        // Nothing asked.
    } else if (strncmp(req, "GET ", 4) == 0 && strcspn(req + 4, " \r\n") >= HTTPD_PATH_MAX) {
        sendError(conn, "414 Request-URI Too Long", nullptr, "<HTML><BODY>Path too long</BODY></HTML>\n");
    } else if (httpdRequestCredentials(req, user, pass) != 0 || loginUserVerify(user, pass) != OK) {
        // A browser's first request carries no credentials and gets its 401 at once, which makes
        // it ask the user. Only an answer with credentials that failed goes through the delay.
        if (strstr(req, "\nAuthorization:") || strstr(req, "\nauthorization:")) loginFailDelay();
        char h[64];
        snprintf(h, sizeof h, "WWW-Authenticate: Basic realm=\"%s\"\r\n", kRealm);
        sendError(conn, "401 Unauthorized", h, "<HTML><BODY>Login required</BODY></HTML>\n");
    } else {
        ok = true;
    }
    memset(pass, 0, sizeof pass);
    if (!ok) {
        free(req);
        close(conn);
        return 0;
    }
    bool found = true;
    char script[BOOT_FILE_LEN + 1];
    startupScript(script, sizeof script);
    if (httpdRequestPath(req, path) != 0) {
        found = false;
    } else {
        if (strcmp(path, "/") == 0) snprintf(path, sizeof path, "%s", HTTPD_HOME);
        // The script's page is at its own name ("//ffs/bnx.rc"), as the home
        // page links to it; a name without a leading slash behind one.
        char script2[BOOT_FILE_LEN + 2];
        snprintf(script2, sizeof script2, "%s%s", script[0] == '/' ? "" : "/", script);
        struct Page {
            const char* path;
            const char* trace;
            int (*make)(char*, int);
        };
        static const Page pages[] = {
            {"/www/home.htm", "Home Page\n", httpdMakeHomePage},
            {"/www/status.htm", "Status Page\n", httpdMakeStatusPage},
            {"/www/log.htm", "Log Page\n", httpdMakeCurrentLogPage},
            {"/www/config.htm", "Config Page\n", httpdMakeConfigPage},
            {"/www/cdb.log", "CDB Log Page\n", httpdMakeCdbLogPage},
        };
        // 0 means that a page was written and path now names it, and a negative value ends in a
        // 404. If 1 is left at the end, path is a file under /www/ and is opened as it stands.
        int made = 1;  // 1: not a generated page
        for (const Page& p : pages) {
            if (strcmp(path, p.path) != 0) continue;
            if (httpdDebug > 1) printf("%s", p.trace);
            made = p.make(path, number);
            break;
        }
        if (made == 1) {
            if (script[0] && strcmp(path, script2) == 0) {
                if (httpdDebug > 1) printf("Startup Page\n");
                FILE* f = httpdOpenTempFile(path, number);
                // "//ffs/..." names the flash volume, as the start-up opens it.
                FILE* in = f ? fopen(strncmp(script, "//ffs/", 6) == 0 ? script + 1 : script, "r") : nullptr;
                if (f) {
                    httpdMakePageTop(f, "Halvex Local File");
                    fprintf(f, "<BR><H2>Halvex \"%s\"</H2><HR>\n", script);
                    if (in) {
                        txtToHttp(in, f);
                        fclose(in);
                    } else {
                        fprintf(f, "Could not find file\n");
                    }
                    httpdMakePageBottom(f);
                    fclose(f);
                    made = 0;
                } else {
                    made = -1;
                }
            } else if (strncmp(path, "//nvfs/", 7) == 0) {
                char file[HTTPD_PATH_MAX];
                // Drops one of the two leading slashes: "//nvfs/mgmt/hosts" becomes
                // "/nvfs/mgmt/hosts". The copy is needed because the page maker overwrites path.
                snprintf(file, sizeof file, "%s", path + 1);
                // Asked here as well, so that a refused name gives a 404 and not a page with the
                // name in its title.
                made = httpdTextViewAllowed(file) ? httpdMakeTxtFile(path, number, file) : -1;
            } else if (strncmp(path, "/www/Changer.htm", 16) == 0) {
                char before[HTTPD_PATH_MAX];
                snprintf(before, sizeof before, "%s", path);
                httpdChangerPage(path, number);
                // httpdChangerPage's result is not used; a path that has changed is the sign that
                // it made a page.
                made = strcmp(before, path) == 0 ? -1 : 0;
            } else if (isGenerated(path) || strchr(path, '?') || strstr(path, "..")) {
                made = -1;  // another connection's page, a query or a way out of /www
            } else if (strncmp(path, "/www/", 5) != 0) {
                made = -1;
            }
        }
        if (made < 0) found = false;
    }
    if (httpdDebug > 0) printf("Conn ID: %d, Requested file: %s\n", number, path);
    int fd = found ? open(path, O_RDONLY, 0) : -1;
    if (found && fd < 0 && httpdDebug > 0) perror("open");
    struct stat dirSt {};
    // Opening a directory for reading can succeed, so the type is checked on the open descriptor.
    if (fd >= 0 && fstat(fd, &dirSt) == 0 && S_ISDIR(dirSt.st_mode)) {
        close(fd);  // a directory is no page
        fd = -1;
    }
    const char* status = "HTTP/1.0 200 OK\r\n";
    if (fd < 0) {
        status = "HTTP/1.0 404 Not Found\r\n";
        // The 404 page takes the same way as the others: path now names the temporary file, and
        // the code below sends it.
        if (httpdMakeNoResourcePage(path, number) == 0) fd = open(path, O_RDONLY, 0);
        if (fd < 0) {
            perror("open: No Resource Page Failed");
            snprintf(path, sizeof path, "%s/temp_%d.htm", HTTPD_ROOT, number);
            remove(path);
            free(req);
            close(conn);
            return -1;
        }
    }
    if (httpdDebug > 0) printf("Conn ID: %d, Accessed file: %s\n", number, path);
    struct stat st {};
    // The page makers have closed their file by now, so the size covers the whole page and not
    // just what had left the buffer.
    fstat(fd, &st);
    char head[128];
    snprintf(head, sizeof head, "%s%sContent-length: %d\r\n\r\n", status, contentType(path), (int)st.st_size);
    sendText(conn, head);
    char buf[kChunk];
    for (;;) {
        int r = (int)read(fd, buf, sizeof buf);
        if (r <= 0) break;
        // A short or failed send means the client is gone or stuck, and the rest is dropped.
        if (send(conn, buf, (size_t)r, 0) != r) break;
    }
    close(fd);
    char temp[HTTPD_PATH_MAX];
    // The name is built anew because path may name a file that is to stay. When no page was
    // generated, remove finds nothing and its result does not matter.
    snprintf(temp, sizeof temp, "%s/temp_%d.htm", HTTPD_ROOT, number);
    remove(temp);
    free(req);
    close(conn);
    return 0;
}

// The body of the server task. Each way out clears httpdRunning, so that a later httpdInit can
// start the server again.
int httpdServer(void) {
    printf("HTTP Server %s\n", "v1.1");
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        printf("Error opening socket\n");
        httpdRunning = 0;
        return -1;
    }
    int on = 1;
    // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    // Never listen elsewhere: a port that cannot be had stops the server.
    if (bind(s, (sockaddr*)&a, sizeof a) != 0) {
        printf("Error binding socket: port %d (host port %d): %s\n", kPort, netHostPort(kPort), strerror(errno));
        close(s);
        httpdRunning = 0;
        return -1;
    }
    if (listen(s, 2) != 0) {
        printf("Error in listen\n");
        close(s);
        httpdRunning = 0;
        return -1;
    }
    bool said = false;
    while (httpdRunning) {
        int c = accept(s, nullptr, nullptr);
        if (c < 0) {
            // Out of descriptors or memory for a moment: said once, tried
            // again, the server stays.
            if (!said) printf("Error in accept\n");
            said = true;
            // A tenth of a second, 6 ticks at 60 a second. With a clock below 10 the division
            // gives 0, and one tick is taken so that the loop still gives way to other tasks.
            taskDelay(sysClkRateGet() / 10 > 0 ? sysClkRateGet() / 10 : 1);
            continue;
        }
        said = false;
        // Counted before the task starts, because a short connection may be over, and have counted
        // itself out, before taskSpawn returns. The lock keeps that decrement from falling between
        // the test and the increment.
        int key = intLock();
        bool room = activeConns < httpdMaxConns;
        if (room) activeConns++;
        intUnlock(key);
        if (!room) {
            // Answered by the accept task itself without reading the request, so a slow client
            // cannot hold up the loop here by sending late.
            sendError(c, "503 Service Unavailable", nullptr, "<HTML><BODY>Too many connections</BODY></HTML>\n");
            close(c);
            continue;
        }
        int number = connSeq;
        connSeq = (connSeq + 1) % 10000;
        // The new task takes over both the socket and the count. If it cannot be started, nobody
        // else gives them back, so both are undone here.
        if (taskSpawn("tHtProc", kPriority, 0, kStack, PF_FUNC(procTask), c, number) == ERROR) {
            close(c);
            key = intLock();
            activeConns--;
            intUnlock(key);
        }
    }
    close(s);
    httpdRunning = 0;
    return 0;
}

int httpdInit(void) {
    if (httpdRunning) return 0;
    if (!wwwMade) {
        BLK_DEV* dev = ramDevCreate(nullptr, kBlockBytes, kBlocks, kBlocks, 0);
        // After a failure wwwMade stays false, and the next call begins again with a new device.
        if (!dev || dosFsDevCreate((char*)HTTPD_ROOT, dev, 20, 0) != OK ||
            dosFsVolFormat((void*)HTTPD_ROOT, 0, nullptr) != OK)
            return -1;
        wwwMade = true;
    }
    // Must be set before the task starts: httpdServer loops only while this is nonzero and would
    // leave at once if it ran first.
    httpdRunning = 1;
    httpdTid = taskSpawn("tHttpd", kPriority, 0, kStack, PF_FUNC(httpdServer));
    if (httpdTid == ERROR) {
        httpdTid = 0;
        httpdRunning = 0;
        return -1;
    }
    return 0;
}

// Leaves httpdRunning as it is, so the server goes on accepting; the caller gets 0 either way.
int httpdShutdown(void) {
    if (httpdRunning) printf("httpd shutdown is disabled until unbind works\n");
    return 0;
}

}  // extern "C"
