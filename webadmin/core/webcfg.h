/* webadmin/core/webcfg -- tavweb's configuration: the command line (kept apart, since it
 * outlives every re-configuration), tavweb.xml read into a new WebConfig on top of
 * built-in defaults with the given command-line values applied last, and the
 * configuration in force.
 *
 * Main thread only. The configuration in force is replaced only while the FastCGI
 * workers are stopped, so workers read it without a lock. */
#ifndef TAVELIN_WEBADMIN_WEBCFG_H
#define TAVELIN_WEBADMIN_WEBCFG_H

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log/logconfig.h"
#include "tavelin/base.h"

#include "common/version.h"

/* The version in the usage text and the log. */
#define WEB_VERSION TAVELIN_VERSION

/* Facility of configuration messages and of XML parser errors while the file is
 * read. */
extern LogFacility webCfgFacility; /* "TAVWEB.CFG" */

/* One listening binding. port 0 makes the text a local socket name; otherwise the
 * text is an IPv4 literal, a host name, "*", "all", "any" or empty (any address).
 * Two bindings are equal when port and text are. */
struct BindSpec {
    bool ipv6Only = false; /* read and carried; listening is IPv4 or local */
    uint16_t port = 0;
    std::string text;

    bool operator==(const BindSpec& other) const {
        return port == other.port && text == other.text;
    }
};

/* The three answers of a change-password endpoint, in this order. */
enum { CPW_AUTHFAIL = 0, CPW_BADPSWD = 1, CPW_SUCCESS = 2, CPW_RESULTS = 3 };

struct ChangePasswordResult {
    std::optional<std::string> status; /* "NNN text", or none */
    std::optional<std::string> body;   /* or none */
};

/* An extra URL through which users change their password on one server. */
struct ChangePasswordSpec {
    int method = 0; /* 0 GET, 1 POST */
    bool httpsOnly = false;
    /* Names of the request variables with user, current and new password. */
    std::optional<std::string> varUser, varCurPass, varNewPass;
    ChangePasswordResult results[CPW_RESULTS];
    std::string doc; /* the URL path that selects the endpoint; unique over all servers */
};

/* One management (TVP) server that users may choose at logon. */
struct ServerEntry {
    std::optional<std::string> address; /* endpoint text; none: the local server */
    bool noCheckCert = false;           /* the server's certificate is not validated */
    std::optional<ChangePasswordSpec> changePassword;
    std::string caption; /* shown to users; unique within the list */
};

/* The configuration in force: built anew on every (re-)configuration. */
struct WebConfig {
    LogSettings log;                /* screen yes, level 5, history 0, size 0, no file */
    std::vector<BindSpec> bindings; /* no two equal */
    /* Empty: every address is allowed; else the first matching entry decides and an
     * address that matches none is refused. */
    IpMap acl;
    std::string dataPath = "./tavweb"; /* native separators */
    uint32_t xsltTimeout = 900;        /* seconds */
    std::string caFile;                /* empty: none */
    std::vector<ServerEntry> servers;

    WebConfig();
    ~WebConfig();
    WebConfig(const WebConfig&) = delete;
    WebConfig& operator=(const WebConfig&) = delete;
};

/* The command line. The "have" flags say which values were given: only those
 * override the configuration file. */
struct WebCmdLine {
    std::string configFile; /* -c; empty: "tavweb.xml" */
    std::vector<BindSpec> bindings;
    std::string logFile; /* -l, the first non-empty one; empty: not given */
    LogSettings log;     /* -L values */
    bool haveScreen = false, haveLevel = false, haveHistory = false, haveSize = false;
    std::string dataPath; /* -p, the first one; empty: not given */
    bool haveXsltTimeout = false;
    uint32_t xsltTimeout = 0; /* -r */
    int command = -1;         /* -k: a CTRL_ code, or -1 */

    WebCmdLine();
};

/* Parses the options (getopt with "c:b:l:L:s:p:r:k:h-:"). Returns -1 when the
 * program goes on, else the exit status after the usage text or an error message
 * was printed (standard output; getopt's own complaints go to standard error).
 * programName is the base name used in the texts. */
int webCfgParseArgs(int argc, char** argv, const char* programName, WebCmdLine* out);

/* The usage text for -h and --help. */
void webCfgPrintUsage(const char* programName);

/* The log settings of the command line alone (defaults where none was given), for
 * the log before the configuration is read. */
LogSettings webCfgArgsLog(const WebCmdLine& args);

/* Reads the configuration: defaults, then the file of -c (or "tavweb.xml"; a missing
 * file or a directory leaves the defaults), then the given command-line values.
 * Installs the "TAVWEB.CFG" sink for configuration messages. A new configuration,
 * or none after the problem was logged. Main thread. */
std::unique_ptr<WebConfig> webCfgRead(const WebCmdLine& args);

/* The configuration in force, or none before the first one. */
const WebConfig* webCfg(void);
/* Puts config in force and hands back the previous one, which the caller frees once
 * nothing uses it any more (the FastCGI workers are stopped). */
std::unique_ptr<WebConfig> webCfgInstall(std::unique_ptr<WebConfig> config);

#endif
