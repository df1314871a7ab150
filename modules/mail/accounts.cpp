// modules/mail/accounts -- address resolution and the user.dat cache of the
// management module. mutex_ guards the two caches (users_ and the aliases).
#include "modules/mail/accounts.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/base/text.h"
#include "common/crypto/crypto.h"
#include "store/storefile.h"
#include "store/storename.h"

namespace {

constexpr size_t kUserDatMax = 1 << 20;    // a user.dat larger than this is broken
constexpr size_t kAliasesMax = 16 << 20;   // domains.als of a very large store
constexpr size_t kCachedUsersMax = 100000; // the cache starts afresh beyond this

// Only A to Z change; other bytes, such as those of UTF-8 text, pass through as they are, whatever
// the locale.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// stat follows symbolic links, so a link to a directory counts; any failure of stat reads as no
// directory.
bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of dir whose name equals name ignoring ASCII case and passes accept;
// "" when there is none.
template <typename Accept>
std::string findNoCase(const std::string& dir, const std::string& name, Accept accept) {
    DIR* d = opendir(dir.c_str());
    if (!d) return {};
    std::string found;
    // The first match in readdir order wins, so among names that differ only in case the choice is
    // the file system's.
    while (dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, name.c_str()) == 0 && accept(std::string(e->d_name))) {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

} // namespace

const char* levelWord(Level level) {
    switch (level) {
    case Level::User:
        return "user";
    case Level::Oper:
        return "oper";
    case Level::Admin:
        return "admin";
    default:
        return "none";
    }
}

// Callers get a shared snapshot: a thread still searching the old map keeps it alive while another
// thread installs a new one.
std::shared_ptr<const std::map<std::string, std::string>> Accounts::aliases() {
    std::string path = store_ + "/domains.als";
    struct stat st;
    // The default size of -1 fits no real file and so marks a missing domains.als; the empty map
    // cached under it is reused until the file appears.
    Stamp stamp;
    if (lstat(path.c_str(), &st) == 0) stamp = Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (aliases_ && stamp == aliasStamp_) return aliases_;
    }
    auto map = std::make_shared<std::map<std::string, std::string>>();
    std::string text;
    struct stat got {};
    if (stamp.size >= 0 && storeFileRead(path, kAliasesMax, &text, &got) == 0) {
        // The stamp comes from the read, not from the earlier lstat, so that it describes the text
        // parsed here even if the file was replaced in between.
        stamp = Stamp{got.st_dev, got.st_ino, got.st_size, got.st_mtim};
        for (const std::string& line : storeFileSplitLines(text)) {
            int remaining = static_cast<int>(line.size());
            const char* cursor = line.data();
            int length = 0;
            const char* word = nullptr;
            if (!wordNext(&remaining, &cursor, &length, &word)) continue;
            // The first word is the domain, the others its aliases: "a.example b.example
            // C.example" maps b.example and c.example to a.example. As emplace keeps an existing
            // entry, the earliest line wins for a repeated alias.
            std::string domain(word, static_cast<size_t>(length));
            while (wordNext(&remaining, &cursor, &length, &word))
                map->emplace(lower(std::string_view(word, static_cast<size_t>(length))), domain);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    aliases_ = map;
    aliasStamp_ = stamp;
    return aliases_;
}

Found Accounts::domain(std::string_view name, std::string* canonical) {
    std::string wanted = lower(name);
    if (!storeNameDomainOk(wanted)) return Found::BadName;
    if (isDirectory(store_ + "/" + wanted)) {
        *canonical = wanted;
        return Found::Yes;
    }
    auto isDomainDir = [this](const std::string& entry) {
        return isDomainName(-1, entry.c_str()) && isDirectory(store_ + "/" + entry);
    };
    std::shared_ptr<const std::map<std::string, std::string>> map = aliases();
    // One step only: the target of an alias is not itself looked up as an alias.
    if (auto it = map->find(wanted); it != map->end()) wanted = lower(it->second);
    // Without an alias the name is unchanged and its directory was already ruled out above, so
    // only a new name is tried.
    if (wanted != lower(name) && isDomainDir(wanted)) {
        *canonical = wanted;
        return Found::Yes;
    }
    // After an alias match this searches for the alias's target, no longer for the name the caller
    // gave.
    std::string entry = findNoCase(store_, wanted, isDomainDir);
    if (entry.empty()) return Found::NoDomain;
    *canonical = entry;
    return Found::Yes;
}

Found Accounts::find(std::string_view address, Account* out) {
    std::string user, domainName;
    if (!storeNameSplitAddress(address, &user, &domainName)) return Found::BadName;
    Found f = domain(domainName, &out->domain);
    if (f != Found::Yes) return f;
    std::string domainDir = store_ + "/" + out->domain;
    int error = 0;
    // A user exists by its user.dat; a directory without one counts as no user.
    std::shared_ptr<const UserDat> dat = userDat(domainDir + "/" + user, &error);
    if (!dat && error == ENOENT) {
        // Leaving out the spelling already tried lets the search go on to one in other letter
        // case.
        std::string entry = findNoCase(
            domainDir, user, [&](const std::string& e) { return e != user && storeNameUserOk(e); });
        if (!entry.empty()) {
            user = entry;
            dat = userDat(domainDir + "/" + user, &error);
        }
    }
    // ENOTDIR means that a part of the path is a plain file, so there is no such user either.
    if (!dat) return error == ENOENT || error == ENOTDIR ? Found::NoUser : Found::Broken;
    out->user = user;
    out->dir = domainDir + "/" + user;
    out->dat = std::move(dat);
    return Found::Yes;
}

// *error is written only on failure, so test the returned pointer first.
std::shared_ptr<const UserDat> Accounts::userDat(const std::string& dir, int* error) {
    std::string path = dir + "/user.dat";
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        *error = errno;
        forget(dir);
        return nullptr;
    }
    {
        // The lock ends with this block, before the file is read; forget() takes the same
        // non-recursive mutex and must not be called under it.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = users_.find(dir);
        if (it != users_.end() &&
            it->second.stamp == Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim})
            return it->second.dat;
    }
    std::string text;
    struct stat got {};
    int r = storeFileRead(path, kUserDatMax, &text, &got);
    if (r != 0) {
        *error = r;
        return nullptr;
    }
    auto dat = std::make_shared<const UserDat>(userDatParse(text));
    // The text may hold a password, so the buffer is wiped once parsed.
    cryptoWipe(text.data(), text.size());
    std::lock_guard<std::mutex> lock(mutex_);
    // Settings already handed out survive the clearing, since their holders share ownership.
    if (users_.size() >= kCachedUsersMax) users_.clear();
    users_[dir] = CachedUser{Stamp{got.st_dev, got.st_ino, got.st_size, got.st_mtim}, dat};
    return dat;
}

// The key is the exact path string given to userDat(), without a trailing "/user.dat".
void Accounts::forget(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    users_.erase(dir);
}

// account.dat must be set. The address is lower-cased but the list is not, so entries of admins
// match only in lower case. An ADMIN account missing from a non-empty list falls through to the
// OPER test.
Level accountLevel(const Account& account, const std::vector<std::string>& admins) {
    const UserDat& dat = *account.dat;
    if (userDatHasFlag(dat, "ADMIN") &&
        (admins.empty() ||
         std::find(admins.begin(), admins.end(), lower(account.address())) != admins.end()))
        return Level::Admin;
    return userDatHasFlag(dat, "OPER") ? Level::Oper : Level::User;
}

bool accountActive(const Account& account) {
    return account.dat && !userDatHasFlag(*account.dat, "DISABLED");
}
