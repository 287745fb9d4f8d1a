// Start-up reader of the hosts file and the `host` command.
#include "mgmt/hostRC.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <unistd.h>

#include "core/utils.h"
#include "pf/hostLib.h"
#include "pf/shell.h"

extern "C" {
// Keeps the platform's host table and a hosts file under nvfsRoot together: start-up loads the
// file into the table, and the host command changes both or prints the file. Both entry points
// call buildNames first, since every file access uses the two path buffers it fills. parse splits
// a line into words, the address as word 0. A change is written line by line to the work file,
// which fileCommit then puts in place of the hosts file; fileRecover must run before the start-up
// read to finish a replacement that was cut short.
extern const char* nvfsRoot;
}

namespace {

char hostFile[128];
char hostTmpFile[128];

void buildNames() {
    // hostFile doubles as the mark that both names are built, so nvfsRoot is read on the first
    // call only.
    if (hostFile[0]) return;
    snprintf(hostFile, sizeof hostFile, "%s/%s", nvfsRoot, "mgmt/hosts");
    snprintf(hostTmpFile, sizeof hostTmpFile, "%s/%s", nvfsRoot, "mgmt/hosts.tmp");
}

constexpr int kMaxWords = 34;  // address, name and up to 32 aliases

// One line's entry: the text before "#" or the line end, split into words.
struct Entry {
    // word[] points into text of the same Entry, so a copied Entry would still refer to the text
    // of the first one.
    char text[HOST_LINE_MAX + 1];
    char* word[kMaxWords];
    int count;
};

// Splits line into e; false when the line holds no entry (a comment, an
// empty line, or a single character).
bool parse(const char* line, Entry* e) {
    // strtok_r writes zeros into what it splits. Working on a copy leaves the caller's line whole,
    // to be written out unchanged.
    snprintf(e->text, sizeof e->text, "%s", line);
    e->text[strcspn(e->text, "#\n")] = 0;
    e->count = 0;
    if (strlen(e->text) <= 1) return false;
    char* save = nullptr;
    for (char* w = strtok_r(e->text, " \t\r", &save); w && e->count < kMaxWords;
         w = strtok_r(nullptr, " \t\r", &save))
        e->word[e->count++] = w;
    return e->count > 0;
}

// A name the hosts file can hold: no blanks, comment marks or control
// characters, which would change the meaning of its line.
bool nameStorable(const char* name) {
    // Read as unsigned char, because isspace and iscntrl do not accept the negative values that
    // bytes above 0x7F can have as plain char.
    for (const unsigned char* p = (const unsigned char*)name; *p; p++)
        if (*p == '#' || isspace(*p) || iscntrl(*p)) return false;
    return *name != 0;
}

// Asks until the answer is y or n; false for n (or when the input ends).
bool askReplace(const char* name) {
    for (;;) {
        printf("Host Name %s is already in the host table.  Delete old? (y/n)\n", name);
        // Only the first character counts, so "yes" is a y. Input of more than 31 characters is
        // taken as several answers.
        char answer[32];
        if (!fgets(answer, sizeof answer, stdin)) return false;
        if (answer[0] == 'y' || answer[0] == 'Y') return true;
        if (answer[0] == 'n' || answer[0] == 'N') return false;
        printf("You did not answer y or n\n");
    }
}

// Closes the hosts file and puts the work file in its place.
void commit(FILE* work, FILE* hosts) {
    // The old file is closed before the work file takes its place. hosts is null when it could not
    // be opened.
    if (hosts && fclose(hosts) != 0) printf("Error closing host file--any changes may be lost\n");
    if (mgmt::fileCommit(work, hostTmpFile, hostFile) != 0)
        printf("Error updating host file--any changes may be lost\n");
}

int hostAddCmd(char* hostname, char* inetaddr) {
    FILE* hosts = fopen(hostFile, "r");
    if (!hosts) {
        printf("Host file missing. ");
        printf("Creating host file.\n");
        FILE* made = fopen(hostFile, "w");
        if (made) fclose(made);
    } else {
        fclose(hosts);
    }
    // The table is asked, not the file. The old name leaves both through host "delete" before the
    // new entry is made, or it could stand under two addresses.
    if (hostGetByName(hostname) != ERROR) {
        if (!askReplace(hostname)) {
            printf("You have chosen to cancel your add request\n");
            return -1;
        }
        host((char*)"delete", hostname, nullptr);
    }
    // The table comes first: when it refuses the name or address, the hosts file has not been
    // touched by this add.
    if (hostAdd(hostname, inetaddr) != OK) {
        printf("Attempt to add Host Name %s with IP address %s failed, errno=%d\n", hostname, inetaddr, errno);
        return -1;
    }
    FILE* work = fopen(hostTmpFile, "w");
    if (!work) {
        printf("Unable to open temporary work file.  Exiting....\n");
        return -1;
    }
    hosts = fopen(hostFile, "r");
    bool placed = false;
    char line[HOST_LINE_MAX + 1];
    while (hosts && fgets(line, sizeof line, hosts)) {
        Entry e;
        // Addresses are compared as text, and only the first line with this address is extended;
        // comments and other entries pass through unchanged.
        if (placed || !parse(line, &e) || strcmp(e.word[0], inetaddr) != 0) {
            fputs(line, work);
            continue;
        }
        placed = true;
        bool holds = false;
        for (int k = 1; k < e.count; k++) holds = holds || !strcmp(e.word[k], hostname);
        if (holds) {
            fputs(line, work);
            continue;
        }
        // The name goes behind the last word, ahead of a comment.
        size_t end = strcspn(line, "#\n");
        while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) end--;
        fprintf(work, "%.*s %s%s", (int)end, line, hostname, line + end);
        // Ends a last line that had no newline, so that an entry appended later starts on a line
        // of its own.
        if (!strchr(line, '\n')) fputs("\n", work);
    }
    if (!placed) fprintf(work, "%s %s\n", inetaddr, hostname);
    commit(work, hosts);
    return 0;
}

int hostDeleteCmd(char* hostname) {
    FILE* hosts = fopen(hostFile, "r");
    if (!hosts) {
        printf("Host file missing. ");
        printf("Nothing to delete.  Exiting...\n");
        return -1;
    }
    FILE* work = fopen(hostTmpFile, "w");
    if (!work) {
        printf("Unable to open temporary work file.  Exiting....\n");
        fclose(hosts);
        return -1;
    }
    bool concerned = false;
    char address[HOST_LINE_MAX + 1] = "";
    char line[HOST_LINE_MAX + 1];
    while (fgets(line, sizeof line, hosts)) {
        Entry e;
        if (concerned || !parse(line, &e)) {
            fputs(line, work);
            continue;
        }
        // No line is parsed once concerned is set, so after a match this stays the address of the
        // entry found, as hostDelete needs it below.
        snprintf(address, sizeof address, "%s", e.word[0]);
        if (e.count > 1 && !strcmp(e.word[1], hostname)) {
            concerned = true;  // the whole line goes
            continue;
        }
        // Words 0 and 1 are dealt with already, so 0 can stand for "not an alias here".
        int alias = 0;
        for (int k = 2; k < e.count && !alias; k++)
            if (!strcmp(e.word[k], hostname)) alias = k;
        if (!alias) {
            fputs(line, work);
            continue;
        }
        concerned = true;
        // The line is rebuilt from its words; the original spacing and a comment behind them are
        // not carried over.
        for (int k = 0; k < e.count; k++)
            if (k != alias) fprintf(work, "%s ", e.word[k]);
        fputs("\n", work);
    }
    if (!concerned) {
        printf("%s is not in table.  Delete failed.\n", hostname);
        fclose(work);
        fclose(hosts);
        // Nothing was changed, so the work file is a mere copy and the hosts file stays as it is.
        remove(hostTmpFile);
    } else {
        commit(work, hosts);
    }
    if (hostDelete(hostname, address) != OK)
        printf("Attempt to delete Host Name %s with IP address %s failed, errno=%d\n", hostname, address, errno);
    return 0;
}

int hostListCmd() {
    FILE* hosts = fopen(hostFile, "r");
    if (!hosts) {
        printf("Host file missing. ");
        printf("Nothing to print.  Exiting...\n");
        return -1;
    }
    char line[HOST_LINE_MAX + 1];
    while (fgets(line, sizeof line, hosts)) printf("%s", line);
    fclose(hosts);
    return 0;
}

}  // namespace

namespace mgmt {

int fileCopy(const char* from, const char* to) {
    FILE* in = fopen(from, "rb");
    if (!in) return -1;
    FILE* out = fopen(to, "wb");
    if (!out) {
        fclose(in);
        return -1;
    }
    char buf[1024];
    size_t n;
    int rc = 0;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        if (fwrite(buf, 1, n, out) != n) {
            rc = -1;
            break;
        }
    if (ferror(in)) rc = -1;
    fclose(in);
    // Buffered data may reach the file only at the close, so a failure there counts as a failed
    // copy.
    if (fclose(out) != 0) rc = -1;
    return rc;
}

int fileCommit(FILE* work, const char* workName, const char* file) {
    // The order matters: fflush hands the buffer to the system, ferror finds earlier failed
    // writes, and fsync gets the data to the medium. Only then may the old file go.
    bool ok = fflush(work) == 0 && !ferror(work) && fsync(fileno(work)) == 0;
    if (fclose(work) != 0) ok = false;
    if (!ok) {
        // remove can change errno, so the first error is kept; EIO stands in when the failure left
        // none.
        int e = errno;
        remove(workName);
        errno = e ? e : EIO;
        return -1;
    }
    return fileRename(const_cast<char*>(workName), const_cast<char*>(file));
}

void fileRecover(const char* workName, const char* file) {
    FILE* fp = fopen(file, "r");
    // An existing file wins even with a work file beside it, since that one may come from a
    // rewrite that never finished.
    if (fp) {
        fclose(fp);
        return;
    }
    fp = fopen(workName, "r");
    if (!fp) return;
    fclose(fp);
    rename(workName, file);
}

}  // namespace mgmt

extern "C" {

int hostRC(void) {
    buildNames();
    mgmt::fileRecover(hostTmpFile, hostFile);
    FILE* fp = fopen(hostFile, "r");
    if (!fp) return 0;
    char line[HOST_LINE_MAX + 1];
    for (int lineNo = 0; fgets(line, sizeof line, fp); lineNo++) {
        Entry e;
        if (!parse(line, &e)) continue;
        // parse has its own copy, so this cut only tidies the line for the messages below.
        line[strcspn(line, "\r\n")] = 0;
        char* address = e.word[0];
        // A line with an address alone still goes round once, with an empty name, and a refusal by
        // hostAdd is reported.
        for (int k = 1; k < e.count || k == 1; k++) {
            char* name = k < e.count ? e.word[k] : (char*)"";
            if (hostAdd(name, address) == OK) continue;
            printf("Host file, line %d: %s\n", lineNo, line);
            if (k == 1)
                printf("Attempt to add Host Name %s with IP address %s failed\n", name, address);
            else
                printf("Attempt to add Alias %s with IP address %s failed\n", name, address);
            perror("hostAdd");
        }
    }
    fclose(fp);
    return 0;
}

int host(char* func, char* hostname, char* inetaddr) {
    // A number where a text goes is no name to look at.
    const char* args[] = {func, hostname, inetaddr};
    for (const char* arg : args)
        if (arg && !shellArgIsString(arg)) {
            printf("Usage: host \"add\", \"hostname\", \"inetaddr\" | \"delete\", \"hostname\" | \"list\"\n");
            return -1;
        }
    buildNames();
    if (func && !strcmp(func, "list")) return hostListCmd();
    bool add = func && !strcmp(func, "add");
    bool del = func && !strcmp(func, "delete");
    if (!add && !del) {
        printf("Invalid function %s\n", func ? func : "");
        return 0;
    }
    if (!hostname || (add && !inetaddr)) {
        printf("Usage: host \"add\", \"hostname\", \"inetaddr\" | \"delete\", \"hostname\" | \"list\"\n");
        return -1;
    }
    // Only add writes the name into the file; for delete such a name simply matches no word.
    if (add && !nameStorable(hostname)) {
        printf("Host Name %s may not hold blanks, '#' or control characters\n", hostname);
        return -1;
    }
    return add ? hostAddCmd(hostname, inetaddr) : hostDeleteCmd(hostname);
}

}  // extern "C"
