// common/log -- the process-wide log: threshold filter, record prefix, log file with
// daily, numbered and stamped rotation, console echo and the record hook. The log lock
// (a recursive mutex) guards all of the state below and the shared formatting buffer.
#include "common/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/system.h"
#include "common/text.h"

namespace {

constexpr const char* LOG_FILE = "common/log";
constexpr int PREFIX_MAX = 64; // "%Y%m%d %H%M%S " + "%.1u " + 15 + " "

struct LogState {
    char* path = nullptr; // converted to the native separator; none: no file
    int fd = -1;
    bool echo = false;
    LogHook hook = nullptr;
    unsigned history = 0;
    uint64_t sizeLimit = 0;
    time_t lastTime = 0; // time of the last record since start or last rotation, 0 = none
    struct tm lastTm = {};
    char* buffer = nullptr; // shared by logVPrintf
    size_t bufferSize = 0;
};

LogState state;
// Read without the lock to filter records and to see whether the log is started.
std::atomic<SysMutex> logMutex{0};
std::atomic<unsigned> globalThreshold{0};
std::atomic<time_t (*)(void)> logClock{nullptr};

time_t now() {
    time_t (*clock)(void) = logClock.load(std::memory_order_relaxed);
    return clock ? clock() : time(nullptr);
}

void lock(int line) {
    sysRequestMutex(logMutex.load(std::memory_order_acquire), SYS_WAIT_FOREVER, LOG_FILE, line);
}
void unlock() { sysReleaseMutex(logMutex.load(std::memory_order_acquire)); }

bool passes(const LogFacility* facility, unsigned level) {
    if (facility != nullptr && facility->level >= 0)
        return level <= static_cast<unsigned>(facility->level);
    return level <= globalThreshold.load(std::memory_order_relaxed);
}

// Writes all of text, giving up silently on an error: a log that cannot be written
// must not stop the program, and the record still reaches console and hook.
void writeAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

int openLog(const char* path) { return sysOpen(path, O_WRONLY | O_APPEND | O_CREAT, 0777); }

void closeLog() {
    if (state.fd >= 0) close(state.fd);
    state.fd = -1;
}

// The path split at the last "." of the whole path (directories included): base is
// everything before it, the extension the dot and the rest, or empty.
struct PathParts {
    std::string base;
    std::string extension;
};

PathParts splitPath(const char* path) {
    std::string p(path);
    size_t dot = p.rfind('.');
    if (dot == std::string::npos) return {p, ""};
    return {p.substr(0, dot), p.substr(dot)};
}

std::string numberedName(const PathParts& parts, unsigned number) {
    char figures[16];
    snprintf(figures, sizeof figures, "%.3u", number);
    return parts.base + "-" + figures + parts.extension;
}

std::string datedName(const PathParts& parts, const char* format, const struct tm& tm) {
    char stamp[32];
    strftime(stamp, sizeof stamp, format, &tm);
    return parts.base + "-" + stamp + parts.extension;
}

// Moves the current file to name; when that fails the current file is deleted so the
// log starts afresh instead of growing without end. Called with the file closed.
void moveCurrent(const std::string& name) {
    if (rename(state.path, name.c_str()) == 0)
        state.lastTime = 0;
    else
        unlink(state.path);
}

void rotate(int mode, time_t t) {
    PathParts parts = splitPath(state.path);
    switch (mode) {
    case LOG_ROTATE_NUMBERED: {
        unsigned n = state.history;
        unlink(numberedName(parts, n - 1).c_str());
        for (unsigned i = n - 1; i-- > 0;)
            rename(numberedName(parts, i).c_str(), numberedName(parts, i + 1).c_str());
        moveCurrent(numberedName(parts, 0));
        break;
    }
    case LOG_ROTATE_DAILY: {
        // The day history + 1 days before t, counted in calendar days of local time.
        struct tm old;
        localtime_r(&t, &old);
        old.tm_mday -= static_cast<int>(state.history) + 1;
        old.tm_isdst = -1;
        time_t oldTime = mktime(&old);
        localtime_r(&oldTime, &old);
        unlink(datedName(parts, "%Y%m%d", old).c_str());
        if (state.lastTime != 0) moveCurrent(datedName(parts, "%Y%m%d", state.lastTm));
        break;
    }
    case LOG_ROTATE_STAMPED:
        if (state.lastTime != 0) moveCurrent(datedName(parts, "%Y%m%d-%H%M%S", state.lastTm));
        break;
    }
}

// Called under the lock before a record is written.
void rotateIfDue(time_t t, const struct tm& tm) {
    if (state.fd < 0 || state.history == 0) return;
    if (state.sizeLimit == 0) {
        if (state.lastTime == 0 || state.lastTime >= t || state.lastTm.tm_mday == tm.tm_mday)
            return;
        closeLog();
        rotate(LOG_ROTATE_DAILY, t);
    } else {
        struct stat st;
        if (fstat(state.fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < state.sizeLimit)
            return;
        closeLog();
        rotate(LOG_ROTATE_NUMBERED, t);
    }
    state.fd = openLog(state.path);
}

void echoLine(const char* prefix, int prefixLength, const char* line, int length) {
    std::string out;
    out.reserve(static_cast<size_t>(prefixLength + length) + 1);
    // The console shows the time but not the date (its first 9 characters).
    if (prefixLength > 9) out.append(prefix + 9, static_cast<size_t>(prefixLength - 9));
    for (int i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        out.push_back(c >= 16 && c <= 126 ? static_cast<char>(c) : '.');
    }
    out.push_back('\n');
    fwrite(out.data(), 1, out.size(), stdout);
}

} // namespace

extern "C" {

int logInit(LogHook hook) {
    if (logMutex.load(std::memory_order_acquire) != 0) return 1;
    SysMutex m = sysCreateMutex();
    if (m == 0) return 0;
    state = LogState{};
    state.hook = hook;
    globalThreshold = 0;
    logMutex.store(m, std::memory_order_release);
    return 1;
}

void logDone(void) {
    SysMutex m = logMutex.load(std::memory_order_acquire);
    if (m == 0) return;
    lock(__LINE__);
    closeLog();
    free(state.path);
    free(state.buffer);
    state = LogState{};
    globalThreshold = 0;
    logMutex.store(0, std::memory_order_release);
    sysReleaseMutex(m);
    sysCloseMutex(m);
}

int logSetup(const char* path, int consoleEcho, unsigned threshold, unsigned history,
             uint64_t sizeLimit) {
    if (logMutex.load(std::memory_order_acquire) == 0) return 0;
    char* native = nullptr;
    int fd = -1;
    if (path != nullptr && path[0] != '\0') {
        native = strdup(path);
        if (native == nullptr) return 0;
        pathToNative(native);
        // The file is opened before anything changes: a bad path keeps the old log.
        fd = openLog(native);
        if (fd < 0) {
            free(native);
            return 0;
        }
    }
    lock(__LINE__);
    closeLog();
    state.fd = fd;
    free(state.path);
    state.path = native;
    state.echo = consoleEcho != 0;
    globalThreshold = threshold;
    state.history = history;
    state.sizeLimit = sizeLimit;
    unlock();
    return 1;
}

int logEnabled(const LogFacility* facility, unsigned level) {
    // Before the log is started every record goes to the standard output.
    if (logMutex.load(std::memory_order_acquire) == 0) return 1;
    return passes(facility, level);
}

void logWrite(const LogFacility* facility, unsigned level, int length, const char* text) {
    if (text == nullptr)
        length = 0, text = "";
    else if (length < 0)
        length = static_cast<int>(strlen(text));
    if (logMutex.load(std::memory_order_acquire) == 0) {
        fwrite(text, 1, static_cast<size_t>(length), stdout);
        fputc('\n', stdout);
        fflush(stdout);
        return;
    }
    if (!passes(facility, level)) return;

    time_t t = now();
    struct tm tm;
    localtime_r(&t, &tm);
    char prefix[PREFIX_MAX];
    int prefixLength = static_cast<int>(strftime(prefix, sizeof prefix, "%Y%m%d %H%M%S ", &tm));
    prefixLength +=
        snprintf(prefix + prefixLength, sizeof prefix - static_cast<size_t>(prefixLength), "%.1u ",
                 level % 10);
    if (facility != nullptr)
        prefixLength += snprintf(
            prefix + prefixLength, sizeof prefix - static_cast<size_t>(prefixLength), "%.*s ",
            static_cast<int>(strnlen(facility->name, sizeof facility->name)), facility->name);

    lock(__LINE__);
    rotateIfDue(t, tm);
    // All lines of a record go to the file in one write, so a record is never torn.
    std::string file;
    const char* end = text + length;
    const char* line = text;
    for (;;) {
        const char* lf =
            static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* lineEnd = lf ? lf : end;
        if (lf && lineEnd > line && lineEnd[-1] == '\r') --lineEnd;
        int lineLength = static_cast<int>(lineEnd - line);
        if (state.fd >= 0) {
            file.append(prefix, static_cast<size_t>(prefixLength));
            file.append(line, static_cast<size_t>(lineLength));
            file.push_back('\n');
        }
        if (state.echo) echoLine(prefix, prefixLength, line, lineLength);
        if (state.hook) state.hook(prefixLength, prefix, lineLength, line);
        if (!lf) break;
        line = lf + 1;
    }
    if (state.fd >= 0) writeAll(state.fd, file.data(), file.size());
    if (state.echo) fflush(stdout);
    state.lastTime = t;
    state.lastTm = tm;
    unlock();
}

void logText(const LogFacility* facility, unsigned level, const char* text) {
    logWrite(facility, level, -1, text);
}

void logVPrintf(const LogFacility* facility, unsigned level, const char* format, va_list args) {
    if (format == nullptr) return;
    if (logMutex.load(std::memory_order_acquire) == 0) {
        // Not started: no lock and no shared buffer yet, format on the heap.
        char* text = nullptr;
        va_list copy;
        va_copy(copy, args);
        int n = vasprintf(&text, format, copy);
        va_end(copy);
        if (n >= 0) logWrite(facility, level, n, text);
        free(text);
        return;
    }
    if (!passes(facility, level)) return;
    lock(__LINE__);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(state.buffer, state.bufferSize, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) >= state.bufferSize) {
        free(state.buffer);
        state.bufferSize = static_cast<size_t>(n) + 1;
        state.buffer = static_cast<char*>(malloc(state.bufferSize));
        if (state.buffer == nullptr) {
            state.bufferSize = 0;
            n = -1;
        } else {
            va_copy(copy, args);
            n = vsnprintf(state.buffer, state.bufferSize, format, copy);
            va_end(copy);
        }
    }
    if (n >= 0) logWrite(facility, level, n, state.buffer);
    unlock();
}

void logPrintf(const LogFacility* facility, unsigned level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logVPrintf(facility, level, format, args);
    va_end(args);
}

void logRotate(void) {
    if (logMutex.load(std::memory_order_acquire) == 0) return;
    lock(__LINE__);
    if (state.path != nullptr) {
        closeLog();
        if (state.history == 0)
            unlink(state.path);
        else
            rotate(state.sizeLimit == 0 ? LOG_ROTATE_STAMPED : LOG_ROTATE_NUMBERED, now());
        state.fd = openLog(state.path);
    }
    unlock();
}

void logLock(void) {
    if (logMutex.load(std::memory_order_acquire) != 0) lock(__LINE__);
}

void logUnlock(void) {
    if (logMutex.load(std::memory_order_acquire) != 0) unlock();
}

void logSetClock(time_t (*clock)(void)) { logClock.store(clock, std::memory_order_relaxed); }

} // extern "C"
