/* server/tls/tls -- the TLS layer: reference-counted settings records (SslConfig) with
 * parent chains, read from configuration elements; TLS contexts built from them for
 * hosts (server and client); the server-name hook that lets a module choose settings
 * per requested name; connection objects for sessions and the non-blocking steps a
 * session runs on them; the error sink that reports TLS problems for a host.
 *
 * Threads: settings are read, contexts built and freed, and the sink, the resolver and
 * the server defaults changed on the main thread only. A built context is only read
 * afterwards and may be used from any thread. A connection object belongs to the
 * session that made it and is used by the one thread that runs the session at the
 * time. Reference counts are atomic: a module may keep and drop references on any
 * thread. No lock of this layer is ever held while a module is called.
 *
 * How a session uses this layer (the session wiring):
 *
 *   Making the connection object. When a session's TLS step finds no connection
 *   object, it calls sslNewConnection(host context, session socket, host). None: the
 *   step fails (the problem went through the error sink); the session closes.
 *
 *   The handshake. sslHandshake(connection, client, &code) once per TLS step, and
 *   again whenever the socket becomes ready as the result asks:
 *     SSL_IO_DONE        the handshake completed; log sslDescribe() at level 5, then
 *                        start the session (onStart) if it was not, then onSecure;
 *     SSL_IO_WANT_READ   wait for input (tlsWantRead), call again;
 *     SSL_IO_WANT_WRITE  wait for writability (tlsWantWrite), call again;
 *     SSL_IO_WANT_THREAD (sslAcceptStep only, which a server session's loop uses) a
 *                        full handshake's long part is next: call again at once,
 *                        on another thread if one is free;
 *     SSL_IO_CLOSED, SSL_IO_FAILED
 *                        log "Error establishing a secure connection (%d)" with code
 *                        at level 2, write the error queue to the session log with
 *                        sslDrainErrors ("SSL: %.*s" per line), sslFreeConnection,
 *                        fail the step (no onStart for a session not yet started).
 *   The server-name hook runs inside sslHandshake on the calling thread: it calls the
 *   resolver (and through it the module's onServerName) and may refuse the handshake,
 *   which then fails as above. The session does nothing else for server names.
 *
 *   Reading. sslRead(connection, buffer, size, &got, &code) until it answers
 *   SSL_IO_WANT_READ (or the buffer is full). The library may hold decrypted bytes
 *   after a read that filled the buffer: before the session waits on its socket
 *   again, sslPending(connection) > 0 means "deliver more now", never "wait".
 *     SSL_IO_DONE        got bytes arrived;
 *     SSL_IO_WANT_READ / SSL_IO_WANT_WRITE   nothing more for this run;
 *     SSL_IO_CLOSED      "Connection closed by peer" (a clean close, or a close
 *                        without close_notify, which the contexts accept as one);
 *     SSL_IO_FAILED      "SSL_read(), Error code: %d" with code at level 5, the error
 *                        queue through sslDrainErrors at level 3, "Connection lost".
 *
 *   Writing. sslWrite(connection, data, length, &sent, &code): partial writes are on,
 *   and a retry after SSL_IO_WANT_READ/WANT_WRITE may come from a moved buffer (held
 *   output that grew) as long as the same bytes are offered again first.
 *     SSL_IO_DONE        sent bytes (1 to length) went out;
 *     SSL_IO_WANT_READ / SSL_IO_WANT_WRITE   counts as 0 bytes sent;
 *     SSL_IO_CLOSED, SSL_IO_FAILED           the error queue to the session log; fail.
 *
 *   Closing. sslShutdown(connection) once (one non-blocking close_notify, its result
 *   is not waited for), then sslFreeConnection(connection) before the socket closes.
 *
 * Every step function clears the thread's error queue before it calls the library, so
 * what sslDrainErrors writes afterwards belongs to that step. */
#ifndef TAVELIN_SERVER_TLS_TLS_H
#define TAVELIN_SERVER_TLS_TLS_H

#include <stdint.h>

#include <openssl/ssl.h>

#include "tavelin/service.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- settings ------------------------------------------------------------------- */

/* Indexes of "SSL-min-version": NONE (the library's minimum), SSLV3, TLSV1, TLSV1.1,
 * TLSV1.2, TLSV1.3. */
#define SSL_MIN_VERSION_WORDS "NONE SSLV3 TLSV1 TLSV1.1 TLSV1.2 TLSV1.3"
/* "SSL-verify-peer": 0 NONE, 1 OPTIONAL (a certificate is asked for), 2 REQUIRE (the
 * handshake fails without one; on client hosts the same as OPTIONAL). */
#define SSL_VERIFY_WORDS "NONE OPTIONAL REQUIRE"

/* Service slot 26. Creates a record with one reference whose parent is parent (which
 * gains a reference; none for a top level) and reads the TLS keys that are children
 * of element into it: certificate chain, private key and CA file are read now (a key
 * that does not belong to the certificate of the same element is an error). 1 with
 * the record in *settings; 0 after the problem was reported as a configuration error
 * (file, line, element), *settings untouched. A present but empty value stops
 * inheritance of that key. Main thread. */
int sslReadConfig(CfgNode element, SslConfig** settings, SslConfig* parent);

/* Service slot 27. Drops one reference (none is accepted); the last one frees the
 * record and drops its reference on the parent. Any thread. */
void sslReleaseConfig(SslConfig* settings);

/* One more reference on settings (none is accepted); returns settings. Any thread. */
SslConfig* sslRetainConfig(SslConfig* settings);

/* Service slot 33. 1 when the effective settings (the record and its parents) have
 * both a certificate and a private key, 0 otherwise (also for none). Any thread. */
int sslConfigHasCertificate(SslConfig* settings);

/* Whether the effective certificate and private key of settings, when both are set and
 * come from different levels (a module's certificate and a host's key), belong
 * together, as the host context built from them will require. 1 when they do or
 * there is no such pair; 0 after "Private key does not match the certificate public
 * key" (level 1, Main.NET) and the configuration error "Unable to set private key
 * file: %s" on element. Main thread (configuration reading). */
int sslCheckKeyPair(SslConfig* settings, CfgNode element);

/* The settings a host list of a module section inherits from: the server-level
 * record of the configuration being read or applied, or none. srvconfig publishes
 * it (the layer keeps its own reference, dropped when another is published); the
 * host reader reads it. Main thread. */
void sslSetServerDefaults(SslConfig* settings);
SslConfig* sslServerDefaults(void);

/* TLS settings of a module's host list element: the settings of every element
 * between the document root and element (outermost first), then element's own, each
 * inheriting from the one before and the first from top. A new reference in *settings
 * (1), or 0 after a reported configuration error. When element is the document root
 * itself, *settings is a new reference on top. Main thread. */
int sslReadListConfig(CfgNode element, SslConfig** settings, SslConfig* top);

/* ---- error sink and server-name resolver ----------------------------------------- */

/* Receives one TLS problem text (length bytes, not terminated) for a host (none for
 * problems outside a host). Called on the thread that met the problem; it must not
 * call back into this layer. */
typedef void (*SslErrorSink)(int length, const char* text, NetHost* host);
/* Chooses settings for a requested server name on the connection's local port (0 for
 * non-IPv4): 0 refuses the handshake; 1 with *settings left none keeps the host's
 * settings; 1 with *settings set uses them (and their parents) for this connection.
 * The resolver keeps the reference it hands out and keeps it valid while the host
 * exists. Called on the thread running the handshake. */
typedef int (*SslServerNameResolver)(const char* serverName, uint16_t localPort,
                                     SslConfig** settings, NetHost* host);

/* Installs the sink (none: texts go to "Main.NET" at level 1) and the resolver (none:
 * every requested name is accepted with the host's settings). Main thread, while no
 * handshake runs. */
void sslSetErrorSink(SslErrorSink sink);
void sslSetServerNameResolver(SslServerNameResolver resolver);

/* ---- contexts ------------------------------------------------------------------------ */

/* Library start-up; 1/0. Main thread, before anything else of this layer. */
int sslInit(void);

/* Frees what the library keeps for the calling thread (its error queue and
 * caches); a thread of the server calls it last, before it ends. */
void sslThreadDone(void);

/* Session tickets: a server context issues one ticket per handshake, encrypted with a
 * random key of its own that it replaces every rotation period (counted from the
 * context's creation); the key before it still decrypts for one more period, so a
 * ticket resumes for one to two periods, and later a full handshake follows. Ticket
 * keys are never logged or written and do not survive the context. The period is
 * 7200 seconds (the lifetime of a ticket); TAVELIN_TLS_TICKET_ROTATION in the
 * environment at sslInit sets another. A context keeps the period it was built with.
 * Main thread, before contexts are built; seconds 0 restores the default. */
void sslSetTicketKeyRotation(unsigned seconds);

/* The clock of ticket key rotation in seconds (for tests); none: the system's. Any
 * thread; set while no handshake runs. */
typedef int64_t (*SslClock)(void);
void sslSetTicketClock(SslClock clock);

/* A server context from the effective settings: protocol minimum, certificate chain,
 * private key (checked against the certificate), CA certificates with revocation
 * lists (revocation is checked only when the CA file held at least one), peer
 * verification and depth, cipher lists, and the modes sessions rely on. With
 * serverNameHook nonzero the server-name hook is installed with host as its argument,
 * and a context without certificate or key is allowed (the resolver supplies them);
 * otherwise both are required ("Certificate usage failed"). None after the problem
 * went through the sink with host. The caller frees it with sslFreeContext. Main
 * thread. */
SSL_CTX* sslCreateContext(SslConfig* settings, int serverNameHook, NetHost* host);

/* The same for outbound connections: certificate and key are optional (a client
 * certificate); with peer verification on and no CA file the system's trusted
 * certificates are used. */
SSL_CTX* sslCreateClientContext(SslConfig* settings, NetHost* host);

/* Frees a context (none accepted). Connections made from it keep it alive until
 * they are freed. */
void sslFreeContext(SSL_CTX* context);

/* Builds the context of a host entry in nhCreateHosts. Without flags bit 0 or 1
 * (NH_HOST_TLS, NH_HOST_TLS_REQUIRED) nothing is built: *context none, 1. Otherwise a
 * client context for client handlers, else a server context with the server-name
 * hook when the handler has onServerName. When that fails: with bit 1 logs "SSL is
 * required but cannot be initialized" at level 1 on the handler's facility and
 * returns 0 (skip the entry); else sets NH_HOST_TLS_FAILED in entry->flags and
 * returns 1 with *context none. On success 1 with the new context in *context (the
 * host owns it). host is the record the hook and the sink will name. Main thread. */
int sslBuildHostContext(NetHostCfg* entry, const NetHandler* handler, NetHost* host,
                        SSL_CTX** context);

/* ---- connections ------------------------------------------------------------------- */

/* Results of the step functions below. */
enum {
    SSL_IO_DONE = 1,        /* the step completed (bytes moved, handshake finished) */
    SSL_IO_WANT_READ = 2,   /* call again when the socket is readable */
    SSL_IO_WANT_WRITE = 3,  /* call again when the socket is writable */
    SSL_IO_WANT_THREAD = 4, /* sslAcceptStep: the long part of a full handshake is next */
    SSL_IO_CLOSED = 0,      /* the peer closed the connection */
    SSL_IO_FAILED = -1      /* a TLS or system error; see code and the error queue */
};

/* A connection object on socket from context, for host; none on failure (the error
 * queue went through the sink). The session frees it with sslFreeConnection. */
SSL* sslNewConnection(SSL_CTX* context, int socket, NetHost* host);
/* Frees a connection object (none accepted); sends nothing. */
void sslFreeConnection(SSL* connection);

/* One step of the handshake: accept for server sessions, connect when client is
 * nonzero. *code receives the library's error code (SSL_get_error) for results
 * other than SSL_IO_DONE. */
int sslHandshake(SSL* connection, int client, int* code);
/* A server handshake step like sslHandshake(connection, 0, code) that stops once the
 * client's hello has been read when a full handshake follows: SSL_IO_WANT_THREAD, and
 * the next step (sslHandshake, or sslAcceptStep) does the key exchange and the
 * signature, about a millisecond, on whatever thread the caller chooses. A resumed
 * handshake never stops: it is short. The server-name hook and the session ticket
 * have run before the stop, on the calling thread. */
int sslAcceptStep(SSL* connection, int* code);
/* Decrypted input into buffer (size > 0): SSL_IO_DONE with *got bytes, or another
 * result with *got 0. */
int sslRead(SSL* connection, void* buffer, int size, int* got, int* code);
/* Decrypted bytes the connection holds that a read returns without the socket. */
int sslPending(SSL* connection);
/* Output (length > 0): SSL_IO_DONE with *sent bytes (1 to length), or another result
 * with *sent 0. */
int sslWrite(SSL* connection, const void* data, int length, int* sent, int* code);
/* Sends close_notify once without waiting for the peer's; 1 when it was sent. */
int sslShutdown(SSL* connection);

/* Writes the thread's error queue, one line per entry (without a line end), to line
 * and clears it. */
typedef void (*SslLineFn)(void* user, int length, const char* text);
void sslDrainErrors(SslLineFn line, void* user);

/* "Protocol: TLSv1.3, cipher: TLS_AES_256_GCM_SHA384" into output (size bytes, always
 * terminated); the full length. For the session's level-5 record. */
int sslDescribe(SSL* connection, int size, char* output);

/* Why the peer's certificate was not accepted (the verification result's text, for
 * example "unable to get local issuer certificate") into output (size bytes, always
 * terminated); the full length, 0 when none was checked or it verified. For the
 * record of a failed handshake. */
int sslVerifyProblem(SSL* connection, int size, char* output);

#ifdef __cplusplus
}

#include <vector>

/* The elements whose settings a host list element inherits through: every element
 * between the document root and element, outermost first, then element itself;
 * empty when element is the root. */
std::vector<CfgNode> sslListLevels(CfgNode element);

/* Reads settings of the kind Cfg level by level along sslListLevels(element), each
 * level's parent the one before and the first's top, with read (a reader like
 * sslReadConfig), retain and release of that kind. 1 with a new reference in
 * *settings, 0 after a reported error. */
template <typename Cfg>
int sslReadLevels(CfgNode element, Cfg** settings, Cfg* top, int (*read)(CfgNode, Cfg**, Cfg*),
                  Cfg* (*retain)(Cfg*), void (*release)(Cfg*)) {
    if (!element || !settings) return 0;
    Cfg* current = retain(top);
    for (CfgNode level : sslListLevels(element)) {
        Cfg* next = nullptr;
        int ok = read(level, &next, current);
        release(current);
        if (!ok) return 0;
        current = next;
    }
    *settings = current;
    return 1;
}
#endif

#endif
