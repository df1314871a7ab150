/* server/core/pidfile -- the PID file: written as the last step of applying a
 * configuration, deleted when that configuration is released. Main thread only. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base/system.h"
#include "common/log/log.h"
#include "server/core/srvconfig.h"

std::string pidFileDefaultPath(void) {
    const char* root = getenv("UNIXROOT");
    if (root) {
        std::string path = std::string(root) + "/var/run/tavelin.pid";
        if (path.size() < 260) return path;
    }
    return "tavelin.pid";
}

namespace {

void logErrno(const char* format, const std::string& path, int error) {
    char text[128];
    sysErrorText(error, sizeof text, text);
    logPrintf(&srvCfgFacility, 1, format, path.c_str(), text);
}

} // namespace

int pidFileCreate(ServerConfig* config) {
    config->pidFileOwned = false;
    if (config->pidFileMode == PID_FILE_NONE) return 1;
    if (config->pidFilePath.empty()) config->pidFilePath = pidFileDefaultPath();
    const std::string& path = config->pidFilePath;

    struct stat st;
    bool existed = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (existed) {
        logPrintf(&srvCfgFacility, 2,
                  "PID file \"%s\" %s. Did the previous work terminate abnormally?", path.c_str(),
                  config->pidFileMode == PID_FILE_KEEP ? "already exists" : "will be overwritten");
        if (config->pidFileMode == PID_FILE_KEEP) {
            config->pidFilePath.clear();
            return 1;
        }
    }

    /* Keep mode creates exclusively, so a file that appeared since the check above is
     * never truncated. The file is made readable by all and writable by the owner
     * only: anyone who could rewrite it could point a later kill at another process. */
    int flags = O_WRONLY | O_CREAT | (config->pidFileMode == PID_FILE_KEEP ? O_EXCL : O_TRUNC);
    int fd = sysOpen(path.c_str(), flags, 0644);
    if (fd < 0) {
        logErrno("Failed to create PID file \"%s\": %s", path, errno);
        config->pidFilePath.clear();
        return 1;
    }
    /* From here on the file is ours: even a failed write leaves a file to delete. */
    config->pidFileOwned = true;
    char text[24];
    int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    errno = 0;
    if (write(fd, text, length) != length) {
        logErrno("Failed to write PID file \"%s\": %s", path, errno ? errno : EIO);
    } else if (!existed) {
        logPrintf(&srvCfgFacility, 4, "PID file \"%s\" created.", path.c_str());
    }
    close(fd);
    return 1;
}

void pidFileRemove(ServerConfig* config) {
    if (config->pidFileOwned && !config->pidFilePath.empty()) unlink(config->pidFilePath.c_str());
    config->pidFileOwned = false;
    config->pidFilePath.clear();
}
