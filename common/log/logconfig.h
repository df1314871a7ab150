/* common/log/logconfig -- the "logging" element that the configuration files of the
 * programs share (file, screen, level, history, size-max) and the settings it gives
 * the log (logSetup).
 *
 * Read on the thread that reads the configuration; reports through the
 * configuration sink (common/config). No state of its own. */
#ifndef TAVELIN_COMMON_LOGCONFIG_H
#define TAVELIN_COMMON_LOGCONFIG_H

#include <stdint.h>

#include <string>

#include <libxml/tree.h>

/* Log settings of one configuration, in the form logSetup takes them. */
struct LogSettings {
    int consoleEcho = 1;
    uint32_t threshold = 4;
    uint32_t history = 0;
    uint64_t sizeLimit = 0;  /* 0: daily rotation */
    std::string file;        /* empty: no log file; native separators */
    int syslogFacility = -1; /* "syslog": LOG_MAIL, LOG_DAEMON ...; -1: not to the system log */
};

/* Flags of logConfigRead. */
enum : unsigned {
    LOG_CONFIG_SCREEN_WITH_FILE = 1, /* "screen" counts only when "file" names a file */
    LOG_CONFIG_OPEN_FILE = 2, /* the file must open for appending now, or the reading fails */
    /* The same check without creating anything: an existing file must open for
     * appending, a missing one must be creatable in its directory (a check run by
     * another user must not leave a file the program cannot open later). */
    LOG_CONFIG_CHECK_FILE = 4,
};

/* Reads the children of a "logging" element into settings; what is absent keeps
 * the value settings had. "file" (at most fileMaxLength characters; CFG_NO_LIMIT
 * for any), "screen" (switch), "level" (0 to 5), "history" (any), "size-max" (a
 * size), "syslog" (a facility name: mail, daemon, user, local0 to local7; or a
 * switch, where on means mail). 1, or 0 after the bad value was reported (settings
 * may then be partly changed). */
int logConfigRead(xmlNodePtr logging, LogSettings* settings, uint32_t fileMaxLength,
                  unsigned flags);

/* logSetup with the settings, and the system log switched as they say: 1/0. */
int logConfigApply(const LogSettings* settings);

#endif
