/* migrate/weasel -- reading one Weasel domain (aliases, Local, users) through a
 * ProfileReader, the process-wide state and the file-name helpers shared by the
 * migration steps. */
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/crypto/crypto.h"
#include "migrate/migrate.h"
#include "migrate/profile.h"

LogFacility migrLogMain = {"MAIN", -1};
LogFacility migrLogSpace = {"SPACE", -1};
LogFacility migrLogXml = {"XML", -1};

MigrState migrState;

// Overwrites the password before its memory is released. This also runs for the local user object
// in weaselReadDomain, on each round of its loop.
WeaselUser::~WeaselUser() {
    if (password) cryptoWipe(password->data(), password->size());
}

namespace {

/* A string value read with profQueryString; none when absent or empty. */
std::optional<std::string> readText(const ProfileReader* reader, const char* app, const char* key) {
    uint32_t size = 0;
    // A stored value of size 0 is treated like a missing one.
    if (!profQuerySize(reader, app, key, &size) || size == 0) return std::nullopt;
    // The extra zero byte guarantees that strlen stops inside the buffer, even when the value
    // fills all of size.
    std::string buffer(static_cast<size_t>(size) + 1, '\0');
    // The result is not tested: if nothing is written, the zero-filled buffer reads as an empty
    // string and gives none.
    profQueryString(reader, app, key, nullptr, buffer.data(), size + 1);
    /* Strings are used up to their first NUL (some writers store one). */
    buffer.resize(strlen(buffer.c_str()));
    if (buffer.empty()) return std::nullopt;
    return buffer;
}

/* A whole value, or none. */
std::optional<std::string> readRaw(const ProfileReader* reader, const char* app, const char* key) {
    uint32_t length = 0;
    char* data = profGetData(reader, app, key, &length);
    if (!data) return std::nullopt;
    std::string value(data, length);
    free(data);
    return value;
}

} // namespace

WeaselAlias weaselParseAlias(std::string_view name, std::string_view value) {
    WeaselAlias alias;
    alias.name.assign(name);
    // The flag is 1 when the first byte is zero; an empty value gives 0.
    alias.flag = !value.empty() && value[0] == 0 ? 1 : 0;
    size_t start;
    // For the bytes 00 03 05 00 followed by "bob", the flag is 1 and the targets start at offset
    // 4; for 01 followed by "bob" the flag is 0 and they start at offset 1.
    if (value.size() >= 2 && value[1] == 3)
        start = 4; /* byte 1 marks the 16-bit ordinal in bytes 2 and 3 */
    else
        start = 1; /* older values: the targets follow the flag byte */
    // The test keeps the subtraction from wrapping; a value that ends with its header leaves the
    // targets empty.
    if (value.size() > start)
        alias.targets = profSplitList(value.data() + start, value.size() - start);
    return alias;
}

// Returns null when memory runs out or the application list cannot be read. Missing aliases or a
// missing Local value are no failure and simply stay empty.
std::unique_ptr<WeaselDomain> weaselReadDomain(const ProfileReader* reader, const char* name) {
    std::unique_ptr<WeaselDomain> domain(new (std::nothrow) WeaselDomain);
    if (!domain) return nullptr;
    try {
        domain->name = name;

        // A null key asks for the key names of "$ALIAS" as a list; each name is then looked up for
        // its value.
        if (std::optional<std::string> keys = readRaw(reader, "$ALIAS", nullptr)) {
            for (const std::string& key : profSplitList(keys->data(), keys->size())) {
                std::optional<std::string> value = readRaw(reader, "$ALIAS", key.c_str());
                if (!value) continue;
                domain->aliases.push_back(weaselParseAlias(key, *value));
            }
        }

        domain->local = readRaw(reader, "$SYS", "Local");

        std::optional<std::string> apps = readRaw(reader, nullptr, nullptr);
        if (!apps) return nullptr;
        for (const std::string& app : profSplitList(apps->data(), apps->size())) {
            if (app[0] == '$') continue;
            uint32_t size = 0;
            // An application counts as a user only if it has a "Password" key. The key may be
            // empty: the user is then kept, with no password set.
            if (!profQuerySize(reader, app.c_str(), "Password", &size)) continue;
            WeaselUser user;
            user.name = app;
            uint32_t activeSize = 0;
            // Recorded separately because a missing key and a stored 0 would both give 0 in
            // active.
            user.activeMissing = !profQuerySize(reader, app.c_str(), "Active", &activeSize);
            user.active = profGetU32(reader, app.c_str(), "Active", 0);
            user.password = readText(reader, app.c_str(), "Password");
            user.copyTo = readText(reader, app.c_str(), "CopyTo");
            user.comments = readText(reader, app.c_str(), "Comments");
            user.realName = readText(reader, app.c_str(), "RealName");
            // Covers only the growth of the list. Running out of memory while the fields above are
            // read reaches the outer handler instead, and the whole domain is given up.
            try {
                domain->users.push_back(std::move(user));
            } catch (const std::bad_alloc&) {
                break; /* keep the users read so far */
            }
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return domain;
}

bool migrNameIsSafe(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Refuses two dots in a row anywhere, so "a..b" fails as well, while "a.b" passes.
    if (name.find("..") != std::string_view::npos) return false;
    for (char c : name) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed and be
        // refused as control characters.
        unsigned char u = static_cast<unsigned char>(c);
        /* A control character (a line feed above all) would break the line-based store
         * files and protocols the name goes into. */
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

// stat follows symbolic links, so a link to a directory counts; any failure gives false.
bool migrIsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The exact spelling wins. Otherwise the directory is scanned and the first match in readdir order
// is taken, so the choice among several entries differing only in case is not defined. An empty
// dir means the current directory and gives a path without a prefix.
std::optional<std::string> migrFindNoCase(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path.append(name);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return path;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> found;
    std::string wanted(name);
    while (struct dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, wanted.c_str()) == 0) {
            // Built from the entry's own name, so the result has the spelling found on disk.
            std::string candidate = dir;
            if (!candidate.empty() && candidate.back() != '/') candidate += '/';
            candidate += e->d_name;
            found = candidate;
            break;
        }
    }
    closedir(d);
    return found;
}
