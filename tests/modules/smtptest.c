/* smtptest.c -- a small SMTP-like protocol module for integration tests, written
 * against the public module header only, so that real mail clients (smtplib,
 * openssl s_client -starttls smtp, gsasl, swaks) can talk to the server's session,
 * TLS, SASL, context and external-program services through a dialogue they know.
 *
 * Section "module-smtptest": "host" elements (the server's host entries), "name"
 * (the name in the greeting and the EHLO answer; default "smtptest"), "realm"
 * (the SASL realm of DIGEST-MD5 and the CRAM-MD5 challenge domain; default: the
 * name) and "server-name" elements (up to 16): the TLS settings ("SSL-" children)
 * a handshake that asks for the server name in the "name" attribute gets, or, with
 * the attribute refuse="1", a refused handshake. Other names get the host's.
 *
 * The dialogue: "220 <name> smtptest ready" when a session starts; commands are
 * case-insensitive words looked up in the command table below; EHLO answers
 * "250-<name> greets <argument>", one "250-" line per offered extension (the
 * extension table: each row says when it is offered) and "250 HELP"; unknown
 * commands get "500 5.5.1 Unknown command". Features add a row to each table.
 *
 * STARTTLS (RFC 3207) is offered while the host has TLS and the session is not
 * secure yet; after the handshake the client greets again. CERTUSER [name] answers
 * "250 <name>" with the user name the session's client certificate stands for
 * (the given name when the certificate covers it), or "550" when there is none.
 *
 * AUTH mechanism [initial-response] (RFC 4954) runs a SASL exchange of the server in
 * base64 mode against the fixed account table below; while it runs, every line is
 * the client's next response ("*" cancels). Commands are logged at level 5 with
 * everything after "AUTH mechanism" and every response replaced by "***", so no
 * secret reaches the log.
 *
 * MAIL FROM:<address>, RCPT TO:<address> (up to 100) and DATA make a mail
 * transaction; RSET drops it. DATA spools the lines that follow, without their
 * stuffed dots and with CR LF ends, into a context until a line with a single ".".
 * The section's "data" element says what happens then: with "save" (a file pattern
 * with "?") the message is saved to a new file ("250 2.0.0 Saved"); with "filter"
 * (a command line from the configuration, never from the client) it is piped
 * through "set -- 'sender' 'recipient'...; head -c SIZE | FILTER": the addresses,
 * quoted for the shell, are the positional parameters the filter may use ("$1",
 * "$@"). The answer shows the program's first output lines and its output size;
 * without either element the message is dropped. "chunk-size", "max-chunk",
 * "memory-limit" (defaults 4096, 65536, 1 MiB) are the context's sizes and
 * "max-size" (64 MiB) the largest message. The runner ends a child's input only
 * with its handle, so head ends the filter's input after the message; one thread
 * writes the message while the session's thread reads the output, so neither side
 * can fill a pipe and wait for the other.
 *
 * Lifecycle callbacks run on the main thread; session callbacks run on worker
 * threads, one thread per session at a time, and touch only their own session's
 * data. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "tavelin/epquote.h"
#include "tavelin/service.h"

/* What DATA does with a message, and the sizes of its context. */
typedef struct DataSettings {
    char filter[1024]; /* command line of the filter; empty: none */
    char save[512];    /* file pattern; empty: not saved */
    uint32_t chunkSize;
    uint32_t maxChunk;
    uint32_t memoryLimit;
    uint64_t maxSize;
} DataSettings;

/* One "server-name" element. */
typedef struct ServerName {
    char* name;          /* compared ignoring case */
    int refuse;          /* the handshake is refused */
    SslConfig* settings; /* none when refused */
} ServerName;
#define MAX_SERVER_NAMES 16

typedef struct SmtpConfig {
    char* name;            /* none: "smtptest" */
    char* realm;           /* none: the name */
    NetHostCfgList* hosts; /* none without "host" elements */
    DataSettings data;
    ServerName serverNames[MAX_SERVER_NAMES];
    uint32_t serverNameCount;
} SmtpConfig;

enum { DATA_OK, DATA_NO_SPACE, DATA_TOO_BIG };
#define MAX_RECIPIENTS 100

/* Module data of one session (zeroed by the server when the session is made). */
typedef struct SessionData {
    int greeted;            /* EHLO or HELO seen */
    int authenticated;      /* an AUTH exchange succeeded */
    SaslExchange* exchange; /* the AUTH exchange in progress, or none */
    char* sender;           /* MAIL FROM address, none before MAIL */
    ArgList recipients;     /* RCPT TO addresses */
    DataContext* message;   /* the message DATA spools, or none */
    int inData;             /* between DATA and its final dot */
    int dataError;          /* DATA_* */
} SessionData;

static const ServiceTable* services;
static const LogFacility facility = {"SMTPTEST", -1};
/* The name of the applied configuration, copied on apply (the main thread applies
 * while no worker runs a session callback). */
static char serverName[128] = "smtptest";
static char realmName[128] = "smtptest";
/* The EHLO line of the mechanisms, made on apply from the mechanism mask. */
static char authExtension[160] = "AUTH";
static DataSettings dataSettings;
/* The applied configuration: its server names are read during handshakes, which
 * never run while the main thread switches configurations. */
static const SmtpConfig* active;

static int reply(NetSession* session, const char* text) {
    return services->nhSessionWrite(session, -1, text);
}

/* A reply line from a format with one text argument, ended by CR LF. */
static int replyf(NetSession* session, const char* format, const char* argument) {
    char line[512];
    int n = snprintf(line, sizeof line - 2, format, argument);
    if (n < 0) return 0;
    if ((size_t)n > sizeof line - 3) n = (int)(sizeof line - 3);
    memcpy(line + n, "\r\n", 3);
    return reply(session, line);
}

/* ---- EHLO extensions -------------------------------------------------------- */

typedef struct Extension {
    const char* text;                    /* the keyword and its parameters */
    int (*offered)(NetSession* session); /* none: always */
} Extension;

/* STARTTLS: the host can start TLS and the session has not. */
static int offerStartTls(NetSession* session) {
    int status = services->nhSessionTlsStatus(session);
    return (status & NH_TLS_AVAILABLE) && !(status & NH_TLS_SECURE);
}

static const Extension extensions[] = {
    {"8BITMIME", NULL},
    {"PIPELINING", NULL},
    {"STARTTLS", offerStartTls},
    {authExtension, NULL},
};

/* ---- accounts and SASL callbacks ----------------------------------------------
 * The callbacks run inside saslStep on the session's worker thread; the exchange's
 * value is its session. */

typedef struct Account {
    const char* user; /* as SASLprep leaves it */
    const char* password;
} Account;

static const Account accounts[] = {
    {"tim", "tanstaaftanstaaf"},
    {"user", "pencil"},
    {"j\xc3\xbcrgen", "p\xc3\xa4ssw\xc3\xb6rd"}, /* jürgen, pässwörd */
};

/* Mechanisms offered: all of the server's but APOP, which belongs to POP3. */
static const uint32_t authMask = SASL_LOGIN | SASL_PLAIN | SASL_CRAM_MD5 | SASL_DIGEST_MD5 |
                                 SASL_EXTERNAL | SASL_SCRAM_SHA_256 | SASL_SCRAM_SHA_1;

static const Account* findAccount(int length, const char* user) {
    for (size_t i = 0; i < sizeof accounts / sizeof accounts[0]; i++) {
        if (strlen(accounts[i].user) == (size_t)length &&
            memcmp(accounts[i].user, user, (size_t)length) == 0)
            return &accounts[i];
    }
    return NULL;
}

/* Equal lengths and bytes, in a time that does not depend on where they differ. */
static int sameSecret(size_t length, const char* a, const char* b) {
    unsigned char difference = 0;
    for (size_t i = 0; i < length; i++)
        difference |= (unsigned char)(a[i] ^ b[i]);
    return difference == 0;
}

static int checkPassword(SaslExchange* exchange, int userLength, const char* user,
                         int passwordLength, const char* password, int authzidLength,
                         const char* authzid) {
    (void)exchange;
    const Account* account = findAccount(userLength, user);
    if (account == NULL) return 0;
    /* Nobody may act for another user here. */
    if (authzidLength > 0 && ((size_t)authzidLength != strlen(account->user) ||
                              memcmp(authzid, account->user, (size_t)authzidLength) != 0))
        return 0;
    size_t n = strlen(account->password);
    return (size_t)passwordLength == n && sameSecret(n, password, account->password);
}

static int getSecret(SaslExchange* exchange, int userLength, const char* user, int size,
                     char* buffer) {
    (void)exchange;
    const Account* account = findAccount(userLength, user);
    if (account == NULL) return 0;
    size_t n = strlen(account->password);
    memcpy(buffer, account->password, n < (size_t)size ? n : (size_t)size);
    return (int)n;
}

/* EXTERNAL: the session's client certificate must name the authorization identity
 * (or, when it is empty, some user, who becomes the exchange's user). */
static int checkExternal(SaslExchange* exchange, int authzidLength, const char* authzid) {
    NetSession* session = services->saslGet(exchange, SASL_GET_VALUE);
    char* user =
        services->nhSessionCertUser(session, authzidLength > 0 ? authzid : NULL, authzidLength);
    if (user == NULL) return 0;
    int ok = services->saslSetUser(exchange, -1, user);
    services->memFree(user);
    return ok;
}

static const SaslCallbacks saslCallbacks = {
    .realm = realmName,
    .checkPassword = checkPassword,
    .getSecret = getSecret,
    .checkExternal = checkExternal,
    .onSuccess = NULL,
    .onDestroy = NULL,
};

/* ---- commands ----------------------------------------------------------------- */

/* A command handler: argument is the text after the command word and its blanks
 * (empty when none), NUL-terminated. 0 closes the session. */
typedef int (*CommandFn)(NetSession* session, SessionData* data, char* argument);

static int cmdEhlo(NetSession* session, SessionData* data, char* argument) {
    char line[512];
    snprintf(line, sizeof line, "250-%s greets %.200s\r\n", serverName,
             *argument != '\0' ? argument : "you");
    if (!reply(session, line)) return 0;
    for (size_t i = 0; i < sizeof extensions / sizeof extensions[0]; i++) {
        if (extensions[i].offered != NULL && !extensions[i].offered(session)) continue;
        if (!replyf(session, "250-%s", extensions[i].text)) return 0;
    }
    data->greeted = 1;
    return reply(session, "250 HELP\r\n");
}

static int cmdHelo(NetSession* session, SessionData* data, char* argument) {
    (void)argument;
    data->greeted = 1;
    return replyf(session, "250 %s", serverName);
}

static int cmdNoop(NetSession* session, SessionData* data, char* argument) {
    (void)data;
    (void)argument;
    return reply(session, "250 2.0.0 OK\r\n");
}

static void endTransaction(SessionData* data) {
    services->memFree(data->sender);
    data->sender = NULL;
    services->epFreeArgs(&data->recipients);
    memset(&data->recipients, 0, sizeof data->recipients);
    services->ctxDestroy(data->message);
    data->message = NULL;
    data->inData = 0;
}

static int cmdRset(NetSession* session, SessionData* data, char* argument) {
    (void)argument;
    endTransaction(data);
    return reply(session, "250 2.0.0 OK\r\n");
}

static int cmdQuit(NetSession* session, SessionData* data, char* argument) {
    (void)data;
    (void)argument;
    reply(session, "221 2.0.0 Bye\r\n");
    return 0;
}

/* ---- TLS ----------------------------------------------------------------------- */

static int cmdStartTls(NetSession* session, SessionData* data, char* argument) {
    (void)data;
    if (*argument != '\0') return reply(session, "501 5.5.4 Syntax: STARTTLS\r\n");
    if (services->nhSessionTlsStatus(session) & NH_TLS_SECURE)
        return reply(session, "503 5.5.1 TLS already active\r\n");
    /* The answer goes out in the clear before the handshake; whatever the client
     * sent after the command is never read as a command. */
    if (!services->nhSessionStartTls(session))
        return reply(session, "454 4.7.0 TLS not available\r\n");
    return reply(session, "220 2.0.0 Ready to start TLS\r\n");
}

/* After every handshake: the client greets again (RFC 3207), and nothing it said
 * before counts. */
static int onSecure(NetSession* session) {
    SessionData* data = services->nhSessionData(session);
    data->greeted = 0;
    endTransaction(data);
    return 1;
}

static int cmdCertUser(NetSession* session, SessionData* data, char* argument) {
    (void)data;
    char* user = services->nhSessionCertUser(session, *argument != '\0' ? argument : NULL, -1);
    if (user == NULL) return reply(session, "550 5.7.1 No user name from the certificate\r\n");
    /* A certificate's text may hold anything: no control character reaches the
     * reply. */
    for (char* p = user; *p != '\0'; p++)
        if ((unsigned char)*p < 0x20 || *p == 0x7F) *p = '?';
    int ok = replyf(session, "250 %.400s", user);
    services->memFree(user);
    return ok;
}

/* The server-name hook: the settings of a configured name, a refusal, or the
 * host's own settings. On the thread running the handshake. */
static int onServerName(const char* name, uint16_t localPort, SslConfig** settings, NetHost* host) {
    (void)localPort;
    (void)host;
    const SmtpConfig* config = active;
    for (uint32_t i = 0; config != NULL && i < config->serverNameCount; i++) {
        const ServerName* entry = &config->serverNames[i];
        if (strcasecmp(entry->name, name) != 0) continue;
        if (entry->refuse) return 0;
        *settings = entry->settings;
        return 1;
    }
    return 1;
}

/* ---- AUTH ---------------------------------------------------------------------- */

static void endExchange(SessionData* data) {
    services->saslDestroy(data->exchange);
    data->exchange = NULL;
}

/* "334 challenge", written in pieces: a challenge can be longer than a reply line. */
static int replyChallenge(NetSession* session, int length, const char* challenge) {
    return reply(session, "334 ") && services->nhSessionWrite(session, length, challenge) &&
           reply(session, "\r\n");
}

/* One step of the exchange with a response (none: no initial response), and the
 * reply its result asks for. */
static int authStep(NetSession* session, SessionData* data, int length, const char* response) {
    int challengeLength = 0;
    const char* challenge = NULL;
    int rc = services->saslStep(data->exchange, length, response, &challengeLength, &challenge);
    if (rc == SASL_RC_CONTINUE) return replyChallenge(session, challengeLength, challenge);
    /* Success with data (DIGEST-MD5 rspauth, SCRAM v=): SMTP sends it as a challenge,
     * the client answers with an empty line, and the next step ends it. */
    if (rc == SASL_RC_SUCCESS && challengeLength > 0)
        return replyChallenge(session, challengeLength, challenge);

    char text[200];
    const char* user = services->saslGet(data->exchange, SASL_GET_USER);
    const char* mech = services->saslGet(data->exchange, SASL_GET_MECH);
    snprintf(text, sizeof text, "AUTH %s %s for %.100s (%d)", mech,
             rc == SASL_RC_SUCCESS ? "succeeded" : "failed", user != NULL ? user : "-", rc);
    services->nhSessionLog(session, 3, text);
    endExchange(data);
    switch (rc) {
    case SASL_RC_SUCCESS:
        data->authenticated = 1;
        return reply(session, "235 2.7.0 Authentication successful\r\n");
    case SASL_RC_BAD_BASE64:
        return reply(session, "501 5.5.2 Cannot decode response\r\n");
    case SASL_RC_UNEXPECTED:
        return reply(session, "501 5.5.2 No initial response allowed\r\n");
    case SASL_RC_ERROR:
        return reply(session, "454 4.7.0 Temporary authentication failure\r\n");
    default: /* failed, impossible or a refused name: the client learns no more */
        return reply(session, "535 5.7.8 Authentication credentials invalid\r\n");
    }
}

static int cmdAuth(NetSession* session, SessionData* data, char* argument) {
    if (!data->greeted) return reply(session, "503 5.5.1 EHLO first\r\n");
    if (data->authenticated) return reply(session, "503 5.5.1 Already authenticated\r\n");
    char* mech = argument;
    char* response = mech;
    while (*response != '\0' && *response != ' ')
        response++;
    int mechLength = (int)(response - mech);
    while (*response == ' ')
        response++;
    if (mechLength == 0) return reply(session, "501 5.5.4 Mechanism required\r\n");
    data->exchange =
        services->saslCreate(&saslCallbacks, mechLength, mech, authMask | SASL_BASE64, NULL);
    if (data->exchange == NULL)
        return reply(session, "504 5.5.4 Unrecognized authentication type\r\n");
    services->saslSetValue(data->exchange, session);
    return authStep(session, data, -1, *response != '\0' ? response : NULL);
}

/* A line while an exchange runs: the client's response, or "*" to cancel. */
static int authContinue(NetSession* session, SessionData* data, int length, char* text) {
    services->nhSessionLog(session, 5, "< ***");
    if (length == 1 && text[0] == '*') {
        endExchange(data);
        return reply(session, "501 5.0.0 Authentication cancelled\r\n");
    }
    return authStep(session, data, length, text);
}

/* ---- mail transaction -------------------------------------------------------- */

/* The address of "FROM:<address>" or "TO:<address>" after the keyword: a new text,
 * or none when the argument has another form. */
static char* pathArgument(const char* argument, const char* keyword) {
    size_t keywordLength = strlen(keyword);
    if (strncasecmp(argument, keyword, keywordLength) != 0) return NULL;
    const char* start = argument + keywordLength;
    while (*start == ' ')
        start++;
    if (*start++ != '<') return NULL;
    const char* end = strchr(start, '>');
    if (end == NULL) return NULL;
    size_t length = (size_t)(end - start);
    char* path = services->memAlloc(length + 1);
    if (path == NULL) return NULL;
    memcpy(path, start, length);
    path[length] = '\0';
    return path;
}

static int cmdMail(NetSession* session, SessionData* data, char* argument) {
    if (!data->greeted) return reply(session, "503 5.5.1 EHLO first\r\n");
    if (data->sender != NULL) return reply(session, "503 5.5.1 Sender already given\r\n");
    data->sender = pathArgument(argument, "FROM:");
    if (data->sender == NULL) return reply(session, "501 5.5.4 Syntax: MAIL FROM:<address>\r\n");
    return reply(session, "250 2.1.0 OK\r\n");
}

static int cmdRcpt(NetSession* session, SessionData* data, char* argument) {
    if (data->sender == NULL) return reply(session, "503 5.5.1 MAIL first\r\n");
    if (data->recipients.count >= MAX_RECIPIENTS)
        return reply(session, "452 4.5.3 Too many recipients\r\n");
    char* path = pathArgument(argument, "TO:");
    if (path == NULL) return reply(session, "501 5.5.4 Syntax: RCPT TO:<address>\r\n");
    int added = services->epAddArg(&data->recipients, path);
    services->memFree(path);
    return reply(session, added ? "250 2.1.5 OK\r\n" : "452 4.3.1 Out of memory\r\n");
}

static int cmdData(NetSession* session, SessionData* data, char* argument) {
    (void)argument;
    if (data->recipients.count == 0) return reply(session, "503 5.5.1 RCPT first\r\n");
    data->message = services->ctxCreate(dataSettings.chunkSize, dataSettings.maxChunk,
                                        dataSettings.memoryLimit);
    if (data->message == NULL) return reply(session, "451 4.3.0 Out of memory\r\n");
    data->inData = 1;
    data->dataError = DATA_OK;
    return reply(session, "354 End data with <CR><LF>.<CR><LF>\r\n");
}

/* The writer of a filter run: the spooled message into the program's input, on a
 * thread of its own while the session's thread reads the output. */
typedef struct Feed {
    ExtProg* program;
    DataContext* message;
} Feed;

static void* feedProgram(void* argument) {
    Feed* feed = argument;
    uint32_t length;
    const char* run;
    while ((run = services->ctxReadPtr(feed->message, &length)) != NULL) {
        int n = services->epWrite(feed->program, length < 65536 ? (int)length : 65536, run);
        if (n <= 0) break; /* the program ended or stopped reading */
        services->ctxConsume(feed->message, (uint32_t)n);
    }
    return NULL;
}

/* Answers with the first lines of the output (printable, at most 20 of 400
 * characters) and its size. */
static int replyOutput(NetSession* session, const char* output, size_t kept, uint64_t total) {
    char line[420];
    size_t at = 0;
    for (int lines = 0; at < kept && lines < 20; lines++) {
        size_t n = 0;
        memcpy(line, "250-", 4);
        while (at < kept && output[at] != '\n') {
            unsigned char c = (unsigned char)output[at++];
            if (c != '\r' && n < 400) line[4 + n++] = c < 0x20 || c == 0x7F ? '?' : (char)c;
        }
        at++; /* the line feed */
        memcpy(line + 4 + n, "\r\n", 3);
        if (!reply(session, line)) return 0;
    }
    snprintf(line, sizeof line, "250 2.0.0 Filter output %llu bytes\r\n",
             (unsigned long long)total);
    return reply(session, line);
}

static int runFilter(NetSession* session, SessionData* data) {
    /* set -- 'sender' 'recipient'...; head -c SIZE | FILTER */
    ArgList args = {0};
    char head[48];
    snprintf(head, sizeof head, "; head -c %llu |",
             (unsigned long long)services->ctxSize(data->message));
    int ok = services->epAddArg(&args, "set --") && epAddQuotedArg(services, &args, data->sender);
    for (uint32_t i = 0; ok && i < data->recipients.count; i++)
        ok = epAddQuotedArg(services, &args, data->recipients.items[i]);
    ok = ok && services->epAddArg(&args, head) && services->epAddArg(&args, dataSettings.filter);
    ExtProg* program = ok ? services->epRun(args.items, NULL) : NULL;
    services->epFreeArgs(&args);
    if (program == NULL) return reply(session, "451 4.3.0 The filter did not start\r\n");

    Feed feed = {program, data->message};
    pthread_t writer;
    if (pthread_create(&writer, NULL, feedProgram, &feed) != 0) {
        services->epClose(program);
        return reply(session, "451 4.3.0 The filter could not be fed\r\n");
    }
    char output[8192];
    size_t kept = 0;
    uint64_t total = 0;
    int answered = 1;
    for (;;) {
        char block[8192];
        int n = services->epRead(program, sizeof block, block);
        if (n < 0) break; /* ended */
        if (n == 0) {     /* no output within the wait limit, or its output closed */
            answered = 0;
            break;
        }
        size_t room = sizeof output - kept;
        memcpy(output + kept, block, (size_t)n < room ? (size_t)n : room);
        kept += (size_t)n < room ? (size_t)n : room;
        total += (uint64_t)n;
    }
    pthread_join(writer, NULL);
    services->epClose(program);
    if (!answered) return reply(session, "451 4.3.0 The filter did not answer\r\n");
    return replyOutput(session, output, kept, total);
}

/* The end of the message: what the settings say is done with it. */
static int endData(NetSession* session, SessionData* data) {
    int ok;
    char text[80];
    snprintf(text, sizeof text, "Message of %llu bytes",
             (unsigned long long)services->ctxSize(data->message));
    services->nhSessionLog(session, 4, text);
    data->inData = 0;
    if (data->dataError == DATA_TOO_BIG)
        ok = reply(session, "552 5.3.4 Message too big\r\n");
    else if (data->dataError == DATA_NO_SPACE)
        ok = reply(session, "452 4.3.1 Insufficient system storage\r\n");
    else if (dataSettings.save[0] != '\0')
        ok = services->ctxSaveFile(data->message, UINT64_MAX, dataSettings.save)
                 ? reply(session, "250 2.0.0 Saved\r\n")
                 : reply(session, "451 4.3.0 Could not save the message\r\n");
    else if (dataSettings.filter[0] != '\0')
        ok = runFilter(session, data);
    else
        ok = reply(session, "250 2.0.0 Dropped\r\n");
    endTransaction(data);
    return ok;
}

/* A line of the message: the final dot, or a line to spool without its stuffed
 * dot. After a failure the rest is read and dropped. */
static int dataLine(NetSession* session, SessionData* data, int length, char* text) {
    if (length == 1 && text[0] == '.') return endData(session, data);
    if (data->dataError != DATA_OK) return 1;
    if (length > 0 && text[0] == '.') {
        text++;
        length--;
    }
    if (services->ctxSize(data->message) + (uint64_t)length + 2 > dataSettings.maxSize) {
        data->dataError = DATA_TOO_BIG;
    } else if (!services->ctxWrite(data->message, length, text) ||
               !services->ctxWrite(data->message, 2, "\r\n")) {
        data->dataError = DATA_NO_SPACE;
    }
    if (data->dataError != DATA_OK) {
        /* What was spooled is of no use now: its memory and file go at once. */
        services->ctxDestroy(data->message);
        data->message = NULL;
    }
    return 1;
}

typedef struct Command {
    const char* word;
    CommandFn run;
} Command;

static const Command commands[] = {
    {"EHLO", cmdEhlo}, /* greeting with the extension lines */
    {"HELO", cmdHelo}, /* greeting without them */
    {"NOOP", cmdNoop}, /* nothing */
    {"RSET", cmdRset}, /* nothing to reset yet */
    {"QUIT", cmdQuit}, /* closes */
    {"AUTH", cmdAuth}, /* SASL exchange, RFC 4954 */
    {"MAIL", cmdMail}, /* MAIL FROM:<address> */
    {"RCPT", cmdRcpt}, /* RCPT TO:<address> */
    {"DATA", cmdData}, /* the message, up to a line with a single "." */
    /* TLS handshake, RFC 3207 */
    {"STARTTLS", cmdStartTls},
    /* the user name of the client certificate */
    {"CERTUSER", cmdCertUser},
};

static int onStart(NetSession* session) {
    return replyf(session, "220 %s smtptest ready", serverName);
}

/* The command line for the log: an AUTH line up to its mechanism, then "***". */
static void logCommand(NetSession* session, const char* text, size_t wordLength) {
    char line[160];
    if (wordLength == 4 && strncasecmp(text, "AUTH", 4) == 0) {
        const char* end = text + wordLength;
        while (*end == ' ')
            end++;
        while (*end != '\0' && *end != ' ')
            end++;
        snprintf(line, sizeof line, "< %.*s%s", (int)(end - text) < 60 ? (int)(end - text) : 60,
                 text, *end != '\0' ? " ***" : "");
    } else {
        snprintf(line, sizeof line, "< %.150s", text);
    }
    services->nhSessionLog(session, 5, line);
}

static void onEnd(NetSession* session) {
    SessionData* data = services->nhSessionData(session);
    if (data->exchange != NULL) endExchange(data);
    endTransaction(data);
}

static int onData(NetSession* session, int length, char* text) {
    SessionData* data = services->nhSessionData(session);
    if (data->exchange != NULL) return authContinue(session, data, length, text);
    if (data->inData) return dataLine(session, data, length, text);
    size_t wordLength = 0;
    while (text[wordLength] != '\0' && text[wordLength] != ' ')
        wordLength++;
    logCommand(session, text, wordLength);
    char* argument = text + wordLength;
    while (*argument == ' ')
        argument++;
    for (size_t i = 0; i < sizeof commands / sizeof commands[0]; i++) {
        if (strlen(commands[i].word) == wordLength &&
            strncasecmp(text, commands[i].word, wordLength) == 0)
            return commands[i].run(session, data, argument);
    }
    return reply(session, "500 5.5.1 Unknown command\r\n");
}

static const NetHandler handler = {
    .sessionDataSize = sizeof(SessionData),
    .log = {"SMTPTEST", -1},
    .client = 0,
    .onServerName = onServerName,
    .onStart = onStart,
    .onEnd = onEnd,
    .onSecure = onSecure,
    .onData = onData,
};

/* ---- lifecycle ------------------------------------------------------------------ */

/* A child element's text into buffer; 1 when it is missing or fits, 0 after the
 * reader reported a bad value. */
static int readText(CfgNode element, const char* name, char* buffer, size_t size) {
    CfgNode node = services->cfgChild(element, name);
    char* text = NULL;
    if (node == NULL) return 1;
    if (!services->cfgString(node, 1, (uint32_t)size - 1, &text)) return 0;
    snprintf(buffer, size, "%s", text);
    services->memFree(text);
    return 1;
}

/* A child element's size within bounds; 1 when it is missing or good. */
static int readSize(CfgNode element, const char* name, uint64_t max, uint64_t* value) {
    CfgNode node = services->cfgChild(element, name);
    return node == NULL || services->cfgSize(node, 0, max, value);
}

/* The "data" element (none: the defaults). 0 after a bad value was reported. */
static int readDataSettings(CfgNode element, DataSettings* settings) {
    uint64_t chunkSize = 4096, maxChunk = 65536, memoryLimit = 1048576;
    memset(settings, 0, sizeof *settings);
    settings->maxSize = 64ull << 20;
    if (element != NULL &&
        (!readText(element, "filter", settings->filter, sizeof settings->filter) ||
         !readText(element, "save", settings->save, sizeof settings->save) ||
         !readSize(element, "chunk-size", 1u << 24, &chunkSize) ||
         !readSize(element, "max-chunk", 1u << 24, &maxChunk) ||
         !readSize(element, "memory-limit", UINT32_MAX, &memoryLimit) ||
         !readSize(element, "max-size", UINT64_MAX, &settings->maxSize)))
        return 0;
    settings->chunkSize = (uint32_t)chunkSize;
    settings->maxChunk = (uint32_t)maxChunk;
    settings->memoryLimit = (uint32_t)memoryLimit;
    return 1;
}

static void freeConfig(void* value) {
    SmtpConfig* config = value;
    if (config == NULL) return;
    if (active == config) active = NULL;
    for (uint32_t i = 0; i < config->serverNameCount; i++) {
        services->memFree(config->serverNames[i].name);
        services->sslReleaseConfig(config->serverNames[i].settings);
    }
    services->nhFreeHostConfig(config->hosts);
    services->memFree(config->name);
    services->memFree(config->realm);
    services->memFree(config);
}

static int readConfig(CfgNode section, void** value) {
    SmtpConfig* config = services->memCalloc(1, sizeof *config);
    if (config == NULL) return 0;
    readDataSettings(NULL, &config->data);
    if (section != NULL) {
        CfgNode node = services->cfgChild(section, "name");
        if (node != NULL && !services->cfgString(node, 1, 100, &config->name)) goto fail;
        node = services->cfgChild(section, "realm");
        if (node != NULL && !services->cfgString(node, 1, 100, &config->realm)) goto fail;
        if (!readDataSettings(services->cfgChild(section, "data"), &config->data)) goto fail;
        for (node = services->cfgChild(section, "server-name");
             node != NULL && config->serverNameCount < MAX_SERVER_NAMES;
             node = services->cfgNext(node, "server-name")) {
            ServerName* entry = &config->serverNames[config->serverNameCount];
            const char* name = services->cfgAttr(node, "name");
            if (name == NULL || *name == '\0') {
                services->cfgError(1, node, "A server name is required");
                goto fail;
            }
            entry->name = services->strDupNonEmpty(name);
            if (entry->name == NULL) goto fail;
            config->serverNameCount++;
            entry->refuse = services->cfgAttrSwitch(node, "refuse");
            if (!entry->refuse && !services->sslReadConfig(node, &entry->settings, NULL)) goto fail;
        }
        if (services->cfgCount(section, "host") > 0) {
            config->hosts = services->nhReadHostConfig(section, NH_MAX_HOSTS, 0);
            if (config->hosts == NULL) goto fail;
        }
    }
    *value = config;
    return 1;
fail:
    freeConfig(config);
    return 0;
}

static int applyConfig(void* value) {
    const SmtpConfig* config = value;
    active = config;
    snprintf(serverName, sizeof serverName, "%s", config->name != NULL ? config->name : "smtptest");
    snprintf(realmName, sizeof realmName, "%s", config->realm != NULL ? config->realm : serverName);
    dataSettings = config->data;
    memcpy(authExtension, "AUTH ", 5);
    services->saslMechList(authMask, ' ', (int)sizeof authExtension - 5, authExtension + 5);
    if (config->hosts != NULL) {
        NetHost* hosts[NH_MAX_HOSTS];
        char text[64];
        int created = services->nhCreateHosts(&handler, config->hosts, hosts);
        snprintf(text, sizeof text, "%d hosts created", created);
        services->logText(&facility, 3, text);
    }
    return 1;
}

static void done(void) { services->nhDestroyHosts(&handler); }

static const ModuleDesc smtpTestDesc = {
    .name = "smtptest",
    .dependencies = NULL,
    .done = done,
    .readConfig = readConfig,
    .freeConfig = freeConfig,
    .applyConfig = applyConfig,
    .interface = NULL,
};

const ModuleDesc* _modInit(const ServiceTable* table) {
    if (table == NULL) return NULL;
    services = table;
    return &smtpTestDesc;
}
