/* tavelin/base.h -- plain C records shared by the runtime library, the server and
 * protocol modules: log facilities, IPv4 access maps, name-value lists and the
 * configuration element handles. Compiles with a C compiler alone (C11). */
#ifndef TAVELIN_BASE_H
#define TAVELIN_BASE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Address families as this interface numbers them. The platform's AF_INET6 is
 * accepted wherever TAV_AF_INET6 is. */
#define TAV_AF_LOCAL 1
#define TAV_AF_INET 2
#define TAV_AF_INET6 24

/* Configuration elements and documents are libxml2 nodes; modules see them only
 * through these opaque tags (the same tags libxml2 itself uses). */
struct _xmlNode;
struct _xmlDoc;
typedef struct _xmlNode* CfgNode;
typedef struct _xmlDoc* CfgDoc;

/* "No limit" for the length bounds of cfgString. */
#define CFG_NO_LIMIT 0xFFFFFFFFu

/* Receives one item of a delimited configuration list; returning 0 stops the walk. */
typedef int (*CfgListCallback)(int length, const char* item, void* user);

/* A log facility: static data of whoever logs through it; the log never copies it.
 * name: at most 15 significant characters, NUL padded. level: the facility's own
 * threshold, or -1 for the global one. */
typedef struct LogFacility {
    char name[16];
    int32_t level;
} LogFacility;

/* IPv4 access maps: ordered ranges (host byte order, first <= last) with values;
 * the first range that holds an address decides. */
#define ACL_DENY 0
#define ACL_PERMIT 1

typedef struct IpRange {
    uint32_t first;
    uint32_t last;
    int32_t value;
} IpRange;

typedef struct IpMap {
    int32_t emptyValue; /* returned when the map has no ranges */
    int32_t missValue;  /* returned when no range matches, or for a non-IPv4 address */
    uint32_t count;
    uint32_t capacity;
    IpRange* ranges;
} IpMap;

/* Ordered name-value list whose names compare ignoring case (opaque). */
typedef struct KvList KvList;

/* kvSet flags. */
#define KV_REMOVE_ALL 1    /* remove every pair of the name first, then add */
#define KV_ADD_NEW 2       /* add only when no pair of the name exists; else fail */
#define KV_INSERT_AFTER 4  /* insert right after the first pair of the name */
#define KV_INSERT_BEFORE 8 /* insert right before the first pair of the name */
#define KV_REPLACE 16      /* replace the first pair of the name */
#define KV_APPEND_VALUE 20 /* replace it by one whose value is old value + new value */
#define KV_FRONT 32        /* when no pair of the name exists, add at the front */

/* kvForEach callback: value is none for an empty value. Result bit 1 (2) removes
 * the pair, bit 0 (1) stops the walk. */
typedef int (*KvForEachFn)(int nameLength, const char* name, const char* value, void* user);
#define KV_STOP 1
#define KV_DELETE 2

/* One line of the server's in-memory log tail (newest first). Owned by the server;
 * read by modules only while they hold the log lock (logTailLock/logTailUnlock).
 * text: the record prefix followed by the line, terminated; length excludes the NUL. */
typedef struct LogTailEntry {
    struct LogTailEntry* newer;
    struct LogTailEntry* older;
    uint32_t serial;
    uint32_t length;
    char text[]; /* inline, length + 1 bytes */
} LogTailEntry;

#ifdef __cplusplus
}
#endif

#endif
