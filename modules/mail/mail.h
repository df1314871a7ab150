/* modules/mail/mail -- the management module "mail": what its parts share. The
 * module serves TVP, the management protocol of tavweb, over the mail store that
 * tavmigr writes. It reaches the server only through the service table it received
 * in _modInit (mailSvc); it never calls the runtime library's log, configuration or
 * system services, which belong to the server's copy, not to this library's.
 *
 * The configuration in effect is one immutable MailConfig, replaced on the main
 * thread when the server applies a configuration; session threads take a reference
 * to it per command (mailConfig), so a reconfiguration never pulls it from under
 * them. The config's Accounts cache has its own lock. */
#ifndef TAVELIN_MODULES_MAIL_MAIL_H
#define TAVELIN_MODULES_MAIL_MAIL_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/mail/accounts.h"
#include "tavelin/service.h"

/* The service table of the server; set once by _modInit. */
extern const ServiceTable* mailSvc;

/* Log facilities: "Mail" (the module), "Mail.TVP" (sessions: it is the hosts'
 * facility too) and "Mail.USR" (the audit trail: every change and every refusal). */
extern LogFacility mailLog;
extern LogFacility mailLogTvp;
extern LogFacility mailLogUsr;

/* The settings of section "module-mail". */
struct MailConfig {
    std::string store;                  /* "store": the folder tavmigr wrote */
    std::string features;               /* "features": the COMMAND-SET words */
    std::vector<std::string> admins;    /* "admins": addresses in lower case; empty: all */
    uint64_t maxLiteral = 1u << 20;     /* "max-literal": literal bytes one command keeps */
    std::unique_ptr<Accounts> accounts; /* the store's accounts, cached */

    MailConfig() = default;
    MailConfig(const MailConfig&) = delete;
    MailConfig& operator=(const MailConfig&) = delete;
    ~MailConfig();
};

/* The configuration in effect (none before the first apply). Any thread. */
std::shared_ptr<const MailConfig> mailConfig();

/* One record on a facility, formatted printf-style (cut at 1024 bytes). Values from
 * outside must have passed the store's name rules, or be shown by mailPrintable. */
void mailLogf(const LogFacility* facility, unsigned level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* Whether a value from outside can go into a log record as it is: printable ASCII
 * and UTF-8 bytes only (no control character, which would split or forge a line). */
bool mailPrintable(std::string_view value);

#endif
