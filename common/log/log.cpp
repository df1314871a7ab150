// common/log/log -- the process-wide log: threshold filter, record prefix, log file with
// daily, numbered and stamped rotation, console echo and the record hook.
//
// A record is built by the thread that logs it, outside every lock: the level check
// first, then the text formatted, the prefix made (the local time cached per thread
// and second), the lines split with their control characters escaped, and the
// console text, all in buffers of that thread. Under the log lock (a recursive
// mutex; logLock hands it to callers reading the log tail) the record is appended to
// the pending batch and the hook sees its lines, so hook and file see records in the
// same order. A record that finds no writer at work makes its thread the writer:
// under writerMutex it takes the whole pending batch, writes it with one write()
// (split where a rotation falls due) and its console text with one fwrite. Once it
// has taken a batch, the next record appended makes its own thread the writer
// instead (the turn passes on); the old writer finishes its batch and returns. A
// writer that finds nothing pending and no successor ends the turn. So no thread
// waits for the disk under the log lock, no thread writes for others for longer
// than one batch (a writer that went on while records kept arriving would, under a
// steady stream from other threads, never get back to its own work: a main loop
// that logged once would stop taking requests), the records of one thread keep their
// order, and none is left behind: a record is written by its own thread or by the
// writer that was at work when it was appended.
//
// The log lock guards the pending batch, the writer's turn and the hook. writerMutex
// guards the file: its path, descriptor, size, history, size limit and the time of
// the last record written. Lock order: writerMutex, then the log lock. Nothing waits
// for writerMutex while holding the log lock, so logSetup, logRotate and logDone
// must not be called by a thread that holds logLock.
#include "common/log/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "common/base/system.h"
#include "common/base/text.h"

namespace {

constexpr const char* LOG_FILE = "common/log";
constexpr int PREFIX_MAX = 64;            // "%Y%m%d %H%M%S " + "%.1u " + 15 + " "
constexpr size_t kKeepBuffer = 64 * 1024; // larger buffers are given back after use

/* The file and its rotation state; guarded by writerMutex. */
struct FileState {
    char* path = nullptr; // converted to the native separator; none: no file
    int fd = -1;
    uint64_t size = 0; // of the open file, read per batch and counted within it
    unsigned history = 0;
    uint64_t sizeLimit = 0;
    time_t lastTime = 0; // time of the last record since start or last rotation, 0 = none
    int lastDay = 0;     // its day of the month
};

/* Records appended but not written yet. marks holds, per record, where its file text
 * ends, its time and day: a rotation is decided record by record. */
struct Batch {
    struct Mark {
        size_t fileEnd;
        time_t time;
        int day;
    };
    std::string file;
    std::string console;
    std::vector<Mark> marks;

    void clear() {
        if (file.capacity() > kKeepBuffer) std::string().swap(file);
        if (console.capacity() > kKeepBuffer) std::string().swap(console);
        file.clear();
        console.clear();
        marks.clear();
    }
};

FileState state;         // writerMutex
Batch pending;           // log lock
bool writerBusy = false; // log lock: a thread is writing (or about to write) the pending records
// Log lock: the writer has taken a batch, so the next record appended takes the turn.
bool turnOffered = false;
uint64_t writerTurn = 0; // log lock: counts the turns; a writer whose turn passed returns
Batch writing;           // writerMutex: the batch being written
LogHook hook = nullptr;  // set by logInit, read under the log lock
std::mutex writerMutex;
// Read without the lock to filter records and to see whether the log is started.
std::atomic<SysMutex> logMutex{0};
std::atomic<unsigned> globalThreshold{0};
std::atomic<bool> echo{false};
std::atomic<time_t (*)(void)> logClock{nullptr};
std::atomic<unsigned> generation{0}; // changes with logInit: per-thread time caches restart
std::atomic<int> syslogFacility{-1}; // -1: records do not go to the system log

int syslogPriority(unsigned level) {
    switch (level) {
    case 0:
        return LOG_ERR;
    case 1:
    case 2:
        return LOG_WARNING;
    case 3:
        return LOG_NOTICE;
    case 4:
        return LOG_INFO;
    default:
        return LOG_DEBUG;
    }
}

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

/* ---- building a record (the logging thread, no lock) ----------------------------- */

/* The thread's buffers. depth is above 0 while the thread builds a record, so that a
 * record logged from inside (a hook that logs) gets buffers of its own. */
struct Scratch {
    std::string text;    // logVPrintf's formatted text
    std::string file;    // the record's lines as they go to the file
    std::string console; // and to the console
    std::vector<size_t> lineStarts;
    int depth = 0;
    // The local time of the last record of this thread, its day and its "%Y%m%d %H%M%S ".
    unsigned generation = ~0u;
    time_t time = 0;
    int day = 0;
    char stamp[20] = {};
    size_t stampLength = 0;
};
thread_local Scratch tScratch;

/* Appends line with its control characters escaped: LF, CR and tab as \n, \r and \t,
 * the others (and DEL) as \xHH. With keepTab a tab stays as it is. */
void appendEscaped(std::string& out, const char* line, size_t length, bool keepTab) {
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c >= 0x20 && c != 0x7F) || (c == '\t' && keepTab)) continue;
        out.append(line + start, i - start);
        start = i + 1;
        char escape[5] = {'\\', 0, 0, 0, 0};
        switch (c) {
        case '\n':
            escape[1] = 'n';
            break;
        case '\r':
            escape[1] = 'r';
            break;
        case '\t':
            escape[1] = 't';
            break;
        default:
            std::snprintf(escape + 1, sizeof escape - 1, "x%02x", c);
            break;
        }
        out.append(escape);
    }
    out.append(line + start, length - start);
}

void appendConsole(std::string& out, const char* prefix, int prefixLength, const char* line,
                   size_t length) {
    // The console shows the time but not the date (its first 9 characters).
    if (prefixLength > 9) out.append(prefix + 9, static_cast<size_t>(prefixLength - 9));
    size_t at = out.size();
    out.append(line, length);
    for (size_t i = at; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c < 16 || c > 126) out[i] = '.';
    }
    out.push_back('\n');
}

/* The prefix of a record made now; *time and *day receive its time and day. */
int makePrefix(Scratch& s, const LogFacility* facility, unsigned level, char* prefix, time_t* time,
               int* day) {
    time_t t = now();
    unsigned g = generation.load(std::memory_order_relaxed);
    if (g != s.generation || t != s.time) {
        struct tm tm;
        localtime_r(&t, &tm);
        s.stampLength = strftime(s.stamp, sizeof s.stamp, "%Y%m%d %H%M%S ", &tm);
        s.day = tm.tm_mday;
        s.time = t;
        s.generation = g;
    }
    *time = t;
    *day = s.day;
    std::memcpy(prefix, s.stamp, s.stampLength);
    int n = static_cast<int>(s.stampLength);
    prefix[n++] = static_cast<char>('0' + level % 10);
    prefix[n++] = ' ';
    if (facility != nullptr) {
        size_t name = strnlen(facility->name, sizeof facility->name);
        std::memcpy(prefix + n, facility->name, name);
        n += static_cast<int>(name);
        prefix[n++] = ' ';
    }
    return n;
}

/* ---- writing (the writer, under writerMutex) -------------------------------------- */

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

// Log files are private to the program's user and group: records name users, peers
// and addresses.
int openLog(const char* path) { return sysOpen(path, O_WRONLY | O_APPEND | O_CREAT, 0640); }

void closeLog() {
    if (state.fd >= 0) close(state.fd);
    state.fd = -1;
}

void reopenLog() {
    state.fd = openLog(state.path);
    struct stat st;
    state.size = state.fd >= 0 && fstat(state.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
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

std::string datedName(const PathParts& parts, const char* format, time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, format, &tm);
    return parts.base + "-" + stamp + parts.extension;
}

/* The dated name for the current file, or, when a file of that name is there already
 * (two rotations within one second), the first free one with "-1", "-2" ... after the
 * stamp: a rotation never renames the current file over an older one. */
std::string freeDatedName(const PathParts& parts, const char* format, time_t t) {
    std::string name = datedName(parts, format, t);
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) return name;
    PathParts stamped = splitPath(name.c_str());
    if (parts.extension.empty()) stamped = {name, ""};
    for (unsigned n = 1; n < 10000; ++n) {
        std::string other = stamped.base + "-" + std::to_string(n) + stamped.extension;
        if (lstat(other.c_str(), &st) != 0) return other;
    }
    return name;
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
        unlink(datedName(parts, "%Y%m%d", mktime(&old)).c_str());
        if (state.lastTime != 0) moveCurrent(freeDatedName(parts, "%Y%m%d", state.lastTime));
        break;
    }
    case LOG_ROTATE_STAMPED:
        if (state.lastTime != 0) moveCurrent(freeDatedName(parts, "%Y%m%d-%H%M%S", state.lastTime));
        break;
    }
}

// Before a record of time t and day is written, with unwritten bytes of the batch
// before it: whether the file is to be rotated first.
bool rotationDue(time_t t, int day, size_t unwritten) {
    if (state.fd < 0 || state.history == 0) return false;
    if (state.sizeLimit == 0)
        return state.lastTime != 0 && state.lastTime < t && state.lastDay != day;
    return state.size + unwritten >= state.sizeLimit;
}

void rotateNow(time_t t) {
    closeLog();
    rotate(state.sizeLimit == 0 ? LOG_ROTATE_DAILY : LOG_ROTATE_NUMBERED, t);
    reopenLog();
}

// Writes the batch to the file (rotating between records where due) and to the
// console, then empties it.
void writeBatch(Batch& b) {
    // The size is read once per batch (someone may have truncated the file) and
    // counted from there.
    struct stat st;
    if (state.fd >= 0 && state.sizeLimit != 0 && fstat(state.fd, &st) == 0)
        state.size = static_cast<uint64_t>(st.st_size);
    size_t from = 0, at = 0;
    for (const Batch::Mark& m : b.marks) {
        if (rotationDue(m.time, m.day, at - from)) {
            if (at > from) writeAll(state.fd, b.file.data() + from, at - from);
            state.size += at - from;
            from = at;
            rotateNow(m.time);
        }
        at = m.fileEnd;
        state.lastTime = m.time;
        state.lastDay = m.day;
    }
    if (state.fd >= 0 && at > from) {
        writeAll(state.fd, b.file.data() + from, at - from);
        state.size += at - from;
    }
    if (!b.console.empty()) {
        fwrite(b.console.data(), 1, b.console.size(), stdout);
        fflush(stdout);
    }
    b.clear();
}

// Writes what is pending now (logSetup, logRotate, logDone: what was logged before
// the call); the caller holds writerMutex, so no writer is inside a batch. Records
// appended meanwhile are the writer's of the turn.
void writePending() {
    lock(__LINE__);
    std::swap(pending, writing);
    unlock();
    if (!writing.marks.empty()) writeBatch(writing);
}

// The writer's turn: takes and writes pending batches; the caller holds writerMutex.
// Each batch taken offers the turn to the next record; once another thread has taken
// it, this one returns (what is pending is the new writer's). Under the same lock
// that finds nothing pending and no successor, the turn ends.
void writeTurn(uint64_t turn) {
    for (;;) {
        lock(__LINE__);
        if (writerTurn != turn) {
            unlock();
            return;
        }
        std::swap(pending, writing);
        bool done = writing.marks.empty();
        if (done) writerBusy = false;
        turnOffered = !done;
        unlock();
        if (done) return;
        writeBatch(writing);
    }
}

// Builds the record in the thread's buffers, appends it and lets the hook see it.
void emit(const LogFacility* facility, unsigned level, size_t length, const char* text) {
    Scratch& tls = tScratch;
    Scratch local;
    Scratch& s = tls.depth == 0 ? tls : local;
    s.depth++;
    char prefix[PREFIX_MAX];
    time_t t;
    int day;
    int prefixLength = makePrefix(tls, facility, level, prefix, &t, &day);
    const bool toConsole = echo.load(std::memory_order_relaxed);
    s.file.clear();
    s.console.clear();
    s.lineStarts.clear();
    const char* end = text + length;
    const char* line = text;
    for (;;) {
        const char* lf =
            static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* lineEnd = lf ? lf : end;
        if (lf && lineEnd > line && lineEnd[-1] == '\r') --lineEnd;
        size_t lineLength = static_cast<size_t>(lineEnd - line);
        s.file.append(prefix, static_cast<size_t>(prefixLength));
        s.lineStarts.push_back(s.file.size());
        appendEscaped(s.file, line, lineLength, true);
        if (toConsole) appendConsole(s.console, prefix, prefixLength, line, lineLength);
        // syslog(3) takes its own lock and stamps the time itself; the facility name
        // stays in front of the text.
        if (int f = syslogFacility.load(std::memory_order_relaxed); f >= 0) {
            const char* escaped = s.file.data() + s.lineStarts.back();
            int n = static_cast<int>(s.file.size() - s.lineStarts.back());
            if (facility != nullptr)
                syslog(f | syslogPriority(level), "%.*s %.*s",
                       static_cast<int>(strnlen(facility->name, sizeof facility->name)),
                       facility->name, n, escaped);
            else
                syslog(f | syslogPriority(level), "%.*s", n, escaped);
        }
        s.file.push_back('\n');
        if (!lf) break;
        line = lf + 1;
    }

    lock(__LINE__);
    pending.file.append(s.file);
    pending.console.append(s.console);
    pending.marks.push_back({pending.file.size(), t, day});
    // The first record after a quiet spell makes its thread the writer, and so does
    // the first one after the writer took a batch; otherwise the writer at work
    // takes this record with the others.
    const bool leader = !writerBusy || turnOffered;
    uint64_t turn = 0;
    if (leader) {
        writerBusy = true;
        turnOffered = false;
        turn = ++writerTurn;
    }
    if (hook != nullptr) {
        for (size_t i = 0; i < s.lineStarts.size(); ++i) {
            size_t start = s.lineStarts[i];
            size_t stop = i + 1 < s.lineStarts.size()
                              ? s.lineStarts[i + 1] - static_cast<size_t>(prefixLength) - 1
                              : s.file.size() - 1;
            hook(prefixLength, prefix, static_cast<int>(stop - start), s.file.data() + start);
        }
    }
    unlock();
    if (s.file.capacity() > kKeepBuffer) std::string().swap(s.file);
    if (s.console.capacity() > kKeepBuffer) std::string().swap(s.console);
    s.depth--;
    if (leader) {
        std::lock_guard<std::mutex> w(writerMutex);
        writeTurn(turn);
    }
}

} // namespace

std::string logEscaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    appendEscaped(out, value.data(), value.size(), false);
    return out;
}

extern "C" {

int logInit(LogHook h) {
    if (logMutex.load(std::memory_order_acquire) != 0) return 1;
    SysMutex m = sysCreateMutex();
    if (m == 0) return 0;
    {
        std::lock_guard<std::mutex> w(writerMutex);
        state = FileState{};
        pending.clear();
        writerBusy = false;
        turnOffered = false;
        hook = h;
    }
    globalThreshold = 0;
    echo = false;
    generation.fetch_add(1, std::memory_order_relaxed);
    logMutex.store(m, std::memory_order_release);
    return 1;
}

void logDone(void) {
    SysMutex m = logMutex.load(std::memory_order_acquire);
    if (m == 0) return;
    std::lock_guard<std::mutex> w(writerMutex);
    writePending(); // what was logged until now is written
    lock(__LINE__);
    closeLog();
    free(state.path);
    state = FileState{};
    pending.clear();
    writing.clear();
    hook = nullptr;
    globalThreshold = 0;
    echo = false;
    if (syslogFacility.exchange(-1) >= 0) closelog();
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
    std::lock_guard<std::mutex> w(writerMutex);
    writePending(); // records logged before the switch go where they were meant to
    closeLog();
    state.fd = fd;
    struct stat st;
    state.size = fd >= 0 && fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    free(state.path);
    state.path = native;
    state.history = history;
    state.sizeLimit = sizeLimit;
    echo = consoleEcho != 0;
    globalThreshold = threshold;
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
    emit(facility, level, static_cast<size_t>(length), text);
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
    // Formatted into the thread's own buffer (a record logged while this one is built,
    // by a hook, uses one of its own).
    Scratch& tls = tScratch;
    std::string local;
    std::string& text = tls.depth == 0 ? tls.text : local;
    if (text.size() < 256) text.resize(256);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) >= text.size()) {
        try {
            text.resize(static_cast<size_t>(n) + 1);
        } catch (...) {
            return; // no memory for the text: the record is dropped
        }
        va_copy(copy, args);
        n = vsnprintf(text.data(), text.size(), format, copy);
        va_end(copy);
    }
    if (n < 0) return;
    emit(facility, level, static_cast<size_t>(n), text.data());
    if (text.capacity() > kKeepBuffer) std::string().swap(text);
}

void logPrintf(const LogFacility* facility, unsigned level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logVPrintf(facility, level, format, args);
    va_end(args);
}

void logRotate(void) {
    if (logMutex.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> w(writerMutex);
    writePending(); // what was logged before the request belongs to the old file
    if (state.path != nullptr) {
        closeLog();
        if (state.history == 0)
            unlink(state.path);
        else
            rotate(state.sizeLimit == 0 ? LOG_ROTATE_STAMPED : LOG_ROTATE_NUMBERED, now());
        reopenLog();
    }
}

void logLock(void) {
    if (logMutex.load(std::memory_order_acquire) != 0) lock(__LINE__);
}

void logUnlock(void) {
    if (logMutex.load(std::memory_order_acquire) != 0) unlock();
}

int logSetOwner(uint32_t uid, uint32_t gid) {
    if (logMutex.load(std::memory_order_acquire) == 0) return 1;
    std::lock_guard<std::mutex> w(writerMutex);
    if (state.fd < 0) return 1;
    return fchown(state.fd, uid, gid) == 0 ? 1 : 0;
}

void logSetSyslog(int facility) {
    int old = syslogFacility.exchange(facility < 0 ? -1 : facility);
    if (facility >= 0 && old != facility) openlog(nullptr, LOG_PID | LOG_NDELAY, facility);
    if (facility < 0 && old >= 0) closelog();
}

void logSetClock(time_t (*clock)(void)) { logClock.store(clock, std::memory_order_relaxed); }

} // extern "C"
