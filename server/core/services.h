/* server/core/services -- the service table handed to every module's _modInit, and the
 * few services that belong to no other area (memory). The table is static and
 * read-only; see include/tavelin/service.h for the slots. */
#ifndef TAVELIN_SERVER_SERVICES_H
#define TAVELIN_SERVER_SERVICES_H

#include "tavelin/service.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The one table, valid for the life of the process. */
extern const ServiceTable tavServiceTable;

/* New copy of a text on the process heap (free with free()); none for a missing or
 * empty text or when memory runs out. */
char* strDupNonEmpty(const char* text);

#ifdef __cplusplus
}
#endif

#endif
