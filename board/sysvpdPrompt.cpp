// The operator's prompts of the vital product data commands: a field asked
// for on the console, and the y/n confirmations.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "board/sysvpd.h"
#include "pf/ios.h"
#include "pf/task.h"

namespace {

// Drops what was typed before the question.
void discardInput() {
    taskDelay(10);
    ioctl(STD_IN, FIORFLUSH, 0);
    taskDelay(1);
}

// One line of at most max characters, without its line end; false at the
// end of input.
bool readLine(char* buf, int max) {
    if (!fgets(buf, max + 1, stdin)) return false;
    size_t n = strcspn(buf, "\r\n");
    bool whole = buf[n] != 0;
    buf[n] = 0;
    // The rest of an over-long line is not the next answer.
    if (!whole) {
        int c;
        while ((c = getchar()) != EOF && c != '\n') {
        }
    }
    return true;
}

bool blankOrControl(const char* s) {
    for (; *s; s++)
        if (*s != ' ' && !iscntrl((unsigned char)*s)) return false;
    return true;
}

// The answer's first non-blank character.
int firstKey(const char* s) {
    while (*s == ' ' || *s == '\t') s++;
    return (unsigned char)*s;
}

// -1 for an answer that begins with a yes, else 0 (an empty answer too).
int ask(const char* prompt) {
    discardInput();
    printf("%s", prompt);
    char line[9];
    if (!readLine(line, 8)) return 0;
    int c = firstKey(line);
    return c == 'Y' || c == 'y' ? -1 : 0;
}

}  // namespace

extern "C" {

int setParam(const char* label, char* field, int width, int flags) {
    if (!field || width <= 0) return 0;
    char current[81];
    int n = 0;
    while (n < width && n < 80 && field[n]) {
        current[n] = field[n];
        n++;
    }
    current[n] = 0;
    if (!isalnum((unsigned char)current[0])) current[0] = 0;
    for (;;) {
        discardInput();
        char prompt[200];
        int promptLen = snprintf(prompt, sizeof prompt, "%s : %s - ", label ? label : "", current);
        printf("%s", prompt);
        char answer[81];
        if (!readLine(answer, 80)) return 0;
        if ((flags & 2) && !isalnum((unsigned char)answer[0]) && current[0] == 0) {
            printf("*** NOTICE: A valid entry is required ***\n");
            continue;
        }
        if (flags & 1) {
            printf("%*s", promptLen, "reenter - ");
            char again[81];
            if (!readLine(again, 80)) return 0;
            if (strcmp(answer, again) != 0) {
                printf("** INPUT MISSMATCH - ENTER VALUE AGAIN **\n");
                continue;
            }
        }
        if (blankOrControl(answer)) return 0;
        if (!strcmp(answer, ".")) {
            field[0] = 0;
            return 0;
        }
        int len = (int)strnlen(answer, (size_t)width);
        memcpy(field, answer, (size_t)len);
        memset(field + len, 0, (size_t)(width - len));
        return 0;
    }
}

// An empty answer is not taken for a yes.
int confirm(void) { return ask(" (Y/n)? "); }

int confirmN(void) { return ask(" (y/N)? "); }

}  // extern "C"
