// epbench -- start rate of external programs through the runner against a plain
// posix_spawn + waitpid loop.
//
//   epbench [--count N] [--rounds R]
//
// Each round runs both, alternating (plain first): N starts (default 2000) of
// "/bin/sh -c /bin/true". The runner: epRun, epRead until the child's end, epClose;
// the round ends once the reaper has reaped every child. The plain loop:
// posix_spawn of the same command line, waitpid. It prints starts per second per
// round, the medians with their spread and the ratio runner / plain.
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "server/extprog/extprog.h"

extern char** environ;

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "epbench: %s\n", what);
    exit(1);
}

double plainRound(int count) {
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>("/bin/true"), nullptr};
    double start = now();
    for (int i = 0; i < count; ++i) {
        pid_t pid;
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) die("posix_spawn");
        int status;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) die("waitpid");
    }
    return count / (now() - start);
}

double runnerRound(int count) {
    char command[] = "/bin/true";
    char* arguments[] = {command, nullptr};
    if (!epInit()) die("epInit");
    double start = now();
    for (int i = 0; i < count; ++i) {
        ExtProg* p = epRun(arguments, nullptr);
        if (p == nullptr) die("epRun");
        char buffer[64];
        int n;
        while ((n = epRead(p, sizeof buffer, buffer)) >= 0) {
            if (n == 0) die("epRead: the child should have ended");
        }
        epClose(p);
    }
    epDone(); // waits until the reaper has reaped the last child
    return count / (now() - start);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    int count = 2000, rounds = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--count" && i + 1 < argc)
            count = std::max(1, atoi(argv[++i]));
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else {
            fprintf(stderr, "usage: %s [--count N] [--rounds R]\n", argv[0]);
            return 2;
        }
    }
    unsetenv("COMSPEC");
    /* Only failures reach the console; the runner logs every child's end at level 4. */
    logInit(nullptr);
    logSetup(nullptr, 1, 2, 0, 0);
    printf("program starts: %d of /bin/sh -c /bin/true per round, %d rounds (plain, then runner)\n",
           count, rounds);
    std::vector<double> plain, runner;
    for (int r = 1; r <= rounds; ++r) {
        plain.push_back(plainRound(count));
        runner.push_back(runnerRound(count));
        printf("round %d: plain %.0f/s, runner %.0f/s\n", r, plain.back(), runner.back());
        fflush(stdout);
    }
    double p = median(plain), e = median(runner);
    printf("median: plain %.0f/s (%.0f-%.0f), runner %.0f/s (%.0f-%.0f)\n", p,
           *std::min_element(plain.begin(), plain.end()),
           *std::max_element(plain.begin(), plain.end()), e,
           *std::min_element(runner.begin(), runner.end()),
           *std::max_element(runner.begin(), runner.end()));
    printf("ratio runner/plain: %.2f (target >= 0.80: %s)\n", e / p,
           e / p >= 0.8 ? "met" : "MISSED");
    return 0;
}
