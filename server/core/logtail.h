/* server/core/logtail -- the in-memory tail of the log: the newest lines written, as
 * LogTailEntry records (tavelin/base.h), newest first, for modules to read. The log
 * lock (common/log) guards all of its state: the hook runs under it, every other
 * entry takes it. */
#ifndef TAVELIN_SERVER_LOGTAIL_H
#define TAVELIN_SERVER_LOGTAIL_H

#include <stdint.h>

#include "tavelin/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity until logTailSetCapacity is called. */
#define LOG_TAIL_DEFAULT_CAPACITY 1000

/* The LogHook given to logInit; the log calls it under its lock. A line that is not
 * empty becomes the newest entry with the next serial number (the first is 1): the
 * prefix copied as it is, then the line with every byte of an ill-formed UTF-8
 * sequence and every character below U+0020 replaced by "?", so the text keeps the
 * length it was received with. Then the oldest entries beyond the capacity are
 * freed. Lengths below 0 mean up to the NUL. Without memory the line is dropped. */
void logTailHook(int prefixLength, const char* prefix, int lineLength, const char* line);
/* Sets the number of entries kept (takes the log lock); the tail is cut to it when
 * the next line arrives. */
void logTailSetCapacity(uint32_t entries);
/* Takes the log lock and returns the newest entry (none when the tail is empty).
 * The caller walks the older links and must call logTailUnlock; no line is added
 * meanwhile. */
LogTailEntry* logTailLock(void);
void logTailUnlock(void);
/* Empties the tail at shutdown: capacity 0, then the hook with an empty line, under
 * the log lock. */
void logTailDone(void);

#ifdef __cplusplus
}
#endif

#endif
