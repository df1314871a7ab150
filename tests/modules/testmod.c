/* testmod.c -- purpose-built modules for the loader tests. One source, built once
 * per variant (TM_<VARIANT> defined): each variant has its own name and
 * dependencies and logs every lifecycle call on the facility "TESTMOD" as
 * "<name>: <call>", so a test can read the order of calls from the server log.
 *
 * Its section "module-<name>" may hold "fail-read" and "fail-apply" switches that
 * make readConfig or applyConfig fail, and a "tag" text that is logged on apply. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tavelin/service.h"

#if defined(TM_ALPHA)
#define TM_NAME "alpha"
#define TM_DEPS "beta\0"
#elif defined(TM_BETA)
#define TM_NAME "beta"
#define TM_DEPS "gamma\0?log\0"
#elif defined(TM_GAMMA)
#define TM_NAME "gamma"
#define TM_DEPS NULL
#elif defined(TM_DELTA)
#define TM_NAME "delta"
#define TM_DEPS NULL
#elif defined(TM_NEEDLOG)
#define TM_NAME "needlog"
#define TM_DEPS "log\0"
#elif defined(TM_CYCA)
#define TM_NAME "cyca"
#define TM_DEPS "cycb\0"
#elif defined(TM_CYCB)
#define TM_NAME "cycb"
#define TM_DEPS "cyca\0"
#elif defined(TM_NOINIT)
#define TM_NAME "noinit"
#define TM_DEPS NULL
#define TM_NO_ENTRY 1
#elif defined(TM_INITNONE)
#define TM_NAME "initnone"
#define TM_DEPS NULL
#define TM_INIT_FAILS 1
#else
#error "define one TM_<VARIANT>"
#endif

static const ServiceTable* services;
static const LogFacility facility = {"TESTMOD", -1};

typedef struct TestConfig {
    int failApply;
    char* tag;
} TestConfig;

static void say(const char* call) {
    char text[256];
    snprintf(text, sizeof text, "%s: %s", TM_NAME, call);
    services->logText(&facility, 1, text);
}

/* The other modules' interfaces, as this module sees them from its apply. */
static void sayInterfaces(void) {
    static const char* const names[] = {"alpha", "beta", "gamma"};
    char text[128];
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
        const char* other = services->modFindInterface(names[i]);
        if (other != NULL) {
            snprintf(text, sizeof text, "%s: sees %s", TM_NAME, other);
            services->logText(&facility, 1, text);
        }
    }
}

static int readSwitch(CfgNode section, const char* name) {
    CfgNode node = services->cfgChild(section, name);
    int value = 0;
    if (node != NULL && !services->cfgSwitch(node, &value)) return -1;
    return value;
}

static int readConfig(CfgNode section, void** value) {
    say(section != NULL ? "readConfig section" : "readConfig none");
    TestConfig* config = services->memCalloc(1, sizeof *config);
    if (config == NULL) return 0;
    if (section != NULL) {
        int failRead = readSwitch(section, "fail-read");
        config->failApply = readSwitch(section, "fail-apply");
        CfgNode tag = services->cfgChild(section, "tag");
        if (failRead != 0 || config->failApply < 0 ||
            (tag != NULL && !services->cfgString(tag, 1, 64, &config->tag))) {
            say("readConfig fails");
            services->memFree(config);
            return 0;
        }
    }
    *value = config;
    return 1;
}

static int applyConfig(void* value) {
    TestConfig* config = value;
    if (config->tag != NULL) {
        char text[128];
        snprintf(text, sizeof text, "applyConfig tag %s", config->tag);
        say(text);
    } else {
        say("applyConfig");
    }
    sayInterfaces();
    return config->failApply ? 0 : 1;
}

static void freeConfig(void* value) {
    TestConfig* config = value;
    say("freeConfig");
    if (config != NULL) {
        services->memFree(config->tag);
        services->memFree(config);
    }
}

static void done(void) { say("done"); }

static const ModuleDesc desc = {
    .name = TM_NAME,
    .dependencies = TM_DEPS,
    .done = done,
    .readConfig = readConfig,
    .freeConfig = freeConfig,
    .applyConfig = applyConfig,
    .interface = (void*)"interface of " TM_NAME,
};

#ifndef TM_NO_ENTRY
const ModuleDesc* _modInit(const ServiceTable* table) {
    services = table;
    say("init");
#ifdef TM_INIT_FAILS
    (void)desc;
    return NULL;
#else
    return &desc;
#endif
}
#else
/* Keeps the descriptor referenced in the variant without an entry point. */
const ModuleDesc* testmodDescriptor(const ServiceTable* table);
const ModuleDesc* testmodDescriptor(const ServiceTable* table) {
    services = table;
    return &desc;
}
#endif
