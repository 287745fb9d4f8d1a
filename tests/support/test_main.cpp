// Entry of every test executable.
//
// Each test case needs a process of its own (a fresh kernel and board, as
// ctest runs them one by one). Run by hand, the executable gives the same
// verdicts: unless the filter names one test, it runs every selected test in
// a child process of its own and sums up; a filter that names one test (as
// ctest passes it, or a developer under a debugger) runs it in this process.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pf/kernel.h"

namespace {

// Set in the children, so that they (and the restarts a board reset makes
// of them) run their one test here.
constexpr const char kChildEnv[] = "BF_TEST_CHILD";

bool asksForHelp(char** argv) {
    for (char** a = argv + 1; *a; a++)
        if (!strcmp(*a, "--help") || !strcmp(*a, "-h") || !strcmp(*a, "-?") || !strcmp(*a, "/?")) return true;
    return false;
}

bool namesOneTest(const std::string& filter) {
    return !filter.empty() && filter.find_first_of("*?:-") == std::string::npos;
}

// The arguments as given, without the filter.
std::vector<std::string> argsWithoutFilter(char** argv) {
    std::vector<std::string> out;
    for (char** a = argv; *a; a++) {
        if (!strncmp(*a, "--gtest_filter=", 15)) continue;
        out.push_back(*a);
    }
    return out;
}

int runChild(const std::vector<std::string>& base, const std::string& extra, std::string* output) {
    std::vector<std::string> args = base;
    args.push_back(extra);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int p[2] = {-1, -1};
    if (output && pipe(p) != 0) return -1;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        setenv(kChildEnv, "1", 1);
        if (output) {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
        }
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    if (output) {
        close(p[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) != 0) {
            if (n < 0) continue;
            output->append(buf, (size_t)n);
        }
        close(p[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

// The full names of the tests the filter selects, as the executable lists them.
bool selectedTests(const std::vector<std::string>& base, const std::string& filter, std::vector<std::string>* names) {
    std::vector<std::string> args = base;
    args.push_back("--gtest_list_tests");
    std::string listing;
    int status = runChild(args, "--gtest_filter=" + filter, &listing);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    bool disabledToo = GTEST_FLAG_GET(also_run_disabled_tests);
    std::string suite;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(at, end - at);
        at = end + 1;
        size_t hash = line.find("  #");
        if (hash != std::string::npos) line = line.substr(0, hash);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.empty()) continue;
        if (line[0] != ' ') {
            suite = line;  // "Suite."
            continue;
        }
        std::string test = line.substr(line.find_first_not_of(' '));
        bool disabled = !suite.compare(0, 9, "DISABLED_") || !test.compare(0, 9, "DISABLED_");
        if (disabled && !disabledToo) continue;
        names->push_back(suite + test);
    }
    return true;
}

int runEachInItsOwnProcess(char** argv) {
    std::vector<std::string> base = argsWithoutFilter(argv);
    std::vector<std::string> names;
    if (!selectedTests(base, GTEST_FLAG_GET(filter), &names)) {
        fprintf(stderr, "cannot list the tests of %s\n", argv[0]);
        return 1;
    }
    std::vector<std::string> failed;
    for (const std::string& name : names) {
        int status = runChild(base, "--gtest_filter=" + name, nullptr);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failed.push_back(name);
            if (WIFSIGNALED(status)) printf("[  CRASHED ] %s (signal %d)\n", name.c_str(), WTERMSIG(status));
        }
    }
    printf("[==========] %zu tests ran, each in its own process.\n", names.size());
    printf("[  PASSED  ] %zu tests.\n", names.size() - failed.size());
    if (!failed.empty()) {
        printf("[  FAILED  ] %zu tests, listed below:\n", failed.size());
        for (const std::string& name : failed) printf("[  FAILED  ] %s\n", name.c_str());
    }
    fflush(stdout);
    return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The board reset starts the process again with these arguments; keep
    // them as given, before the test framework takes its own options out.
    static std::vector<char*> args(argv, argv + argc + 1);
    pfArgv = args.data();
    bool help = asksForHelp(args.data());
    testing::InitGoogleTest(&argc, argv);
    if (help || getenv(kChildEnv) || GTEST_FLAG_GET(list_tests) || namesOneTest(GTEST_FLAG_GET(filter)))
        return RUN_ALL_TESTS();
    return runEachInItsOwnProcess(args.data());
}
