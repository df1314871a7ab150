/* smtptest.c -- a small SMTP-like protocol module for integration tests, written
 * against the public module header only, so that real mail clients (smtplib,
 * openssl s_client -starttls smtp, gsasl, swaks) can talk to the server's session,
 * TLS, SASL, context and external-program services through a dialogue they know.
 *
 * Section "module-smtptest": "host" elements (the server's host entries) and
 * "name" (the name in the greeting and the EHLO answer; default "smtptest").
 *
 * The dialogue: "220 <name> smtptest ready" when a session starts; commands are
 * case-insensitive words looked up in the command table below; EHLO answers
 * "250-<name> greets <argument>", one "250-" line per offered extension (the
 * extension table: each row says when it is offered) and "250 HELP"; unknown
 * commands get "500 5.5.1 Unknown command". Features add a row to each table.
 *
 * Lifecycle callbacks run on the main thread; session callbacks run on worker
 * threads, one thread per session at a time, and touch only their own session's
 * data. */
#define _POSIX_C_SOURCE 200809L

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "tavelin/service.h"

typedef struct SmtpConfig {
    char* name;            /* none: "smtptest" */
    NetHostCfgList* hosts; /* none without "host" elements */
} SmtpConfig;

/* Module data of one session (zeroed by the server when the session is made). */
typedef struct SessionData {
    int greeted; /* EHLO or HELO seen */
} SessionData;

static const ServiceTable* services;
static const LogFacility facility = {"SMTPTEST", -1};
/* The name of the applied configuration, copied on apply (the main thread applies
 * while no worker runs a session callback). */
static char serverName[128] = "smtptest";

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
    const char* text;                 /* the keyword and its parameters */
    int (*offered)(NetSession* session); /* none: always */
} Extension;

static const Extension extensions[] = {
    {"8BITMIME", NULL},
    {"PIPELINING", NULL},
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

static int cmdRset(NetSession* session, SessionData* data, char* argument) {
    (void)data;
    (void)argument;
    return reply(session, "250 2.0.0 OK\r\n");
}

static int cmdQuit(NetSession* session, SessionData* data, char* argument) {
    (void)data;
    (void)argument;
    reply(session, "221 2.0.0 Bye\r\n");
    return 0;
}

typedef struct Command {
    const char* word;
    CommandFn run;
} Command;

static const Command commands[] = {
    {"EHLO", cmdEhlo},
    {"HELO", cmdHelo},
    {"NOOP", cmdNoop},
    {"RSET", cmdRset},
    {"QUIT", cmdQuit},
};

static int onStart(NetSession* session) {
    return replyf(session, "220 %s smtptest ready", serverName);
}

static int onData(NetSession* session, int length, char* text) {
    SessionData* data = services->nhSessionData(session);
    (void)length;
    size_t wordLength = 0;
    while (text[wordLength] != '\0' && text[wordLength] != ' ') wordLength++;
    char* argument = text + wordLength;
    while (*argument == ' ') argument++;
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
    .onStart = onStart,
    .onData = onData,
};

/* ---- lifecycle ------------------------------------------------------------------ */

static void freeConfig(void* value) {
    SmtpConfig* config = value;
    if (config == NULL) return;
    services->nhFreeHostConfig(config->hosts);
    services->memFree(config->name);
    services->memFree(config);
}

static int readConfig(CfgNode section, void** value) {
    SmtpConfig* config = services->memCalloc(1, sizeof *config);
    if (config == NULL) return 0;
    if (section != NULL) {
        CfgNode node = services->cfgChild(section, "name");
        if (node != NULL && !services->cfgString(node, 1, 100, &config->name)) goto fail;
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
    snprintf(serverName, sizeof serverName, "%s",
             config->name != NULL ? config->name : "smtptest");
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
