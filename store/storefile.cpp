// store/storefile -- bounded reads, the atomic write and line splitting for the store.
// The only state is the test seam's fault step (an atomic).
#include "store/storefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/base/system.h"
#include "common/crypto/crypto.h"

namespace {

// Reads files whole under a size bound, replaces them through a temporary file, and converts
// between text and lines. A write passes through tempName, an exclusive open, writeAll, fsync,
// close, rename and syncDirectory, in that order; each step must succeed before the next, so the
// target's name only moves to complete, synced data. Reads and writes report failure as an errno
// value, not through errno itself. testFault is shared by all threads, and storeFileWrite asks
// faultAt about it at four steps.
std::atomic<int> testFault{0};

bool faultAt(int step) { return testFault.load(std::memory_order_relaxed) == step; }

// Writes all of data; 0 or errno.
int writeAll(int fd, std::string_view data) {
    size_t at = 0;
    // A write may take fewer bytes than offered, so the loop continues from at; a result of 0
    // becomes EIO because retrying it could spin forever.
    while (at < data.size()) {
        ssize_t n = write(fd, data.data() + at, data.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        at += static_cast<size_t>(n);
    }
    return 0;
}

// Syncs the directory that holds a renamed entry, so the rename survives a crash.
int syncDirectory(const std::string& dir) {
    tav::Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    // EINVAL is tolerated because some file systems cannot sync a directory; the rename has
    // already happened by then.
    if (fsync(fd.get()) != 0 && errno != EINVAL) return errno;
    return 0;
}

// "<dir>/.<name>.<12 random hex figures>".
bool tempName(const std::string& dir, std::string_view name, std::string* temp) {
    unsigned char random[6];
    if (!rndBytes(sizeof random, random)) return false;
    // Two figures per byte and the terminator: 6 random bytes need 13 characters.
    char hex[2 * sizeof random + 1];
    cryptoHex(sizeof random, random, hex);
    temp->assign(dir).append("/.").append(name).append(".").append(hex);
    return true;
}

} // namespace

int storeFileRead(const std::string& path, size_t maxBytes, std::string* text,
                  struct stat* status) {
    tav::Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd) return errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return EFBIG;
    std::string data;
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    for (;;) {
        // With maxBytes 10000 and a file of 5000 bytes, the full buffer grows to 9096, and the
        // next read returns 0 if the file did not grow. A full 9096 would grow to 10000, never
        // beyond.
        if (got == data.size()) {
            // The file may have grown since fstat; read on to its end within the bound.
            if (data.size() >= maxBytes) {
                // At the bound, one extra byte tells a file of exactly maxBytes, which is
                // accepted, from a longer one.
                char probe;
                ssize_t n = read(fd.get(), &probe, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return errno;
                if (n > 0) return EFBIG;
                break;
            }
            data.resize(std::min(maxBytes, data.size() + 4096));
        }
        ssize_t n = read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            cryptoWipe(data.data(), data.size());
            return error;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // Cuts off the zero bytes that resize added beyond what was read, also when the file shrank
    // after fstat.
    data.resize(got);
    if (status) *status = st;
    text->swap(data);
    cryptoWipe(data.data(), data.size()); // the old contents may be a password file
    return 0;
}

int storeFileWrite(const std::string& path, std::string_view data) {
    size_t slash = path.rfind('/');
    // "a" gives ".", "/a" gives "/", "/s/u/a" gives "/s/u". The temporary file goes into the
    // target's own directory because rename cannot cross file systems.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                       : std::string_view(path).substr(slash + 1);
    if (name.empty()) return EINVAL;

    std::string temp;
    tav::Fd fd;
    // Only a name collision (EEXIST) leads to another attempt with fresh random figures; other
    // errors return at once.
    for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
        if (!tempName(dir, name, &temp)) return EIO;
        if (faultAt(1)) return EIO;
        fd.reset(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return errno;
    }
    if (!fd) return EEXIST;

    // The error arrives by value, so errno is read before reset and unlink can change it.
    auto fail = [&](int error) {
        fd.reset();
        unlink(temp.c_str());
        return error;
    };
    struct stat old;
    if (lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
        (old.st_uid != geteuid() || old.st_gid != getegid())) {
        // Only root may give a file away; anyone else writes it as their own.
        if (fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
        }
        fchmod(fd.get(), 0600);
    }
    int error = faultAt(2) ? EIO : writeAll(fd.get(), data);
    if (error) return fail(error);
    if (faultAt(3) || fsync(fd.get()) != 0) return fail(faultAt(3) ? EIO : errno);
    // release gives up ownership first, so the descriptor is not closed again by fail or the
    // destructor. A close error still counts as a failed write, as the old file is in place until
    // the rename.
    if (close(fd.release()) != 0) return fail(errno);
    if (faultAt(4) || rename(temp.c_str(), path.c_str()) != 0)
        return fail(faultAt(4) ? EIO : errno);
    return syncDirectory(dir);
}

std::vector<std::string> storeFileSplitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        size_t stop = end == std::string_view::npos ? text.size() : end;
        // The CR goes only when an LF follows: "a\r\nb\r" gives "a" and "b\r".
        size_t cut =
            stop > at && end != std::string_view::npos && text[stop - 1] == '\r' ? stop - 1 : stop;
        lines.emplace_back(text.substr(at, cut - at));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return lines;
}

// Not an exact inverse of the split: "a\r\nb" comes back as "a\nb\n". No lines give an empty text.
std::string storeFileJoinLines(const std::vector<std::string>& lines) {
    size_t size = 0;
    for (const std::string& line : lines)
        size += line.size() + 1;
    std::string text;
    text.reserve(size);
    for (const std::string& line : lines)
        text.append(line).push_back('\n');
    return text;
}

// The step stays set until another call changes it, and it affects writes on every thread.
void storeFileTestFault(int step) { testFault.store(step, std::memory_order_relaxed); }
