// store/storelock -- the store's advisory lock. processMutex guards processHeld, which
// is set exactly while some StoreLock of this process holds the file lock.
#include "store/storelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/base/system.h"

namespace {

using Clock = std::chrono::steady_clock;

// Orders the threads of this process; the file lock orders the processes. held is
// set while a StoreLock of this process holds the file lock (a flag under a mutex
// and a condition rather than a timed mutex, whose timed wait the thread sanitizer
// does not see).
std::mutex processMutex;
std::condition_variable processFree;
bool processHeld = false; // guarded by processMutex

// Waits until no thread of this process holds the lock, then marks it held; false
// when the deadline passed first. forever: no deadline, onWait before waiting.
bool processTake(bool forever, Clock::time_point deadline, const std::function<void()>& tell) {
    std::unique_lock<std::mutex> lock(processMutex);
    if (processHeld) {
        if (forever) {
            lock.unlock();
            tell(); // outside the mutex: it may log, and the log may take its time
            lock.lock();
            processFree.wait(lock, [] { return !processHeld; });
        } else if (!processFree.wait_until(lock, deadline, [] { return !processHeld; })) {
            return false;
        }
    }
    processHeld = true;
    return true;
}

void processGive() {
    {
        std::lock_guard<std::mutex> lock(processMutex);
        processHeld = false;
    }
    processFree.notify_one();
}

} // namespace

StoreLock::StoreLock(StoreLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void StoreLock::release() {
    if (fd_ < 0) return;
    close(fd_); // ends the flock
    fd_ = -1;
    processGive();
}

std::string storeLockPath(const std::string& store) { return store + "/.tavelin/store.lock"; }

int storeLockTake(const std::string& store, int timeoutMs, StoreLock* lock,
                  const std::function<void()>& onWait) {
    if (lock->held()) return EINVAL; // not recursive: a second take would wait for itself
    const bool forever = timeoutMs < 0;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    bool told = false;
    auto tell = [&] {
        if (!told && onWait) onWait();
        told = true;
    };

    if (!processTake(forever, deadline, tell)) return ETIMEDOUT;
    // Given back on every return below but the last, where the StoreLock takes it.
    struct Owned {
        bool own = true;
        ~Owned() {
            if (own) processGive();
        }
    } owned;

    std::string dir = store + "/.tavelin";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    tav::Fd fd(open(storeLockPath(store).c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) return errno;

    for (auto pause = std::chrono::milliseconds(2);;) {
        if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        if (forever) {
            tell();
            while (flock(fd.get(), LOCK_EX) != 0)
                if (errno != EINTR) return errno;
            break;
        }
        Clock::time_point now = Clock::now();
        if (now >= deadline) return ETIMEDOUT;
        // Another process holds it: poll, more slowly the longer it takes.
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    lock->fd_ = fd.release();
    owned.own = false; // the StoreLock gives it back on release
    return 0;
}
