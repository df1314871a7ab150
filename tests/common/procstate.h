// tests/common/procstate -- what a test left behind, read from /proc: open
// descriptors, child processes and zombies of this process, and files in a private
// temporary directory that the whole test program uses as TMP; and reading what a
// child wrote into a pipe.
//
//   static auto* const tmp = ::testing::AddGlobalTestEnvironment(new ScratchTmp);
//   class Ctx : public LeakCheckedTest {};   // every test must leave nothing
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace procstate {

// Descriptor numbers open in this process, with what each refers to.
inline std::vector<std::pair<int, std::string>> descriptors() {
    std::vector<std::pair<int, std::string>> out;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        if (fd == own) continue;
        char target[512] = "";
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0) target[n] = '\0';
        out.emplace_back(fd, target);
    }
    closedir(dir);
    return out;
}

inline std::string describe(const std::vector<std::pair<int, std::string>>& fds) {
    std::ostringstream text;
    for (const auto& [fd, target] : fds)
        text << " " << fd << "->" << target;
    return text.str();
}

struct Process {
    pid_t pid;
    char state; // 'R', 'S', 'Z', ...
};

// Processes whose parent is this process, from /proc/PID/stat.
inline std::vector<Process> children() {
    std::vector<Process> out;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return out;
    const pid_t self = getpid();
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
        size_t close = line.rfind(')');
        if (close == std::string::npos || close + 4 > line.size()) continue;
        char state = line[close + 2];
        long ppid = strtol(line.c_str() + close + 4, nullptr, 10);
        if (ppid == self) out.push_back({static_cast<pid_t>(atol(e->d_name)), state});
    }
    closedir(dir);
    return out;
}

inline std::vector<std::string> files(const std::string& directory) {
    std::vector<std::string> out;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return out;
    while (dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            out.emplace_back(e->d_name);
    }
    closedir(dir);
    return out;
}

// Everything that can be read from fd until its end (a pipe from a child, a file);
// the descriptor is closed.
inline std::string readToEnd(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    close(fd);
    return out;
}

// The private TMP of the test program (empty before ScratchTmp set it up).
inline std::string& tmpDir() {
    static std::string dir;
    return dir;
}

} // namespace procstate

// Gives the test program a temporary directory of its own as TMP (before anything
// reads it) and fails the program when a file is left in it at the end.
class ScratchTmp : public ::testing::Environment {
public:
    void SetUp() override {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavscratch-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp " << pattern;
            return;
        }
        procstate::tmpDir() = pattern;
        setenv("TMP", pattern.c_str(), 1);
    }
    void TearDown() override {
        const std::string& dir = procstate::tmpDir();
        if (dir.empty()) return;
        std::vector<std::string> left = procstate::files(dir);
        for (const std::string& name : left) {
            ADD_FAILURE() << "left in TMP: " << name;
            unlink((dir + "/" + name).c_str());
        }
        rmdir(dir.c_str());
    }
};

// A test that must leave no descriptor open, no child process and no file in the
// private TMP behind. Children still ending get a moment.
class LeakCheckedTest : public ::testing::Test {
protected:
    void SetUp() override { fdsBefore_ = procstate::descriptors(); }
    void TearDown() override {
        std::vector<procstate::Process> kids;
        for (int i = 0; i < 300; ++i) {
            kids = procstate::children();
            if (kids.empty()) break;
            usleep(10000);
        }
        for (const procstate::Process& p : kids)
            ADD_FAILURE() << "child process " << p.pid << " left, state " << p.state;
        std::vector<std::pair<int, std::string>> now = procstate::descriptors();
        EXPECT_EQ(fdsBefore_.size(), now.size())
            << "descriptors before:" << procstate::describe(fdsBefore_)
            << "\nafter:" << procstate::describe(now);
        if (!procstate::tmpDir().empty()) {
            std::vector<std::string> left = procstate::files(procstate::tmpDir());
            EXPECT_TRUE(left.empty()) << "files left in TMP, first: " << left.front();
        }
    }

private:
    std::vector<std::pair<int, std::string>> fdsBefore_;
};
