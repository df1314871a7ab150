// tests/common/stdout_capture -- redirects file descriptor 1 into a temporary file
// for the life of the object, so tests can read what the code printed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

class StdoutCapture {
public:
    StdoutCapture() {
        fflush(stdout);
        char name[] = "/tmp/tavcaptureXXXXXX";
        fd_ = mkstemp(name);
        unlink(name);
        saved_ = dup(1);
        dup2(fd_, 1);
    }
    ~StdoutCapture() {
        restore();
        close(fd_);
    }

    // Everything printed so far (stdio flushed first).
    std::string text() {
        fflush(stdout);
        std::string out;
        char buffer[4096];
        off_t at = 0;
        ssize_t n;
        while ((n = pread(fd_, buffer, sizeof buffer, at)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }

    void restore() {
        if (saved_ >= 0) {
            fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
        }
    }

private:
    int fd_ = -1;
    int saved_ = -1;
};
