/* common/logconfig -- reads the shared "logging" element with the typed readers of
 * the configuration reader and hands the result to the log. */
#include "common/logconfig.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "common/config.h"
#include "common/log.h"
#include "common/system.h"
#include "common/text.h"

int logConfigRead(xmlNodePtr logging, LogSettings* settings, uint32_t fileMaxLength,
                  unsigned flags) {
    if (logging == nullptr || settings == nullptr) return 0;
    bool haveFile = false;
    if (xmlNodePtr file = cfgChild(logging, "file")) {
        char* name = nullptr;
        if (!cfgString(file, 0, fileMaxLength, &name)) return 0;
        if (name != nullptr) {
            pathToNative(name);
            if (flags & LOG_CONFIG_OPEN_FILE) {
                /* Tried now so that a log that cannot be written is a configuration
                 * error, reported on the element, rather than a silent loss later. */
                int fd = sysOpen(name, O_WRONLY | O_APPEND | O_CREAT, 0644);
                if (fd < 0) {
                    cfgErrorF(0, file, "Unable to create or open log file: %s", name);
                    free(name);
                    return 0;
                }
                close(fd);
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
    return 1;
}

int logConfigApply(const LogSettings* settings) {
    if (settings == nullptr) return 0;
    return logSetup(settings->file.empty() ? nullptr : settings->file.c_str(),
                    settings->consoleEcho, settings->threshold, settings->history,
                    settings->sizeLimit);
}
