/* migrate/migrate -- the records and process-wide state of tavmigr: the Weasel
 * domains, users and aliases read from the configuration, the destination and mail
 * root, the run's statistics, and the entry points of the migration steps.
 * One thread; the state is written by the entry and read by the later steps. */
#ifndef TAVELIN_MIGRATE_MIGRATE_H
#define TAVELIN_MIGRATE_MIGRATE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavelin/base.h"

struct ProfileReader;

/* Log facilities: "MAIN" for the program, "SPACE" for the recount, "XML" for the
 * messages of the XML reader. */
extern LogFacility migrLogMain;
extern LogFacility migrLogSpace;
extern LogFacility migrLogXml;

struct WeaselUser {
    std::string name;           /* the application name */
    uint32_t active = 0;        /* [user] Active, 0 when absent */
    bool activeMissing = false; /* the user has no Active key at all */
    std::optional<std::string> password, copyTo, comments, realName; /* empty = none */

    WeaselUser() = default;
    WeaselUser(WeaselUser&&) = default;
    WeaselUser& operator=(WeaselUser&&) = default;
    ~WeaselUser(); /* wipes the password */
};

struct WeaselAlias {
    std::string name;                 /* the key name */
    int flag = 0;                     /* 1 when the value's first byte is 0 */
    std::vector<std::string> targets; /* in stored order */
};

struct WeaselDomain {
    std::string name;
    std::vector<WeaselUser> users;
    std::vector<WeaselAlias> aliases;
    std::optional<std::string> local; /* [$SYS] Local as raw bytes, or none */
};

/* Reads the aliases, the Local value and the users of one domain's profile.
 * Gives none when the application list cannot be read. */
std::unique_ptr<WeaselDomain> weaselReadDomain(const ProfileReader* reader, const char* name);

/* Builds an alias from its stored value: flag from byte 0; targets from byte 4 when
 * byte 1 holds the marker 3 (an ordinal follows), else from byte 1 (older values). */
WeaselAlias weaselParseAlias(std::string_view name, std::string_view value);

/* Process-wide state of one run (set by the entry, read by migrateStore). */
struct MigrState {
    std::string destination;          /* native path of the destination directory */
    std::string mailRoot;             /* native path of the Weasel mail root */
    bool singleDomain = false;        /* user directories may lie directly under the mail root */
    unsigned long domainsRefused = 0; /* names refused while reading, for the summary */
    std::vector<std::unique_ptr<WeaselDomain>> domains;
    /* Mailbox directory (destination/domain/user/b36(validity)) -> the total size of
     * the messages its list.dat names, for every mailbox this run wrote: the recount
     * that follows takes them instead of looking at each message again. */
    std::unordered_map<std::string, uint64_t> mailboxTotals;
};
extern MigrState migrState;

/* A name from the Weasel files that may become part of a path: non-empty, not "."
 * or "..", no "..", "/", "\" or control character (NUL included) inside. */
bool migrNameIsSafe(std::string_view name);
/* Why migrNameIsSafe refused a name, for the messages. */
inline constexpr char kMigrUnsafeName[] = "it holds \"..\", \"/\", \"\\\" or a control character";

/* The user directory being built is named this prefix and the user name, inside its
 * domain directory, until it is complete; the recount passes such directories by. */
inline constexpr char kMigrWorkPrefix[] = ".tavmigr-tmp-";

/* The store is mail, private to the server's user: directories are created 0700,
 * files 0600. */
inline constexpr unsigned kMigrDirMode = 0700;
inline constexpr unsigned kMigrFileMode = 0600;

/* path names a directory (a symbolic link to one counts). */
bool migrIsDirectory(const std::string& path);

/* dir/name when it exists; else the first entry of dir whose name equals name
 * ignoring ASCII letter case; none when neither exists. */
std::optional<std::string> migrFindNoCase(const std::string& dir, std::string_view name);

/* The entry: command line, configuration, migration, recount. Gives the exit code. */
int migrMain(int argc, char** argv);

/* Converts the domains in migrState into the store under migrState.destination. */
void migrateStore();

/* Copies one Weasel message file to a store message: every line ends in CR LF, the
 * last one too, and nothing else changes (the file is already byte-stuffed); a CR
 * that ends the file counts as the first half of its last line end. The
 * destination gets the source's
 * access and modification times. Gives the size written, 0 when nothing was copied
 * (a failure is logged; a partial destination is removed). */
uint64_t copyMessage(const char* source, const char* destination);

/* Recounts the storage use of every user under destination (facility "SPACE"). */
void recountStorage(const char* destination);

/* Helpers of the store writer, exposed for unit tests. */
std::string migrBase36(uint32_t value);
/* IMAP modified UTF-7 to UTF-8; false for text that is not valid modified UTF-7. */
bool migrMutf7ToUtf8(std::string_view text, std::string* out);
/* Encodes a vCard value (already UTF-8) with escaping and folding; startCount is the
 * length of the property prefix on the first line ("FN:" 3, "NOTE:" 5). */
void migrVcardEncode(std::string_view utf8, int startCount, std::string* out);
/* Converts text from the Weasel system code page to UTF-8 through ICU; false on a
 * conversion error. The code page is TAVMIGR_CODEPAGE or "ibm-850". */
bool migrCodePageToUtf8(std::string_view text, std::string* out);

#endif
