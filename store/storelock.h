/* store/storelock -- the store lock that every writer of the mail store takes around
 * each read-modify-write: an advisory flock on "<store>/.tavelin/store.lock" (the
 * management module, tavmigr's recount, any other program), and, inside a process,
 * one mutex, so that the threads of one process queue instead of polling the file.
 * A StoreLock is held by one thread and released by its destructor or release().
 * Never take it twice on one thread: it is not recursive. Nothing logs. */
#ifndef TAVELIN_STORE_STORELOCK_H
#define TAVELIN_STORE_STORELOCK_H

#include <functional>
#include <string>

class StoreLock {
public:
    StoreLock() = default;
    ~StoreLock() { release(); }
    StoreLock(StoreLock&& other) noexcept;
    StoreLock& operator=(StoreLock&& other) noexcept;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    bool held() const { return fd_ >= 0; }
    /* Drops the file lock and the process mutex; nothing when not held. */
    void release();

private:
    friend int storeLockTake(const std::string&, int, StoreLock*, const std::function<void()>&);
    int fd_ = -1;
};

/* Path of the lock file of a store: "<store>/.tavelin/store.lock". */
std::string storeLockPath(const std::string& store);

/* Takes the lock of the store into *lock (which must not hold one: EINVAL), creating the
 * folder ".tavelin" (0700) and the empty lock file (0600) when they are missing.
 * timeoutMs bounds the wait; below 0 it waits without limit, calling onWait (when
 * given) once, before the first wait, when somebody else holds the lock. 0 once
 * held; ETIMEDOUT when the time ran out; the errno of creating or opening the file
 * otherwise. */
int storeLockTake(const std::string& store, int timeoutMs, StoreLock* lock,
                  const std::function<void()>& onWait = {});

#endif
