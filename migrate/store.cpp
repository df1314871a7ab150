/* migrate/store -- migrateStore and copyMessage: writes the domains, users, mailboxes
 * and messages read from Weasel into the mail store under the destination directory.
 * Each user is built under a temporary name in its domain directory and renamed into
 * place when complete, so an interrupted run never leaves a half-copied user.
 * One thread; the copy buffers and the run statistics are file-level state. */
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <libxml/parser.h>

#include "common/base/system.h"
#include "common/config/config.h"
#include "common/crypto/crypto.h"
#include "common/log/log.h"
#include "migrate/migrate.h"

namespace {

/* Paths are limited to what the platform takes (4095 bytes on Linux); the domain and
 * user limits leave room for the names below them, as the store layout needs. */
constexpr size_t kPathMax = 4095;
constexpr size_t kDomainPathMax = kPathMax - 10;
constexpr size_t kUserPathMax = kPathMax - 13;
constexpr int kFolderDepthMax = 255;
constexpr size_t kMailboxNameMax = 65534;
constexpr size_t kCopyBuffer = 1 << 20;

/* What one run did, for the summary. */
struct Stats {
    unsigned long domains = 0, domainsExisting = 0, domainsFailed = 0, domainsRefused = 0;
    unsigned long users = 0, usersExisting = 0, usersFailed = 0, usersRefused = 0;
    unsigned long usersNoActive = 0, usersNoSource = 0, usersRedone = 0, usersDisabled = 0;
    unsigned long mailboxes = 0, messages = 0;
    unsigned long long bytes = 0;
    unsigned long messagesMissing = 0, messagesFailed = 0, messagesEmpty = 0, messagesBadName = 0,
                  messagesPathLong = 0, messagesNoUid = 0;
    unsigned long foldersBadName = 0, foldersTooDeep = 0, foldersFailed = 0;
    unsigned long foldersNewValidity = 0;
    unsigned long vcardsFailed = 0, filesFailed = 0;
};
Stats stats;

/* Test seam: TAVMIGR_TEST_STALL_AFTER=n stops the process (SIGSTOP) after the n-th
 * copied message, so a test can interrupt a user deterministically, or change the
 * destination and let the run go on (SIGCONT). */
unsigned long stallAfter = 0;
unsigned long copiedCount = 0;

struct MessageEntry {
    uint32_t uid;
    uint32_t flags;
    uint64_t size;
    std::string source; /* the file name as listed in imap.xml; empty for loose files */
};

struct MessageList {
    std::vector<MessageEntry> entries;
    uint32_t nextUid = 1;
    std::unordered_set<uint32_t> used;

    MessageList() { entries.reserve(128); }
    /* The UID for a message that asks for wanted (0: none): wanted when it is free,
     * else the next UID; 0 when that is taken too (the UIDs are used up at the top). */
    uint32_t pick(uint32_t wanted) const {
        if (wanted != 0 && !used.count(wanted)) return wanted;
        return used.count(nextUid) ? 0 : nextUid;
    }
    void add(uint32_t uid, uint32_t flags, uint64_t size, std::string source) {
        entries.push_back({uid, flags, size, std::move(source)});
        used.insert(uid);
        if (uid != UINT32_MAX && uid + 1 > nextUid) nextUid = uid + 1;
    }
};

struct MailboxEntry {
    uint32_t validity;
    uint64_t size;
    std::string name;
};

/* Nothing but white space (or nothing at all). */
bool isBlank(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return isspace(static_cast<unsigned char>(c)); });
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

/* Writes a whole small file; exclusive refuses an existing one. A failed write
 * removes what was created. */
bool writeFile(const std::string& path, const std::string& content, mode_t mode, bool exclusive) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    int fd = open(path.c_str(), flags, mode);
    if (fd < 0) return false;
    bool ok = writeAll(fd, content.data(), content.size());
    if (close(fd) != 0) ok = false;
    if (!ok) unlink(path.c_str());
    return ok;
}

/* Renames from to to unless to exists (a plain rename would replace an empty
 * directory); false with errno EEXIST when it does. */
bool renameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    /* A file system without the flag: check, then rename (one thread runs here). */
    if (exists(to)) {
        errno = EEXIST;
        return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

/* Writes a file that is never overwritten (subst.dat, domains.als): beside it under
 * a temporary name, then renamed into place only when complete and only when nothing
 * is there, so an interrupted run never leaves a partial file that later runs keep.
 * False with errno EEXIST when the file exists. */
bool writeFileOnce(const std::string& path, const std::string& content) {
    size_t slash = path.rfind('/');
    std::string temp = path.substr(0, slash + 1) + ".tavmigr-part-" + path.substr(slash + 1);
    unlink(temp.c_str());
    if (!writeFile(temp, content, kMigrFileMode, true)) return false;
    if (renameNoReplace(temp, path)) return true;
    int saved = errno;
    unlink(temp.c_str());
    errno = saved;
    return false;
}

void wipe(std::string& s) {
    cryptoWipe(s.data(), s.size());
    s.clear();
}

/* Names of one directory by lower-cased name, read on the first miss only, and the
 * directory opened once, so that its files are opened by their names alone (no walk
 * of the whole path per message). */
class NoCaseDir {
public:
    explicit NoCaseDir(std::string dir) : dir_(std::move(dir)) {}
    const std::string& dir() const { return dir_; }

    /* The directory's descriptor (AT_FDCWD with the full path as fallback when it
     * cannot be opened: names are then resolved from the current directory). */
    int fd() {
        if (!opened_) {
            opened_ = true;
            fd_ = tav::Fd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        return fd_.get();
    }

    /* The entry whose name equals name ignoring ASCII case, or none. */
    const std::string* find(std::string_view name) {
        load();
        auto it = names_.find(lower(name));
        return it == names_.end() ? nullptr : &it->second;
    }

    static std::string lower(std::string_view s) {
        std::string l(s);
        for (char& c : l)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return l;
    }

private:
    void load() {
        if (loaded_) return;
        loaded_ = true;
        DIR* d = opendir(dir_.c_str());
        if (!d) return;
        while (struct dirent* e = readdir(d))
            names_.emplace(lower(e->d_name), e->d_name);
        closedir(d);
    }

    std::string dir_;
    bool loaded_ = false, opened_ = false;
    tav::Fd fd_;
    std::unordered_map<std::string, std::string> names_;
};

/* Opens name in the directory dirFd (the full path when the directory could not be
 * opened, dirFd < 0). */
int openIn(int dirFd, const std::string& name, const std::string& path, int flags,
           mode_t mode = 0) {
    return dirFd >= 0 ? openat(dirFd, name.c_str(), flags, mode) : open(path.c_str(), flags, mode);
}

/* The copy buffers: the output holds a whole converted input block (at most two
 * bytes for each input byte). */
char* inBuffer() {
    static std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
    return buffer.get();
}
char* outBuffer() {
    static std::unique_ptr<char[]> buffer(new char[2 * kCopyBuffer]);
    return buffer.get();
}

/* The destination of a copy: its name in the directory outDir, or its path when
 * outDir is AT_FDCWD; path names it in messages either way. */
struct Destination {
    int outDir;
    const char* name;
    const char* path;
};

/* Copies from an open source descriptor (closed here); see copyMessage. known is the
 * source's status when the caller has read it already, else none. */
uint64_t copyFromFd(int in, const struct stat* known, const char* source, const Destination& to) {
    const char* destination = to.path;
    int out = openat(to.outDir, to.name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kMigrFileMode);
    if (out < 0) {
        logPrintf(&migrLogMain, 1, "Unable to create destination file %s",
                  logEscaped(destination).c_str());
        close(in);
        return 0;
    }
    /* The times are taken before reading, which may update the access time. */
    struct stat st;
    bool haveTimes = known != nullptr || fstat(in, &st) == 0;
    if (known != nullptr) st = *known;
    /* A regular file is read up to the size it had: the read that would only say
     * "end of file" is saved (one system call per message). */
    const bool sized = haveTimes && S_ISREG(st.st_mode);
    uint64_t taken = 0;
    char* ib = inBuffer();
    char* ob = outBuffer();
    uint64_t size = 0;
    /* lineOpen: bytes were copied after the last line feed (the last line so far has
     * no end yet); lastWasCr: the last of them is a CR. */
    bool lastWasCr = false, lineOpen = false, ok = true, readFailed = false;
    for (;;) {
        ssize_t n = read(in, ib, kCopyBuffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            readFailed = true;
            break;
        }
        if (n == 0) break;
        taken += static_cast<uint64_t>(n);
        const char* p = ib;
        const char* end = ib + n;
        size_t o = 0;
        while (p < end) {
            const char* lf =
                static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!lf) {
                size_t rest = static_cast<size_t>(end - p);
                memcpy(ob + o, p, rest);
                o += rest;
                lastWasCr = end[-1] == '\r';
                lineOpen = true;
                break;
            }
            size_t segment = static_cast<size_t>(lf - p);
            memcpy(ob + o, p, segment);
            o += segment;
            bool cr = segment ? p[segment - 1] == '\r' : lastWasCr;
            if (!cr) ob[o++] = '\r';
            ob[o++] = '\n';
            lastWasCr = lineOpen = false;
            p = lf + 1;
        }
        if (!writeAll(out, ob, o)) {
            ok = false;
            break;
        }
        size += o;
        if (sized && taken >= static_cast<uint64_t>(st.st_size)) break;
    }
    /* The last line ends in CR LF like every other (a CR already there is the first
     * half of it). */
    if (ok && lineOpen) {
        const char* tail = lastWasCr ? "\n" : "\r\n";
        size_t n = lastWasCr ? 1 : 2;
        if (writeAll(out, tail, n))
            size += n;
        else
            ok = false;
    }
    if (ok && haveTimes) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(out, times);
    }
    close(in);
    if (close(out) != 0) ok = false;
    if (!ok) {
        if (readFailed)
            logPrintf(&migrLogMain, 1, "Unable to read source file %s", logEscaped(source).c_str());
        else
            logPrintf(&migrLogMain, 1, "Unable to write destination file %s",
                      logEscaped(destination).c_str());
        unlinkat(to.outDir, to.name, 0);
        return 0;
    }
    return size;
}

/* Copies one opened message file (see copyFromFd) and counts it for the summary.
 * Gives the size, 0 when nothing was copied: an empty source leaves an empty file,
 * which is removed; a failed copy has removed its own. */
uint64_t copyCounted(int in, const struct stat* known, const std::string& source,
                     const Destination& to) {
    uint64_t size = copyFromFd(in, known, source.c_str(), to);
    if (size == 0) {
        struct stat st;
        if (fstatat(to.outDir, to.name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            unlinkat(to.outDir, to.name, 0);
            stats.messagesEmpty++;
        } else {
            stats.messagesFailed++;
        }
        return 0;
    }
    stats.messages++;
    stats.bytes += size;
    if (stallAfter && ++copiedCount == stallAfter) {
        fprintf(stderr, "tavmigr: stalled for the test after %lu messages\n", copiedCount);
        fflush(stderr);
        raise(SIGSTOP);
    }
    return size;
}

void imapError(void* /*user*/, xmlErrorPtr error) {
    if (!error || error->level < XML_ERR_ERROR) return;
    std::string message = error->message ? error->message : "";
    while (!message.empty() && isspace(static_cast<unsigned char>(message.back())))
        message.pop_back();
    logPrintf(&migrLogXml, 0, "Error parsing file: %s:%d, %s",
              logEscaped(error->file ? error->file : "").c_str(), error->line,
              logEscaped(message).c_str());
}

/* Whatever the file asks to load besides itself (an external entity, a DTD) is
 * refused. */
xmlParserInputPtr refuseExternal(const char* url, const char*, xmlParserCtxtPtr) {
    logPrintf(&migrLogXml, 2, "External resource %s refused", logEscaped(url ? url : "").c_str());
    return nullptr;
}

/* imap.xml is Weasel's data, not our configuration: it is read as it is, without
 * entity substitution, DTD loading, XInclude or network access, whatever its size (the
 * imap.xml of a user with some hundred thousand messages is large), with errors on
 * facility "XML". Internal entities stay references; their text is not taken in. */
xmlDocPtr loadImap(const char* path, xmlNodePtr* root) {
    std::string data;
    {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            logPrintf(&migrLogXml, 0, "Error parsing file: %s, cannot open it",
                      logEscaped(path).c_str());
            return nullptr;
        }
        char chunk[65536];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) data.append(chunk, static_cast<size_t>(n));
        close(fd);
        if (n < 0 || data.size() > INT_MAX) {
            logPrintf(&migrLogXml, 0, "Error parsing file: %s, cannot read it",
                      logEscaped(path).c_str());
            return nullptr;
        }
    }
    xmlSetStructuredErrorFunc(nullptr, imapError);
    xmlExternalEntityLoader saved = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(refuseExternal);
    /* From memory, so the loader above is asked for nothing but what the file names. */
    xmlDocPtr doc =
        xmlReadMemory(data.data(), static_cast<int>(data.size()), path, "UTF-8",
                      XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlSetExternalEntityLoader(saved);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    if (!doc) return nullptr;
    xmlNodePtr top = xmlDocGetRootElement(doc);
    if (!top || strcmp(reinterpret_cast<const char*>(top->name), "home") != 0) {
        logPrintf(&migrLogXml, 0, "Unknown root node <%s> in %s",
                  top ? reinterpret_cast<const char*>(top->name) : "", logEscaped(path).c_str());
        xmlFreeDoc(doc);
        return nullptr;
    }
    *root = top;
    return doc;
}

/* One user being migrated. */
class UserRun {
public:
    UserRun(const WeaselDomain& domain, const WeaselUser& user, std::string source,
            std::string work)
        : domain_(domain), user_(user), src_(std::move(source)), work_(std::move(work)),
          srcDir_(src_) {}

    /* Builds the whole user in the work directory; false when the user must not be
     * put into place. */
    bool build();

private:
    void readImap();
    void walk(xmlNodePtr parent, const std::string& prefix, int depth);
    void folder(xmlNodePtr mbox, const std::string& name, bool isInbox);
    uint32_t takeValidity(const char* attribute, const std::string& name);
    uint32_t freshValidity();
    void copyListed(xmlNodePtr msg, const std::string& mailboxDir, int mailboxFd, MessageList& list,
                    bool isInbox, uint64_t* total);
    void completeInbox();
    bool writeList(const std::string& mailboxDir, const MessageList& list);

public:
    /* The mailboxes whose list.dat was written: directory name and message total. */
    const std::vector<std::pair<std::string, uint64_t>>& listed() const { return listed_; }

private:
    void writeStorage();
    bool writeUserDat();
    void writeVcard();

    const WeaselDomain& domain_;
    const WeaselUser& user_;
    std::string src_, work_;
    NoCaseDir srcDir_;
    std::unique_ptr<NoCaseDir> imapDir_;

    uint32_t counter_ = 2;
    std::unordered_set<uint32_t> validities_;
    MessageList inbox_;
    bool inboxSeen_ = false;
    uint32_t inboxValidity_ = 1;
    uint64_t inboxTotal_ = 0;
    std::vector<MailboxEntry> mailboxes_;
    bool imapRead_ = false;
    bool haveSubscribe_ = false;
    std::vector<std::string> subscriptions_;
    std::vector<std::pair<std::string, uint64_t>> listed_;
};

bool UserRun::build() {
    mailboxes_.reserve(128);
    if (src_.size() + strlen("/imap/imap.xml") > kPathMax) {
        logPrintf(&migrLogMain, 1, "Cannot build path %s\\imap\\imap.xml", src_.c_str());
    } else {
        readImap();
        completeInbox();
        writeStorage();
    }
    if (!writeUserDat()) return false;
    if (user_.realName || user_.comments) writeVcard();
    return true;
}

void UserRun::readImap() {
    std::optional<std::string> imap = migrFindNoCase(src_, "imap");
    if (!imap) return;
    imapDir_ = std::make_unique<NoCaseDir>(*imap);
    std::optional<std::string> path = migrFindNoCase(*imap, "imap.xml");
    if (!path) return;
    xmlNodePtr root = nullptr;
    xmlDocPtr doc = loadImap(path->c_str(), &root);
    if (!doc) {
        logPrintf(&migrLogMain, 2,
                  "Cannot read %s: the folders are not migrated, the messages of the user "
                  "directory go to INBOX",
                  path->c_str());
        return;
    }
    imapRead_ = true;
    logPrintf(&migrLogMain, 5, "Read %s", path->c_str());
    walk(root, std::string(), 1);
    if (xmlNodePtr subscribe = cfgChild(root, "subscribe")) {
        haveSubscribe_ = true;
        for (xmlNodePtr item = cfgChild(subscribe, "item"); item; item = cfgNext(item, "item")) {
            const char* text = cfgText(item);
            std::string name;
            if (!text || !migrMutf7ToUtf8(text, &name) || isBlank(name)) continue;
            /* Subscriptions name the INBOX and its children as the mailbox list does. */
            if (strncasecmp(name.c_str(), "INBOX", 5) == 0 && (name.size() == 5 || name[5] == '/'))
                name.replace(0, 5, "INBOX");
            subscriptions_.push_back(std::move(name));
        }
    }
    cfgFree(doc);
}

/* Depth first, in document order; prefix is the parent's mailbox name (empty for the
 * top level). */
void UserRun::walk(xmlNodePtr parent, const std::string& prefix, int depth) {
    for (xmlNodePtr vdir = cfgChild(parent, "vdir"); vdir; vdir = cfgNext(vdir, "vdir")) {
        const char* raw = cfgText(cfgChild(vdir, "name"));
        std::string level;
        bool named = raw && migrMutf7ToUtf8(raw, &level);
        /* A name of white space only makes a mailbox line no reader can take apart. */
        const bool blank = named && isBlank(level);
        if (blank) named = false;
        std::string name = !named ? prefix : prefix.empty() ? level : prefix + "/" + level;
        /* The INBOX is written "INBOX", so its child folders are named below that. */
        const bool isInbox = named && depth == 1 && strcasecmp(level.c_str(), "INBOX") == 0;
        if (isInbox) name = "INBOX";
        if (named && name.size() > kMailboxNameMax) {
            logPrintf(&migrLogMain, 2, "Folder name of %lu bytes is too long: folder skipped",
                      static_cast<unsigned long>(name.size()));
            stats.foldersBadName++;
            continue;
        }
        xmlNodePtr mbox = cfgChild(vdir, "mbox");
        if (!named) {
            if (mbox) {
                logPrintf(&migrLogMain, 2, "Folder name \"%s\" in %s %s: folder skipped",
                          logEscaped(raw ? raw : "").c_str(), logEscaped(src_).c_str(),
                          blank ? "is blank" : "cannot be converted");
                stats.foldersBadName++;
            }
        } else if (mbox) {
            folder(mbox, name, isInbox);
        }
        if (cfgChild(vdir, "vdir")) {
            if (depth >= kFolderDepthMax) {
                logPrintf(&migrLogMain, 2,
                          "Folders below %s are nested deeper than %d levels: skipped",
                          name.c_str(), kFolderDepthMax);
                stats.foldersTooDeep++;
                continue;
            }
            /* Children of a folder whose name cannot be converted go under its parent. */
            walk(vdir, name, depth + 1);
        }
    }
}

/* A UID validity as imap.xml writes it: a decimal number from 1 to 4294967294, so that
 * the counter of the next free validity (one more than the largest) never wraps.
 * Text after the number is ignored, as Weasel's reader does. */
std::optional<uint32_t> parseValidity(const char* text) {
    while (isspace(static_cast<unsigned char>(*text)))
        text++;
    if (!isdigit(static_cast<unsigned char>(*text))) return std::nullopt;
    errno = 0;
    unsigned long long v = strtoull(text, nullptr, 10);
    if (errno == ERANGE || v == 0 || v >= UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(v);
}

uint32_t UserRun::freshValidity() {
    uint32_t v;
    if (counter_ < UINT32_MAX) {
        v = counter_++;
    } else {
        /* Imported validities reached the top: the lowest one still free. */
        for (v = 2; validities_.count(v); v++) {
        }
    }
    validities_.insert(v);
    return v;
}

uint32_t UserRun::takeValidity(const char* attribute, const std::string& name) {
    if (!attribute) return freshValidity();
    std::optional<uint32_t> v = parseValidity(attribute);
    if (!v) {
        uint32_t given = freshValidity();
        logPrintf(&migrLogMain, 2,
                  "Folder %s: UID validity %s is out of range, the folder gets %lu", name.c_str(),
                  logEscaped(attribute).c_str(), static_cast<unsigned long>(given));
        stats.foldersNewValidity++;
        return given;
    }
    if (*v >= counter_) counter_ = *v + 1;
    /* Two folders in one directory would overwrite each other's messages. */
    if (validities_.count(*v)) {
        uint32_t given = freshValidity();
        logPrintf(&migrLogMain, 2,
                  "Folder %s: UID validity %lu is used already, the folder gets %lu", name.c_str(),
                  static_cast<unsigned long>(*v), static_cast<unsigned long>(given));
        return given;
    }
    validities_.insert(*v);
    return *v;
}

void UserRun::folder(xmlNodePtr mbox, const std::string& name, bool isInbox) {
    uint32_t validity;
    if (isInbox && inboxSeen_)
        validity = inboxValidity_; /* a second top-level INBOX adds to the first */
    else
        validity = takeValidity(cfgAttr(mbox, "uid-validity"), isInbox ? "INBOX" : name);
    if (isInbox) {
        inboxSeen_ = true;
        inboxValidity_ = validity;
    }
    std::string dir = work_ + "/" + migrBase36(validity);
    if (dir.size() > kPathMax ||
        (mkdir(dir.c_str(), kMigrDirMode) != 0 && !(errno == EEXIST && isInbox))) {
        logPrintf(&migrLogMain, 1, "Unable to create directory %s", dir.c_str());
        stats.foldersFailed++;
        return;
    }
    MessageList local;
    MessageList& list = isInbox ? inbox_ : local;
    if (const char* next = cfgAttr(mbox, "uid-next")) {
        uint32_t n = static_cast<uint32_t>(strtoul(next, nullptr, 10));
        if (n > list.nextUid) list.nextUid = n;
    }
    uint64_t total = 0;
    tav::Fd mailbox(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (xmlNodePtr msg = cfgChild(mbox, "msg"); msg; msg = cfgNext(msg, "msg"))
        copyListed(msg, dir, mailbox ? mailbox.get() : AT_FDCWD, list, isInbox, &total);
    if (isInbox) {
        inboxTotal_ += total;
        return;
    }
    mailboxes_.push_back({validity, total, name});
    writeList(dir, list);
}

void UserRun::copyListed(xmlNodePtr msg, const std::string& mailboxDir, int mailboxFd,
                         MessageList& list, bool isInbox, uint64_t* total) {
    const char* text = cfgText(msg);
    std::string file = text ? text : "";
    if (file.empty() || !migrNameIsSafe(file)) {
        logPrintf(&migrLogMain, 2, "Message file name \"%s\" in %s refused",
                  logEscaped(file).c_str(), logEscaped(src_).c_str());
        stats.messagesBadName++;
        return;
    }
    const char* uidText = cfgAttr(msg, "uid");
    const char* flagsText = cfgAttr(msg, "flags");
    uint32_t uid = uidText ? static_cast<uint32_t>(strtoul(uidText, nullptr, 10)) : 0;
    uint32_t flags = flagsText ? static_cast<uint32_t>(strtoul(flagsText, nullptr, 0)) : 0;
    /* A missing or repeated UID would overwrite another message's file. */
    uid = list.pick(uid);
    if (uid == 0) {
        logPrintf(&migrLogMain, 1, "No free UID for message %s in %s: skipped",
                  logEscaped(file).c_str(), logEscaped(mailboxDir).c_str());
        stats.messagesNoUid++;
        return;
    }

    NoCaseDir* dir = isInbox ? &srcDir_ : imapDir_.get();
    std::string source = dir->dir() + "/" + file;
    std::string name = migrBase36(uid) + ".eml";
    std::string destination = mailboxDir + "/" + name;
    if (source.size() > kPathMax || destination.size() > kPathMax) {
        stats.messagesPathLong++;
        return;
    }
    int in = openIn(dir->fd(), file, source, O_RDONLY | O_CLOEXEC);
    if (in < 0 && errno == ENOENT) {
        if (const std::string* actual = dir->find(file)) {
            source = dir->dir() + "/" + *actual;
            in = openIn(dir->fd(), *actual, source, O_RDONLY | O_CLOEXEC);
        }
    }
    if (in < 0) {
        logPrintf(&migrLogMain, 1, "Unable to open source file %s", logEscaped(source).c_str());
        stats.messagesMissing++;
        return;
    }
    Destination to = mailboxFd >= 0 && mailboxFd != AT_FDCWD
                         ? Destination{mailboxFd, name.c_str(), destination.c_str()}
                         : Destination{AT_FDCWD, destination.c_str(), destination.c_str()};
    uint64_t size = copyCounted(in, nullptr, source, to);
    if (size == 0) return;
    list.add(uid, flags, size, std::move(file));
    *total += size;
}

void UserRun::completeInbox() {
    if (!inboxSeen_) {
        if (validities_.count(1)) {
            inboxValidity_ = freshValidity();
        } else {
            inboxValidity_ = 1;
            validities_.insert(1);
        }
    }
    std::string dir = work_ + "/" + migrBase36(inboxValidity_);
    if (mkdir(dir.c_str(), kMigrDirMode) != 0 && errno != EEXIST) {
        logPrintf(&migrLogMain, 1, "Unable to create directory %s", dir.c_str());
        stats.foldersFailed++;
        return;
    }
    std::unordered_set<std::string> listed;
    for (const MessageEntry& e : inbox_.entries)
        if (!e.source.empty()) listed.insert(NoCaseDir::lower(e.source));
    std::vector<std::string> loose;
    if (DIR* d = opendir(src_.c_str())) {
        while (struct dirent* e = readdir(d)) {
            size_t n = strlen(e->d_name);
            if (n < 4 || strcasecmp(e->d_name + n - 4, ".MSG") != 0) continue;
            if (listed.count(NoCaseDir::lower(e->d_name))) continue;
            loose.emplace_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(loose.begin(), loose.end());
    tav::Fd inboxDir(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& name : loose) {
        std::string source = src_ + "/" + name;
        /* Opened first and asked what it is (not a FIFO: no waiting for a writer), so
         * that the copy needs no second look. */
        int in = openIn(srcDir_.fd(), name, source, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (in < 0) {
            if (errno != ENOENT) {
                logPrintf(&migrLogMain, 1, "Unable to open source file %s",
                          logEscaped(source).c_str());
                stats.messagesMissing++;
            }
            continue;
        }
        struct stat st;
        if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(in);
            continue;
        }
        uint32_t uid = inbox_.pick(0);
        if (uid == 0) {
            logPrintf(&migrLogMain, 1, "No free UID for message %s in %s: skipped",
                      logEscaped(source).c_str(), logEscaped(dir).c_str());
            stats.messagesNoUid++;
            close(in);
            continue;
        }
        std::string target = migrBase36(uid) + ".eml";
        std::string destination = dir + "/" + target;
        if (source.size() > kPathMax || destination.size() > kPathMax) {
            stats.messagesPathLong++;
            close(in);
            continue;
        }
        Destination to = inboxDir ? Destination{inboxDir.get(), target.c_str(), destination.c_str()}
                                  : Destination{AT_FDCWD, destination.c_str(), destination.c_str()};
        uint64_t size = copyCounted(in, &st, source, to);
        if (size == 0) continue;
        inbox_.add(uid, 32, size, std::string());
        inboxTotal_ += size;
    }
    mailboxes_.push_back({inboxValidity_, inboxTotal_, "INBOX"});
    writeList(dir, inbox_);
}

bool UserRun::writeList(const std::string& mailboxDir, const MessageList& list) {
    stats.mailboxes++;
    std::string text;
    text.reserve(32 + list.entries.size() * 24);
    char line[80];
    snprintf(line, sizeof line, "0:%lu\n\n", static_cast<unsigned long>(list.nextUid));
    text += line;
    for (const MessageEntry& e : list.entries) {
        snprintf(line, sizeof line, "%lu %lu %llu\n", static_cast<unsigned long>(e.uid),
                 static_cast<unsigned long>(e.flags), static_cast<unsigned long long>(e.size));
        text += line;
    }
    std::string path = mailboxDir + "/list.dat";
    if (!writeFile(path, text, kMigrFileMode, false)) {
        logPrintf(&migrLogMain, 1, "Unable to create message list file %s", path.c_str());
        stats.filesFailed++;
        return false;
    }
    uint64_t total = 0;
    for (const MessageEntry& e : list.entries)
        total += e.size;
    listed_.emplace_back(mailboxDir.substr(mailboxDir.rfind('/') + 1), total);
    return true;
}

void UserRun::writeStorage() {
    std::string text;
    char line[80];
    snprintf(line, sizeof line, "0:%lu\n", static_cast<unsigned long>(counter_));
    text += line;
    for (const MailboxEntry& m : mailboxes_) {
        snprintf(line, sizeof line, "%lu %llu ", static_cast<unsigned long>(m.validity),
                 static_cast<unsigned long long>(m.size));
        text += line;
        text += m.name;
        text += '\n';
    }
    if (imapRead_ && haveSubscribe_) {
        text += "S\n";
        for (const std::string& s : subscriptions_) {
            text += s;
            text += '\n';
        }
    }
    std::string path = work_ + "/storage.dat";
    if (!writeFile(path, text, kMigrFileMode, false)) {
        logPrintf(&migrLogMain, 1, "Unable to create storage description file %s", path.c_str());
        stats.filesFailed++;
    }
}

bool UserRun::writeUserDat() {
    std::string text = "pswd_plain ";
    if (user_.password) text += *user_.password;
    text += '\n';
    std::string flags;
    if (strcasecmp(user_.name.c_str(), "postmaster") == 0) flags += " ADMIN";
    if (user_.active == 0)
        flags += " DISABLED";
    else if (user_.active == 3)
        flags += " LOCALCOPY";
    if (!flags.empty()) text += "flags" + flags + "\n";
    if (user_.active > 1 && user_.copyTo) text += "copy_to " + *user_.copyTo + "\n";
    std::string path = work_ + "/user.dat";
    /* The password is kept in clear text: only the owner may read the file. */
    bool ok = writeFile(path, text, 0600, true);
    wipe(text);
    if (!ok) {
        logPrintf(&migrLogMain, 1, "Cannot create %s", path.c_str());
        stats.filesFailed++;
    }
    return ok;
}

void UserRun::writeVcard() {
    std::string name, note, card = "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:";
    bool ok = migrCodePageToUtf8(user_.realName ? *user_.realName : user_.name, &name);
    if (ok && user_.comments) ok = migrCodePageToUtf8(*user_.comments, &note);
    if (!ok) {
        logPrintf(&migrLogMain, 2,
                  "The vCard of %s@%s is not written: its text cannot be converted to UTF-8",
                  user_.name.c_str(), domain_.name.c_str());
        stats.vcardsFailed++;
        return;
    }
    migrVcardEncode(name, 3, &card);
    card += "\r\nEMAIL:" + user_.name + "@" + domain_.name + "\r\n";
    if (user_.comments) {
        card += "NOTE:";
        migrVcardEncode(note, 5, &card);
        card += "\r\n";
    }
    card += "END:VCARD\r\n";
    std::string path = work_ + "/user.vcf";
    if (!writeFile(path, card, kMigrFileMode, false)) {
        logPrintf(&migrLogMain, 1, "Cannot create %s", path.c_str());
        stats.filesFailed++;
    }
}

/* Where the user's Weasel files are: mail root/domain/user, or, for a single-domain
 * installation, mail root/user (Weasel keeps them there). */
std::string sourceUserDir(const WeaselDomain& domain, const WeaselUser& user) {
    const std::string& root = migrState.mailRoot;
    if (std::optional<std::string> d = migrFindNoCase(root, domain.name))
        if (std::optional<std::string> u = migrFindNoCase(*d, user.name))
            if (migrIsDirectory(*u)) return *u;
    if (migrState.singleDomain)
        if (std::optional<std::string> u = migrFindNoCase(root, user.name))
            if (migrIsDirectory(*u)) return *u;
    return std::string();
}

void migrateUser(const WeaselDomain& domain, unsigned long domainNumber, unsigned long domainCount,
                 const WeaselUser& user, unsigned long number, const std::string& domainDir) {
    logPrintf(&migrLogMain, 4, "Domain (%lu/%lu): %s, user (%lu/%lu): %s", domainNumber,
              domainCount, domain.name.c_str(), number,
              static_cast<unsigned long>(domain.users.size()), logEscaped(user.name).c_str());
    if (!migrNameIsSafe(user.name)) {
        logPrintf(&migrLogMain, 1, "User name \"%s\" refused: %s", logEscaped(user.name).c_str(),
                  kMigrUnsafeName);
        stats.usersRefused++;
        return;
    }
    std::string source = sourceUserDir(domain, user);
    bool sourceFound = !source.empty();
    if (!sourceFound) source = migrState.mailRoot + "/" + domain.name + "/" + user.name;
    if (source.size() > kPathMax) {
        logPrintf(&migrLogMain, 1, "Cannot build path for the source user %s directory",
                  logEscaped(user.name).c_str());
        stats.usersFailed++;
        return;
    }
    std::string destination = domainDir + "/" + user.name;
    std::string work = domainDir + "/" + kMigrWorkPrefix + user.name;
    if (work.size() > kUserPathMax) {
        logPrintf(&migrLogMain, 1, "Cannot build path for the destination user %s directory",
                  user.name.c_str());
        stats.usersFailed++;
        return;
    }
    if (exists(destination)) {
        logPrintf(&migrLogMain, 3, "%s user directory exists - skip", destination.c_str());
        stats.usersExisting++;
        return;
    }
    if (!sourceFound) {
        logPrintf(&migrLogMain, 2,
                  "Source user directory %s not found: the user is migrated without mail",
                  logEscaped(source).c_str());
        stats.usersNoSource++;
    }
    if (exists(work)) {
        std::error_code error;
        std::filesystem::remove_all(work, error);
        logPrintf(&migrLogMain, 2,
                  "Removed %s left by an interrupted run; the user is migrated again",
                  work.c_str());
        stats.usersRedone++;
    }
    if (mkdir(work.c_str(), kMigrDirMode) != 0) {
        logPrintf(&migrLogMain, 1, "Unable to create user directory %s", destination.c_str());
        stats.usersFailed++;
        return;
    }
    if (user.activeMissing) {
        logPrintf(&migrLogMain, 2, "User %s has no Active key: migrated disabled",
                  user.name.c_str());
        stats.usersNoActive++;
    }
    /* A user that is not put into place takes its mailboxes and messages out of the
     * summary again. */
    const unsigned long mailboxesBefore = stats.mailboxes, messagesBefore = stats.messages;
    const unsigned long long bytesBefore = stats.bytes;
    auto discard = [&](unsigned long& reason) {
        std::error_code error;
        std::filesystem::remove_all(work, error);
        stats.mailboxes = mailboxesBefore;
        stats.messages = messagesBefore;
        stats.bytes = bytesBefore;
        reason++;
    };
    UserRun run(domain, user, source, work);
    if (!run.build()) {
        discard(stats.usersFailed);
        return;
    }
    if (!renameNoReplace(work, destination)) {
        if (errno == EEXIST) {
            /* The user appeared while it was being built: what is there stays. */
            logPrintf(&migrLogMain, 3, "%s user directory exists - skip", destination.c_str());
            discard(stats.usersExisting);
            return;
        }
        logPrintf(&migrLogMain, 1, "Unable to rename %s to %s", work.c_str(), destination.c_str());
        discard(stats.usersFailed);
        return;
    }
    stats.users++;
    if (user.active == 0) stats.usersDisabled++;
    for (const auto& [mailbox, total] : run.listed())
        migrState.mailboxTotals[destination + "/" + mailbox] = total;
}

std::string replaceSpace(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (isspace(static_cast<unsigned char>(c))) c = '_';
    return r;
}

void writeSubst(const WeaselDomain& domain, const std::string& domainDir) {
    std::string path = domainDir + "/subst.dat";
    if (exists(path)) {
        logPrintf(&migrLogMain, 2, "File %s exists, substitution lists will not be ported",
                  path.c_str());
        return;
    }
    std::string text;
    unsigned long number = 0;
    for (const WeaselAlias& alias : domain.aliases) {
        char head[40];
        snprintf(head, sizeof head, "%lu %c", ++number, alias.flag == 1 ? '1' : '0');
        text += head;
        text += ' ' + replaceSpace(alias.name);
        for (const std::string& target : alias.targets)
            text += ' ' + replaceSpace(target);
        text += '\n';
    }
    if (!writeFileOnce(path, text)) {
        logPrintf(&migrLogMain, 1, "Unable to create substitution lists file: %s", path.c_str());
        stats.filesFailed++;
    }
}

void writeDomainAliases() {
    std::string path = migrState.destination + "/domains.als";
    if (exists(path)) {
        logPrintf(&migrLogMain, 2, "File %s exists, domain aliases will not be ported",
                  path.c_str());
        return;
    }
    std::string text;
    std::unordered_set<std::string> seen;
    for (const auto& domain : migrState.domains) {
        if (!domain->local || !migrNameIsSafe(domain->name)) continue;
        seen.insert(NoCaseDir::lower(domain->name));
        std::string local(domain->local->c_str()); /* up to the first NUL */
        text += domain->name;
        if (!local.empty() && seen.insert(NoCaseDir::lower(local)).second) text += ' ' + local;
        text += '\n';
    }
    if (!writeFileOnce(path, text)) {
        logPrintf(&migrLogMain, 1, "Unable to create list of domain aliases: %s", path.c_str());
        stats.filesFailed++;
    }
}

void logSummary() {
    const Stats& s = stats;
    logPrintf(&migrLogMain, 4,
              "Summary: %lu domains (%lu existed), %lu users migrated, %lu mailboxes, %lu "
              "messages, %llu bytes",
              s.domains, s.domainsExisting, s.users, s.mailboxes, s.messages, s.bytes);
    if (s.usersDisabled)
        logPrintf(&migrLogMain, 4, "Summary: %lu users are disabled", s.usersDisabled);
    if (s.usersNoActive)
        logPrintf(&migrLogMain, 4,
                  "Summary: %lu users had no Active key and were migrated disabled",
                  s.usersNoActive);
    struct Item {
        unsigned long count;
        const char* what;
    } skipped[] = {
        {s.usersExisting, "users skipped: the user directory exists"},
        {s.usersRefused, "users refused: the name is empty or holds \"..\", \"/\", \"\\\" or a "
                         "control character"},
        {s.usersFailed, "users not migrated: path or file error"},
        {s.usersNoSource, "users without a source directory (migrated without mail)"},
        {s.usersRedone, "users migrated again after an interrupted run"},
        {s.domainsRefused, "domains refused: the name is empty or holds \"..\", \"/\", \"\\\" or "
                           "a control character"},
        {s.domainsFailed, "domains not migrated: the domain directory cannot be made"},
        {s.foldersBadName,
         "folders skipped: the name cannot be converted, is blank or is too long"},
        {s.foldersNewValidity, "folders given a new UID validity: theirs was out of range"},
        {s.foldersTooDeep, "folder trees skipped: nested too deeply"},
        {s.foldersFailed, "folders skipped: the mailbox directory cannot be made"},
        {s.messagesMissing, "messages skipped: the source file cannot be opened"},
        {s.messagesFailed, "messages skipped: the destination cannot be written"},
        {s.messagesEmpty, "messages skipped: the source file is empty"},
        {s.messagesBadName, "messages skipped: the file name in imap.xml is empty or refused"},
        {s.messagesPathLong, "messages skipped: the path is too long"},
        {s.messagesNoUid, "messages skipped: no UID left in the mailbox"},
        {s.vcardsFailed, "vCards not written: the text cannot be converted"},
        {s.filesFailed, "store files that could not be written"},
    };
    for (const Item& item : skipped)
        if (item.count) logPrintf(&migrLogMain, 4, "Summary: %lu %s", item.count, item.what);
}

} // namespace

uint64_t copyMessage(const char* source, const char* destination) {
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        logPrintf(&migrLogMain, 1, "Unable to open source file %s", logEscaped(source).c_str());
        return 0;
    }
    return copyFromFd(in, nullptr, source, Destination{AT_FDCWD, destination, destination});
}

void migrateStore() {
    stats = Stats{};
    stats.domainsRefused = migrState.domainsRefused;
    copiedCount = 0;
    const char* stall = getenv("TAVMIGR_TEST_STALL_AFTER");
    stallAfter = stall ? strtoul(stall, nullptr, 10) : 0;

    unsigned long count = static_cast<unsigned long>(migrState.domains.size());
    unsigned long number = 0;
    for (const auto& domainPtr : migrState.domains) {
        const WeaselDomain& domain = *domainPtr;
        logPrintf(&migrLogMain, 4, "Domain (%lu/%lu): %s", ++number, count,
                  logEscaped(domain.name).c_str());
        if (!migrNameIsSafe(domain.name)) {
            logPrintf(&migrLogMain, 1, "Domain name \"%s\" refused: %s",
                      logEscaped(domain.name).c_str(), kMigrUnsafeName);
            stats.domainsRefused++;
            continue;
        }
        std::string dir = migrState.destination + "/" + domain.name;
        if (dir.size() > kDomainPathMax) {
            logPrintf(&migrLogMain, 1, "Cannot build path for the domain %s directory",
                      domain.name.c_str());
            stats.domainsFailed++;
            continue;
        }
        if (migrIsDirectory(dir)) {
            logPrintf(&migrLogMain, 3, "The domain directory exists: %s", dir.c_str());
            stats.domainsExisting++;
        } else if (mkdir(dir.c_str(), kMigrDirMode) != 0) {
            logPrintf(&migrLogMain, 1, "Unable to create domain directory %s", dir.c_str());
            stats.domainsFailed++;
            continue;
        }
        stats.domains++;
        unsigned long userNumber = 0;
        for (const WeaselUser& user : domain.users)
            migrateUser(domain, number, count, user, ++userNumber, dir);
        if (!domain.aliases.empty()) writeSubst(domain, dir);
    }
    writeDomainAliases();
    logSummary();
}
