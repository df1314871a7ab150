/* webadmin/tvp/tvp -- the client of TVP, the line protocol of the server's management
 * service: endpoints, connecting over TCP or a local socket (plain, TLS, or STARTTLS),
 * the greeting and its capabilities, logging on (CRAM-MD5, else PLAIN where that
 * cannot expose the password), commands built from templates, and reading replies
 * token by token or streaming a literal of any size.
 *
 * A TvpConn is used by one thread at a time (the web session store hands it to one
 * request at a time); nothing in it is locked. The process-wide TLS client context is
 * created by tvpTlsInit before the request threads start and replaced or freed while
 * none of them connects; a connection keeps its own reference to the context it was
 * made with, so freeing the context never breaks an open connection. Nothing here
 * logs: results are the codes below, and tvpConnect leaves a detail text for the
 * caller's log line. TLS writes go through write(2): the program must ignore SIGPIPE,
 * or a server that went away ends it. */
#ifndef TAVELIN_WEBADMIN_TVP_H
#define TAVELIN_WEBADMIN_TVP_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/ssl.h>

#include "common/formats/tvptoken.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of every operation. */
#define TVP_SUCCESS 0      /* success */
#define TVP_E_NOMEM 1      /* out of memory, or no socket */
#define TVP_E_INVALID 2    /* invalid argument or address */
#define TVP_E_NOHOST 3     /* host not found */
#define TVP_E_CONNECT 4    /* unable to connect */
#define TVP_E_NOSTARTTLS 5 /* the server does not offer STARTTLS */
#define TVP_E_TLS 6        /* the TLS handshake failed */
#define TVP_E_CERT 7       /* invalid certificate */
#define TVP_E_LOST                                                                                 \
    8                    /* connection lost: a send or receive failed, or the                      \
                            connection was marked failed before */
#define TVP_E_PROTOCOL 9 /* protocol error */
#define TVP_E_REFUSED 10 /* refused by the server, or already logged on */
#define TVP_E_ABORTED                                                                              \
    11                 /* a callback refused, a file could not be read, or the                     \
                          CA file could not be loaded */
#define TVP_E_UNSET 12 /* a command argument is unset */
#define TVP_E_BYE 13   /* the server has said BYE */

/* The text of an error code for log lines ("Server %s: %s.%s%s"): "Invalid address",
 * "Host not found", "Unable to connect", "TLS is not supported by the server",
 * "Unable to establish a secure connection", "Invalid certificate", "The connection to
 * the server was unexpectedly terminated" and "Protocol error" for codes 2 to 9; none
 * for the others (which are logged as internal errors with their number). */
const char* tvpErrorText(int code);

/* Statuses of reply lines (tvpReadStatus). */
#define TVP_UNTAGGED 0 /* "*" */
#define TVP_OK 1
#define TVP_NO 2
#define TVP_BYE 3

/* tvpFlags: the level in the two lowest bits, then the state a caller may test. */
#define TVP_LEVEL_MASK 0x03u /* 0 not logged on, 1 user, 2 oper, 3 admin */
#define TVP_FLAG_IOERROR                                                                           \
    0x04u                        /* failed: a send or receive failed, or the stream may            \
                                    hold bytes of a reply that can no longer be read in            \
                                    step; every later call gives TVP_E_LOST */
#define TVP_FLAG_PENDING 0x10u   /* commands were sent and not all their final lines read */
#define TVP_FLAG_LINESTART 0x20u /* the last token read ended a line */
#define TVP_FLAG_CLOSED 0x40u    /* the server said BYE */
#define TVP_FLAG_TLS 0x100u      /* the connection runs over TLS */

/* Command argument kinds (tvpCmdSetArg), in the two lowest bits, and the flag that
 * leaves a value with its caller. */
#define TVP_ARG_RAW 0     /* inserted as it is: it must be an atom */
#define TVP_ARG_QUOTED 1  /* a quoted string: no CR, LF or NUL */
#define TVP_ARG_LITERAL 2 /* a literal "{n+}" with the bytes */
#define TVP_ARG_FILE 3    /* the value is a path; the file's bytes go as a literal */
#define TVP_ARG_BORROWED                                                                           \
    0x10 /* the value belongs to the caller, who keeps it alive                                    \
            until the command is sent or freed */

#define TVP_ARGS_MAX 8
#define TVP_TIMEOUT_DEFAULT 60000 /* ms, for a time-out of 0 */

typedef struct TvpConn TvpConn;
typedef struct TvpCmd TvpCmd;

/* tvpReadLiteral callbacks: 1 to go on, 0 to refuse the literal. */
typedef int (*TvpSizeCallback)(void* context, uint64_t size);
typedef int (*TvpDataCallback)(void* context, const char* data, size_t length);

/* ---- The TLS client context (one per process) ---- */

/* Creates the context for TLS connections to TVP servers: client method, minimum
 * TLS 1.2, the system's default trust store, no verification during the handshake
 * (tvpConnect checks the certificate afterwards), automatic retries; then loads
 * caFile (PEM, one or more CA certificates) when it is given and not empty. A context
 * made before is freed first (open connections keep theirs). Returns TVP_SUCCESS, or
 * TVP_E_ABORTED when the CA file cannot be loaded (the context is then kept without
 * it; the caller logs 'Failed to load CA file "%s".'), or TVP_E_NOMEM when no context
 * can be made (TLS endpoints then fail with TVP_E_TLS). Called by tavweb's start-up
 * and after each re-configuration, while no request thread connects. */
int tvpTlsInit(const char* caFile);
/* Frees the context (shut-down, and before a re-configuration). Safe without one. */
void tvpTlsDone(void);
/* A new TLS client session on the context (for tools and tests that run a handshake
 * themselves and then check the certificate), for SSL_free; none without a context. */
SSL* tvpTlsSession(void);

/* ---- Endpoints ---- */

#define TVP_SCHEME_TCP 0
#define TVP_SCHEME_SSL 1 /* TLS from the first byte */
#define TVP_SCHEME_TLS 2 /* plain, then STARTTLS */

typedef struct TvpEndpoint {
    int scheme;       /* TVP_SCHEME_... */
    const char* host; /* inside the parsed text, not terminated; the local name for
                         a local socket */
    int hostLength;
    uint16_t port; /* 0: a local socket */
} TvpEndpoint;

/* Parses "[tcp://|ssl://|tls://]host:port" (host an IPv4 literal or a name,
 * optionally in square brackets) or, without a port, a local socket name (as
 * tavweb's bindings name them). The scheme is compared without case. 1 on success,
 * 0 for an empty host, a bad port or anything else that is not an endpoint (a local
 * name is checked when connecting). */
int tvpParseEndpoint(const char* text, TvpEndpoint* out);

/* ---- Connections ---- */

/* Connects to the endpoint, runs TLS as the scheme asks, and reads the greeting.
 * checkCert: validate the server's certificate against the endpoint's host (see
 * webadmin/tvp/certcheck.h); 0 accepts any certificate. timeoutMs: the send time-out
 * while connecting and after, the receive time-out after connecting (0: 60 s).
 * detail (detailSize bytes) is cleared and then says why TLS failed (error queue
 * lines "SSL: ...") or why the certificate was refused. On success *out is a new
 * connection for tvpClose; on failure it is none and the socket is closed. */
int tvpConnect(TvpConn** out, const char* endpoint, int checkCert, uint32_t timeoutMs,
               size_t detailSize, char* detail);

/* A connection over a socket that is already connected to a TVP server whose
 * greeting was read by someone else (tests, tools); the connection owns the socket.
 * None when memory runs out (the socket is then closed). */
TvpConn* tvpAttach(int socket);

/* Logs on. Over TLS with PLAIN; otherwise with CRAM-MD5, and only when the server
 * refuses that as UNSUPPORTED, with PLAIN if the server offers it and the connection
 * is TLS or a local socket (never the password in clear over the network). Success
 * needs a "* USER <user|oper|admin> <name>" line before OK: the level and name are
 * then those of tvpFlags and tvpUser. TVP_E_INVALID for an empty user or password,
 * TVP_E_REFUSED when refused or already logged on, TVP_E_PROTOCOL for OK without a
 * usable USER line or a bad challenge. Copies of the password are wiped. */
int tvpLogin(TvpConn* conn, const char* user, const char* password);

/* The CRAM-MD5 response (RFC 2195) to a decoded challenge: base64 of the user, a
 * blank and the lower-case hexadecimal HMAC-MD5 of the challenge keyed with the
 * password, terminated, into out (size bytes). Its length, or -1 when it does not fit
 * or the digest fails. Intermediate copies are wiped. */
int tvpCramResponse(const char* user, size_t challengeLength, const void* challenge,
                    const char* password, size_t size, char* out);

/* Without a failure before, shuts down the sending side; closes the socket and frees
 * everything. No LOGOUT is sent. None is allowed. */
void tvpClose(TvpConn* conn);

/* The flags above (0 for none). */
unsigned tvpFlags(const TvpConn* conn);
/* The user name the server reported at logon, or none; valid until tvpClose. */
const char* tvpUser(const TvpConn* conn);
/* 1 when the name (length bytes, -1: up to its NUL) is a word of the server's
 * COMMAND-SET, compared without case. */
int tvpHasModule(const TvpConn* conn, int length, const char* name);
/* The socket, for the session store's check whether an idle connection is alive;
 * -1 for none. */
int tvpSocket(const TvpConn* conn);

/* ---- Reading replies ---- */

/* Skips what is left of the current reply line and any empty lines, then reads the
 * first token of the next line: *status is TVP_UNTAGGED, TVP_OK, TVP_NO or TVP_BYE.
 * OK, NO and BYE end the pending command; BYE marks the connection closed. A line
 * that starts otherwise is TVP_E_PROTOCOL. TVP_E_BYE once the connection is closed. */
int tvpReadStatus(TvpConn* conn, int* status);
/* The next token of the current line; its text is valid until the next read on the
 * connection. The line's end is a TVP_TOK_EOL token, after which this gives
 * TVP_E_PROTOCOL until tvpReadStatus moves to the next line. A literal larger than
 * fits (over 65535 bytes, or more than the buffer holds) is TVP_E_PROTOCOL and is
 * left in place for tvpReadLiteral or for skipping. */
int tvpNextToken(TvpConn* conn, TvpToken* token);
/* Reads the literal that comes next on the current line, of any size, handing its
 * bytes to data (first what is buffered, then each receive); size, when given, first
 * learns the count. A refusal by either callback is TVP_E_ABORTED: the rest of the
 * literal is then read and dropped, so the connection stays usable. */
int tvpReadLiteral(TvpConn* conn, TvpSizeCallback size, TvpDataCallback data, void* context);

/* ---- Commands ---- */

/* Sends one line (length bytes, -1: up to its NUL) without arguments; white space at
 * both ends is removed and CR LF appended. The unread replies of the command before
 * are read and dropped first. TVP_E_INVALID for an empty line or one with CR, LF or
 * NUL inside. */
int tvpSimpleCmd(TvpConn* conn, int length, const char* text);

/* Compiles a template (length bytes, -1: up to its NUL): every "?" outside double
 * quotes marks an argument, in order, and is taken out of the text; CR LF is added
 * unless the text ends with LF. None for more than 8 arguments or no memory. The
 * command is freed with tvpCmdFree and may be sent more than once. */
TvpCmd* tvpCmdCompile(int length, const char* text);
/* Sets argument index to length bytes (-1: up to its NUL) of value, of the kind in
 * the two lowest bits of kind (TVP_ARG_...), copied unless TVP_ARG_BORROWED is set.
 * 0, 1 (no memory), 2 (bad index, kind or no value). */
int tvpCmdSetArg(TvpCmd* cmd, int index, int kind, int length, const char* value);
/* Sets argument index to the number as a raw decimal. 0, 1 or 2 as tvpCmdSetArg. */
int tvpCmdSetNum(TvpCmd* cmd, int index, uint64_t number);
/* Frees the owned argument values and the command. None is allowed. */
void tvpCmdFree(TvpCmd* cmd);
/* Sends the command with its arguments. Before anything is sent: TVP_E_UNSET for an
 * unset argument, TVP_E_INVALID for a raw value that is not an atom or a quoted one
 * with CR, LF or NUL, TVP_E_ABORTED for a file that is missing, a directory or cannot
 * be opened. Then the unread replies of the command before are dropped, and the
 * command goes out in pieces of at most 32768 bytes. A file that cannot be read to
 * its announced size fails the connection (TVP_E_ABORTED, TVP_FLAG_IOERROR). */
int tvpCmdSend(TvpConn* conn, TvpCmd* cmd);
/* Queues the command behind the commands pending, checked as by tvpCmdSend: their
 * replies are not dropped, and this command's come after them, in order (the final line
 * of one command, then the next one's lines). Its bytes are held back (unless it is
 * larger than 32768 bytes or sends a file) and go out with the next send or before the
 * next receive, so that commands queued together reach the server at once. Read the
 * replies of every command queued, or drop them with tvpDrain or the next tvpCmdSend or
 * tvpSimpleCmd. */
int tvpCmdQueue(TvpConn* conn, TvpCmd* cmd);
/* Reads and drops the unread replies of every command sent or queued. */
int tvpDrain(TvpConn* conn);

#ifdef __cplusplus
}
#endif

#endif
