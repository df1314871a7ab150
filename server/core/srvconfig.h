/* server/core/srvconfig -- the server configuration: reading tavelin.xml into a new
 * ServerConfig, checking it whole, and switching the running server over to it
 * (logging, name resolution, worker threads, modules, PID file).
 *
 * Main thread only. The current configuration is one process-wide pointer that only
 * srvConfigLoad and srvConfigApply change. */
#ifndef TAVELIN_SERVER_SRVCONFIG_H
#define TAVELIN_SERVER_SRVCONFIG_H

#include <netinet/in.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <libxml/tree.h>

#include "common/log/logconfig.h"
#include "server/context/context.h"
#include "server/core/modules.h"
#include "server/dns/nameserver.h"
#include "server/extprog/extprog.h"
#include "tavelin/base.h"
#include "tavelin/service.h"

#include "common/version.h"

/* The version the server reports in its usage text and its log. */
#define SRV_VERSION TAVELIN_VERSION

/* Facility of configuration and PID file messages. */
extern LogFacility srvCfgFacility; /* "Main.CFG" */

/* Log settings of one configuration, handed to the log when it is applied, with the
 * capacity of the in-memory log tail. */
struct ServerLogSettings : LogSettings {
    uint32_t tailCapacity = 1000;
};

enum { PID_FILE_NONE = 0, PID_FILE_KEEP = 1, PID_FILE_OVERWRITE = 2 };

/* One loaded configuration. Made by srvConfigRead (or srvConfigLoad), freed only by
 * srvConfigRelease. */
struct ServerConfig {
    std::string filePath;
    uint32_t serial = 0;
    int pidFileMode = PID_FILE_NONE;
    /* The configured PID file path until the apply step; afterwards the path of the
     * file this configuration wrote, or empty when it owns none. */
    std::string pidFilePath;
    /* Set by pidFileCreate when it created or overwrote the file: only then does the
     * release delete it, so a configuration that failed before its apply step never
     * removes the running server's PID file. */
    bool pidFileOwned = false;
    std::unique_ptr<ServerLogSettings> logging; /* none without a "logging" element */
    int useHostsFirst = -1;                     /* -1 not given, else 0 or 1 */
    /* "server" elements in document order, or none; the resolver takes the list over
     * when the record is applied. */
    std::unique_ptr<NsServerList> dnsServers;
    char* domains = nullptr; /* cfgMultiString block (malloc), or none */
    uint32_t threadsKeep = 5;
    uint32_t threadsMax = 16;
    /* "context-memory-limit": bytes all contexts may keep in memory. */
    uint64_t contextMemoryLimit = CTX_DEFAULT_GLOBAL_LIMIT;
    /* "program-timeout": the longest wait of a read or write of an external program. */
    uint32_t programTimeout = EP_DEFAULT_WAIT_LIMIT / 1000; /* seconds */
    std::string moduleDir = ".";
    /* "run-as": the user and group the server gives root up for, once, after its
     * first configuration is applied; runAs empty when the file names none. */
    std::string runAs;
    uint32_t runAsUid = 0;
    uint32_t runAsGid = 0;
    /* Server-level TLS and client-certificate name settings (references), the
     * defaults of every module's host lists; none when the file has none. */
    SslConfig* ssl = nullptr;
    CertUserCfg* certUser = nullptr;
    ModuleEntryList modules{};

    ServerConfig() { modEntriesInit(&modules); }
    ServerConfig(const ServerConfig&) = delete;
    ServerConfig& operator=(const ServerConfig&) = delete;
};

/* Step of the apply: hands the record's server list to the resolver (none or an
 * empty list: the system's resolver files apply). Only with servers are the
 * hosts-first switch (off when use-hosts-first is 0, on when it is 1 or not given)
 * and the search domains handed over too. The record keeps none of them. */
void srvApplyNameResolution(ServerConfig* config);

/* Loads the configuration file (none or empty: the current configuration's file
 * again), checks it and switches over to it. 1 when the new configuration is in
 * effect, or when it failed to load and the previous one stays in effect; 0 when
 * there is no configuration in effect or the new one failed to apply (the server
 * must then stop). Installs the "Main.CFG" sink for configuration messages. */
int srvConfigLoad(const char* path);

/* Reads and checks one configuration file (steps up to, not including, the switch):
 * a new record that the caller releases with srvConfigRelease, or none after the
 * problem was reported. Messages go to whatever configuration sink is installed. */
ServerConfig* srvConfigRead(const char* path);

/* tavelin -t: reads and checks the file as a load would (every key, the modules
 * loaded and their sections read, certificates and keys loaded) without applying
 * anything or creating files, and releases it again. 1 when it is sound; 0 after
 * the problems were reported on "Main.CFG" with file and line. */
int srvConfigCheck(const char* path);

/* tavelin -k: the PID file and run-as settings of the file at path, read quietly
 * (nothing logged or printed, no module loaded, nothing created). 1 with
 * pidFileMode, pidFilePath (the default path when the element names none; a relative
 * one is relative to the program's directory) and runAs/runAsUid set in *keys; 0 when
 * the file cannot be read or one of those elements is bad. */
int srvConfigControlKeys(const char* path, ServerConfig* keys);

/* After the first configuration is applied: gives root up for the run-as user and
 * group of the current configuration (the log file is handed to them first). 1 when
 * there is nothing to do or the switch succeeded; 0 after a level-0 record (the
 * server must not run on). Main thread, before the main loop. */
int srvSwitchUser(void);

/* Puts the record into effect; it becomes the current configuration even when a
 * step fails. 1/0. */
int srvConfigApply(ServerConfig* config);

/* Deletes the PID file the record owns and frees everything it holds, unloading
 * modules no other configuration uses. Clears the current pointer when it is this
 * record. None is accepted. */
void srvConfigRelease(ServerConfig* config);

/* The configuration in effect, or none. */
ServerConfig* srvCurrentConfig(void);

/* Writes the PID file of the configuration (last step of the apply). Problems are
 * logged on "Main.CFG", never fatal: always 1. */
int pidFileCreate(ServerConfig* config);
/* The PID file path of a "pid-file" element without text: $UNIXROOT/var/run/tavelin.pid,
 * else "tavelin.pid" (in the program's directory). */
std::string pidFileDefaultPath(void);
/* Deletes the PID file when the configuration owns it, and forgets the path. */
void pidFileRemove(ServerConfig* config);

#endif
