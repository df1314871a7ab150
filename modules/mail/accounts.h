/* modules/mail/accounts -- the accounts of the mail store as the management module
 * sees them: addresses resolved to their domain and user directories (domain aliases
 * of domains.als and letter case resolved to the names on disk), the user.dat of
 * each user read through a cache that re-reads a file whenever its inode, size or
 * nanosecond modification time changed, and the level an account has.
 *
 * An Accounts object belongs to one configuration (one store). Its caches are
 * guarded by its own mutex, held only around the map operations, never while a file
 * is read; every member may be called from any thread. Nothing here logs. */
#ifndef TAVELIN_MODULES_MAIL_ACCOUNTS_H
#define TAVELIN_MODULES_MAIL_ACCOUNTS_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/userdat.h"

/* Levels as the USER line names them ("user oper admin"). */
enum class Level { None = 0, User = 1, Oper = 2, Admin = 3 };
const char* levelWord(Level level);

/* One existing user: the canonical names (the directory names on disk) and the
 * settings read when it was found. */
struct Account {
    std::string user;
    std::string domain;
    std::string dir;                    /* <store>/<domain>/<user> */
    std::shared_ptr<const UserDat> dat; /* never none once found */
    std::string address() const { return user + "@" + domain; }
};

/* Results of the lookups. */
enum class Found {
    Yes,
    BadName,  /* the address or domain breaks the name rules */
    NoDomain, /* no such domain (nor alias) */
    NoUser,   /* the domain exists, the user does not */
    Broken,   /* the user's user.dat cannot be read */
};

class Accounts {
public:
    explicit Accounts(std::string store) : store_(std::move(store)) {}
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    const std::string& store() const { return store_; }

    /* The domain directory for a domain name from outside: lower-cased, checked,
     * then the directory of that name, else the domain whose alias it is
     * (domains.als), else a directory of that name in other letter case. */
    Found domain(std::string_view name, std::string* canonical);
    /* The user of an address "user@domain" (the domain as for domain(); the user's
     * directory of that name, else one in other letter case, holding user.dat). On
     * Found::NoUser, out->domain is set. */
    Found find(std::string_view address, Account* out);
    /* The user.dat of a user directory through the cache: a fresh read when the file
     * changed. none with *error (ENOENT: no such file, another errno: unreadable). */
    std::shared_ptr<const UserDat> userDat(const std::string& dir, int* error);
    /* Drops a user's cached settings (after a write: the next read sees the file). */
    void forget(const std::string& dir);

private:
    struct Stamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        timespec mtime{};
        bool operator==(const Stamp& o) const {
            return dev == o.dev && ino == o.ino && size == o.size &&
                   mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
        }
    };
    struct CachedUser {
        Stamp stamp;
        std::shared_ptr<const UserDat> dat;
    };
    /* alias (lower case) -> domain of domains.als, re-read when the file changed. */
    std::shared_ptr<const std::map<std::string, std::string>> aliases();

    const std::string store_;
    std::mutex mutex_; /* guards users_, aliasStamp_, aliases_ */
    std::map<std::string, CachedUser> users_;
    Stamp aliasStamp_;
    std::shared_ptr<const std::map<std::string, std::string>> aliases_;
};

/* The level of an account now: ADMIN (and, when admins is not empty, listed
 * there) is admin, else OPER is oper, else user. */
Level accountLevel(const Account& account, const std::vector<std::string>& admins);

/* Whether the account may log on or act: it has a user.dat without DISABLED. */
bool accountActive(const Account& account);

#endif
