// tests/common/forkready -- a child process that tells the test when it is ready
// (for example once it owns a named event), and its exit code.
//
//   pid_t child = forkReady([](int ready) { ...; write(ready, "r", 1); ...; return 0; });
//   ASSERT_GT(child, 0);
//   EXPECT_EQ(0, exitCode(child));      // or killChild(child)
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Forks a child that runs body(fd) and exits with its result; body writes 'r' to fd
// once it is ready. Returns the child's pid after it is ready, or minus the pid when
// it ended without saying so (-1 when it could not be started).
template <typename Body>
pid_t forkReady(Body body) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        int result = body(p[1]);
        _exit(result);
    }
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return -1;
    }
    char c = 0;
    ssize_t n = read(p[0], &c, 1);
    close(p[0]);
    return n == 1 && c == 'r' ? pid : -pid;
}

// The exit code of a child that ended by itself; -1000 when it did not.
inline int exitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1000;
    return WEXITSTATUS(status);
}

// Ends a child that would run on (SIGKILL) and reaps it.
inline void killChild(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}
