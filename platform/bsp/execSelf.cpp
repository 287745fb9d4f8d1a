// Starting a program built as this one, directly or through the emulator the
// build runs under.
#include "platform/bsp/execSelf.h"
#include "platform/bsp/lastWords.h"

#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

// Replaces the running process, so a return from either function means the start failed.
// pfExecSelf leaves its last words, finds its own file through /proc/self/exe and passes the path
// to pfExecProgram, which puts the emulator's words in front where the build has one.
int pfExecProgram(const char* path, char* const argv[], char* const envp[]) {
#ifdef BF_EXEC_EMULATOR
    // "emulator [option...]", then the program with the same argv[0].
    std::vector<std::string> words;
    for (const char* s = BF_EXEC_EMULATOR; *s;) {
        size_t len = strcspn(s, " ");
        if (len) words.emplace_back(s, len);
        s += len + (s[len] ? 1 : 0);
    }
    std::vector<char*> args;
    // These pointers lead into the strings of words, which must stay unchanged until the exec.
    for (std::string& w : words) args.push_back(w.data());
    static char argv0Option[] = "-0";
    if (argv[0]) {
        args.push_back(argv0Option);
        args.push_back(argv[0]);
    }
    args.push_back(const_cast<char*>(path));
    for (int k = 1; argv[0] && argv[k]; k++) args.push_back(argv[k]);
    args.push_back(nullptr);
    execvpe(args[0], args.data(), envp);
#else
    execve(path, argv, envp);
#endif
    return -1;
}

int pfExecSelf(char* const argv[], char* const envp[]) {
    pfLastWords("board process starts its program again (a reset, or the factory step)");
    char exe[PATH_MAX];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return -1;
    exe[n] = 0;
    return pfExecProgram(exe, argv, envp);
}
