/* lineproto.c -- a small line-protocol module written against the public module
 * header only: it reads its section "module-lineproto", puts it into effect on
 * apply, and offers an interface to other modules. Every lifecycle call is logged
 * on its own facility "LINEPROTO".
 *
 * Section keys: "greeting" (text, 1 to 200 characters; default "lineproto ready"),
 * "any-port" (switch: every host also listens on 127.0.0.1 with a port the system
 * chooses, which the log shows) and "host" elements (the server's host entries). Lifecycle
 * callbacks run on the server's main thread; the module keeps one applied configuration at a time.
 *
 * The protocol: the greeting line when a session starts; every line is sent back
 * unchanged, ended by CR LF; "QUIT" answers "BYE" and closes. Lines that begin with
 * the control character 0x01 are commands for tests and measurements (they cannot
 * be mistaken for text):
 *   ^ARAW count block   the next count bytes arrive raw in blocks of at most block
 *                       bytes; each block is answered "RAW length"
 *   ^APAUSE ms          answers "PAUSE", pauses output for ms, then "RESUMED"
 *   ^ASLEEP ms          keeps the worker busy for ms, then answers "SLEPT"
 *   ^ABIG n             answers n bytes of 'x' and CR LF in one write
 *   ^ATIMEOUT ms        this session's idle time-out (0: the host's)
 *   ^ACLOSE             closes at once without an answer
 *   ^AIDLECLOSE         the next idle pass of the listener answers "IDLE BYE" and
 *                       closes (onIdle)
 *   ^ATICKS             answers "TICKS n", the listener ticks (onTick) seen so far
 *   ^ACONNECT port [TLS]  opens an outbound session to 127.0.0.1:port on the
 *                       client host (section element "client" with one "host"), with
 *                       TLS when the word TLS follows; answers "CONNECTING" or
 *                       "CONNECT FAILED". The outbound session says "hello from
 *                       lineproto", logs the first line it receives ("outbound got
 *                       ...") and closes; with TLS it logs "outbound secure" after
 *                       its handshake.
 * Numbers are decimal and bounded (see the limits below); a command whose number is
 * missing, malformed or out of bounds is answered "ERR" and changes nothing.
 * Session callbacks run on worker threads, one thread per session at a time; they
 * touch only their own session's data. */
#define _POSIX_C_SOURCE 200809L

#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tavelin/service.h"

/* What lineproto offers other modules through modFindInterface("lineproto"). */
typedef struct LineProtoInterface {
    uint32_t version;
    /* The greeting currently in effect (owned by the module; valid until the next
     * apply or done). */
    const char* (*greeting)(void);
} LineProtoInterface;

typedef struct LineProtoConfig {
    char* greeting;
    NetHostCfgList* hosts;       /* none without "host" elements */
    int anyPort;                 /* "any-port": every host also listens on 127.0.0.1:0 */
    NetHostCfgList* clientHosts; /* "client": the host of outbound sessions */
} LineProtoConfig;

/* Module data of one session. */
typedef struct SessionData {
    uint32_t rawLeft;  /* bytes still to arrive raw */
    uint32_t rawBlock; /* largest raw block asked for */
    uint32_t timeout;  /* ms; 0: the host's */
    int idleClose;     /* onIdle says goodbye and closes */
} SessionData;

static atomic_ulong ticks;
/* The outbound host of the applied configuration; set on the main thread while no
 * worker runs (the server stops them around a configuration switch). */
static NetHost* clientHost;

static const char defaultGreeting[] = "lineproto ready";

static const ServiceTable* services;
static LogFacility facility = {"LINEPROTO", -1};
static const LineProtoConfig* active; /* the applied configuration, or none */

static void say(unsigned level, const char* format, const char* detail) {
    char text[256];
    snprintf(text, sizeof text, format, detail);
    services->logText(&facility, level, text);
}

static const char* currentGreeting(void) {
    return active != NULL && active->greeting != NULL ? active->greeting : defaultGreeting;
}

static const LineProtoInterface lineProtoInterface = {1, currentGreeting};

/* The greeting is copied per session start: a reconfiguration on the main thread
 * may replace the active configuration meanwhile. */
static char greetingLine[256] = "lineproto ready\r\n";

static int writeText(NetSession* session, const char* text) {
    return services->nhSessionWrite(session, -1, text);
}

static int onStart(NetSession* session) {
    char line[256];
    memcpy(line, greetingLine, sizeof line);
    line[sizeof line - 1] = '\0';
    return writeText(session, line);
}

static void onEnd(NetSession* session) {
    char id[8];
    services->nhSessionId(session, id);
    say(3, "session %s ended", id);
}

static uint32_t getTimeout(NetSession* session) {
    return ((SessionData*)services->nhSessionData(session))->timeout;
}

static void sleepMillis(unsigned long ms) {
    struct timespec t = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* Bounds of the test commands: they come from a client and must not hold a worker,
 * a pause or the memory of the server for long. */
#define RAW_MAX 0xFFFFFFFFul         /* count and block of RAW: they fit the counters */
#define MILLIS_MAX 600000ul          /* PAUSE and SLEEP: ten minutes */
#define TIMEOUT_MAX 10800000ul       /* TIMEOUT: three hours, the longest host time-out */
#define BIG_MAX (64ul * 1024 * 1024) /* BIG: 64 MiB */
#define PORT_MAX 65535ul

/* Reads the decimal number at text (blanks before it are skipped): 1 with *value
 * when there are only figures up to the next blank or the end and the number is at
 * most max, with *end behind it (when end is given); 0 otherwise. */
static int number(const char* text, unsigned long max, unsigned long* value, const char** end) {
    while (*text == ' ')
        text++;
    if (*text < '0' || *text > '9') return 0;
    unsigned long n = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        unsigned long digit = (unsigned long)(*text - '0');
        if (n > (max - digit) / 10) return 0; /* n * 10 + digit > max */
        n = n * 10 + digit;
    }
    if (*text != '\0' && *text != ' ') return 0;
    *value = n;
    if (end != NULL) *end = text;
    return 1;
}

static int rawData(NetSession* session, SessionData* data, int length) {
    char answer[32];
    uint32_t n = (uint32_t)length;
    snprintf(answer, sizeof answer, "RAW %d\r\n", length);
    data->rawLeft = n < data->rawLeft ? data->rawLeft - n : 0;
    if (data->rawLeft == 0)
        services->nhSetRawMode(session, 0, 0);
    else
        services->nhSetRawMode(session,
                               data->rawLeft < data->rawBlock ? data->rawLeft : data->rawBlock, 0);
    return writeText(session, answer);
}

static int command(NetSession* session, SessionData* data, const char* text) {
    const char* end = NULL;
    unsigned long n = 0;
    if (strncmp(text, "RAW ", 4) == 0) {
        unsigned long count = 0, block = 0;
        if (!number(text + 4, RAW_MAX, &count, &end) || !number(end, RAW_MAX, &block, NULL) ||
            count == 0 || block == 0)
            return writeText(session, "ERR\r\n");
        data->rawLeft = (uint32_t)count;
        data->rawBlock = (uint32_t)block;
        services->nhSetRawMode(session, (uint32_t)(count < block ? count : block), 0);
        return 1;
    }
    if (strncmp(text, "PAUSE ", 6) == 0) {
        if (!number(text + 6, MILLIS_MAX, &n, NULL)) return writeText(session, "ERR\r\n");
        if (!writeText(session, "PAUSE\r\n")) return 0;
        services->nhSessionFlush(session, (uint32_t)n);
        return writeText(session, "RESUMED\r\n");
    }
    if (strncmp(text, "SLEEP ", 6) == 0) {
        if (!number(text + 6, MILLIS_MAX, &n, NULL)) return writeText(session, "ERR\r\n");
        sleepMillis(n);
        return writeText(session, "SLEPT\r\n");
    }
    if (strncmp(text, "BIG ", 4) == 0) {
        if (!number(text + 4, BIG_MAX, &n, NULL)) return writeText(session, "ERR\r\n");
        /* n + 2 is at most 64 MiB + 2: no wrap, and it fits the int length. */
        char* block = services->memAlloc(n + 2);
        if (block == NULL) return writeText(session, "ERR\r\n");
        memset(block, 'x', n);
        memcpy(block + n, "\r\n", 2);
        int ok = services->nhSessionWrite(session, (int)(n + 2), block);
        services->memFree(block);
        return ok;
    }
    if (strncmp(text, "TIMEOUT ", 8) == 0) {
        if (!number(text + 8, TIMEOUT_MAX, &n, NULL)) return writeText(session, "ERR\r\n");
        data->timeout = (uint32_t)n;
        return writeText(session, "TIMEOUT\r\n");
    }
    if (strcmp(text, "CLOSE") == 0) return 0;
    if (strcmp(text, "IDLECLOSE") == 0) {
        data->idleClose = 1;
        return writeText(session, "IDLECLOSE\r\n");
    }
    if (strcmp(text, "TICKS") == 0) {
        char answer[48];
        snprintf(answer, sizeof answer, "TICKS %lu\r\n", (unsigned long)atomic_load(&ticks));
        return writeText(session, answer);
    }
    if (strncmp(text, "CONNECT ", 8) == 0) {
        unsigned long port = 0;
        if (!number(text + 8, PORT_MAX, &port, &end) || port == 0)
            return writeText(session, "ERR\r\n");
        int tls = strcmp(end, " TLS") == 0;
        if (*end != '\0' && !tls) return writeText(session, "ERR\r\n");
        struct {
            uint16_t family;
            uint8_t port[2];
            uint8_t address[4];
            uint8_t zero[8];
        } to = {TAV_AF_INET, {(uint8_t)(port >> 8), (uint8_t)port}, {127, 0, 0, 1}, {0}};
        NetSession* out =
            clientHost != NULL
                ? services->nhConnect(clientHost, (const struct sockaddr*)&to, (int)sizeof to, tls)
                : NULL;
        if (out == NULL || !services->nhSessionAttach(out))
            return writeText(session, "CONNECT FAILED\r\n");
        return writeText(session, "CONNECTING\r\n");
    }
    return writeText(session, "ERR\r\n");
}

static int onData(NetSession* session, int length, char* text) {
    SessionData* data = services->nhSessionData(session);
    if (services->nhIsRawMode(session)) return rawData(session, data, length);
    if (length == 4 && memcmp(text, "QUIT", 4) == 0) {
        writeText(session, "BYE\r\n");
        return 0;
    }
    if (length > 0 && text[0] == 0x01) return command(session, data, text + 1);
    /* The line is NUL-terminated in place; the CR LF goes in the same write. */
    text[length] = '\r';
    int ok = services->nhSessionWrite(session, length + 1, text);
    text[length] = '\0';
    return ok && services->nhSessionWrite(session, 1, "\n");
}

static int onIdle(NetSession* session) {
    SessionData* data = services->nhSessionData(session);
    if (!data->idleClose) return 1;
    writeText(session, "IDLE BYE\r\n");
    return 0;
}

static void onTick(uint32_t now) {
    (void)now;
    atomic_fetch_add(&ticks, 1);
}

static const NetHandler handler = {
    .sessionDataSize = sizeof(SessionData),
    .log = {"LINEPROTO", -1},
    .client = 0,
    .onStart = onStart,
    .onEnd = onEnd,
    .onData = onData,
    .getTimeout = getTimeout,
    .onIdle = onIdle,
    .onTick = onTick,
};

/* ---- outbound sessions ---- */

static int outStart(NetSession* session) { return writeText(session, "hello from lineproto\r\n"); }

static int outData(NetSession* session, int length, char* text) {
    char line[200];
    snprintf(line, sizeof line, "outbound got %.*s", length < 150 ? length : 150, text);
    services->nhSessionLog(session, 3, line);
    return 0;
}

static int outSecure(NetSession* session) {
    services->nhSessionLog(session, 3, "outbound secure");
    return 1;
}

static void outEnd(NetSession* session) {
    services->nhSessionLog(session, 3, "outbound session ended");
}

static void outFailed(NetSession* session, int reason) {
    char line[64];
    snprintf(line, sizeof line, "outbound connect failed (reason %d)", reason);
    services->nhSessionLog(session, 3, line);
}

static const NetHandler outbound = {
    .sessionDataSize = 0,
    .log = {"LINEPROTO.OUT", -1},
    .client = 1,
    .onStart = outStart,
    .onEnd = outEnd,
    .onSecure = outSecure,
    .onConnectFailed = outFailed,
    .onData = outData,
};

static int readConfig(CfgNode section, void** value) {
    LineProtoConfig* config = services->memCalloc(1, sizeof *config);
    if (config == NULL) return 0;
    if (section != NULL) {
        CfgNode node = services->cfgChild(section, "greeting");
        if (node != NULL && !services->cfgString(node, 1, 200, &config->greeting)) {
            services->memFree(config);
            return 0;
        }
        node = services->cfgChild(section, "any-port");
        if (node != NULL && !services->cfgSwitch(node, &config->anyPort)) {
            services->memFree(config->greeting);
            services->memFree(config);
            return 0;
        }
        CfgNode client = services->cfgChild(section, "client");
        if (client != NULL) {
            config->clientHosts = services->nhReadHostConfig(client, 1, 1);
            if (config->clientHosts == NULL) {
                services->memFree(config->greeting);
                services->memFree(config);
                return 0;
            }
        }
        if (services->cfgCount(section, "host") > 0) {
            config->hosts = services->nhReadHostConfig(section, NH_MAX_HOSTS, 0);
            if (config->hosts == NULL) {
                services->nhFreeHostConfig(config->clientHosts);
                services->memFree(config->greeting);
                services->memFree(config);
                return 0;
            }
        }
    }
    say(3, "readConfig greeting \"%s\"",
        config->greeting != NULL ? config->greeting : defaultGreeting);
    *value = config;
    return 1;
}

static int applyConfig(void* value) {
    active = value;
    snprintf(greetingLine, sizeof greetingLine, "%s\r\n", currentGreeting());
    say(3, "applyConfig greeting \"%s\"", currentGreeting());
    if (active->hosts != NULL) {
        NetHost* hosts[NH_MAX_HOSTS];
        int created = services->nhCreateHosts(&handler, active->hosts, hosts);
        for (int i = 0; i < created && active->anyPort; i++) {
            struct {
                uint16_t family;
                uint16_t port;
                uint8_t address[4];
                uint8_t zero[8];
            } any = {TAV_AF_INET, 0, {127, 0, 0, 1}, {0}};
            services->nhListen(hosts[i], (const struct sockaddr*)&any, (int)sizeof any, 0, 0);
        }
        char count[16];
        snprintf(count, sizeof count, "%d", created);
        say(3, "%s hosts created", count);
    }
    clientHost = NULL;
    if (active->clientHosts != NULL &&
        services->nhCreateHosts(&outbound, active->clientHosts, &clientHost) == 1)
        say(3, "%s", "client host created");
    return 1;
}

static void freeConfig(void* value) {
    LineProtoConfig* config = value;
    if (config == NULL) return;
    /* The configuration in effect may be released before its successor is
     * applied; the interface then falls back to the default greeting. */
    if (active == config) active = NULL;
    say(3, "freeConfig greeting \"%s\"",
        config->greeting != NULL ? config->greeting : defaultGreeting);
    services->nhFreeHostConfig(config->hosts);
    services->nhFreeHostConfig(config->clientHosts);
    services->memFree(config->greeting);
    services->memFree(config);
}

static void done(void) {
    services->nhDestroyHosts(&handler);
    services->nhDestroyHosts(&outbound);
    clientHost = NULL;
    active = NULL;
    say(3, "%s", "done");
}

static const ModuleDesc lineProtoDesc = {
    .name = "lineproto",
    .dependencies = NULL,
    .done = done,
    .readConfig = readConfig,
    .freeConfig = freeConfig,
    .applyConfig = applyConfig,
    .interface = (void*)&lineProtoInterface,
};

const ModuleDesc* _modInit(const ServiceTable* table) {
    if (table == NULL) return NULL;
    services = table;
    say(3, "%s", "init");
    return &lineProtoDesc;
}
