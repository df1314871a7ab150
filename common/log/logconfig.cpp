/* common/log/logconfig -- reads the shared "logging" element with the typed readers of
 * the configuration reader and hands the result to the log. */
#include "common/log/logconfig.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include "common/base/system.h"
#include "common/base/text.h"
#include "common/config/config.h"
#include "common/log/log.h"

namespace {

/* The words of "syslog" and their facilities: the switch words first. */
const char kSyslogWords[] = "0 DISABLE NO OFF FALSE 1 ENABLE YES ON TRUE MAIL DAEMON USER "
                            "LOCAL0 LOCAL1 LOCAL2 LOCAL3 LOCAL4 LOCAL5 LOCAL6 LOCAL7";
const int kSyslogFacilities[] = {
    -1,         -1,         -1,         -1,         -1,         LOG_MAIL,   LOG_MAIL,
    LOG_MAIL,   LOG_MAIL,   LOG_MAIL,   LOG_MAIL,   LOG_DAEMON, LOG_USER,   LOG_LOCAL0,
    LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3, LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7,
};

/* Whether the log file can be written: opened for appending (created when missing),
 * or with checkOnly opened without creating it, and when missing its directory
 * tried for writing. false with errno. */
bool logFileUsable(const char* name, bool checkOnly) {
    int fd = sysOpen(name, O_WRONLY | O_APPEND | (checkOnly ? 0 : O_CREAT), 0640);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    if (!checkOnly || errno != ENOENT) return false;
    std::string dir(name);
    size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    return access(dir.c_str(), W_OK | X_OK) == 0;
}

} // namespace

int logConfigRead(xmlNodePtr logging, LogSettings* settings, uint32_t fileMaxLength,
                  unsigned flags) {
    if (logging == nullptr || settings == nullptr) return 0;
    bool haveFile = false;
    if (xmlNodePtr file = cfgChild(logging, "file")) {
        char* name = nullptr;
        if (!cfgString(file, 0, fileMaxLength, &name)) return 0;
        if (name != nullptr) {
            pathToNative(name);
            if (flags & (LOG_CONFIG_OPEN_FILE | LOG_CONFIG_CHECK_FILE)) {
                /* Tried now so that a log that cannot be written is a configuration
                 * error, reported on the element, rather than a silent loss later. */
                if (!logFileUsable(name, (flags & LOG_CONFIG_CHECK_FILE) != 0)) {
                    cfgErrorF(0, file, "Unable to create or open log file: %s", name);
                    free(name);
                    return 0;
                }
            }
            settings->file = name;
            free(name);
            haveFile = true;
        }
    }
    if (haveFile || !(flags & LOG_CONFIG_SCREEN_WITH_FILE)) {
        if (xmlNodePtr e = cfgChild(logging, "screen")) {
            if (!cfgSwitch(e, &settings->consoleEcho)) return 0;
        }
    }
    if (xmlNodePtr e = cfgChild(logging, "level")) {
        if (!cfgUInt(e, 0, 5, &settings->threshold)) return 0;
    }
    if (xmlNodePtr e = cfgChild(logging, "history")) {
        if (!cfgUInt(e, 0, 0xFFFFFFFFu, &settings->history)) return 0;
    }
    if (xmlNodePtr e = cfgChild(logging, "size-max")) {
        if (!cfgSize(e, 0, UINT64_MAX, &settings->sizeLimit)) return 0;
    }
    if (xmlNodePtr e = cfgChild(logging, "syslog")) {
        int index = 0;
        if (!cfgWord(e, -1, kSyslogWords, &index)) return 0;
        settings->syslogFacility = kSyslogFacilities[index];
    }
    return 1;
}

int logConfigApply(const LogSettings* settings) {
    if (settings == nullptr) return 0;
    if (!logSetup(settings->file.empty() ? nullptr : settings->file.c_str(), settings->consoleEcho,
                  settings->threshold, settings->history, settings->sizeLimit))
        return 0;
    logSetSyslog(settings->syslogFacility);
    return 1;
}
