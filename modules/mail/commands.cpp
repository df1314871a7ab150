// modules/mail/commands -- the command table, the dispatcher, the rights, the audit
// trail and the handlers of the management module. No state of its own besides the
// table; store changes hold the store lock.
#include "modules/mail/commands.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "common/crypto/crypto.h"
#include "common/formats/tvptoken.h"
#include "modules/mail/session.h"
#include "store/storefile.h"
#include "store/storelock.h"
#include "store/storename.h"

namespace {

constexpr int kStoreLockWaitMs = 10000;   // then NO (STORE-ERROR)
constexpr size_t kPasswordMax = 256;      // bytes; longer: PSWD-TOO-LONG
constexpr size_t kUserDatMax = 1 << 20;   // as the accounts read it
constexpr size_t kVcardMax = 64u << 20;   // a stored card larger than this is not sent
constexpr size_t kAliasesMax = 16u << 20; // a domain's aliases.dat
constexpr uint32_t kLogRecordsMax = 1000; // per LOG answer
constexpr size_t kLogRecordBytes = 4096;  // a record is cut here

enum class Phase { Before, After, Any };

struct Row;

/* One command being run. args are the "?" arguments of the row, in order. */
struct Call {
    MailSession& s;
    const MailConfig& config;
    const Row& row;
    std::vector<const std::string*> args;
    Account actor; /* after logon: as the store has it now */
    Level level = Level::None;
};

using Handler = int (*)(Call& call);

struct Row {
    const char* form; /* words and "?" (an argument), matched by the command's tokens */
    Phase phase;
    Level least;      /* after logon: the lowest level that may run it */
    unsigned secrets; /* bit i: argument i is shown as *** in the command log */
    bool quiet;       /* never logged (LOG: every poll would push a record out) */
    Handler run;
};

/* ---- answers and the audit trail ---- */

// "actor verb object: result" on Mail.USR; level 3 for a change, 2 for a refusal.
void audit(const Call& c, unsigned level, std::string_view object, const char* result) {
    std::string verb;
    for (const char* p = c.row.form; *p;) {
        const char* end = std::strchr(p, ' ');
        size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (!(n == 1 && *p == '?')) {
            if (!verb.empty()) verb += ' ';
            verb.append(p, n);
        }
        p += n;
        while (*p == ' ')
            ++p;
    }
    std::string actor = c.s.actor.empty() ? "-" : c.s.actor;
    mailLogf(&mailLogUsr, level, "%s %s %.*s: %s", actor.c_str(), verb.c_str(),
             static_cast<int>(object.size()), object.data(), result);
}

// A refusal with its audit record. Returns the result of the answer.
int refuse(Call& c, std::string_view object, const char* code, std::string_view text) {
    audit(c, 2, object, code);
    return mailNo(c.s, code, text);
}

int denied(Call& c, std::string_view object) {
    return refuse(c, object, "ACCESS-DENIED", "Access denied");
}

// An object name from the wire as the audit trail shows it.
std::string shown(std::string_view name) {
    return mailPrintable(name) && name.size() <= 320 ? std::string(name) : "(invalid name)";
}

/* ---- rights ---- */

enum class Access { Read, Write };

// Whether an operator may change the account whose settings are dat: its own, or one
// that holds neither OPER nor ADMIN.
bool operMayWrite(const Call& c, const Account& target, const UserDat& dat) {
    return target.address() == c.actor.address() ||
           (!userDatHasFlag(dat, "OPER") && !userDatHasFlag(dat, "ADMIN"));
}

// The user an address argument names, when the actor may read or change it. On
// false the refusal is answered and audited, and *result is what to return. The
// rights are checked before anything about the object is told: a user learns nothing
// about other accounts, an operator nothing about other domains.
bool object(Call& c, const std::string& address, Access access, Account* out, int* result) {
    Found f = c.config.accounts->find(address, out);
    std::string name = f == Found::Yes ? out->address() : shown(address);
    if (f == Found::BadName) {
        *result = refuse(c, name, "INVALID-NAME", "Invalid user address");
        return false;
    }
    bool own = f == Found::Yes && out->address() == c.actor.address();
    bool allowed = c.level == Level::Admin || own;
    if (c.level == Level::Oper && f != Found::NoDomain && out->domain == c.actor.domain)
        allowed = access == Access::Read || f != Found::Yes || operMayWrite(c, *out, *out->dat);
    if (!allowed) {
        *result = denied(c, name);
        return false;
    }
    if (f == Found::Broken) {
        *result = refuse(c, name, "STORE-ERROR", "The user's settings cannot be read");
        return false;
    }
    if (f != Found::Yes) {
        *result = refuse(c, name, "NOT-FOUND", "No such user");
        return false;
    }
    return true;
}

// Takes the store lock for a change; false when it was refused (answered).
bool lockStore(Call& c, const Account& target, StoreLock* lock, int* result) {
    int error = storeLockTake(c.config.store, kStoreLockWaitMs, lock);
    if (error == 0) return true;
    mailLogf(&mailLog, 1, "Cannot take the store lock %s: %s",
             storeLockPath(c.config.store).c_str(),
             error == ETIMEDOUT ? "another writer holds it" : std::strerror(error));
    *result = refuse(c, target.address(), "STORE-ERROR",
                     error == ETIMEDOUT ? "The store is busy" : "The store cannot be locked");
    return false;
}

// The answer to a change of the store: the file written (error 0), audited, or the
// write's failure logged and refused.
int changed(Call& c, const Account& target, const std::string& path, int error, const char* done) {
    if (error) {
        mailLogf(&mailLog, 1, "Cannot write %s: %s", path.c_str(), std::strerror(error));
        return refuse(c, target.address(), "STORE-ERROR", "The store cannot be written");
    }
    audit(c, 3, target.address(), "OK");
    return mailOk(c.s, done);
}

/* ---- commands before logon ---- */

int cmdNoop(Call& c) { return mailOk(c.s, "Nothing done"); }

int cmdLogout(Call& c) {
    mailReply(c.s, "BYE \"Logging out\"");
    return 0;
}

int cmdStartTls(Call& c) { return mailStartTls(c.s); }

int cmdAuthCram(Call& c) { return mailAuthCram(c.s, c.config); }

int cmdAuthPlain(Call& c) { return mailAuthPlain(c.s, c.config, *c.args[0]); }

int cmdAuthPlainBare(Call& c) {
    return mailNo(c.s, "SYNTAX", "PLAIN takes its response on the command line");
}

int cmdAuthOther(Call& c) { return mailNo(c.s, "UNSUPPORTED", "Unknown mechanism"); }

/* ---- the own account and users ---- */

// "YYYY-MM-DD hh:mm:ss" in UTC of a login_time value; "" when it is none.
std::string loginTime(const UserDat& dat) {
    std::optional<std::string_view> value = userDatGet(dat, "login_time");
    if (!value || value->empty()) return {};
    long long seconds = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), seconds);
    if (error != std::errc() || end != value->data() + value->size() || seconds < 0) return {};
    time_t t = static_cast<time_t>(seconds);
    tm utc{};
    char text[32];
    if (!gmtime_r(&t, &utc) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc)) return {};
    return text;
}

int cmdUserView(Call& c) {
    Account target;
    int result = 0;
    if (!object(c, *c.args[0], Access::Read, &target, &result)) return result;
    const UserDat& dat = *target.dat;
    std::string text = "* FLAGS ";
    mailAppendString(text, userDatFlags(dat));
    text += "\r\n* LIMIT " + std::to_string(userDatNumber(dat, "limit"));
    text += "\r\n* USED " + std::to_string(userDatNumber(dat, "storage_used"));
    if (std::optional<std::string_view> copyTo = userDatGet(dat, "copy_to")) {
        text += "\r\n* COPYTO ";
        mailAppendString(text, *copyTo);
    }
    text += "\r\n* DEPTHMAX " + std::to_string(userDatNumber(dat, "depth_max"));
    if (std::string time = loginTime(dat); !time.empty()) {
        text += "\r\n* LOGINTIME ";
        mailAppendString(text, time);
    }
    text += "\r\nOK\r\n";
    return mailSvc->nhSessionWrite(c.s.net, static_cast<int>(text.size()), text.data());
}

int cmdUserPassword(Call& c) {
    Account target;
    int result = 0;
    if (!object(c, *c.args[0], Access::Write, &target, &result)) return result;
    const std::string& password = *c.args[1];
    if (password.size() > kPasswordMax)
        return refuse(c, target.address(), "PSWD-TOO-LONG", "Passwords are at most 256 bytes");
    bool control = false;
    for (unsigned char ch : password)
        control |= ch < 0x20 || ch == 0x7F;
    if (password.empty() || control)
        return refuse(c, target.address(), "INVALID-VALUE",
                      "A password is 1 to 256 bytes without control characters");

    StoreLock lock;
    if (!lockStore(c, target, &lock, &result)) return result;
    // The file as it is now, under the lock: nothing may have changed it since it was
    // read for the checks above without this change seeing it.
    std::string path = target.dir + "/user.dat";
    std::string text;
    int error = storeFileRead(path, kUserDatMax, &text);
    if (error == ENOENT) return refuse(c, target.address(), "NOT-FOUND", "No such user");
    if (error) return refuse(c, target.address(), "STORE-ERROR", "The settings cannot be read");
    UserDat dat = userDatParse(text);
    cryptoWipe(text.data(), text.size());
    if (c.level == Level::Oper && !operMayWrite(c, target, dat)) return denied(c, target.address());
    userDatSetPlainPassword(&dat, password);
    text = userDatText(dat);
    error = storeFileWrite(path, text);
    cryptoWipe(text.data(), text.size());
    lock.release();
    c.config.accounts->forget(target.dir);
    return changed(c, target, path, error, "Password changed");
}

int cmdVcardRead(Call& c) {
    Account target;
    int result = 0;
    if (!object(c, *c.args[0], Access::Read, &target, &result)) return result;
    std::string card;
    int error = storeFileRead(target.dir + "/user.vcf", kVcardMax, &card);
    if (error == ENOENT) return mailNo(c.s, nullptr, "No vCard for " + target.address());
    if (error) return refuse(c, target.address(), "STORE-ERROR", "The vCard cannot be read");
    std::string text = "OK {" + std::to_string(card.size()) + "}\r\n";
    text += card;
    text += "\r\n";
    return mailSvc->nhSessionWrite(c.s.net, static_cast<int>(text.size()), text.data());
}

// A card as the pages and the migration write it: text that begins with BEGIN:VCARD,
// without NUL bytes.
bool vcardOk(std::string_view card) {
    size_t at = card.find_first_not_of(" \t\r\n");
    return card.find('\0') == std::string_view::npos && at != std::string_view::npos &&
           card.size() - at >= 11 && strncasecmp(card.data() + at, "BEGIN:VCARD", 11) == 0;
}

int cmdVcardWrite(Call& c) {
    Account target;
    int result = 0;
    if (!object(c, *c.args[0], Access::Write, &target, &result)) return result;
    // A user changes its own card only with VCEDIT (the page's read-only mark is a
    // display; this is the rule).
    if (c.level == Level::User && !userDatHasFlag(*c.actor.dat, "VCEDIT"))
        return denied(c, target.address());
    const std::string& card = *c.args[1];
    if (!vcardOk(card)) return refuse(c, target.address(), "INVALID-VALUE", "This is no vCard");
    StoreLock lock;
    if (!lockStore(c, target, &lock, &result)) return result;
    struct stat st;
    if (lstat((target.dir + "/user.dat").c_str(), &st) != 0)
        return refuse(c, target.address(), "NOT-FOUND", "No such user");
    std::string path = target.dir + "/user.vcf";
    int error = storeFileWrite(path, card);
    lock.release();
    return changed(c, target, path, error, "vCard saved");
}

int cmdUserAliases(Call& c) {
    Account target;
    int result = 0;
    if (!object(c, *c.args[0], Access::Read, &target, &result)) return result;
    std::string file;
    int error = storeFileRead(c.config.store + "/" + target.domain + "/.tavelin/aliases.dat",
                              kAliasesMax, &file);
    if (error && error != ENOENT)
        return refuse(c, target.address(), "STORE-ERROR", "The aliases cannot be read");
    std::string text;
    for (const std::string& line : storeFileSplitLines(file)) {
        size_t blank = line.find(' ');
        if (blank == std::string::npos || blank == 0) continue;
        std::string_view user = std::string_view(line).substr(blank + 1);
        if (user.size() != target.user.size() ||
            strncasecmp(user.data(), target.user.data(), user.size()) != 0)
            continue;
        text += "* ";
        mailAppendString(text, line.substr(0, blank) + "@" + target.domain);
        text += "\r\n";
    }
    text += "OK\r\n";
    return mailSvc->nhSessionWrite(c.s.net, static_cast<int>(text.size()), text.data());
}

/* ---- the log ---- */

// Whether a record names the domain: it appears with no letter, figure, "-" or "."
// right before or after it (so "a.example" is not found in "mail.a.example").
bool namesDomain(std::string_view record, std::string_view domain) {
    auto part = [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '-' || ch == '.';
    };
    for (size_t at = 0; record.size() - at >= domain.size(); ++at) {
        if (strncasecmp(record.data() + at, domain.data(), domain.size()) != 0) continue;
        size_t after = at + domain.size();
        if ((at == 0 || !part(record[at - 1])) && (after == record.size() || !part(record[after])))
            return true;
    }
    return false;
}

struct LogRecord {
    uint32_t serial;
    std::string text;
};

// Holds the log lock taken by logTailLock until it goes out of scope. Nothing may be
// logged while it is held: this thread holds the recursive lock, so a record would be
// added to (and the oldest cut from) the list being walked.
struct TailLock {
    LogTailEntry* newest;
    TailLock() : newest(mailSvc->logTailLock()) {}
    ~TailLock() { mailSvc->logTailUnlock(); }
    TailLock(const TailLock&) = delete;
    TailLock& operator=(const TailLock&) = delete;
};

int cmdLog(Call& c) {
    const std::string& arg = *c.args[0];
    uint32_t stop = 0;
    auto [end, error] = std::from_chars(arg.data(), arg.data() + arg.size(), stop);
    if (arg.empty() || error != std::errc() || end != arg.data() + arg.size())
        return mailNo(c.s, "SYNTAX", "LOG takes the last record number seen");

    std::vector<LogRecord> records;
    records.reserve(kLogRecordsMax);
    uint32_t newest = 0;
    bool any = false, missed = false;
    {
        TailLock tail;
        if (LogTailEntry* e = tail.newest) {
            any = true;
            newest = e->serial;
            // A stop newer than the newest record: the server restarted or the numbers
            // wrapped; everything held is new.
            bool all = stop == 0 || static_cast<int32_t>(newest - stop) < 0;
            if (stop != 0 && all) missed = true;
            const LogTailEntry* oldestSent = nullptr;
            while (e && records.size() < kLogRecordsMax &&
                   (all || static_cast<int32_t>(e->serial - stop) > 0)) {
                records.push_back(LogRecord{
                    e->serial, std::string(e->text, std::min<size_t>(e->length, kLogRecordBytes))});
                oldestSent = e;
                e = e->older;
            }
            if (e && (all || static_cast<int32_t>(e->serial - stop) > 0))
                missed = true; // more than one answer's worth is new
            else if (!e && !all && oldestSent &&
                     static_cast<int32_t>(oldestSent->serial - stop) > 1)
                missed = true; // the records between stop and the oldest held are gone
        }
    }
    uint32_t last = !records.empty() ? newest : any && stop == 0 ? newest : stop;
    std::string text;
    for (auto r = records.rbegin(); r != records.rend(); ++r) {
        if (c.level == Level::Oper && !namesDomain(r->text, c.actor.domain)) continue;
        text += "* ";
        mailAppendString(text, r->text);
        text += "\r\n";
    }
    text += "OK " + std::to_string(last) + (missed ? " 0" : " 1") + "\r\n";
    return mailSvc->nhSessionWrite(c.s.net, static_cast<int>(text.size()), text.data());
}

/* ---- the table ---- */

const Row kRows[] = {
    {"NOOP", Phase::Any, Level::None, 0, false, cmdNoop},
    {"LOGOUT", Phase::Any, Level::None, 0, false, cmdLogout},
    {"STARTTLS", Phase::Before, Level::None, 0, false, cmdStartTls},
    {"AUTHENTICATE CRAM-MD5", Phase::Before, Level::None, 0, false, cmdAuthCram},
    {"AUTHENTICATE PLAIN ?", Phase::Before, Level::None, 1u << 0, false, cmdAuthPlain},
    {"AUTHENTICATE PLAIN", Phase::Before, Level::None, 0, false, cmdAuthPlainBare},
    {"AUTHENTICATE ?", Phase::Before, Level::None, 0, false, cmdAuthOther},
    {"SET USER ?", Phase::After, Level::User, 0, false, cmdUserView},
    {"SET USER ? PASSWORD ?", Phase::After, Level::User, 1u << 1, false, cmdUserPassword},
    {"VCARD ?", Phase::After, Level::User, 0, false, cmdVcardRead},
    {"VCARD ? ?", Phase::After, Level::User, 0, false, cmdVcardWrite},
    {"LIST ALIASES USER ?", Phase::After, Level::User, 0, false, cmdUserAliases},
    {"LOG ?", Phase::After, Level::Oper, 0, true, cmdLog},
};

// Whether tokens have the form of a row; its arguments into *args.
bool matches(const Row& row, const std::vector<CmdToken>& tokens,
             std::vector<const std::string*>* args) {
    args->clear();
    const char* p = row.form;
    for (const CmdToken& token : tokens) {
        if (!*p) return false;
        const char* end = std::strchr(p, ' ');
        size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (n == 1 && *p == '?') {
            if (token.type != TVP_TOK_ATOM && token.type != TVP_TOK_STRING &&
                token.type != TVP_TOK_LITERAL)
                return false;
            args->push_back(&token.text);
        } else if (token.type != TVP_TOK_ATOM || token.text.size() != n ||
                   strncasecmp(token.text.data(), p, n) != 0) {
            return false;
        }
        p += n;
        while (*p == ' ')
            ++p;
    }
    return *p == '\0';
}

// The command as the session log shows it: secrets as ***, literals by their size,
// unprintable values by their size; an unknown command by its first word only.
void logCommand(const MailSession& s, const Row* row, const std::vector<CmdToken>& tokens) {
    std::string line = "<";
    size_t argument = 0;
    const char* p = row ? row->form : "";
    for (size_t i = 0; i < tokens.size(); ++i) {
        const CmdToken& t = tokens[i];
        bool isArg = row && p[0] == '?' && (p[1] == ' ' || p[1] == '\0');
        line += ' ';
        if (!row && i > 0) {
            line += "...";
            break;
        }
        if (isArg && (row->secrets & (1u << argument))) {
            line += "***";
        } else if (t.type == TVP_TOK_LITERAL || !mailPrintable(t.text) || t.text.size() > 200) {
            line += "{" + std::to_string(t.text.size()) + " bytes}";
        } else if (t.type == TVP_TOK_STRING) {
            mailAppendString(line, t.text);
        } else {
            line += t.text;
        }
        if (isArg) ++argument;
        if (row) {
            while (*p && *p != ' ')
                ++p;
            while (*p == ' ')
                ++p;
        }
    }
    mailSvc->nhSessionLog(s.net, 5, line.c_str());
}

} // namespace

int mailCommandRun(MailSession& s, const std::vector<CmdToken>& tokens) {
    std::shared_ptr<const MailConfig> config = mailConfig();
    if (!config) {
        mailReply(s, "BYE \"The service is being reconfigured\"");
        return 0;
    }
    std::vector<const std::string*> args;
    const Row* row = nullptr;
    for (const Row& r : kRows)
        if (matches(r, tokens, &args)) {
            row = &r;
            break;
        }

    if (s.actor.empty()) {
        if (!row || row->phase == Phase::After) {
            logCommand(s, nullptr, tokens);
            return mailNo(s, "NOT-AUTHENTICATED", "Log on first");
        }
        logCommand(s, row, tokens);
        Call call{s, *config, *row, std::move(args), Account(), Level::None};
        return row->run(call);
    }

    // After logon the actor is checked against the store at every command: a deleted
    // or disabled account ends the session, a changed level counts at once.
    Account actor = s.self;
    bool found;
    if (actor.dir.compare(0, config->store.size() + 1, config->store + "/") == 0) {
        int error = 0;
        actor.dat = config->accounts->userDat(actor.dir, &error);
        found = actor.dat != nullptr;
    } else {
        // Another store since the logon (a reconfiguration): the address decides.
        found = config->accounts->find(s.actor, &actor) == Found::Yes;
    }
    if (!found || !accountActive(actor)) {
        mailLogf(&mailLogTvp, 3, "%s is disabled or no longer there: session ended",
                 s.actor.c_str());
        mailReply(s, "BYE \"Your account is disabled or removed\"");
        return 0;
    }
    if (!row || row->phase == Phase::Before) {
        logCommand(s, row, tokens);
        if (row) return mailNo(s, nullptr, "Logged on already");
        return mailNo(s, "UNKNOWN-COMMAND", "Unknown command");
    }
    if (!row->quiet) logCommand(s, row, tokens);
    Level level = accountLevel(actor, config->admins);
    Call call{s, *config, *row, std::move(args), std::move(actor), level};
    if (level < row->least) return denied(call, "-");
    return row->run(call);
}
