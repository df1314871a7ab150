/* lineproto.c -- a small line-protocol module written against the public module
 * header only: it reads its section "module-lineproto", puts it into effect on
 * apply, and offers an interface to other modules. Every lifecycle call is logged
 * on its own facility "LINEPROTO".
 *
 * Section keys: "greeting" (text, 1 to 200 characters; default "lineproto ready").
 * All callbacks run on the server's main thread; the module keeps one applied
 * configuration at a time. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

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
} LineProtoConfig;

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

static int readConfig(CfgNode section, void** value) {
    LineProtoConfig* config = services->memCalloc(1, sizeof *config);
    if (config == NULL)
        return 0;
    if (section != NULL) {
        CfgNode node = services->cfgChild(section, "greeting");
        if (node != NULL && !services->cfgString(node, 1, 200, &config->greeting)) {
            services->memFree(config);
            return 0;
        }
    }
    say(3, "readConfig greeting \"%s\"",
        config->greeting != NULL ? config->greeting : defaultGreeting);
    *value = config;
    return 1;
}

static int applyConfig(void* value) {
    active = value;
    say(3, "applyConfig greeting \"%s\"", currentGreeting());
    return 1;
}

static void freeConfig(void* value) {
    LineProtoConfig* config = value;
    if (config == NULL)
        return;
    /* The configuration in effect may be released before its successor is
     * applied; the interface then falls back to the default greeting. */
    if (active == config)
        active = NULL;
    say(3, "freeConfig greeting \"%s\"",
        config->greeting != NULL ? config->greeting : defaultGreeting);
    services->memFree(config->greeting);
    services->memFree(config);
}

static void done(void) {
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
    if (table == NULL)
        return NULL;
    services = table;
    say(3, "%s", "init");
    return &lineProtoDesc;
}
