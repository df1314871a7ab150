/* server/ident/msgid -- message identifiers in the angle-bracket form of mail message ids,
 * "<YYMMDDhhmmss.CCCC@domain>": the local time and the low 16 bits of one
 * process-wide counter (service slot 102; the CRAM-MD5 and APOP challenges build on
 * it). Any thread; the counter is atomic, nothing else is shared. */
#ifndef TAVELIN_SERVER_MSGID_H
#define TAVELIN_SERVER_MSGID_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Length of an identifier without its domain: "<" 12 figures "." 4 figures "@" ">". */
#define MSGID_FIXED_LENGTH 20

/* Writes a new identifier for domain (none: the environment's HOSTNAME, else
 * "localhost") into buffer and returns its length without the terminator. When the
 * buffer cannot hold the whole identifier (length + 1 bytes): from 63 bytes up the
 * domain is cut so that the identifier, still ending with ">", fills the buffer;
 * below 63 bytes only an empty text is written (when size is at least 1) and the
 * length the whole identifier needs is returned. Only a written identifier takes a
 * number from the counter. Never fails. */
int msgIdCreate(const char* domain, int size, char* buffer);

/* Test seams: the clock identifiers read (none restores time()), and the counter
 * value after which the next identifier is numbered. */
void msgIdSetClock(time_t (*clock)(void));
void msgIdSetCounter(uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
