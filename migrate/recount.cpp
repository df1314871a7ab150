/* migrate/recount -- recountStorage: adds up the message files that each user's
 * mailboxes list and records the total as the "storage_used" line of user.dat.
 * Reads storage.dat, list.dat and the messages; rewrites only user.dat. A line of
 * storage.dat that is no mailbox line is passed over, never the end of the count. */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/system.h"
#include "common/base/text.h"
#include "common/crypto/crypto.h"
#include "common/log/log.h"
#include "migrate/migrate.h"
#include "store/storefile.h"
#include "store/storelock.h"

namespace {

/* A user.dat larger than this is no settings file: it is left alone. */
constexpr size_t kUserDatMax = 1 << 20;

/* Reads one line without its line end; false at the end of the file. */
bool readLine(FILE* file, std::string* line) {
    line->clear();
    int c;
    bool any = false;
    while ((c = getc(file)) != EOF) {
        any = true;
        if (c == '\n') break;
        line->push_back(static_cast<char>(c));
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return any;
}

uint64_t mailboxTotal(const std::string& mailboxDir) {
    /* A mailbox this run has just written: its messages are the ones the writer
     * counted. */
    auto known = migrState.mailboxTotals.find(mailboxDir);
    if (known != migrState.mailboxTotals.end()) return known->second;
    /* The messages are looked at by their names in the opened directory, not by a
     * walk of the whole path each. */
    tav::Fd dir(open(mailboxDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return 0;
    int listFd = openat(dir.get(), "list.dat", O_RDONLY | O_CLOEXEC);
    FILE* list = listFd >= 0 ? fdopen(listFd, "r") : nullptr;
    if (!list) {
        if (listFd >= 0) close(listFd);
        return 0;
    }
    uint64_t total = 0;
    std::string line;
    readLine(list, &line); /* header */
    while (readLine(list, &line)) {
        unsigned long uid = strtoul(line.c_str(), nullptr, 10);
        std::string name = migrBase36(static_cast<uint32_t>(uid)) + ".eml";
        struct stat st;
        if (fstatat(dir.get(), name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode))
            total += static_cast<uint64_t>(st.st_size);
    }
    fclose(list);
    return total;
}

void recountUser(const std::string& store, const std::string& userDir) {
    std::string storagePath = userDir + "/storage.dat";
    FILE* storage = fopen(storagePath.c_str(), "r");
    if (!storage) return;
    uint64_t total = 0;
    std::string line;
    readLine(storage, &line); /* header */
    for (unsigned long number = 2; readLine(storage, &line); number++) {
        while (!line.empty() && isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        /* The subscriptions follow the line "S"; their names are no mailboxes. */
        if (line == "S") break;
        unsigned long validity;
        long long size;
        /* A validity and a size make a mailbox line (its name is not needed here). A
         * line that is none is passed over: the mailboxes after it still count. */
        if (sscanf(line.c_str(), "%lu %lld", &validity, &size) != 2) {
            logPrintf(&migrLogSpace, 2, "Line %lu of %s is not a mailbox line: skipped", number,
                      logEscaped(storagePath).c_str());
            continue;
        }
        std::string mailboxDir = userDir + "/" + migrBase36(static_cast<uint32_t>(validity));
        uint64_t mailbox = mailboxTotal(mailboxDir);
        logPrintf(&migrLogSpace, 4, "%llu bytes in mailbox %s",
                  static_cast<unsigned long long>(mailbox), logEscaped(mailboxDir).c_str());
        total += mailbox;
    }
    fclose(storage);

    std::string userPath = userDir + "/user.dat";
    /* The read and the rewrite hold the store lock, so they never interleave with
     * another writer's change of the same file (a password change of the server's
     * management module). The rewrite is atomic and the new file keeps the old
     * one's owner where this process may give it away. */
    StoreLock lock;
    int locked = storeLockTake(store, -1, &lock, [&store] {
        logPrintf(&migrLogSpace, 2, "Waiting for the store lock %s",
                  logEscaped(storeLockPath(store)).c_str());
    });
    std::vector<std::string> lines;
    std::string old;
    int read = locked ? locked : storeFileRead(userPath, kUserDatMax, &old);
    bool ok = read == 0 || read == ENOENT;
    for (std::string& l : storeFileSplitLines(old))
        if (!l.empty()) lines.push_back(std::move(l));
    cryptoWipe(old.data(), old.size());
    bool hadLine = false;
    long long previous = 0;
    std::string text;
    for (const std::string& l : lines) {
        if (l.compare(0, 13, "storage_used ") == 0) {
            hadLine = true;
            previous = strtoll(l.c_str() + 13, nullptr, 10);
            continue;
        }
        text += l;
        text += '\n';
    }
    char last[64];
    snprintf(last, sizeof last, "storage_used %llu\n", static_cast<unsigned long long>(total));
    text += last;
    if (ok) ok = storeFileWrite(userPath, text) == 0;
    lock.release();
    cryptoWipe(text.data(), text.size());
    for (std::string& l : lines)
        cryptoWipe(l.data(), l.size());
    if (locked)
        logPrintf(&migrLogSpace, 1, "Cannot take the store lock %s",
                  logEscaped(storeLockPath(store)).c_str());
    if (!ok) logPrintf(&migrLogSpace, 1, "Cannot create %s", logEscaped(userPath).c_str());

    if (!hadLine || previous == static_cast<long long>(total))
        logPrintf(&migrLogSpace, 4, "%llu bytes in user directory %s",
                  static_cast<unsigned long long>(total), logEscaped(userDir).c_str());
    else
        logPrintf(&migrLogSpace, 3, "%llu bytes (was: %lld) in user directory %s",
                  static_cast<unsigned long long>(total), previous, logEscaped(userDir).c_str());
}

void recountDomain(const std::string& store, const std::string& domainDir) {
    DIR* d = opendir(domainDir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (strncmp(e->d_name, kMigrWorkPrefix, sizeof kMigrWorkPrefix - 1) == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = domainDir + "/" + name;
        if (migrIsDirectory(path)) recountUser(store, path);
    }
}

} // namespace

void recountStorage(const char* destination) {
    DIR* d = opendir(destination);
    if (!d) {
        logPrintf(&migrLogSpace, 1, "Cannot read directory %s", destination);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (isDomainName(-1, e->d_name)) names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = std::string(destination) + "/" + name;
        if (migrIsDirectory(path)) recountDomain(destination, path);
    }
}
