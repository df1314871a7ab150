/* tavelin/service.h -- the binary interface between the server and its protocol
 * modules: the service table every module receives from _modInit, the module
 * descriptor, the network handler and host configuration records, SASL callbacks
 * and result codes, resolver records and the opaque handles. Plain C (C11), for the
 * x86-64 System V ABI; a module compiles against this header and base.h only.
 *
 * Layout: every record is naturally aligned (no packing) except AddrRecord and
 * NameRecord, which are packed: the resolver writes them back to back without
 * padding, and the sizes it reports count them that way. */
#ifndef TAVELIN_SERVICE_H
#define TAVELIN_SERVICE_H

#include <stddef.h>
#include <stdint.h>

#include "tavelin/base.h"

#ifdef __cplusplus
extern "C" {
#define TAV_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define TAV_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

struct sockaddr;

/* ---- Opaque handles (only the server looks inside) ---------------------------- */

typedef struct NetHost NetHost;           /* a listening or outbound host */
typedef struct NetSession NetSession;     /* one connection of a host */
typedef struct SslConfig SslConfig;       /* reference-counted TLS settings */
typedef struct CertUserCfg CertUserCfg;   /* reference-counted certificate name settings */
typedef struct DataContext DataContext;   /* FIFO byte queue spilling to a file */
typedef struct SaslExchange SaslExchange; /* one authentication exchange */
/* A SASL mechanism record; it begins with the mechanism's name as an inline
 * NUL-terminated text, so (const char*)mech is the name. */
typedef struct SaslMech SaslMech;
typedef struct ExtProg ExtProg; /* an external program with its two pipes */

/* ---- Module descriptor --------------------------------------------------------- */

/* Returned by _modInit; owned by the module, valid until done has been called. The
 * server only reads it. Every callback runs on the main thread. */
typedef struct ModuleDesc {
    const char* name; /* used in messages, dependencies and "module-NAME" */
    /* None, or consecutive NUL-terminated names ending with an empty one; a leading
     * "?" marks an optional dependency (it is not part of the name). */
    const char* dependencies;
    void (*done)(void); /* optional: once, before the library is unloaded */
    /* Optional: reads the module's section (none when the file has none) into a new
     * value that the module owns; 0 fails the configuration load. */
    int (*readConfig)(CfgNode section, void** value);
    void (*freeConfig)(void* value); /* optional: frees a value of readConfig */
    int (*applyConfig)(void* value); /* optional: puts it into effect; 0 is failure */
    void* interface;                 /* offered to other modules through modFindInterface */
} ModuleDesc;

struct ServiceTable;
/* The entry point every module library exports under the name "_modInit": called
 * once per load with the service table; none means failure. */
typedef const ModuleDesc* (*ModInitFn)(const struct ServiceTable* services);
#define TAV_MODULE_ENTRY "_modInit"

/* ---- Network hosts and sessions ------------------------------------------------ */

/* Threads. The server serves sessions on event loops, one per CPU. A session belongs
 * to one loop for its life, and every callback of one session (onStart, onData,
 * onSecure, getTimeout, onTimeout, onIdle, onEnd, onConnectFailed) runs on a thread
 * of that loop, one after another, never two at once; the session services for it
 * are called from those callbacks. Callbacks of different sessions run at the same
 * time on different threads: what a module shares between sessions needs its own
 * lock. A callback may block (a DNS lookup, an external program, a synchronous
 * send, a sleep): once it has run for about 10 ms, another thread serves the other
 * sessions of its loop meanwhile; when "threads-max" callbacks block at once, the
 * other sessions of their loops wait. A lookup (slots 71 to 73, the %n family of
 * nhSessionFormat) that must wait for the name servers gives its loop to another
 * thread at once and does not count against "threads-max"; up to 8 times
 * "threads-max" lookups (512 at most) wait so at once, and beyond that one that would
 * stall its loop fails at once with NS_RC_NO_ANSWER (no name). TLS handshakes run as
 * steps of their session (the key exchange and signature of a full handshake on a
 * thread of its own, so the loop goes on meanwhile; the reading of a client's hello,
 * with onServerName, and a resumed handshake on the session's loop); onServerName,
 * onSecure and the onStart of a TLS bind are called from those steps, and the same
 * rules hold for them. The server holds none of its locks while it calls a module, so
 * a callback may call any service except the ones marked "main thread" below
 * (nhCreateHosts, nhDestroyHosts, nhListen).
 *
 * Protocol callbacks of a module. Supplied and owned by the module, read only by the
 * server, valid while any host of it exists. Integer results: 0 closes the session
 * (onTimeout: 0 keeps it open). Only onData is required. The session record and the
 * module data in it (sessionDataSize bytes, zeroed) belong to the server: valid from
 * onStart (outbound: from nhConnect) until onEnd or onConnectFailed returns, which is
 * where the module frees what it keeps there. */
typedef struct NetHandler {
    uint32_t sessionDataSize; /* bytes of module data in every session */
    LogFacility log;          /* facility of every host and session message */
    int client;               /* nonzero: outbound hosts (no listening, TLS as client) */
    /* Last check of an accepted connection, on the loop thread that accepted it,
     * before any session exists; 0 rejects it. address is the server's, valid for
     * the call. */
    int (*onAccept)(NetHost* host, int addressLength, const struct sockaddr* address);
    /* TLS server name: may return settings in *settings (the module keeps the
     * reference and keeps them valid while the host exists); 0 refuses the handshake.
     * Called during a handshake on the thread running the session (before onStart
     * on a TLS bind), with no server lock held. Its presence switches the
     * server-name hook on and lets a host without certificate and key have a TLS
     * context (the settings it returns supply them). */
    int (*onServerName)(const char* serverName, uint16_t localPort, SslConfig** settings,
                        NetHost* host);
    /* Greeting, the session's first callback: for accepted sessions on the loop thread
     * that accepted it, on a TLS bind once the handshake has completed (on the thread
     * that ran its last step), for outbound ones once connected (with TLS: once the
     * handshake has completed); 0 closes. What it writes is sent before any input is
     * read, encrypted on a secure session. */
    int (*onStart)(NetSession* session);
    void (*onEnd)(NetSession* session); /* a started session was closed; the last call */
    /* After every completed TLS handshake, on a thread of the session's loop (after
     * onStart on a TLS bind and on an outbound TLS session; for STARTTLS once the
     * callback that asked for it has returned); 0 closes. */
    int (*onSecure)(NetSession* session);
    /* Client hosts: an attached outbound session closed before it started; reason 1
     * when the server closed it (shutdown, reconfiguration), 0 otherwise. The last
     * call for the session. */
    void (*onConnectFailed)(NetSession* session, int reason);
    /* Input: one line (without CR LF, NUL-terminated in place) or a raw block. data
     * is the server's input buffer: the module may change it in place during the
     * call, and must not keep it. */
    int (*onData)(NetSession* session, int length, char* data);
    uint32_t (*getTimeout)(NetSession* session); /* ms; 0: the host's time-out */
    /* The periodic step of an idle session (about every 50 ms, on its loop): no input
     * waits and no output is held. */
    int (*onIdle)(NetSession* session);
    /* Once per host about every 50 ms, on the main thread; no session is passed: it
     * must not call session services for sessions it does not run. */
    void (*onTick)(uint32_t nowMillis);
    int (*onTimeout)(NetSession* session); /* before a time-out close; 0 keeps it */
} NetHandler;

/* One "bind" element: address or local socket name (port 0) with its flags. */
typedef struct NetBind {
    uint8_t ssl;      /* the "SSL" attribute */
    uint8_t ipv6Only; /* the "IPv6only" attribute; stored only */
    uint16_t port;    /* 0: name is a local socket name */
    char name[];      /* NUL-terminated */
} NetBind;

#define NH_HOST_TLS 0x001u          /* flags bit 0: TLS wanted */
#define NH_HOST_TLS_REQUIRED 0x002u /* flags bit 1: TLS required (set by the module) */
#define NH_HOST_TLS_FAILED 0x100u   /* flags bit 8: TLS context failed, runs without */
#define NH_MAX_HOSTS 256
#define NH_MAX_BINDS 256

/* One "host" element as nhReadHostConfig read it. */
typedef struct NetHostCfg {
    uint32_t flags;
    uint32_t timeout;           /* ms */
    uint32_t clientsLimit;      /* 0: no limit */
    uint32_t clientsPerIpLimit; /* 0: no limit */
    SslConfig* sslConfig;
    CertUserCfg* certUser;
    IpMap acl; /* moved into the host by nhCreateHosts */
    uint32_t bindCount;
    NetBind** binds; /* bindCount entries, document order */
    void* userData;  /* for the module; copied into the host */
} NetHostCfg;

typedef struct NetHostCfgList {
    uint32_t count; /* at most NH_MAX_HOSTS */
    NetHostCfg hosts[];
} NetHostCfgList;

/* nhSessionTlsStatus bits. */
#define NH_TLS_AVAILABLE 1 /* the host has a TLS context */
#define NH_TLS_SECURE 2    /* the session runs TLS */
#define NH_TLS_CERTUSER 4  /* the host has client-certificate user-name settings */

/* ---- Resolver records ---------------------------------------------------------- */

/* dnsResolve writes AddrRecords back to back into the caller's buffer, packed: an
 * IPv4 record takes 19 bytes (8 next + 4 family + 4 address + 3 unused), an IPv6
 * record 31. next is none in the last record. Read the fields through this type
 * (never through an aligned copy of the pointer), the compiler then handles the
 * misalignment. */
typedef struct __attribute__((packed)) AddrRecord {
    struct AddrRecord* next;
    uint32_t family;   /* TAV_AF_INET or TAV_AF_INET6 */
    uint8_t address[]; /* 4 or 16 bytes, network order, then 3 unused bytes */
} AddrRecord;
#define TAV_ADDR_RECORD_SIZE(addressLength) (sizeof(AddrRecord) + (addressLength) + 3)

/* dnsReverse writes NameRecords back to back, packed: 8 next, the NUL-terminated
 * name, 3 unused bytes; a record takes the name length + 12 bytes. */
typedef struct __attribute__((packed)) NameRecord {
    struct NameRecord* next;
    char name[];
} NameRecord;
#define TAV_NAME_RECORD_SIZE(nameLength) (sizeof(NameRecord) + (nameLength) + 1 + 3)

/* A name server answer as nsQuery hands it out; read-only, valid until nsRelease.
 * The server's own fields follow these in its record. */
typedef struct NsCacheEntry {
    uint16_t type;  /* record type: 1 A, 2 NS, 5 CNAME, 6 SOA, 12 PTR, 15 MX, 16 TXT, 28 AAAA */
    int64_t expiry; /* seconds since the epoch */
    uint32_t size;  /* bytes of data */
    /* A/AAAA: uint32_t count, then the 4- or 16-byte addresses; other types:
     * NUL-terminated texts ended by an empty one (MX exchanges sorted by
     * preference; the root name, a null MX, is "."; TXT: the strings of a record
     * joined). Names hold visible ASCII only (0x21 to 0x7E): records whose names
     * hold anything else are left out. nsQuery never hands out an entry without
     * data. */
    const void* data;
    const char* name; /* owner name, without trailing dot */
} NsCacheEntry;

/* nsQuery results besides 0 (found) and the DNS response codes 1 to 5 (2, 4 and 5
 * after every server gave them). 3 also stands for "no records of that type" and
 * for a name that cannot exist (nothing is sent then). */
#define NS_RC_NXDOMAIN 3
/* No server answered, a socket error, or a cut answer that TCP could not fetch;
 * also a lookup refused without sending because too many wait already (above). */
#define NS_RC_NO_ANSWER 3841
#define NS_RC_INVALID 3842    /* repeated invalid answers */
#define NS_RC_NO_SERVERS 3843 /* no name servers configured */

/* ---- SASL ---------------------------------------------------------------------- */

/* Mechanism bits of a mask (table order) and the base64 flag. SCRAM-SHA-256
 * (RFC 7677) and SCRAM-SHA-1 (RFC 5802) derive the salted password per exchange from
 * the clear secret getSecret returns (random 16-byte salt, 4096 iterations); they
 * have no channel binding (-PLUS) variant. */
#define SASL_LOGIN 0x01u
#define SASL_APOP 0x02u
#define SASL_PLAIN 0x04u
#define SASL_CRAM_MD5 0x08u
#define SASL_DIGEST_MD5 0x10u
#define SASL_EXTERNAL 0x20u
#define SASL_SCRAM_SHA_256 0x40u
#define SASL_SCRAM_SHA_1 0x80u
#define SASL_BASE64 0x10000u

/* saslStep results. */
#define SASL_RC_CONTINUE 0    /* send the challenge */
#define SASL_RC_ERROR 1       /* internal error, or a step after the end */
#define SASL_RC_SUCCESS 2     /* a challenge may accompany it */
#define SASL_RC_FAILED 3      /* authentication failed or malformed response */
#define SASL_RC_IMPOSSIBLE 4  /* callback missing, or the user has no secret */
#define SASL_RC_UNEXPECTED 5  /* data where the mechanism starts with a challenge */
#define SASL_RC_BAD_BASE64 6  /* the response is not valid base64 */
#define SASL_RC_BAD_USER (-1) /* the user name is refused by SASLprep */

/* saslGet selectors. */
#define SASL_GET_VALUE 0
#define SASL_GET_USER 1
#define SASL_GET_MECH 2
#define SASL_GET_USER_DATA 3

/* Account knowledge of a module for its exchanges; owned by the module, which keeps
 * it valid until saslDestroy. Every callback runs on the thread that called
 * saslStep (onDestroy: saslDestroy), inside that call, with no server lock held;
 * texts passed in belong to the server and are valid during the call only. User
 * names have passed SASLprep (unassigned code points allowed); passwords and
 * authorization identities are as received, counted, not terminated. A missing
 * callback makes the mechanisms that need it give SASL_RC_IMPOSSIBLE. */
typedef struct SaslCallbacks {
    const char* realm; /* DIGEST-MD5 realm, CRAM-MD5/APOP challenge domain; none: default */
    /* PLAIN, LOGIN: nonzero when the password is the user's. authzid is none
     * (length 0) for LOGIN. */
    int (*checkPassword)(SaslExchange* exchange, int userLength, const char* user,
                         int passwordLength, const char* password, int authzidLength,
                         const char* authzid);
    /* CRAM-MD5, APOP, DIGEST-MD5, SCRAM: stores the clear password in buffer (size
     * bytes, no terminator needed; the server wipes it after the step) and returns
     * its length; 0 when the user has none, below 0 on an error of the module. */
    int (*getSecret)(SaslExchange* exchange, int userLength, const char* user, int size,
                     char* buffer);
    /* EXTERNAL: nonzero when the session's own credentials (a client certificate)
     * allow the authorization identity (possibly empty). */
    int (*checkExternal)(SaslExchange* exchange, int authzidLength, const char* authzid);
    void (*onSuccess)(SaslExchange* exchange); /* once, at the first success */
    void (*onDestroy)(SaslExchange* exchange); /* saslDestroy, before anything is freed */
} SaslCallbacks;

/* ---- External programs --------------------------------------------------------- */

/* Argument list owned by the caller, which zeroes it first. items ends with a none
 * entry once a text was added; the array grows by 16 texts at a time. The texts are
 * joined by single spaces into one shell command line (see epRun). */
typedef struct ArgList {
    char** items;
    uint32_t count;
} ArgList;

/* ---- The service table --------------------------------------------------------- */

/* 110 entries in a fixed order; static, read-only, the same for every module.
 * Lengths "or -1" mean: -1 for a NUL-terminated text. New blocks are freed with
 * memFree unless a slot names its own release. */
typedef struct ServiceTable {
    /* 0: interface pointer of the first loaded module of that name (case ignored) */
    void* (*modFindInterface)(const char* name);
    /* 1: process heap allocation; none on failure */
    void* (*memAlloc)(size_t size);
    /* 2: zeroed allocation of count * size bytes */
    void* (*memCalloc)(size_t count, size_t size);
    /* 3: resize a block (none allocates) */
    void* (*memRealloc)(void* block, size_t size);
    /* 4: new copy of a text; none for a missing or empty text */
    char* (*strDupNonEmpty)(const char* text);
    /* 5: free a block (none allowed) */
    void (*memFree)(void* block);
    /* 6: first child element of that name */
    CfgNode (*cfgChild)(CfgNode element, const char* name);
    /* 7: next sibling element of that name */
    CfgNode (*cfgNext)(CfgNode element, const char* name);
    /* 8: number of child elements of that name, case ignored (all for none) */
    int (*cfgCount)(CfgNode node, const char* name);
    /* 9: element text, leading white space skipped, or none */
    const char* (*cfgText)(CfgNode element);
    /* 10: attribute value, leading white space skipped, or none */
    const char* (*cfgAttr)(CfgNode element, const char* name);
    /* 11: write one log record on a facility (none: no facility). Any thread; the
     * text is copied. Line feeds split it into lines of the record; other control
     * characters are written escaped (\r, \xHH), so text a client sent cannot move
     * a terminal, but a module must take line feeds out of such text itself. */
    void (*logText)(const LogFacility* facility, unsigned level, const char* text);
    /* 12: capacity of the in-memory log tail (entries) */
    void (*logTailSetCapacity)(uint32_t entries);
    /* 13: takes the log lock; the newest tail entry or none */
    LogTailEntry* (*logTailLock)(void);
    /* 14: releases the log lock taken by logTailLock */
    void (*logTailUnlock)(void);
    /* 15: configuration message naming file, line and element */
    void (*cfgError)(unsigned level, CfgNode element, const char* message);
    /* 16: reads an access list section into map; 1/0 */
    int (*aclRead)(CfgNode element, IpMap* map);
    /* 17: trimmed text with length bounds (CFG_NO_LIMIT: none) into a new copy */
    int (*cfgString)(CfgNode element, uint32_t minLength, uint32_t maxLength, char** value);
    /* 18: unsigned 32-bit number within bounds */
    int (*cfgUInt)(CfgNode element, uint32_t min, uint32_t max, uint32_t* value);
    /* 19: switch word to 0/1 */
    int (*cfgSwitch)(CfgNode element, int* value);
    /* 20: index of the element's word in a blank-separated list (length or -1) */
    int (*cfgWord)(CfgNode element, int listLength, const char* list, int* index);
    /* 21: time period in seconds within bounds */
    int (*cfgPeriod)(CfgNode element, uint32_t min, uint32_t max, uint32_t* seconds);
    /* 22: size in bytes within bounds */
    int (*cfgSize)(CfgNode element, uint64_t min, uint64_t max, uint64_t* bytes);
    /* 23: items of the named children cut at delimiters, one callback each */
    int (*cfgList)(CfgNode element, const char* name, const char* delimiters,
                   CfgListCallback callback, void* user);
    /* 24: the same items as one new block of terminated texts ending with an empty one */
    char* (*cfgMultiString)(CfgNode element, const char* name, const char* delimiters);
    /* 25: attribute as a switch; 0 when missing or not a switch word */
    int (*cfgAttrSwitch)(CfgNode element, const char* name);
    /* 26: TLS settings of an element ("SSL-" children), inheriting from parent (which
     * gains a reference; none allowed); 1 with a new reference in *settings that the
     * module drops with sslReleaseConfig, 0 after a reported configuration error.
     * Files named are read now. Main thread (readConfig, applyConfig). */
    int (*sslReadConfig)(CfgNode element, SslConfig** settings, SslConfig* parent);
    /* 27: drops one reference of TLS settings (none allowed); any thread */
    void (*sslReleaseConfig)(SslConfig* settings);
    /* 28: host entries of an element (at most maxHosts); none on error */
    NetHostCfgList* (*nhReadHostConfig)(CfgNode element, uint32_t maxHosts, int clientList);
    /* 29: releases host entries read by nhReadHostConfig */
    void (*nhFreeHostConfig)(NetHostCfgList* list);
    /* 30: empties a map with its empty and miss values; returns map */
    IpMap* (*ipMapInit)(IpMap* map, int32_t emptyValue, int32_t missValue);
    /* 31: frees a map's ranges */
    void (*ipMapFree)(IpMap* map);
    /* 32: value of the first range holding an address (network order) */
    int32_t (*ipMapLookup)(const IpMap* map, int family, const void* address);
    /* 33: 1 when the effective settings have a certificate and a private key; any
     * thread */
    int (*sslConfigHasCertificate)(SslConfig* settings);
    /* 34: sets (copies) the server's own host name; none clears it. Any thread;
     * names returned before stay valid */
    void (*nhSetHostName)(const char* name);
    /* 35: the server's own host name, looked up on first use (owned by the server,
     * valid while it runs; never none). Any thread; the first call may wait for DNS */
    const char* (*nhGetHostName)(void);
    /* 36: creates hosts for a handler from a list; the number created. Main thread
     * (applyConfig). */
    int (*nhCreateHosts)(const NetHandler* handler, NetHostCfgList* list, NetHost** hosts);
    /* 37: destroys a handler's hosts and their sessions (none: all); onEnd runs for
     * each on the calling thread. Main thread (applyConfig, done). */
    void (*nhDestroyHosts)(const NetHandler* handler);
    /* 38: listening socket on a host; -1 failure, 0 unsupported family. Main thread. */
    int (*nhListen)(NetHost* host, const struct sockaddr* address, int addressLength, int ipv6Only,
                    int tls);
    /* 39: outbound session of a client host, detached; none on failure (also for tls
     * without a TLS context of the host). Any thread; until it is attached only that
     * thread may use it. With tls the handshake runs once connected, and onStart
     * follows it (no host name is checked: the host's SSL-ca-file and
     * SSL-verify-peer decide whether the far end's certificate is trusted) */
    NetSession* (*nhConnect)(NetHost* host, const struct sockaddr* address, int addressLength,
                             int tls);
    /* 40: hands a detached outbound session to a loop, whose threads run its
     * callbacks from then on (the caller no longer touches it); 1/0 */
    int (*nhSessionAttach)(NetSession* session);
    /* Slots 41 to 54 take a session the calling thread runs: from that session's own
     * callbacks, or a detached outbound session from the thread that created it.
     * 41: session number in base 36 into buffer (5 bytes); returns buffer */
    char* (*nhSessionId)(NetSession* session, char* buffer);
    /* 42: log text for a session, one record per line (escaped as in slot 11) */
    void (*nhSessionLog)(NetSession* session, unsigned level, const char* text);
    /* 43: the module data of a session (handler's sessionDataSize bytes) */
    void* (*nhSessionData)(NetSession* session);
    /* 44: raw input with this block size (0: line mode) */
    void (*nhSetRawMode)(NetSession* session, uint32_t blockSize, int useSocketBuffer);
    /* 45: nonzero in raw mode */
    int (*nhIsRawMode)(NetSession* session);
    /* 46: expands connection conversions (%r, %L, ...); full length or -1 */
    int (*nhSessionFormat)(NetSession* session, const char* format, int size, char* output);
    /* 47: the session's socket */
    int (*nhSessionSocket)(NetSession* session);
    /* 48: nonzero when the peer is the server itself */
    int (*nhSessionIsLocal)(NetSession* session);
    /* 49: access-list verdict for the peer into result; 1/0 */
    int (*nhSessionCheckAcl)(NetSession* session, const IpMap* acl, int32_t* result);
    /* 50: sends held output now, then pauses output for pauseMillis */
    void (*nhSessionFlush)(NetSession* session, uint32_t pauseMillis);
    /* 51: queues or sends output (length or -1); 0 when closing or sending failed */
    int (*nhSessionWrite)(NetSession* session, int length, const char* data);
    /* 52: requests a TLS handshake, from a callback of the session (STARTTLS in
     * onData); 0 when the session is closing, its host has no TLS context, or a
     * handshake is pending, running or done. What the callback writes goes out in the
     * clear first, the rest of the input already read is dropped, and the handshake
     * begins once that output is out; onSecure follows it */
    int (*nhSessionStartTls)(NetSession* session);
    /* 53: NH_TLS_* bits */
    int (*nhSessionTlsStatus)(NetSession* session);
    /* 54: user name from the verified client certificate of a TLS session: without
     * user the certificate's name, with user (userLength or -1) a copy of user when
     * the certificate covers it (case ignored); a new text freed with memFree, or none
     * (a level-2 session record says why). The session's thread. */
    char* (*nhSessionCertUser)(NetSession* session, const char* user, int userLength);
    /* 55: new context, freed by ctxDestroy; none on failure. A context is used by one
     * thread at a time (slots 55 to 65 on the thread of its session, any thread) */
    DataContext* (*ctxCreate)(uint32_t chunkSize, uint32_t maxChunk, uint32_t memLimit);
    /* 56: frees a context and its spill file (none allowed) */
    void (*ctxDestroy)(DataContext* context);
    /* 57: next contiguous readable run and its length; none when empty */
    const char* (*ctxReadPtr)(DataContext* context, uint32_t* length);
    /* 58: drops n read bytes of that run; 1/0 */
    int (*ctxConsume)(DataContext* context, uint32_t n);
    /* 59: copies up to n bytes out (none: drops them); bytes moved */
    uint32_t (*ctxRead)(DataContext* context, uint32_t n, void* buffer);
    /* 60: writable space and its length, valid until the next write call on the
     * context; none (length 0) when none can be made */
    char* (*ctxWritePtr)(DataContext* context, uint32_t* length);
    /* 61: commits n written bytes; 1/0 */
    int (*ctxCommit)(DataContext* context, uint32_t n);
    /* 62: copies data in (length or -1); 1/0 */
    int (*ctxWrite)(DataContext* context, int length, const void* data);
    /* 63: bytes queued (0 for none) */
    uint64_t (*ctxSize)(DataContext* context);
    /* 64: moves up to count bytes from source to destination; 1/0 */
    int (*ctxAppend)(DataContext* destination, DataContext* source, uint64_t count);
    /* 65: writes count bytes (all ones: all) to a new file from a "?" pattern and takes
     * them off the queue once the file is written, synced and closed; 1/0 (on failure
     * the file is gone and the context unchanged) */
    int (*ctxSaveFile)(DataContext* context, uint64_t count, const char* path);
    /* Slots 66 to 74 may be called from any thread, several at once. Lookups (71 to
     * 73) may wait for the network up to 10 seconds in all; they hold no lock while
     * they wait, but the calling thread is blocked, so a module keeps them out of
     * callbacks that run on the main thread where it can. */
    /* 66: name to its ASCII (IDNA, non-transitional) form (length or -1) into buffer;
     * the length of the form (stored with its NUL only when below size), or -1 for a
     * name that does not convert */
    int (*dnsToAscii)(int length, const char* name, int size, char* buffer);
    /* 67: the same as a new text (memFree), or none */
    char* (*dnsToAsciiDup)(int length, const char* name);
    /* 68: name to Unicode UTF-8; the same conventions */
    int (*dnsToUnicode)(int length, const char* name, int size, char* buffer);
    /* 69: the same as a new text (memFree), or none */
    char* (*dnsToUnicodeDup)(int length, const char* name);
    /* 70: new copy (memFree) of the search domains (terminated texts ending with an
     * empty one), or none when there are none */
    char* (*dnsGetDomains)(void);
    /* 71: addresses of a name (family 0/2 IPv4, 24 IPv6) into the caller's buffer;
     * *size in: the buffer size, out: the bytes the whole answer needs (0: nothing
     * found). The first record, or none when nothing was found or none fits */
    AddrRecord* (*dnsResolve)(const char* name, int family, int* size, void* buffer);
    /* 72: names of an address (4 or 16 bytes by family), same conventions */
    NameRecord* (*dnsReverse)(int family, const void* address, int* size, void* buffer);
    /* 73: name server query of (name, record type); 0 with *entry, which stays valid
     * and unchanged until the caller passes it to nsRelease (other lookups may run
     * meanwhile, on any thread), or a code (*entry none) */
    int (*nsQuery)(const char* name, uint16_t type, NsCacheEntry** entry);
    /* 74: releases an answer of nsQuery, once (none allowed) */
    void (*nsRelease)(NsCacheEntry* entry);
    /* 75: new empty name-value list */
    KvList* (*kvCreate)(void);
    /* 76: frees a list (none allowed) */
    void (*kvFree)(KvList* list);
    /* 77: removes every pair of a name (length or -1); the number removed */
    int (*kvRemove)(KvList* list, int nameLength, const char* name);
    /* 78: adds or changes a pair by KV_* flags; 1/0 */
    int (*kvSet)(KvList* list, unsigned flags, int nameLength, const char* name, int valueLength,
                 const char* value);
    /* 79: value of the first pair of a name, or none */
    const char* (*kvGet)(const KvList* list, const char* name);
    /* 80: calls function for each pair; 0 when it asked to stop */
    int (*kvForEach)(KvList* list, KvForEachFn function, void* user);
    /* 81: parses name=value pairs of a text into the list; 1/0 */
    int (*kvParse)(KvList* list, unsigned flags, const char* text, int nameSeparator,
                   int pairSeparator, const char* quotes);
    /* 82: number of pairs */
    uint32_t (*kvCount)(const KvList* list);
    /* 83: base64 of data (length or -1) into buffer, always terminated within size;
     * full encoded length or -1. Any thread */
    int (*b64Encode)(int length, const void* data, int size, char* buffer);
    /* 84: decodes strict base64 (length or -1) into buffer; decoded length, or -1 for
     * invalid text or a too small buffer (then nothing is written). Any thread */
    int (*b64Decode)(int length, const char* text, int size, void* buffer);
    /* 85: new UTF-16 string of a UTF-8 text */
    uint16_t* (*utf8ToUtf16)(int length, const char* text, int* outLength);
    /* 86: new UTF-8 string of a UTF-16 text */
    char* (*utf16ToUtf8)(int length, const uint16_t* text, int* outLength);
    /* 87: new lower-case string */
    char* (*utf8Lower)(int length, const char* text, int* outLength);
    /* 88: new upper-case string */
    char* (*utf8Upper)(int length, const char* text, int* outLength);
    /* 89: start of the span without surrounding white space, its length in *outLength */
    const char* (*utf8Trim)(int length, const char* text, int* outLength);
    /* 90: cryptographically strong random bytes; 1/0 */
    int (*rndBytes)(int length, void* buffer);
    /* 91: AES-256-CBC of a padded text; ciphertext length or -1. output: at least
     * ((length + 14) / 16) * 16 + 16 bytes */
    int (*secretEncrypt)(int length, const char* text, const unsigned char* key,
                         const unsigned char* iv, unsigned char* output);
    /* 92: decrypts secretEncrypt's data; the text is terminated in output; plaintext
     * length or -1 */
    int (*secretDecrypt)(int length, const unsigned char* data, const unsigned char* key,
                         const unsigned char* iv, char* output);
    /* 93: salt, NUL, SHA-256(text + salt) into output (49 bytes); salt length + 33
     * or -1. No salt: a random one of 1 to 16 alphanumerics */
    int (*pwdDigest)(int textLength, const char* text, int saltLength, const char* salt,
                     unsigned char* output);
    /* 94: runs ONE command line, the arguments joined by single spaces (shell syntax in
     * them is run: quote outside texts with epQuoteArg of tavelin/epquote.h), through
     * COMSPEC or /bin/sh -c with two pipes; environment none: the server's. New handle,
     * freed by epClose; none on failure. Slots 94 to 100: any thread; one handle on
     * one thread at a time, but one may read while another writes */
    ExtProg* (*epRun)(char* const* arguments, char* const* environment);
    /* 95: interrupts a running child's process group, closes the pipes, frees the
     * handle; a child that goes on running is terminated later. The child is reaped
     * by the server whether or not its handle is closed */
    void (*epClose)(ExtProg* program);
    /* 96: process id into *pid; 1, or 0 for none */
    int (*epPid)(ExtProg* program, uint32_t* pid);
    /* 97: reads its output; bytes, 0 (running, nothing read: output closed or the
     * wait limit passed) or -1 (ended, error) */
    int (*epRead)(ExtProg* program, int size, void* buffer);
    /* 98: writes its input; bytes written or -1 (error, or the wait limit passed) */
    int (*epWrite)(ExtProg* program, int size, const void* data);
    /* 99: frees the texts and array of an argument list (fields keep their values) */
    void (*epFreeArgs)(ArgList* list);
    /* 100: adds a copy of a text to an argument list; 1/0 */
    int (*epAddArg)(ArgList* list, const char* text);
    /* 101: SASLprep of a UTF-8 text (length or -1) as a new text (memFree), or none.
     * Any thread */
    char* (*saslPrep)(int length, const char* text, int allowUnassigned, int* outLength);
    /* 102: new message identifier "<...@domain>" into buffer; its length (a buffer
     * below 63 bytes that is too small gets an empty text). Any thread */
    int (*msgIdCreate)(const char* domain, int size, char* buffer);
    /* 103: the mask's mechanism names joined by separator, whole names only, always
     * terminated; full length. Any thread */
    int (*saslMechList)(uint32_t mask, int separator, int size, char* buffer);
    /* 104: starts an exchange for a mechanism name (length or -1; none: first of mask);
     * free it with saslDestroy. An exchange is used by one thread at a time */
    SaslExchange* (*saslCreate)(const SaslCallbacks* callbacks, int nameLength, const char* name,
                                uint32_t mask, void* userData);
    /* 105: ends an exchange (onDestroy is called on this thread); none allowed */
    void (*saslDestroy)(SaslExchange* exchange);
    /* 106: one step: response in (none: no response; in base64 mode "=" is an empty
     * one), challenge out (owned by the exchange, valid until the next step); a
     * SASL_RC_* code. The callbacks run inside, on this thread */
    int (*saslStep)(SaslExchange* exchange, int responseLength, const char* response,
                    int* challengeLength, const char** challenge);
    /* 107: the module's value of an exchange */
    void (*saslSetValue)(SaslExchange* exchange, void* value);
    /* 108: replaces the user name with a copy (length or -1); 1/0 */
    int (*saslSetUser)(SaslExchange* exchange, int length, const char* text);
    /* 109: SASL_GET_* data of an exchange (owned by it), or none */
    void* (*saslGet)(SaslExchange* exchange, int which);
} ServiceTable;

#define TAV_SERVICE_SLOTS 110

/* The entry point of a module (see ModInitFn). */
const ModuleDesc* _modInit(const ServiceTable* services);

/* ---- Layout checks (x86-64) ---------------------------------------------------- */

TAV_STATIC_ASSERT(sizeof(void*) == 8, "this interface is laid out for 64-bit pointers");
TAV_STATIC_ASSERT(sizeof(ServiceTable) == TAV_SERVICE_SLOTS * sizeof(void*),
                  "ServiceTable has 110 slots");
TAV_STATIC_ASSERT(offsetof(ServiceTable, memFree) == 5 * 8, "slot 5");
TAV_STATIC_ASSERT(offsetof(ServiceTable, logText) == 11 * 8, "slot 11");
TAV_STATIC_ASSERT(offsetof(ServiceTable, cfgError) == 15 * 8, "slot 15");
TAV_STATIC_ASSERT(offsetof(ServiceTable, nhReadHostConfig) == 28 * 8, "slot 28");
TAV_STATIC_ASSERT(offsetof(ServiceTable, nhCreateHosts) == 36 * 8, "slot 36");
TAV_STATIC_ASSERT(offsetof(ServiceTable, nhSessionCertUser) == 54 * 8, "slot 54");
TAV_STATIC_ASSERT(offsetof(ServiceTable, ctxCreate) == 55 * 8, "slot 55");
TAV_STATIC_ASSERT(offsetof(ServiceTable, dnsToAscii) == 66 * 8, "slot 66");
TAV_STATIC_ASSERT(offsetof(ServiceTable, kvCreate) == 75 * 8, "slot 75");
TAV_STATIC_ASSERT(offsetof(ServiceTable, rndBytes) == 90 * 8, "slot 90");
TAV_STATIC_ASSERT(offsetof(ServiceTable, epRun) == 94 * 8, "slot 94");
TAV_STATIC_ASSERT(offsetof(ServiceTable, saslPrep) == 101 * 8, "slot 101");
TAV_STATIC_ASSERT(offsetof(ServiceTable, saslGet) == 109 * 8, "slot 109");

TAV_STATIC_ASSERT(sizeof(LogFacility) == 20, "LogFacility: name[16], level");
TAV_STATIC_ASSERT(offsetof(LogTailEntry, serial) == 16, "LogTailEntry.serial");
TAV_STATIC_ASSERT(offsetof(LogTailEntry, text) == 24, "LogTailEntry.text inline");
TAV_STATIC_ASSERT(sizeof(ModuleDesc) == 56, "ModuleDesc: 7 fields");
TAV_STATIC_ASSERT(offsetof(ModuleDesc, interface) == 48, "ModuleDesc.interface");
TAV_STATIC_ASSERT(offsetof(NetHandler, log) == 4, "NetHandler.log embedded");
TAV_STATIC_ASSERT(offsetof(NetHandler, client) == 24, "NetHandler.client");
TAV_STATIC_ASSERT(offsetof(NetHandler, onAccept) == 32, "NetHandler.onAccept");
TAV_STATIC_ASSERT(offsetof(NetHandler, onData) == 80, "NetHandler.onData");
TAV_STATIC_ASSERT(sizeof(NetHandler) == 120, "NetHandler: 11 callbacks");
TAV_STATIC_ASSERT(sizeof(NetBind) == 4 && offsetof(NetBind, name) == 4, "NetBind");
TAV_STATIC_ASSERT(sizeof(IpMap) == 24, "IpMap");
TAV_STATIC_ASSERT(offsetof(NetHostCfg, sslConfig) == 16, "NetHostCfg.sslConfig");
TAV_STATIC_ASSERT(offsetof(NetHostCfg, acl) == 32, "NetHostCfg.acl");
TAV_STATIC_ASSERT(offsetof(NetHostCfg, binds) == 64, "NetHostCfg.binds");
TAV_STATIC_ASSERT(sizeof(NetHostCfg) == 80, "NetHostCfg");
TAV_STATIC_ASSERT(offsetof(NetHostCfgList, hosts) == 8, "NetHostCfgList.hosts");
TAV_STATIC_ASSERT(sizeof(AddrRecord) == 12 && TAV_ADDR_RECORD_SIZE(4) == 19 &&
                      TAV_ADDR_RECORD_SIZE(16) == 31,
                  "AddrRecord: packed, 19/31 bytes");
TAV_STATIC_ASSERT(sizeof(NameRecord) == 8 && TAV_NAME_RECORD_SIZE(5) == 17,
                  "NameRecord: packed, name length + 12");
TAV_STATIC_ASSERT(offsetof(NsCacheEntry, expiry) == 8 && offsetof(NsCacheEntry, data) == 24 &&
                      offsetof(NsCacheEntry, name) == 32,
                  "NsCacheEntry field order");
TAV_STATIC_ASSERT(sizeof(SaslCallbacks) == 48, "SaslCallbacks: realm + 5 callbacks");
TAV_STATIC_ASSERT(sizeof(ArgList) == 16, "ArgList");

#ifdef __cplusplus
}
#endif

#endif
