/* common/log/log -- the process-wide log: records with a level and an optional facility
 * go to a log file (rotated daily, by size, or on request), to the console and to a
 * hook. Records are formatted by the thread that logs them, outside every lock, and
 * written in batches; the recursive log lock guards the records waiting to be written
 * and the hook (logLock/logUnlock give callers the lock itself). In the file and for
 * the hook, control characters inside a line (all but the tab) are written as \r or
 * \xHH; line feeds split a text into lines of the same record.
 * Every call may come from any thread, but logSetup, logRotate and logDone never from
 * a thread that holds logLock. */
#ifndef TAVELIN_COMMON_LOG_H
#define TAVELIN_COMMON_LOG_H

#include <stdarg.h>
#include <stdint.h>
#include <time.h>

#include "tavelin/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called under the log lock once for every line of a record, by the thread that logs
 * it, in the order the records reach the file: the full record prefix and the line
 * without its line end, its control characters escaped as in the file. */
typedef void (*LogHook)(int prefixLength, const char* prefix, int lineLength, const char* line);

enum { LOG_ROTATE_NUMBERED = 0, LOG_ROTATE_DAILY = 1, LOG_ROTATE_STAMPED = 2 };

int logInit(LogHook hook); /* creates the lock; a second call does nothing, returns 1 */
void logDone(void);
int logSetup(const char* path, int consoleEcho, unsigned threshold, unsigned history,
             uint64_t sizeLimit);
void logWrite(const LogFacility* facility, unsigned level, int length, const char* text);
void logText(const LogFacility* facility, unsigned level, const char* text);
void logPrintf(const LogFacility* facility, unsigned level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void logVPrintf(const LogFacility* facility, unsigned level, const char* format, va_list args);
int logEnabled(const LogFacility* facility, unsigned level);
void logRotate(void);
void logLock(void);
void logUnlock(void);

/* Hands the open log file to uid and gid (a server that gives up root keeps writing
 * and rotating it). 1, also without a file; 0 with errno when the change failed. */
int logSetOwner(uint32_t uid, uint32_t gid);

/* Sends every record that passes the threshold to the system log as well (journald
 * reads it), with the facility (LOG_MAIL, LOG_DAEMON, ...) and each line's priority
 * from its level: 0 LOG_ERR, 1 and 2 LOG_WARNING, 3 LOG_NOTICE, 4 LOG_INFO, above
 * LOG_DEBUG. -1 stops it. The program's name is the identity. */
void logSetSyslog(int facility);

/* Test seam: the clock the log reads (none restores time()). */
void logSetClock(time_t (*clock)(void));

#ifdef __cplusplus
}

#include <string>
#include <string_view>

/* A value from outside (a name read from a data file, text a client sent) made safe
 * to put into a record: every control character becomes \n, \r, \t or \xHH, so the
 * value can never start a line of its own in the log nor move a terminal's cursor.
 * The record's own text keeps its line feeds: they split it into lines. Any thread. */
std::string logEscaped(std::string_view value);
#endif

#endif
