// Unit tests of store/storelock: the store lock between threads and between
// processes, its time-out and the wait notice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "store/storelock.h"
#include "tests/common/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

class StoreLockTest : public ::testing::Test {
protected:
    // A child process that holds the file lock until it is told to go; returns its
    // pid and the pipe end that releases it.
    pid_t holder(int* release) {
        int ready[2], go[2];
        EXPECT_EQ(0, pipe(ready));
        EXPECT_EQ(0, pipe(go));
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(storeLockPath(store).c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
            char c = 1;
            if (write(ready[1], &c, 1) != 1) _exit(1);
            if (read(go[0], &c, 1) < 0) _exit(1);
            _exit(0);
        }
        char c;
        EXPECT_EQ(1, read(ready[0], &c, 1));
        close(ready[0]);
        close(ready[1]);
        close(go[0]);
        *release = go[1];
        return pid;
    }
    TempDir temp{"storelock"};
    const std::string store = temp.path();
};

TEST_F(StoreLockTest, CreatesTheLockFileOwnerOnly) {
    StoreLock lock;
    ASSERT_EQ(0, storeLockTake(store, 1000, &lock));
    EXPECT_TRUE(lock.held());
    struct stat st {};
    ASSERT_EQ(0, stat((store + "/.tavelin").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(storeLockPath(store).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(EINVAL, storeLockTake(store, 0, &lock)); // not recursive
    lock.release();
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(ENOENT, storeLockTake(store + "/missing", 0, &lock));
}

TEST_F(StoreLockTest, AnotherProcessMakesItWaitAndTimeOut) {
    StoreLock first;
    ASSERT_EQ(0, storeLockTake(store, 1000, &first)); // creates the file
    first.release();

    int release = -1;
    pid_t pid = holder(&release);
    StoreLock lock;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ETIMEDOUT, storeLockTake(store, 300, &lock));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_FALSE(lock.held());

    // Without a limit it says once that it waits, then gets the lock when the other
    // process lets go.
    std::atomic<int> told{0};
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        char c = 1;
        EXPECT_EQ(1, write(release, &c, 1));
    });
    EXPECT_EQ(0, storeLockTake(store, -1, &lock, [&] { ++told; }));
    EXPECT_EQ(1, told.load());
    EXPECT_TRUE(lock.held());
    releaser.join();
    close(release);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(0, status);
}

TEST_F(StoreLockTest, ThreadsOfOneProcessTakeItInTurn) {
    std::atomic<int> inside{0}, most{0};
    long counter = 0; // guarded by the store lock
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                StoreLock lock;
                ASSERT_EQ(0, storeLockTake(store, 10000, &lock));
                int now = ++inside;
                if (now > most) most = now;
                ++counter;
                --inside;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(1, most.load());
    EXPECT_EQ(800, counter);
}

TEST_F(StoreLockTest, AThreadWaitsForTheOtherWithinItsTime) {
    StoreLock held;
    ASSERT_EQ(0, storeLockTake(store, 1000, &held));
    std::thread other([&] {
        StoreLock lock;
        EXPECT_EQ(ETIMEDOUT, storeLockTake(store, 100, &lock));
        EXPECT_EQ(0, storeLockTake(store, 5000, &lock));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    StoreLock moved(std::move(held)); // moving keeps it held
    EXPECT_FALSE(held.held());
    EXPECT_TRUE(moved.held());
    moved.release();
    other.join();
}

} // namespace
