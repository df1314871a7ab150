/* webadmin/core/webcfg -- tavweb's command line and tavweb.xml: options into WebCmdLine,
 * the file into a new WebConfig (checked whole), the command-line values on top, and
 * the pointer to the configuration in force. Main thread only; no lock. */
#include "webadmin/core/webcfg.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include "common/base/kv.h"
#include "common/base/text.h"
#include "common/config/addrlist.h"
#include "common/config/config.h"
#include "common/control/control.h"
#include "common/log/log.h"

// Turns getopt options and an XML file into one checked configuration and holds the one in force.
// Options land in a WebCmdLine, with a flag or an empty string showing what was not given, so the
// same values can be laid over each newly read file. webCfgRead builds a WebConfig from built-in
// defaults, then the file, then the command line, and hands it back without putting it in force.
// webCfgInstall swaps it with g_current, the state that webCfg reads, so a failed read leaves the
// running configuration untouched. Problems in the file go through the sink to the log, while
// problems in the options are printed and become an exit status.
LogFacility webCfgFacility = {"TAVWEB.CFG", -1};

namespace {

// The order matters: parseArgs stores the position of the word as the command code, so "reconfig"
// gives 1. The usage text prints the same string, which keeps the two in step.
constexpr char kCommandWords[] = "stop reconfig rotate";
constexpr uint32_t kPathMax = 260;

// Owns the configuration in force. Pointers handed out by webCfg end with the object that
// webCfgInstall returns, not with the swap itself.
std::unique_ptr<WebConfig> g_current;

// The placeholders are filled by webCfgPrintUsage in this order: program name, screen, level,
// history, command words. A change to one of them needs the same change in that call.
const char usageText[] =
    "FastCGI Tavelin management, ver. " WEB_VERSION "\n\n"
    "Usage: %s [-c <file>] [-b <[address|hostname|*|all|any]:port|socket>]\n"
    "              [-l file] [-L...] [-r N]\n"
    "Where:\n"
    "  -c  Configuration file.\n"
    "  -b  Bind to specific IP address and port.\n"
    "      This switch can be specified multiple times.\n"
    "  -l  Log filename. By default, the log file is not used.\n"
    "  -L  Log file properties: screen=yes|no,level=N,history=N,size=N\n"
    "      Default: screen=%s,level=%u,history=%u\n"
    "  -p  Data directory local path. Default is \".\\tavweb\".\n"
    "  -r  The period of time after which stylesheets will be reloaded.\n"
    "      May have a suffix s,m,h or d - seconds (default), minutes, hours or\n"
    "      days respectively. Default is 15 min.\n"
    "  -k <%s>\n";

void cfgSinkToLog(unsigned level, const char* text) { logText(&webCfgFacility, level, text); }

/* Adds a binding unless an equal one is there. */
void addBinding(std::vector<BindSpec>& list, BindSpec spec) {
    // Equality looks at port and text only, so for two bindings that differ just in ipv6Only the
    // first one stays. The list keeps its order of arrival.
    for (const BindSpec& b : list)
        if (b == spec) return;
    list.push_back(std::move(spec));
}

/* Splits a binding text: 0 on success, else the message for the failure. */
const char* parseBinding(const char* text, BindSpec* out) {
    // The host in hp is a pointer with a length, so the text is copied by length into the
    // BindSpec. Command line and file both come through here and so accept the same forms.
    HostPort hp;
    if (!parseHostPort(text, &hp))
        return errno == ERANGE ? "Invalid binding port specified"
                               : "Invalid binding address/port specified";
    out->port = hp.port;
    out->text.assign(hp.host, static_cast<size_t>(hp.hostLength));
    return nullptr;
}

/* ---- command line ---------------------------------------------------------------- */

/* Prints the argument error of option letter and returns the exit status. */
int argError(int letter, const char* message, const char* programName) {
    printf("-%c: %s\nThe %s --help command provides additional information.\n", letter, message,
           programName);
    // The value is the exit status, so a caller can return the result of this call directly and
    // end the program with 1.
    return 1;
}

/* A whole decimal number for -L level and history. */
bool parseDecimal(const char* text, uint32_t* value) {
    // A missing value, as in "level" without "=", arrives as null and is refused like an empty
    // one. The whole text must be used up: "12x" fails because end stops at the x, and 4294967296
    // fails because it is one above the largest 32-bit value.
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    unsigned long number = 0;
    if (!parseULong(text, &end, 10, &number) || end == nullptr || *end != '\0' ||
        number > 0xFFFFFFFFul)
        return false;
    *value = static_cast<uint32_t>(number);
    return true;
}

// Carries the target and the first error through the void pointer of kvForEach. The message points
// to a string literal, so it outlives this struct.
struct LogArgState {
    WebCmdLine* out;
    const char* message; /* set on the first bad item */
};

int takeLogItem(int nameLength, const char* name, const char* value, void* user) {
    auto* state = static_cast<LogArgState*>(user);
    WebCmdLine* out = state->out;
    // The case numbers are the positions in the word list: screen 0, level 1, history 2, size 3.
    // An unknown name gives -1 and reaches the default branch. Each good item sets its have flag,
    // which is what later lets applyLogArgs tell a given value from a default.
    switch (wordIndex(-1, "screen level history size", nameLength, name)) {
    case 0:
        if (value == nullptr || !parseSwitch(value, &out->log.consoleEcho)) {
            state->message = "Invalid value for 'screen'";
            return KV_STOP;
        }
        out->haveScreen = true;
        break;
    case 1:
        if (!parseDecimal(value, &out->log.threshold)) {
            state->message = "Invalid value for 'level'";
            return KV_STOP;
        }
        out->haveLevel = true;
        break;
    case 2:
        if (!parseDecimal(value, &out->log.history)) {
            state->message = "Invalid value for 'history'";
            return KV_STOP;
        }
        out->haveHistory = true;
        break;
    case 3:
        if (value == nullptr || !parseSize(value, 0, &out->log.sizeLimit)) {
            state->message = "Invalid value for 'size'";
            return KV_STOP;
        }
        out->haveSize = true;
        break;
    default:
        state->message = "Invalid argument";
        return KV_STOP;
    }
    return 0;
}

/* -L: 0 on success, else the message. */
const char* parseLogArg(const char* text, WebCmdLine* out) {
    KvList* list = kvCreate();
    if (list == nullptr || !kvParse(list, 0, text, '=', ',', nullptr)) {
        kvFree(list);
        return "Internal error";
    }
    // Items are stored as they are visited, so out may already hold some values when a later one
    // is bad. That does no harm because parseArgs turns a message into exit status 1 and the
    // program does not go on.
    LogArgState state{out, nullptr};
    kvForEach(list, takeLogItem, &state);
    kvFree(list);
    return state.message;
}

// Returns -1 to go on, otherwise the exit status. Repeated options differ: the last non-empty -c
// and the last -r, -k win, the first non-empty -l and -p win, and -b adds up. Repeated -L options
// add to each other item by item.
int parseArgs(int argc, char** argv, const char* programName, WebCmdLine* out) {
    optind = 0; /* a full restart of getopt, also when it ran before in this process */
    int option;
    // The "-:" at the end makes '-' an option letter with an argument. "--help" is thus read as
    // option '-' with the argument "help", and long forms need no getopt_long.
    while ((option = getopt(argc, argv, "c:b:l:L:s:p:r:k:h-:")) != -1) {
        switch (option) {
        case 'c':
            if (optarg[0] != '\0') out->configFile = optarg;
            break;
        case 'b': {
            BindSpec spec;
            if (const char* message = parseBinding(optarg, &spec))
                return argError(option, message, programName);
            addBinding(out->bindings, std::move(spec));
            break;
        }
        case 'l':
            if (out->logFile.empty() && optarg[0] != '\0') {
                out->logFile = optarg;
                // The path is rewritten in place inside the string, so its length stays as it was.
                pathToNative(out->logFile.data());
            }
            break;
        case 'L':
            if (const char* message = parseLogArg(optarg, out))
                return argError(option, message, programName);
            break;
        // Accepted together with its argument and otherwise ignored, so a command line that
        // carries it still starts.
        case 's':
            break;
        case 'p':
            if (out->dataPath.empty() && optarg[0] != '\0') {
                out->dataPath = optarg;
                pathToNative(out->dataPath.data());
            }
            break;
        case 'r':
            if (!parsePeriod(optarg, &out->xsltTimeout))
                return argError(option, "Invalid timer value", programName);
            out->haveXsltTimeout = true;
            break;
        case 'k':
            // Only the code is stored here; parsing goes on, so a bad option after -k still ends
            // in an error.
            out->command = wordIndex(-1, kCommandWords, -1, optarg);
            if (out->command < 0) return argError(option, "Invalid argument", programName);
            break;
        case 'h':
            webCfgPrintUsage(programName);
            return 1;
        case '-':
            /* The long forms every program answers with success. */
            if (strcmp(optarg, "help") == 0) {
                webCfgPrintUsage(programName);
                return 0;
            }
            if (strcmp(optarg, "version") == 0) {
                puts("FastCGI Tavelin management, ver. " WEB_VERSION);
                return 0;
            }
            printf("Unknown switch --%s\n", optarg);
            return 1;
        default: /* getopt has said what is wrong */
            return 1;
        }
    }
    return -1;
}

/* ---- tavweb.xml ------------------------------------------------------------------ */

/* cfgString into an optional text (none when the element is absent or empty). */
bool readText(xmlNodePtr element, uint32_t minLength, uint32_t maxLength,
              std::optional<std::string>* out) {
    // An absent element is no error and leaves out alone, so a default set by the caller survives.
    // The same holds when cfgString gives no text.
    if (element == nullptr) return true;
    char* value = nullptr;
    if (!cfgString(element, minLength, maxLength, &value)) return false;
    if (value != nullptr) {
        *out = value;
        // The text from cfgString belongs to this function, so it is freed once it has been
        // copied.
        free(value);
    }
    return true;
}

// The minimum length of 1 and the separate optional keep the default: out is assigned only when a
// text was read, so dataPath remains "./tavweb" if the element is missing.
bool readPath(xmlNodePtr element, std::string* out) {
    std::optional<std::string> value;
    if (!readText(element, 1, kPathMax, &value)) return false;
    if (value) {
        pathToNative(value->data());
        *out = *value;
    }
    return true;
}

/* An attribute without white space at its ends; none when absent or empty. */
std::optional<std::string> attrText(xmlNodePtr element, const char* name) {
    const char* text = cfgAttr(element, name);
    // Absent and blank-only values both come back as none, so callers need a single test. For "abc
    // \n" the loop lowers n from 5 to 3.
    if (text == nullptr) return std::nullopt;
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r' ||
                     text[n - 1] == '\n'))
        --n;
    if (n == 0) return std::nullopt;
    return std::string(text, n);
}

// Needs three digits, the first from 1 to 5, and then a space: "404 Not Found" passes, "600 Odd"
// and "404" do not. The size test comes first and keeps the four index reads in range.
bool isStatusLine(const std::string& s) {
    return s.size() >= 4 && s[0] >= '1' && s[0] <= '5' && s[1] >= '0' && s[1] <= '9' &&
           s[2] >= '0' && s[2] <= '9' && s[3] == ' ';
}

// A malformed status is reported but does not fail the read; status then stays none and the body
// is still taken. A body that cannot be read does fail it.
bool readResult(xmlNodePtr element, ChangePasswordResult* out) {
    if (element == nullptr) return true;
    if (std::optional<std::string> status = attrText(element, "status")) {
        if (isStatusLine(*status))
            out->status = std::move(status);
        else
            cfgError(2, element, "The status line must contain an HTTP code, a space, and text");
    }
    return readText(element, 0, 65535, &out->body);
}

// Checks doc against the servers read before this one, since a request path must lead to one
// endpoint only. The entry being read is not in that list yet and so cannot collide with itself.
bool readChangePassword(xmlNodePtr element, const std::vector<ServerEntry>& earlier,
                        ChangePasswordSpec* out) {
    std::optional<std::string> doc = attrText(element, "doc");
    if (!doc) {
        cfgError(1, element, "The \"doc\" attribute is not specified");
        return false;
    }
    const char* method = cfgAttr(element, "method");
    // The index is stored as the method: 0 for GET, 1 for POST. A missing attribute takes the same
    // error path as an unknown word.
    int index = method != nullptr ? wordIndex(-1, "GET POST", -1, method) : -1;
    if (index < 0) {
        cfgError(1, element, "The \"method\" attribute must be set to GET or POST");
        return false;
    }
    for (const ServerEntry& s : earlier) {
        if (s.changePassword && s.changePassword->doc == *doc) {
            cfgErrorF(1, element,
                      "The value \"%s\" specified for attribute \"doc\" is already in use.",
                      doc->c_str());
            return false;
        }
    }
    out->doc = std::move(*doc);
    out->method = index;
    out->httpsOnly = cfgAttrSwitch(element, "https-only") != 0;
    if (!readText(cfgChild(element, "var-user"), 0, 1024, &out->varUser) ||
        !readText(cfgChild(element, "var-curpass"), 0, 1024, &out->varCurPass) ||
        !readText(cfgChild(element, "var-newpass"), 0, 1024, &out->varNewPass))
        return false;
    // Ordered like CPW_AUTHFAIL, CPW_BADPSWD and CPW_SUCCESS, because the loop uses one index for
    // both the names and the results.
    static const char* const resultNames[CPW_RESULTS] = {"result-authfail", "result-badpswd",
                                                         "result-success"};
    for (int i = 0; i < CPW_RESULTS; ++i)
        if (!readResult(cfgChild(element, resultNames[i]), &out->results[i])) return false;
    // Reported only; the endpoint with GET is still accepted.
    if (out->method == 0)
        cfgErrorF(1, element,
                  "The endpoint \"%s\" takes passwords in the URL (method GET), where web "
                  "server logs keep them; use POST",
                  out->doc.c_str());
    return true;
}

// Without addr the entry is the local server and its caption falls back to "Local". With addr a
// caption is required and may not be "Local", so that name cannot stand for a remote server.
bool readServer(xmlNodePtr element, const std::vector<ServerEntry>& earlier, ServerEntry* out) {
    out->address = attrText(element, "addr");
    std::optional<std::string> caption;
    if (!readText(cfgChild(element, "caption"), 0, CFG_NO_LIMIT, &caption)) return false;
    if (!out->address) {
        out->caption = caption ? *caption : "Local";
    } else if (!caption) {
        cfgError(1, element, "The \"caption\" node is not specified");
        return false;
    } else if (*caption == "Local") {
        cfgError(1, element,
                 "The \"Local\" caption cannot be used if the \"addr\" attribute is specified");
        return false;
    } else {
        out->caption = *caption;
    }
    for (const ServerEntry& s : earlier) {
        // Two empty optionals compare equal, so a second entry without addr is a duplicate too and
        // the list holds at most one local server.
        if (s.address == out->address) {
            cfgErrorF(1, element, "Duplicate address %s",
                      out->address ? out->address->c_str() : "");
            return false;
        }
        if (s.caption == out->caption) {
            cfgErrorF(1, element, "Duplicate caption \"%s\"", out->caption.c_str());
            return false;
        }
    }
    out->noCheckCert = cfgAttrSwitch(element, "no-check-cert") != 0;
    if (xmlNodePtr cp = cfgChild(element, "change-password")) {
        // The optional is filled first so that readChangePassword can write into it in place. If
        // that fails, the whole entry is dropped by readKeys.
        out->changePassword.emplace();
        if (!readChangePassword(cp, earlier, &*out->changePassword)) return false;
    }
    return true;
}

// Stops at the first failure and leaves config half filled; webCfgRead then discards the object,
// so such a state never comes into force. Elements that are absent keep the defaults of the
// constructor.
bool readKeys(xmlNodePtr root, WebConfig* config) {
    if (xmlNodePtr e = cfgChild(root, "logging")) {
        if (!logConfigRead(e, &config->log, kPathMax, 0)) return false;
    }
    for (xmlNodePtr e = cfgChild(root, "bind"); e != nullptr; e = cfgNext(e, "bind")) {
        BindSpec spec;
        if (const char* message = parseBinding(cfgText(e), &spec)) {
            cfgError(1, e, message);
            return false;
        }
        spec.ipv6Only = cfgAttrSwitch(e, "IPv6only") != 0;
        // A repeated bind element is merged without a message, and the IPv6only value of the first
        // one is the one that counts.
        addBinding(config->bindings, std::move(spec));
    }
    if (xmlNodePtr e = cfgChild(root, "acl")) {
        if (!aclRead(e, &config->acl)) return false;
    }
    if (!readPath(cfgChild(root, "data-path"), &config->dataPath)) return false;
    if (xmlNodePtr e = cfgChild(root, "XSLT-timeout")) {
        if (!cfgPeriod(e, 0, 0xFFFFFFFFu, &config->xsltTimeout)) return false;
    }
    if (!readPath(cfgChild(root, "SSL-ca-file"), &config->caFile)) return false;
    if (xmlNodePtr tvp = cfgChild(root, "tvp")) {
        for (xmlNodePtr e = cfgChild(tvp, "server"); e != nullptr; e = cfgNext(e, "server")) {
            ServerEntry entry;
            // The entry is appended only after it was read whole, so the duplicate checks compare
            // against complete entries.
            if (!readServer(e, config->servers, &entry)) return false;
            config->servers.push_back(std::move(entry));
        }
    }
    return true;
}

/* Reads the file into config; true also when there is no file. */
bool readFile(const std::string& path, WebConfig* config) {
    struct stat st;
    // A missing file or a directory counts as success, which lets the program run on defaults and
    // command-line values. A file that exists but does not load is a failure.
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return true;
    logPrintf(&webCfgFacility, 1, "*** Reading the configuration file: %s", path.c_str());
    xmlNodePtr root = nullptr;
    xmlDocPtr doc = cfgLoad(path.c_str(), "tavweb", &root);
    if (doc == nullptr) {
        logPrintf(&webCfgFacility, 0, "Could not load configuration from %s", path.c_str());
        return false;
    }
    bool ok = false;
    // Running out of memory is caught here and not left to webCfgRead, so that the XML document is
    // still freed below.
    try {
        ok = readKeys(root, config);
    } catch (const std::bad_alloc&) {
        cfgError(1, nullptr, "Internal error");
    }
    cfgFree(doc);
    return ok;
}

// Copies just the values that were given. Without the flags, the defaults in args.log would
// overwrite what the file says.
void applyLogArgs(const WebCmdLine& args, LogSettings* log) {
    if (!args.logFile.empty()) log->file = args.logFile;
    if (args.haveScreen) log->consoleEcho = args.log.consoleEcho;
    if (args.haveLevel) log->threshold = args.log.threshold;
    if (args.haveHistory) log->history = args.log.history;
    if (args.haveSize) log->sizeLimit = args.log.sizeLimit;
}

// Bindings from the command line join those of the file, with equal ones dropped, whereas the
// other values replace those of the file.
void applyArgs(const WebCmdLine& args, WebConfig* config) {
    for (const BindSpec& b : args.bindings)
        addBinding(config->bindings, b);
    applyLogArgs(args, &config->log);
    if (!args.dataPath.empty()) config->dataPath = args.dataPath;
    if (args.haveXsltTimeout) config->xsltTimeout = args.xsltTimeout;
}

} // namespace

WebConfig::WebConfig() {
    log.consoleEcho = 1;
    log.threshold = 5;
    // The list is set up before aclRead may add to it, and the destructor frees it, also when
    // reading stops halfway.
    ipMapInit(&acl, ACL_PERMIT, ACL_DENY);
}

WebConfig::~WebConfig() { ipMapFree(&acl); }

WebCmdLine::WebCmdLine() {
    // These repeat the values of WebConfig. They are copied into a configuration only after -L has
    // replaced them and set its flag.
    log.consoleEcho = 1;
    log.threshold = 5;
}

int webCfgParseArgs(int argc, char** argv, const char* programName, WebCmdLine* out) {
    try {
        return parseArgs(argc, argv, programName, out);
    } catch (const std::bad_alloc&) {
        return argError(optopt != 0 ? optopt : '?', "Internal error", programName);
    }
}

void webCfgPrintUsage(const char* programName) {
    printf(usageText, programName, "yes", 5u, 4u, kCommandWords);
}

LogSettings webCfgArgsLog(const WebCmdLine& args) {
    // A temporary WebConfig supplies the defaults, so they are the same ones a configuration
    // without a file would have.
    WebConfig defaults;
    applyLogArgs(args, &defaults.log);
    return defaults.log;
}

std::unique_ptr<WebConfig> webCfgRead(const WebCmdLine& args) {
    // Set before the first read, because the parsing functions report through the sink.
    cfgSetSink(cfgSinkToLog);
    try {
        auto config = std::make_unique<WebConfig>();
        if (!readFile(args.configFile.empty() ? "tavweb.xml" : args.configFile, config.get()))
            return nullptr;
        // Done last so that the command line wins over the file, and repeated on each reading so
        // that it also wins after a re-configuration.
        applyArgs(args, config.get());
        return config;
    } catch (const std::bad_alloc&) {
        logText(&webCfgFacility, 1, "Internal error");
        return nullptr;
    }
}

const WebConfig* webCfg(void) { return g_current.get(); }

// Ownership passes both ways: config moves in, the former object moves out and stays alive until
// the caller drops it. The first call returns none.
std::unique_ptr<WebConfig> webCfgInstall(std::unique_ptr<WebConfig> config) {
    std::unique_ptr<WebConfig> previous = std::move(g_current);
    g_current = std::move(config);
    return previous;
}
