/* webadmin/site/sess -- the web session store: sessions in memory by identifier, their
 * files in a private directory, one request at a time per session, and the idle pass.
 * The store's mutex guards every session and file; see sess.h for who calls what. */
#include "webadmin/site/sess.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "common/base/system.h"
#include "common/base/text.h"
#include "common/crypto/crypto.h"
#include "common/log/log.h"
#include "webadmin/fcgi/fcgi.h"
#include "webadmin/fcgi/request.h"

// Hands web sessions to one request at a time and carries their values between memory and disk. A
// logon reserves a fresh identifier by creating an empty file, then puts a busy entry owning the
// connection into the map; a later request finds that entry or rebuilds it from the file. Setters
// and destruction only set flags: sessRelease acts on them, so each session handed out must be
// released once and not touched afterwards. Sessions without a connection live in memory only
// while held. Connections are taken out under the store's mutex but closed after it is dropped, so
// closing one never holds up other requests.
struct Session {
    std::string id;
    bool busy = false;    /* a request has it */
    bool changed = false; /* the values differ from the file */
    bool deleted = false; /* goes with its file at release */
    TvpConn* tvp = nullptr;
    std::vector<SessValue> values;
};

namespace {

LogFacility sessFacility = {"TAVWEB.APP", -1};

// The 36 characters of an identifier, indexed by sessNewId. sessIdValid must accept exactly this
// set, or fresh cookies would be refused when they come back.
constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr unsigned kCookieFlags = REQ_COOKIE_SECURE | REQ_COOKIE_HTTPONLY | REQ_COOKIE_LAX;
/* The largest file a session can have: the count and 255 values at their limits. */
constexpr size_t kFileMax = 4 + kSessValuesMax * (8 + kSessNameMax + kSessTextMax);

// Sessions are held by pointer, so the address given to a request stays valid while other entries
// come and go.
struct Store {
    std::mutex lock;
    // Shared by all sessions: a wake-up says only that some session was released, so a waiter must
    // look again for its own.
    std::condition_variable released;
    std::string dir;
    /* Ordered by identifier: the idle pass goes round from where it stopped. */
    std::map<std::string, std::unique_ptr<Session>> sessions;
    // The identifier last examined by the idle pass. It is kept as text rather than as an iterator
    // because that session may be erased between two passes.
    std::string idleCursor;
    time_t lastScan = 0;
};

Store g_store;
// Limits the log to one directory complaint per sessStart; the atomic exchange lets just one of
// several request threads write it.
std::atomic<bool> g_dirProblemLogged{false};
std::atomic<uint32_t> g_waitLimit{kSessWaitMax};
std::atomic<time_t (*)(void)> g_clock{nullptr};

time_t now() {
    time_t (*clock)(void) = g_clock.load();
    return clock != nullptr ? clock() : time(nullptr);
}

// Each byte is widened before its shift, so the result does not depend on the machine's byte
// order. The bytes 04 00 01 00 give 0x10004, which the codec reads as a text of 4 bytes.
uint32_t getLe32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void putLe32(std::string* out, uint32_t v) {
    char b[4] = {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
    out->append(b, 4);
}

bool nameValid(const char* name) {
    if (name == nullptr) return false;
    size_t n = strlen(name);
    return n >= 1 && n <= kSessNameMax;
}

// Linear search over at most 255 values. The pointer holds only until the vector next grows or
// loses an element, so callers use it at once.
SessValue* findValue(Session* s, const char* name) {
    for (SessValue& v : s->values)
        if (v.name == name) return &v;
    return nullptr;
}

std::string filePath(const std::string& dir, const std::string& id) { return dir + "/" + id; }

/* Makes the directory when it is missing and checks that it is ours alone: a real
 * directory (not a link), owned by this process's user, without access for group and
 * others. Files of anybody else could otherwise be planted or read there. Logs the
 * first refusal; no lock held. */
bool ensureDirectory(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        // EEXIST means that somebody else created the directory since the first lstat. That is no
        // failure, but the second lstat is then needed so that the checks below judge what is
        // really there.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            // Saved first, because the calls that follow may overwrite errno.
            int e = errno;
            if (!g_dirProblemLogged.exchange(true)) {
                char text[160];
                sysErrorText(e, sizeof text, text);
                logPrintf(&sessFacility, 1, "Cannot create the session directory %s, %s",
                          dir.c_str(), text);
            }
            return false;
        }
        if (lstat(dir.c_str(), &st) != 0) return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        if (!g_dirProblemLogged.exchange(true))
            logPrintf(&sessFacility, 1,
                      "The session directory %s is not a private directory of this user "
                      "(mode 0700, no link): no web sessions",
                      dir.c_str());
        return false;
    }
    return true;
}

/* The bytes of a session file, or none when it cannot be opened as a regular file. */
std::optional<std::string> readFile(const std::string& path) {
    // O_NOFOLLOW refuses a link in place of the file, and fstat then examines the opened file
    // itself, so the name cannot be switched between check and read.
    tav::Fd fd(sysOpen(path.c_str(), O_RDONLY | O_NOFOLLOW, 0));
    if (!fd) return std::nullopt;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes;
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        // Bounds the memory an oversized file can take: reading ends at most one 8192-byte buffer
        // beyond kFileMax, which is 4 + 255 * 65575 = 16721629 bytes.
        if (bytes.size() > kFileMax) break;
    }
    return bytes;
}

// A write may take only part of the bytes, so the loop goes on from where the last one ended; an
// interrupted call is repeated.
bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

/* Replaces the session's file through a temporary file and a rename, so that a
 * reader never sees half a file. Silent on failure (the values stay in memory). */
void saveFile(const std::string& dir, const Session& s) {
    std::string bytes = sessEncode(s.values);
    // The temporary file lies in the same directory because a rename is atomic only within one
    // file system. Its leading dot keeps it from passing sessIdValid, so it can be neither opened
    // as a session nor picked up by the age scan.
    std::string temp = dir + "/." + s.id + "-??????";
    tav::Fd fd(tempFileOpen(temp.data(), 0)); /* exclusive, 0600, never a link */
    if (!fd) return;
    bool ok = writeAll(fd.get(), bytes);
    // Closed before the rename; on any failure the temporary file is removed and the previous
    // session file stays as it was.
    fd.reset();
    if (!ok || rename(temp.c_str(), filePath(dir, s.id).c_str()) != 0) unlink(temp.c_str());
}

/* Removes a file the store made: only a regular file (a link planted under the name
 * is left alone, so nothing outside the directory is ever deleted). */
void removeFile(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
}

bool serverStopped(const Request* request) {
    const FcgiRequest* f = request != nullptr ? request->fcgi : nullptr;
    return f != nullptr && f->serverState != nullptr &&
           f->serverState->load() == FCGI_SERVER_STOPPED;
}

// Looks only at the flags recorded by earlier use of the connection. A server that closed quietly
// while the connection was idle is noticed by connectionDead instead.
bool connectionFailed(const TvpConn* conn) {
    return (tvpFlags(conn) & (TVP_FLAG_IOERROR | TVP_FLAG_CLOSED)) != 0;
}

/* Whether an idle connection is gone: the server closed it, it reports an error, or
 * it failed before. Never waits. */
bool connectionDead(const TvpConn* conn) {
    if (connectionFailed(conn)) return true;
    int fd = tvpSocket(conn);
    if (fd < 0) return true;
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, 0);
    // An interrupted poll proves nothing, so the connection counts as alive and a later idle pass
    // looks again.
    if (n < 0) return errno != EINTR;
    if (n == 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    char c;
    // Readable can mean waiting data or an orderly close. Peeking tells them apart without
    // consuming anything: 0 bytes is a close, while a byte stays in the socket for the next
    // reader.
    ssize_t r = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

/* Destroys the session of an identifier a logon was presented with: in memory it is
 * marked and goes at once when unused (else at its release); its file goes now. */
void destroyPresented(const std::string& id) {
    TvpConn* close = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_store.lock);
        auto it = g_store.sessions.find(id);
        if (it != g_store.sessions.end()) {
            // Set even when another request holds the session: from now on sessOpen refuses it,
            // and its release will not save it, so the file removed below does not come back.
            it->second->deleted = true;
            if (!it->second->busy) {
                close = it->second->tvp;
                g_store.sessions.erase(it);
            }
        }
        removeFile(filePath(g_store.dir, id));
    }
    tvpClose(close);
}

} // namespace

/* ---- codec and identifiers ---- */

std::string sessEncode(const std::vector<SessValue>& values) {
    std::string out;
    putLe32(&out, static_cast<uint32_t>(values.size()));
    for (const SessValue& v : values) {
        if (v.isText) {
            // Bit 16 marks a text and the low 16 bits hold its length, so "ab" gets the type
            // 0x10002. The same mask is applied when the text is appended, which keeps length and
            // bytes in step even for a longer text passed in directly.
            putLe32(&out, 0x10000u | static_cast<uint32_t>(v.text.size() & 0xFFFF));
        } else {
            putLe32(&out, 4);
        }
        putLe32(&out, static_cast<uint32_t>(v.name.size()));
        out += v.name;
        if (v.isText)
            out.append(v.text, 0, v.text.size() & 0xFFFF);
        else
            putLe32(&out, v.number);
    }
    return out;
}

std::vector<SessValue> sessDecode(std::string_view bytes) {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    // Throughout the loop at never exceeds n, because each advance follows a check of the bytes
    // left. That is why n - at cannot wrap round, and why the checks are written as subtractions
    // rather than as at + length.
    size_t n = bytes.size(), at = 4;
    if (n < 4) return {};
    uint32_t count = getLe32(p);
    // An empty file, as a logon creates it, already ended at the size check; a count of zero gives
    // the same empty result.
    if (count == 0 || count > kSessValuesMax) return {};
    std::vector<SessValue> values;
    for (uint32_t i = 0; i < count; ++i) {
        if (n - at < 8) return {};
        uint32_t type = getLe32(p + at), nameLength = getLe32(p + at + 4);
        at += 8;
        if (nameLength > kSessNameMax || n - at < nameLength) return {};
        SessValue v;
        v.name.assign(bytes.substr(at, nameLength));
        at += nameLength;
        uint32_t length = type & 0xFFFF;
        if (type & 0x10000) {
            if (n - at < length) return {};
            v.isText = true;
            v.text.assign(bytes.substr(at, length));
            at += length;
        } else {
            // A number must state the length 4; any other length rejects the whole file, since the
            // position of the next value would be in doubt.
            if (length != 4 || n - at < 4) return {};
            v.number = getLe32(p + at);
            at += 4;
        }
        values.push_back(std::move(v));
    }
    return values;
}

// This check also guards the file system: an accepted cookie becomes a file name, and without
// slash or dot it cannot lead out of the session directory.
bool sessIdValid(std::string_view id) {
    if (id.size() != kSessIdLength) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

std::string sessNewId(void) {
    std::string id;
    unsigned char random[32];
    // Usually one round is enough, as 32 bytes are drawn for 24 characters; another follows only
    // when more than 8 of them were rejected.
    while (id.size() < kSessIdLength) {
        if (!rndBytes(sizeof random, random)) return {};
        for (unsigned char b : random) {
            /* 252 is the largest multiple of 36 below 256: bytes above it are drawn
             * again, so that no character comes up more often than another. */
            if (b >= 252) continue;
            // For example, byte 200 gives 200 % 36 = 20, the character k. With bytes up to 251,
            // each character has exactly 7 byte values leading to it.
            id += kAlphabet[b % 36];
            if (id.size() == kSessIdLength) break;
        }
    }
    // The last random bytes would reveal characters of the identifier, so they do not stay on the
    // stack.
    cryptoWipe(random, sizeof random);
    return id;
}

void sessSetWaitLimit(uint32_t milliseconds) {
    g_waitLimit = milliseconds != 0 ? milliseconds : kSessWaitMax;
}

void sessSetClock(time_t (*clock)(void)) { g_clock = clock; }

std::string sessDirectory(void) {
    std::lock_guard<std::mutex> guard(g_store.lock);
    return g_store.dir;
}

size_t sessCount(void) {
    std::lock_guard<std::mutex> guard(g_store.lock);
    return g_store.sessions.size();
}

/* ---- the store ---- */

int sessStart(void) {
    // Only sets the path and resets the scan state; the directory is first made and checked at a
    // logon. The zero lastScan makes the first idle pass scan at once.
    std::lock_guard<std::mutex> guard(g_store.lock);
    g_store.dir = std::string(tempDir()) + "/tavweb";
    g_store.lastScan = 0;
    g_store.idleCursor.clear();
    g_dirProblemLogged = false;
    return 1;
}

void sessStop(void) {
    std::map<std::string, std::unique_ptr<Session>> gone;
    {
        std::lock_guard<std::mutex> guard(g_store.lock);
        // The map is emptied in one step under the lock, and the connections are closed from the
        // private copy.
        gone.swap(g_store.sessions);
    }
    for (auto& entry : gone)
        tvpClose(entry.second->tvp);
}

Session* sessOpen(Request* request, TvpConn* conn, int* result) {
    int dummy;
    // Lets the code below write the outcome without testing whether the caller wanted it. It
    // starts as SESS_NONE, which therefore holds for every early return.
    int& outcome = result != nullptr ? *result : dummy;
    outcome = SESS_NONE;
    std::string cookie;
    if (char* c = reqGetCookie(request, "SESSID")) {
        cookie = c;
        free(c);
    }
    bool presented = sessIdValid(cookie);
    std::string dir = sessDirectory();

    if (conn != nullptr) {
        /* A logon: whatever session the browser brought ends here, and the new one
         * gets an identifier nobody could have planted. */
        if (presented) destroyPresented(cookie);
        std::string id;
        bool made = false;
        if (ensureDirectory(dir)) {
            for (int attempt = 0; attempt < 16 && !made; ++attempt) {
                id = sessNewId();
                if (id.empty()) break;
                // O_EXCL makes the file the reservation of the identifier: creation fails if a
                // session file of that name exists, even one not in memory, and another identifier
                // is tried. The empty file also lets the session be opened again before any value
                // was saved.
                int fd = sysOpen(filePath(dir, id).c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
                if (fd >= 0) {
                    close(fd);
                    made = true;
                } else if (errno != EEXIST) {
                    // Errors such as a full disk or missing rights would strike every identifier
                    // alike, so further attempts are pointless.
                    break;
                }
            }
        }
        if (!made) {
            // The connection belongs to this function from the call on, so each failure path has
            // to close it.
            tvpClose(conn);
            return nullptr;
        }
        if (!reqSetCookie(request, "SESSID", id.c_str(), 0, nullptr, nullptr, kCookieFlags)) {
            // Without its cookie no browser could name this session, so the reserved file is taken
            // back.
            removeFile(filePath(dir, id));
            tvpClose(conn);
            return nullptr;
        }
        auto s = std::make_unique<Session>();
        s->id = id;
        s->busy = true;
        s->tvp = conn;
        Session* out = s.get();
        // Locked only for the insertion: the file already reserves the identifier, and the session
        // is entered as busy.
        std::lock_guard<std::mutex> guard(g_store.lock);
        g_store.sessions[id] = std::move(s);
        outcome = SESS_FOUND;
        return out;
    }

    if (!presented) return nullptr;
    // A steady clock keeps the wait right when the system time is changed.
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(g_waitLimit.load());
    TvpConn* failed = nullptr;
    Session* out = nullptr;
    {
        std::unique_lock<std::mutex> guard(g_store.lock);
        for (;;) {
            // Looked up anew on each turn, because while this request waited the session may have
            // been erased and freed.
            auto it = g_store.sessions.find(cookie);
            if (it == g_store.sessions.end()) {
                // Read under the store's lock, so that two requests with the same cookie cannot
                // both load the file and end up with separate copies; the second finds the first
                // one's busy entry.
                std::optional<std::string> bytes = readFile(filePath(g_store.dir, cookie));
                if (!bytes) break;
                auto s = std::make_unique<Session>();
                s->id = cookie;
                s->busy = true;
                s->values = sessDecode(*bytes);
                out = s.get();
                g_store.sessions[cookie] = std::move(s);
                outcome = SESS_FOUND;
                break;
            }
            Session* s = it->second.get();
            // A destroyed session still held elsewhere counts as none, so there is no point in
            // waiting for it.
            if (s->deleted) break;
            if (!s->busy) {
                s->busy = true;
                if (s->tvp != nullptr && connectionFailed(s->tvp)) {
                    failed = s->tvp;
                    s->tvp = nullptr;
                }
                out = s;
                outcome = SESS_FOUND;
                break;
            }
            /* Another request of this browser has it. This one holds nothing while it
             * waits and looks the session up again afterwards, so any number of
             * waiters can never block each other. */
            auto at = std::chrono::steady_clock::now();
            if (at >= deadline || serverStopped(request)) {
                outcome = SESS_BUSY;
                break;
            }
            // Waits in steps of at most 500 ms so that a server stop, which does not signal this
            // condition, is noticed soon. The last step is cut to the time left: with 200 ms to
            // the deadline it waits 200 ms.
            auto step = std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(kSessWaitStep), deadline - at);
            g_store.released.wait_for(guard, step);
        }
    }
    tvpClose(failed);
    return out;
}

void sessRelease(Session* s) {
    if (s == nullptr) return;
    TvpConn* close = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_store.lock);
        s->busy = false;
        auto it = g_store.sessions.find(s->id);
        // The connection is taken out before the erase, which frees the session. Values of a
        // destroyed session are not saved, as that would recreate its file.
        if (s->deleted) {
            close = s->tvp;
            removeFile(filePath(g_store.dir, s->id));
            if (it != g_store.sessions.end()) g_store.sessions.erase(it);
        } else {
            if (s->changed) {
                saveFile(g_store.dir, *s);
                s->changed = false;
            }
            // Must come after the save: the file is then the only place the values remain, and the
            // next sessOpen reads them from there.
            if (s->tvp == nullptr && it != g_store.sessions.end()) g_store.sessions.erase(it);
        }
    }
    // All waiters are woken because they may be waiting for different sessions; waking just one
    // could pick a request for which nothing has changed.
    g_store.released.notify_all();
    tvpClose(close);
}

// Only marks the session: the caller still holds it, can go on reading it, and must still call
// sessRelease, which does the removal.
void sessDestroy(Session* s, Request* request) {
    if (s == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(g_store.lock);
        s->deleted = true;
    }
    reqSetCookie(request, "SESSID", "", -1, nullptr, nullptr, kCookieFlags | REQ_COOKIE_MAXAGE);
}

const char* sessId(const Session* s) { return s != nullptr ? s->id.c_str() : nullptr; }

TvpConn* sessTvp(const Session* s) { return s != nullptr ? s->tvp : nullptr; }

int sessSetStr(Session* s, const char* name, int length, const char* text) {
    if (s == nullptr || !nameValid(name)) return 0;
    if (text == nullptr) {
        // Called before this function takes the lock, since sessDelete locks the same
        // non-recursive mutex itself. The result is 1 even when there was no such value.
        sessDelete(s, name);
        return 1;
    }
    // A negative length means that the text ends at its NUL; otherwise exactly length bytes are
    // taken.
    size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    if (n > kSessTextMax) return 0;
    try {
        std::lock_guard<std::mutex> guard(g_store.lock);
        SessValue* v = findValue(s, name);
        if (v == nullptr) {
            // The limit applies only to new names; a full session can still have its existing
            // values replaced.
            if (s->values.size() >= kSessValuesMax) return 0;
            s->values.push_back(SessValue{name, true, 0, std::string(text, n)});
        } else {
            v->isText = true;
            v->number = 0;
            v->text.assign(text, n);
        }
        s->changed = true;
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int sessSetInt(Session* s, const char* name, uint32_t number) {
    if (s == nullptr || !nameValid(name)) return 0;
    try {
        std::lock_guard<std::mutex> guard(g_store.lock);
        SessValue* v = findValue(s, name);
        if (v == nullptr) {
            if (s->values.size() >= kSessValuesMax) return 0;
            s->values.push_back(SessValue{name, false, number, {}});
        } else {
            // A value may change its kind, so the text is cleared along with the flag and no stale
            // content is left behind.
            v->isText = false;
            v->text.clear();
            v->number = number;
        }
        s->changed = true;
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int sessDelete(Session* s, const char* name) {
    if (s == nullptr || name == nullptr) return 0;
    std::lock_guard<std::mutex> guard(g_store.lock);
    for (auto it = s->values.begin(); it != s->values.end(); ++it) {
        if (it->name == name) {
            s->values.erase(it);
            s->changed = true;
            return 1;
        }
    }
    return 0;
}

const char* sessGetStr(Session* s, const char* name) {
    if (s == nullptr || name == nullptr) return nullptr;
    SessValue* v = findValue(s, name);
    return v != nullptr && v->isText ? v->text.c_str() : nullptr;
}

char* sessDupStr(Session* s, const char* name) {
    if (s == nullptr || name == nullptr) return nullptr;
    // The copy is made under the lock and belongs to the caller, so unlike the pointer from
    // sessGetStr it outlives later changes and the release.
    std::lock_guard<std::mutex> guard(g_store.lock);
    SessValue* v = findValue(s, name);
    return v != nullptr && v->isText ? strDupN(v->text.size(), v->text.c_str()) : nullptr;
}

int sessGetInt(Session* s, const char* name, uint32_t* out) {
    if (s == nullptr || name == nullptr || out == nullptr) return 0;
    std::lock_guard<std::mutex> guard(g_store.lock);
    SessValue* v = findValue(s, name);
    if (v == nullptr) return 0;
    if (!v->isText) {
        *out = v->number;
        return 1;
    }
    uint64_t value = 0;
    for (char c : v->text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit: the value is at most 4294967295 before a step, so ten times
        // that plus 9 still fits in 64 bits. The text 4294967296 is refused at its last digit.
        if (value > UINT32_MAX) return 0;
    }
    *out = static_cast<uint32_t>(value);
    return 1;
}

void sessIdle(void) {
    std::vector<TvpConn*> closing;
    std::string dir;
    bool scan = false;
    {
        std::lock_guard<std::mutex> guard(g_store.lock);
        auto& all = g_store.sessions;
        unsigned checked = 0;
        size_t looked = 0, total = all.size();
        // Finds the first identifier after the cursor even when the cursor's own session is gone;
        // past the end, the walk starts again at the beginning.
        auto it = all.upper_bound(g_store.idleCursor);
        // Two limits: looked ends the pass after one full round, checked after 33 connections were
        // examined. At most one session is erased per turn, so while looked is below the starting
        // total the map cannot be empty and begin() is valid.
        while (looked < total && checked < kSessIdleChecks) {
            if (it == all.end()) it = all.begin();
            ++looked;
            Session* s = it->second.get();
            if (s->busy || s->tvp == nullptr) {
                ++it;
                continue;
            }
            ++checked;
            // Copied before the possible erase, which frees the session and its identifier.
            // Skipped sessions do not move the cursor.
            g_store.idleCursor = s->id;
            if (connectionDead(s->tvp)) {
                closing.push_back(s->tvp);
                it = all.erase(it); /* its file stays: the values come back at the next open */
            } else {
                ++it;
            }
        }
        time_t t = now();
        if (!g_store.dir.empty() && t - g_store.lastScan > static_cast<time_t>(kSessScanPeriod)) {
            // Noted before the scan runs, so a directory that cannot be opened is also tried again
            // only after the full period.
            g_store.lastScan = t;
            dir = g_store.dir;
            scan = true;
        }
    }
    for (TvpConn* c : closing)
        tvpClose(c);
    if (!scan) return;

    /* Old files are looked for without the lock; whether their session is in memory is
     * decided under it. */
    std::vector<std::string> old;
    if (DIR* d = opendir(dir.c_str())) {
        time_t limit = now() - static_cast<time_t>(kSessFileAge);
        while (struct dirent* e = readdir(d)) {
            // Passes over the dot entries, unfinished temporary files and anything else that is
            // not named like a session.
            if (!sessIdValid(e->d_name)) continue;
            struct stat st;
            if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            // The later of the two times counts, so a file whose modification time was set back is
            // still judged by its last status change.
            time_t last = st.st_mtime > st.st_ctime ? st.st_mtime : st.st_ctime;
            if (last < limit) old.emplace_back(e->d_name);
        }
        closedir(d);
    }
    if (old.empty()) return;
    std::lock_guard<std::mutex> guard(g_store.lock);
    for (const std::string& id : old)
        if (g_store.sessions.find(id) == g_store.sessions.end()) removeFile(filePath(dir, id));
}
