/* server/ident/hostname -- the server's own host name (service slots 34 and 35): found once
 * by a reverse lookup of the machine's primary address, else the system's host
 * name, else the dotted address; or set by a module. One mutex guards the stored
 * name; every name ever stored is kept until nhHostNameDone, so a pointer a caller
 * got stays valid while the server runs, whatever is set later. Any thread. */
#ifndef TAVELIN_SERVER_HOSTNAME_H
#define TAVELIN_SERVER_HOSTNAME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the stored name by a copy of name; none (or an empty name) clears it, so
 * that the next nhGetHostName looks it up again. Earlier names stay readable. */
void nhSetHostName(const char* name);

/* The stored name, looked up first when there is none. Never none: the lookup
 * always ends with some name, logged on "Main.NET". Owned by the server, valid
 * until nhHostNameDone. Two first callers at once may both look up; one result is
 * stored and both get it. */
const char* nhGetHostName(void);

/* Frees every stored name (the end of the network host layer, main thread, after
 * the last session). */
void nhHostNameDone(void);

/* A source of a name for the primary address (IPv4, network order): writes a
 * terminated name of at most size - 1 bytes into buffer; 1 when it found one. */
typedef int (*NhNameSource)(uint32_t address, size_t size, char* buffer);

/* Test seam: replaces the reverse lookup and the system name query (none restores
 * the real one). Call before the first lookup or after nhSetHostName(none). */
void nhHostNameSetSources(NhNameSource reverse, NhNameSource system);

#ifdef __cplusplus
}
#endif

#endif
