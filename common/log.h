/* common/log -- the process-wide log: records with a level and an optional facility
 * go to a log file (rotated daily, by size, or on request), to the console and to a
 * hook. One recursive lock guards all state; the shared formatting buffer and the
 * lock stay inside this area (logLock/logUnlock give callers the lock itself). */
#ifndef TAVELIN_COMMON_LOG_H
#define TAVELIN_COMMON_LOG_H

#include <stdarg.h>
#include <stdint.h>
#include <time.h>

#include "tavelin/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called under the log lock once for every line written: the full record prefix and
 * the line without its line end. */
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

/* Test seam: the clock the log reads (none restores time()). */
void logSetClock(time_t (*clock)(void));

#ifdef __cplusplus
}
#endif

#endif
