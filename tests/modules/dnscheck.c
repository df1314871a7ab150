/* dnscheck.c -- a test module that drives the resolver and name server slots (66 to
 * 74) and the host name slot from C, one command line per lookup, so integration
 * tests can run lookups against real and scripted name servers through the service
 * table exactly as a protocol module makes them.
 *
 * Section "module-dnscheck": "host" elements, and "greeting" (a connection format
 * expanded by nhSessionFormat when a session starts; default "dnscheck ready").
 *
 * Commands and their one-line answers (fields separated by single blanks):
 *   resolve NAME FAMILY SIZE   OK|SHORT|NONE <needed> <records> <address>...
 *   reverse FAMILY ADDR SIZE   OK|SHORT|NONE <needed> <records> <name>...
 *   query NAME TYPE            RC <code>, or OK <type> <ttl left> <size> <name> <hex data>
 *   hold NAME TYPE             RC <code>, or HELD: keeps the entry in the session
 *   release                    INTACT or CHANGED (the held data against a copy), NONE
 *   mx NAME                    the mail exchanger pattern: RC <code>, or OK followed by
 *                              <exchange>=<first address or -> per exchange and INTACT
 *                              or CHANGED for the MX entry held across the lookups
 *   ascii|unicode NAME SIZE    OK <length> <text>, SHORT <length>, or ERR
 *   asciidup|unicodedup NAME   OK <text>, or ERR
 *   domains                    OK <domain>..., or NONE
 *   hostname                   OK <name>
 *   format TEXT                OK <expansion of TEXT by nhSessionFormat>
 *   quit                       BYE, and the session ends
 * SIZE is the buffer size handed to the service (at most 4096); NAME "-" is none.
 * Records are checked as they are walked: each must lie inside the buffer, right
 * after the one before it, packed (19/31 bytes for addresses, name + 12 for names).
 *
 * Lifecycle callbacks run on the main thread; commands run on worker threads, one
 * thread per session at a time, in parallel for different sessions. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "tavelin/service.h"

typedef struct DnsCheckConfig {
    char* greeting;
    NetHostCfgList* hosts;
} DnsCheckConfig;

/* Module data of one session: an entry held between "hold" and "release". */
typedef struct SessionData {
    NsCacheEntry* held;
    void* copy;
    uint32_t copySize;
} SessionData;

static const ServiceTable* services;
static const LogFacility facility = {"DNSCHECK", -1};
static char greeting[256] = "dnscheck ready";

#define LINE_MAX_OUT 16384

typedef struct Out {
    char text[LINE_MAX_OUT];
    size_t length;
} Out;

static void add(Out* out, const char* text) {
    size_t n = strlen(text);
    if (out->length + n + 3 > sizeof out->text) n = sizeof out->text - out->length - 3;
    memcpy(out->text + out->length, text, n);
    out->length += n;
    out->text[out->length] = '\0';
}

static void addf(Out* out, const char* format, long value) {
    char text[32];
    snprintf(text, sizeof text, format, value);
    add(out, text);
}

static int finish(NetSession* session, Out* out) {
    add(out, "\r\n");
    return services->nhSessionWrite(session, (int)out->length, out->text);
}

static int replyText(NetSession* session, const char* text) {
    Out out = {.length = 0};
    add(&out, text);
    return finish(session, &out);
}

/* The next blank-separated word of *cursor, terminated in place; "" at the end. */
static char* word(char** cursor) {
    char* p = *cursor;
    while (*p == ' ')
        p++;
    char* start = p;
    while (*p != '\0' && *p != ' ')
        p++;
    if (*p != '\0') *p++ = '\0';
    *cursor = p;
    return start;
}

static const char* nameArg(const char* text) { return strcmp(text, "-") == 0 ? NULL : text; }

static int sizeArg(const char* text) {
    int size = atoi(text);
    return size < 0 ? 0 : size > 4096 ? 4096 : size;
}

static int familyArg(const char* text) { return atoi(text); }

/* "OK", "SHORT" (something found but not all of it fits) or "NONE". */
static const char* verdict(const void* first, int needed, int size) {
    if (first == NULL) return "NONE";
    return needed > size ? "SHORT" : "OK";
}

static int cmdResolve(NetSession* session, char* args) {
    const char* name = nameArg(word(&args));
    int family = familyArg(word(&args));
    int size = sizeArg(word(&args));
    unsigned char buffer[4096];
    int needed = size;
    AddrRecord* first = services->dnsResolve(name, family, &needed, buffer);
    Out out = {.length = 0};
    add(&out, verdict(first, needed, size));
    addf(&out, " %ld", needed);
    char list[LINE_MAX_OUT / 2] = "";
    size_t listLength = 0;
    long count = 0;
    const unsigned char* expected = buffer;
    for (AddrRecord* r = first; r != NULL; r = r->next) {
        size_t length = r->family == TAV_AF_INET6 ? 16 : 4;
        if ((const unsigned char*)r != expected ||
            (const unsigned char*)r + TAV_ADDR_RECORD_SIZE(length) > buffer + size) {
            add(&out, " BADLAYOUT");
            return finish(session, &out);
        }
        expected += TAV_ADDR_RECORD_SIZE(length);
        char text[INET6_ADDRSTRLEN + 1] = " ";
        inet_ntop(length == 16 ? AF_INET6 : AF_INET, r->address, text + 1, sizeof text - 1);
        size_t n = strlen(text);
        if (listLength + n < sizeof list) {
            memcpy(list + listLength, text, n + 1);
            listLength += n;
        }
        count++;
    }
    addf(&out, " %ld", count);
    add(&out, list);
    return finish(session, &out);
}

static int cmdReverse(NetSession* session, char* args) {
    int family = familyArg(word(&args));
    const char* text = word(&args);
    int size = sizeArg(word(&args));
    unsigned char address[16];
    if (inet_pton(family == TAV_AF_INET6 ? AF_INET6 : AF_INET, text, address) != 1)
        return replyText(session, "ERR address");
    unsigned char buffer[4096];
    int needed = size;
    NameRecord* first = services->dnsReverse(family, address, &needed, buffer);
    Out out = {.length = 0};
    add(&out, verdict(first, needed, size));
    addf(&out, " %ld", needed);
    char list[LINE_MAX_OUT / 2] = "";
    size_t listLength = 0;
    long count = 0;
    const unsigned char* expected = buffer;
    for (NameRecord* r = first; r != NULL; r = r->next) {
        size_t n = strlen(r->name);
        if ((const unsigned char*)r != expected ||
            (const unsigned char*)r + TAV_NAME_RECORD_SIZE(n) > buffer + size) {
            add(&out, " BADLAYOUT");
            return finish(session, &out);
        }
        expected += TAV_NAME_RECORD_SIZE(n);
        if (listLength + n + 1 < sizeof list) {
            list[listLength++] = ' ';
            memcpy(list + listLength, r->name, n + 1);
            listLength += n;
        }
        count++;
    }
    addf(&out, " %ld", count);
    add(&out, list);
    return finish(session, &out);
}

static void addEntry(Out* out, const NsCacheEntry* e) {
    add(out, "OK");
    addf(out, " %ld", e->type);
    addf(out, " %ld", (long)(e->expiry - (int64_t)time(NULL)));
    addf(out, " %ld ", (long)e->size);
    add(out, e->name);
    add(out, " ");
    const unsigned char* data = e->data;
    for (uint32_t i = 0; i < e->size && out->length + 8 < sizeof out->text; i++) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", data[i]);
        add(out, hex);
    }
    if (e->data == NULL) add(out, "-");
}

static int cmdQuery(NetSession* session, char* args) {
    const char* name = nameArg(word(&args));
    int type = atoi(word(&args));
    NsCacheEntry* entry = NULL;
    int rc = services->nsQuery(name, (uint16_t)type, &entry);
    Out out = {.length = 0};
    if (rc != 0) {
        addf(&out, "RC %ld", rc);
        return finish(session, &out);
    }
    addEntry(&out, entry);
    services->nsRelease(entry);
    return finish(session, &out);
}

static void dropHeld(SessionData* data) {
    if (data->held != NULL) services->nsRelease(data->held);
    services->memFree(data->copy);
    data->held = NULL;
    data->copy = NULL;
}

/* Keeps a copy of the entry's data to compare with on release. */
static int holdEntry(SessionData* data, NsCacheEntry* entry) {
    data->held = entry;
    data->copySize = entry->size;
    data->copy = services->memAlloc(entry->size + 1);
    if (data->copy == NULL) return 0;
    if (entry->size) memcpy(data->copy, entry->data, entry->size);
    return 1;
}

static int heldIntact(const SessionData* data) {
    return data->held->size == data->copySize &&
           (data->copySize == 0 || memcmp(data->held->data, data->copy, data->copySize) == 0);
}

static int cmdHold(NetSession* session, SessionData* data, char* args) {
    const char* name = nameArg(word(&args));
    int type = atoi(word(&args));
    NsCacheEntry* entry = NULL;
    dropHeld(data);
    int rc = services->nsQuery(name, (uint16_t)type, &entry);
    Out out = {.length = 0};
    if (rc != 0) {
        addf(&out, "RC %ld", rc);
        return finish(session, &out);
    }
    if (!holdEntry(data, entry)) {
        services->nsRelease(entry);
        return replyText(session, "ERR memory");
    }
    return replyText(session, "HELD");
}

static int cmdRelease(NetSession* session, SessionData* data) {
    if (data->held == NULL) return replyText(session, "NONE");
    int intact = heldIntact(data);
    dropHeld(data);
    return replyText(session, intact ? "INTACT" : "CHANGED");
}

/* What a mail module does: hold the MX answer and resolve every exchange, both
 * through dnsResolve and nsQuery, before releasing it. */
static int cmdMx(NetSession* session, SessionData* data, char* args) {
    const char* name = nameArg(word(&args));
    NsCacheEntry* mx = NULL;
    dropHeld(data);
    int rc = services->nsQuery(name, 15, &mx);
    Out out = {.length = 0};
    if (rc != 0) {
        addf(&out, "RC %ld", rc);
        return finish(session, &out);
    }
    if (!holdEntry(data, mx)) {
        services->nsRelease(mx);
        return replyText(session, "ERR memory");
    }
    add(&out, "OK");
    for (const char* x = mx->data; *x != '\0'; x += strlen(x) + 1) {
        unsigned char buffer[512];
        int size = sizeof buffer;
        AddrRecord* r = services->dnsResolve(x, 2, &size, buffer);
        NsCacheEntry* a = NULL;
        if (services->nsQuery(x, 1, &a) == 0) services->nsRelease(a);
        char text[INET_ADDRSTRLEN] = "-";
        if (r != NULL) inet_ntop(AF_INET, r->address, text, sizeof text);
        add(&out, " ");
        add(&out, x);
        add(&out, "=");
        add(&out, text);
    }
    add(&out, heldIntact(data) ? " INTACT" : " CHANGED");
    dropHeld(data);
    return finish(session, &out);
}

static int cmdConvert(NetSession* session, int toAscii, char* args) {
    const char* name = nameArg(word(&args));
    int size = sizeArg(word(&args));
    char buffer[4096];
    memset(buffer, 'x', sizeof buffer);
    int n = toAscii ? services->dnsToAscii(-1, name, size, buffer)
                    : services->dnsToUnicode(-1, name, size, buffer);
    Out out = {.length = 0};
    if (n < 0) return replyText(session, "ERR");
    if (n >= size) {
        addf(&out, "SHORT %ld", n);
        return finish(session, &out);
    }
    if (buffer[n] != '\0') return replyText(session, "ERR unterminated");
    addf(&out, "OK %ld ", n);
    add(&out, buffer);
    return finish(session, &out);
}

static int cmdConvertDup(NetSession* session, int toAscii, char* args) {
    const char* name = nameArg(word(&args));
    char* text = toAscii ? services->dnsToAsciiDup(-1, name) : services->dnsToUnicodeDup(-1, name);
    if (text == NULL) return replyText(session, "ERR");
    Out out = {.length = 0};
    add(&out, "OK ");
    add(&out, text);
    services->memFree(text);
    return finish(session, &out);
}

static int cmdDomains(NetSession* session) {
    char* block = services->dnsGetDomains();
    if (block == NULL) return replyText(session, "NONE");
    Out out = {.length = 0};
    add(&out, "OK");
    for (const char* d = block; *d != '\0'; d += strlen(d) + 1) {
        add(&out, " ");
        add(&out, d);
    }
    services->memFree(block);
    return finish(session, &out);
}

static int cmdHostname(NetSession* session) {
    const char* name = services->nhGetHostName();
    Out out = {.length = 0};
    add(&out, "OK ");
    add(&out, name != NULL ? name : "(none)");
    return finish(session, &out);
}

static int cmdFormat(NetSession* session, char* args) {
    char text[1024];
    if (services->nhSessionFormat(session, args, sizeof text, text) < 0)
        return replyText(session, "ERR");
    Out out = {.length = 0};
    add(&out, "OK ");
    add(&out, text);
    return finish(session, &out);
}

static int onStart(NetSession* session) {
    char text[512];
    if (services->nhSessionFormat(session, greeting, sizeof text - 2, text) < 0)
        strcpy(text, "dnscheck ready");
    return replyText(session, text);
}

static void onEnd(NetSession* session) { dropHeld(services->nhSessionData(session)); }

static int onData(NetSession* session, int length, char* text) {
    SessionData* data = services->nhSessionData(session);
    char* args = text;
    const char* command = word(&args);
    (void)length;
    if (strcasecmp(command, "resolve") == 0) return cmdResolve(session, args);
    if (strcasecmp(command, "reverse") == 0) return cmdReverse(session, args);
    if (strcasecmp(command, "query") == 0) return cmdQuery(session, args);
    if (strcasecmp(command, "hold") == 0) return cmdHold(session, data, args);
    if (strcasecmp(command, "release") == 0) return cmdRelease(session, data);
    if (strcasecmp(command, "mx") == 0) return cmdMx(session, data, args);
    if (strcasecmp(command, "ascii") == 0) return cmdConvert(session, 1, args);
    if (strcasecmp(command, "unicode") == 0) return cmdConvert(session, 0, args);
    if (strcasecmp(command, "asciidup") == 0) return cmdConvertDup(session, 1, args);
    if (strcasecmp(command, "unicodedup") == 0) return cmdConvertDup(session, 0, args);
    if (strcasecmp(command, "domains") == 0) return cmdDomains(session);
    if (strcasecmp(command, "hostname") == 0) return cmdHostname(session);
    if (strcasecmp(command, "format") == 0) return cmdFormat(session, args);
    if (strcasecmp(command, "quit") == 0) {
        replyText(session, "BYE");
        return 0;
    }
    return replyText(session, "ERR unknown command");
}

static const NetHandler handler = {
    .sessionDataSize = sizeof(SessionData),
    .log = {"DNSCHECK", -1},
    .client = 0,
    .onStart = onStart,
    .onEnd = onEnd,
    .onData = onData,
};

/* ---- lifecycle ------------------------------------------------------------------ */

static void freeConfig(void* value) {
    DnsCheckConfig* config = value;
    if (config == NULL) return;
    services->nhFreeHostConfig(config->hosts);
    services->memFree(config->greeting);
    services->memFree(config);
}

static int readConfig(CfgNode section, void** value) {
    DnsCheckConfig* config = services->memCalloc(1, sizeof *config);
    if (config == NULL) return 0;
    if (section != NULL) {
        CfgNode node = services->cfgChild(section, "greeting");
        if (node != NULL && !services->cfgString(node, 1, 200, &config->greeting)) goto fail;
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
    const DnsCheckConfig* config = value;
    snprintf(greeting, sizeof greeting, "%s",
             config->greeting != NULL ? config->greeting : "dnscheck ready");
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

static const ModuleDesc dnsCheckDesc = {
    .name = "dnscheck",
    .done = done,
    .readConfig = readConfig,
    .freeConfig = freeConfig,
    .applyConfig = applyConfig,
};

const ModuleDesc* _modInit(const ServiceTable* table) {
    if (table == NULL) return NULL;
    services = table;
    return &dnsCheckDesc;
}
