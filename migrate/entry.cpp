/* migrate/entry -- tavmigr's start: command line, log, finding and reading the Weasel
 * configuration (single-domain prompt or the per-domain files), then the store
 * conversion, the recount and the hand-over of the store to its user (-u). The
 * source is read completely before the destination is created. */
#include <ftw.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/system.h"
#include "common/base/text.h"
#include "common/config/config.h"
#include "common/log/log.h"
#include "common/version.h"
#include "migrate/migrate.h"
#include "migrate/profile.h"

namespace {

/* Paths are limited to what the platform takes (4095 bytes on Linux). */
constexpr size_t kPathMax = 4095;

// This is a printf format whose one %s takes the program name, so a literal percent sign added
// here must be doubled.
const char kUsage[] =
    "Utility to migrate users from Weasel.\n\n"
    "Usage: %s <-d path> [-s path] [-t <T|I|S>] [-m path]\n"
    "Where:\n"
    "  -d   Destination directory.\n"
    "  -s   Directory where WEASEL.TNI or WEASEL.INI is located.\n"
    "       Default is current directory.\n"
    "  -t   T - use WEASEL.TNI\n"
    "       I - use WEASEL.INI\n"
    "       S - Don't port anything, just count the used space in the destination\n"
    "           path and update the corresponding data\n"
    "       By default, the first found in order is used: WEASEL.TNI, WEASEL.INI.\n"
    "  -m   Location of Weasel's mail root on this machine.\n"
    "       Default is [$SYS] MailRoot of the configuration, with \\ read as /.\n"
    "  -u   user[:group] that gets the migrated tree (the mail server's user).\n"
    "  -h, --help   This text.   --version   The version.\n";

/* Leading white space skipped, trailing white space and backslashes removed; empty
 * when nothing is left. */
std::string cleanArgument(const char* text) {
    // The cast matters: isspace is undefined for negative values, which a plain char above 0x7F
    // can have.
    while (*text && isspace(static_cast<unsigned char>(*text)))
        text++;
    std::string s(text);
    while (!s.empty() && (isspace(static_cast<unsigned char>(s.back())) || s.back() == '\\'))
        s.pop_back();
    return s;
}

/* A relative path given on the command line means the directory current at start,
 * also after the change into the source directory. */
std::string absoluteFromStart(const std::string& path, const std::string& start) {
    // When the start directory could not be determined, the path is passed on as given.
    if (path.empty() || path[0] == '/' || start.empty()) return path;
    return start + "/" + path;
}

// Each entry returns a letter for the switch in parseOptions. 'V' is missing from the short option
// string, so the version is reached only by --version.
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

/* The options of one run. */
struct Options {
    std::string destination, source, mailRoot;
    // A blank means that -t was not given; run then looks for the TNI file first and the INI file
    // second.
    char type = ' ';
    bool owner = false; /* -u given */
    uint32_t uid = 0, gid = 0;
};

const char* baseName(const char* argv0) {
    const char* name = argv0 ? argv0 : "tavmigr";
    const char* slash = strrchr(name, '/');
    const char* backslash = strrchr(name, '\\');
    // The later of the two separators wins: "bin/x\tavmigr" gives "tavmigr".
    if (slash && (!backslash || slash > backslash)) return slash + 1;
    if (backslash) return backslash + 1;
    return name;
}

/* A usage error: what is wrong on stderr, then the usage text; exit code 1. */
int usageError(const char* name, const std::string& problem) {
    fprintf(stderr, "%s: %s\n", name, problem.c_str());
    printf(kUsage, name);
    return 1;
}

/* -1 to go on, else the exit code (usage shown, version printed, usage error). */
int parseOptions(int argc, char** argv, Options* o) {
    const char* name = baseName(argc > 0 ? argv[0] : nullptr);
    int option;
    // getopt's own messages are switched off because usageError reports each problem itself.
    opterr = 0;
    optind = 1;
    // The leading colon makes a missing argument come back as ':' instead of '?', which keeps it
    // apart from an unknown option.
    while ((option = getopt_long(argc, argv, ":s:d:t:m:u:h", kLongOptions, nullptr)) != -1) {
        switch (option) {
        case 'd':
        case 's':
        case 'm': {
            std::string v = cleanArgument(optarg);
            // An ignored -d leaves the destination as it was; if it is still empty after the loop,
            // the check at the end refuses the run.
            if (v.empty()) break; /* an argument that becomes empty is ignored */
            (option == 'd' ? o->destination : option == 's' ? o->source : o->mailRoot) = v;
            break;
        }
        case 't': {
            // Only the first character counts, so "-t tni" selects T. An empty argument yields NUL
            // and is refused.
            char c = static_cast<char>(toupper(static_cast<unsigned char>(optarg[0])));
            if (c != 'T' && c != 'I' && c != 'S')
                return usageError(name, std::string("-t takes T, I or S, not \"") +
                                            logEscaped(optarg) + "\"");
            o->type = c;
            break;
        }
        case 'u': {
            // Only 1 is accepted; 0 is reported as an unknown user and any other result as an
            // unknown group.
            int found = sysParseOwner(optarg, &o->uid, &o->gid);
            if (found != 1)
                return usageError(name, std::string(found == 0 ? "-u: unknown user in \""
                                                               : "-u: unknown group in \"") +
                                            logEscaped(optarg) + "\"");
            // Giving files to another user needs root. Testing it here stops the run before any
            // conversion, not at the final lchown.
            if (geteuid() != 0 && o->uid != geteuid())
                return usageError(name, "-u: only root can hand the store to another user");
            o->owner = true;
            break;
        }
        case 'h':
            printf(kUsage, name);
            return 0;
        case 'V':
            printf("tavmigr (Tavelin) %s\n", TAVELIN_VERSION);
            return 0;
        case ':':
            return usageError(name, std::string("option -") + static_cast<char>(optopt) +
                                        " needs an argument");
        default:
            // optopt holds the letter of an unknown short option. For an unknown long option it is
            // 0, and the text is taken from the argument just passed, argv[optind - 1].
            if (optopt != 0)
                return usageError(name,
                                  std::string("unknown option -") + static_cast<char>(optopt));
            return usageError(name, std::string("unknown option ") + logEscaped(argv[optind - 1]));
        }
    }
    // getopt_long moves operands behind the options, so whatever remains from optind on is an
    // argument the program does not take.
    if (optind < argc)
        return usageError(name,
                          std::string("unexpected argument \"") + logEscaped(argv[optind]) + "\"");
    if (o->destination.empty())
        return usageError(name, "the destination directory (-d) is required");
    return -1;
}

// Adapter that sends the messages of the configuration code to the XML log channel; migrMain
// registers it.
void xmlSink(unsigned level, const char* text) { logText(&migrLogXml, level, text); }

/* Asks for the target domain of a single-domain installation; empty = none. */
std::string promptDomain() {
    // Repeats until a valid domain name, an empty line or the end of input. The last two return an
    // empty string, which run treats as having no domain.
    for (;;) {
        fputs("Enter the name of the target domain: ", stdout);
        fflush(stdout);
        std::string line;
        // Must be an int: EOF lies outside the range of character values.
        int c;
        bool any = false;
        while ((c = fgetc(stdin)) != EOF) {
            any = true;
            if (c == '\n') break;
            // Characters beyond 511 are still read but dropped, so the rest of an overlong line is
            // not taken as the answer to the next prompt.
            if (line.size() < 511) line.push_back(static_cast<char>(c));
        }
        // Tells the end of input from a line. Text that ends without a line feed still counts as
        // an answer.
        if (!any) return std::string();
        // Everything up to and including the blank goes, so a carriage return before the line feed
        // does no harm.
        while (!line.empty() && static_cast<unsigned char>(line.back()) < 33)
            line.pop_back();
        if (line.empty()) return std::string();
        if (isDomainName(static_cast<int>(line.size()), line.c_str())) return line;
        puts("The entered name cannot be used as a domain name.\n");
        fflush(stdout);
    }
}

/* Reads the domains of a multi-domain installation; false when any one fails. */
bool readDomains(const ProfileReader* main, const ProfileOps* ops) {
    uint32_t length = 0;
    char* list = profGetData(main, "$SYS", "Domains", &length);
    logPrintf(&migrLogMain, 4, "Multi-domain mode");
    if (!list) {
        logPrintf(&migrLogMain, 0, "Cannot read $SYS/Domains value");
        return false;
    }
    std::vector<std::string> names = profSplitList(list, length);
    // The names are kept in the vector, so the raw list can go before any of the returns below.
    free(list);
    if (names.empty()) {
        logPrintf(&migrLogMain, 0, "There are no domains in the configuration");
        return false;
    }
    for (const std::string& name : names) {
        // The name becomes a directory part of a path, so it is tested before any path is built. A
        // refused name is counted and skipped, while every later failure in this loop ends the
        // whole read.
        if (!migrNameIsSafe(name)) {
            logPrintf(&migrLogMain, 1, "Domain name \"%s\" refused: %s", logEscaped(name).c_str(),
                      kMigrUnsafeName);
            migrState.domainsRefused++;
            continue;
        }
        // The lookup ignores case because names from the configuration may be spelled differently
        // on a case-sensitive file system. Without a match the plain path is used, and the open
        // error below can then name it.
        std::string dir =
            migrFindNoCase(migrState.mailRoot, name).value_or(migrState.mailRoot + "/" + name);
        // The per-domain file has the same format as the main one: kind "INI" gives DOMAIN.INI.
        std::string file = std::string("DOMAIN.") + ops->kind;
        std::string path = migrFindNoCase(dir, file).value_or(dir + "/" + file);
        if (path.size() >= kPathMax) {
            logPrintf(&migrLogMain, 0, "Cannot build path to configuration for %s", name.c_str());
            return false;
        }
        ProfileReader reader;
        if (!profOpen(&reader, ops, path.c_str())) {
            logPrintf(&migrLogMain, 0, "Cannot open %s", path.c_str());
            return false;
        }
        std::unique_ptr<WeaselDomain> domain = weaselReadDomain(&reader, name.c_str());
        // Closed before the result is tested, so a failed read does not leave the reader open.
        profClose(&reader);
        if (!domain) return false;
        migrState.domains.push_back(std::move(domain));
    }
    // Also false when every listed name was refused.
    return !migrState.domains.empty();
}

/* Hands the whole tree under dir to uid and gid (links themselves, never what they
 * point to). false after the first failure was logged. */
uint32_t g_ownerUid, g_ownerGid;
// Callback for nftw, which offers no argument for user data; owner and group therefore come from
// the two globals. Returning 1 ends the walk at the first entry that cannot be changed.
int handOver(const char* path, const struct stat*, int, FTW*) {
    if (lchown(path, g_ownerUid, g_ownerGid) == 0) return 0;
    char reason[128];
    sysErrorText(errno, sizeof reason, reason);
    logPrintf(&migrLogMain, 0, "Cannot hand %s to the user: %s", logEscaped(path).c_str(), reason);
    return 1;
}

bool handOverTree(const std::string& dir, const Options& o) {
    // Without -u there is nothing to hand over, and that counts as success.
    if (!o.owner) return true;
    g_ownerUid = o.uid;
    g_ownerGid = o.gid;
    // The walk keeps up to 32 directories open. FTW_PHYS stops it from following symbolic links,
    // so it stays inside the store.
    if (nftw(dir.c_str(), handOver, 32, FTW_PHYS) != 0) return false;
    logPrintf(&migrLogMain, 4, "The store %s now belongs to uid %u, gid %u", dir.c_str(),
              static_cast<unsigned>(o.uid), static_cast<unsigned>(o.gid));
    return true;
}

/* The destination exists afterwards (created 0700 when missing); false after the
 * failure was logged. */
bool makeDestination(const std::string& destination) {
    // An existing directory is accepted with its permissions unchanged. mkdir creates only the
    // last part of the path, so a missing parent is an error.
    if (migrIsDirectory(destination)) return true;
    if (mkdir(destination.c_str(), kMigrDirMode) != 0) {
        logPrintf(&migrLogMain, 0, "Unable to create destination directory %s",
                  destination.c_str());
        return false;
    }
    logPrintf(&migrLogMain, 4, "Destination directory created: %s", destination.c_str());
    return true;
}

// Returns the exit code: 0 for success, 1 for a directory or hand-over failure, 2 when no
// configuration file is found, 3 when the configuration or its domains cannot be read.
int run(Options& o) {
    char cwd[kPathMax + 1];
    // Has to come before chdir, since -d and -m are resolved against this directory. The source
    // path needs no such treatment: chdir itself is called from the start directory.
    std::string start = getcwd(cwd, sizeof cwd) ? cwd : "";
    std::string destination = absoluteFromStart(o.destination, start);
    std::string mailRootOption = absoluteFromStart(o.mailRoot, start);
    const std::string& source = o.source;
    const char type = o.type;

    if (!source.empty() && chdir(source.c_str()) != 0) {
        logPrintf(&migrLogMain, 0, "Unable to change directory to %s", source.c_str());
        return 1;
    }
    migrState.destination = destination;

    // Count-only mode needs neither configuration nor mail root, so it finishes before either is
    // looked for.
    if (type == 'S') {
        if (!makeDestination(destination)) return 1;
        recountStorage(destination.c_str());
        return handOverTree(destination, o) ? 0 : 1;
    }
    const ProfileOps* ops = nullptr;
    std::string file;
    // An explicit -t has no fallback: with T given, a directory holding only WEASEL.INI ends with
    // code 2.
    if (type == 'T' || type == 'I') {
        const char* name = type == 'T' ? "WEASEL.TNI" : "WEASEL.INI";
        // No directory is passed because chdir has already made the source directory the current
        // one.
        std::optional<std::string> found = migrFindNoCase("", name);
        if (!found) {
            logPrintf(&migrLogMain, 0, "%s not found", name);
            return 2;
        }
        file = *found;
        ops = type == 'T' ? &tniProfileOps : &iniProfileOps;
    } else if (std::optional<std::string> tni = migrFindNoCase("", "WEASEL.TNI")) {
        file = *tni;
        ops = &tniProfileOps;
    } else if (std::optional<std::string> ini = migrFindNoCase("", "WEASEL.INI")) {
        file = *ini;
        ops = &iniProfileOps;
    } else {
        logPrintf(&migrLogMain, 0, "WEASEL.TNI/WEASEL.INI not found");
        return 2;
    }

    ProfileReader reader;
    if (!profOpen(&reader, ops, file.c_str())) {
        logPrintf(&migrLogMain, 0, "Cannot open %s", file.c_str());
        return 3;
    }
    logPrintf(&migrLogMain, 3, "Getting configuration data from %s", file.c_str());

    char mailRoot[258];
    profQueryString(&reader, "$SYS", "MailRoot", nullptr, mailRoot, sizeof mailRoot);
    // Forces an end within the array, so strlen cannot run past it.
    mailRoot[sizeof mailRoot - 1] = '\0';
    size_t rootLength = strlen(mailRoot);
    // "C:\MAIL\" becomes "C:\MAIL". A value of nothing but backslashes becomes empty and is
    // treated as missing.
    while (rootLength > 0 && mailRoot[rootLength - 1] == '\\')
        mailRoot[--rootLength] = '\0';
    // The key is required even with -m, although its value is then not used as the mail root.
    if (rootLength == 0) {
        logPrintf(&migrLogMain, 0, "Key [$SYS]/MailRoot is not specified");
        profClose(&reader);
        return 3;
    }
    if (!mailRootOption.empty()) {
        migrState.mailRoot = mailRootOption;
    } else {
        std::string native(mailRoot);
        pathToNative(native.data());
        // One character is always kept, so a root of "/" does not turn into an empty path.
        while (native.size() > 1 && native.back() == '/')
            native.pop_back();
        migrState.mailRoot = native;
    }
    // Tested before the prompt and the domain files, so a wrong location is reported as such and
    // not as an unreadable domain.
    if (!migrIsDirectory(migrState.mailRoot)) {
        if (mailRootOption.empty())
            logPrintf(&migrLogMain, 0,
                      "Mail root %s ([$SYS]/MailRoot %s) does not exist on this machine; "
                      "give its location with -m path",
                      migrState.mailRoot.c_str(), mailRoot);
        else
            logPrintf(&migrLogMain, 0, "Mail root %s (-m) does not exist",
                      migrState.mailRoot.c_str());
        profClose(&reader);
        return 1;
    }

    bool haveDomains = false;
    // The default of 0 makes a configuration without this key a single-domain one.
    if (profGetU32(&reader, "$SYS", "MultiDomainEnabled", 0) == 0) {
        logPrintf(&migrLogMain, 4, "Single domain mode");
        migrState.singleDomain = true;
        std::string name = promptDomain();
        if (!name.empty()) {
            // In single-domain mode the users come from the main configuration itself, so its
            // reader has to stay open until here.
            std::unique_ptr<WeaselDomain> domain = weaselReadDomain(&reader, name.c_str());
            if (domain) {
                migrState.domains.push_back(std::move(domain));
                haveDomains = true;
            }
        }
    } else {
        haveDomains = readDomains(&reader, ops);
        // Domains read before the failure are discarded; a partly read configuration is not
        // migrated.
        if (!haveDomains) migrState.domains.clear();
    }
    profClose(&reader);

    if (!haveDomains) return 3;
    logPrintf(&migrLogMain, 4, "The list of domains and users was successfully read");
    /* Everything from the source has been read: only now is anything created. */
    if (!makeDestination(destination)) return 1;
    // Takes no arguments: destination, mail root and domains must already be in migrState.
    migrateStore();
    // The domain data can be released now, as the recount gets only the destination path.
    migrState.domains.clear();
    recountStorage(destination.c_str());
    // The hand-over comes last so that it also covers what the conversion and the recount have
    // written.
    return handOverTree(destination, o) ? 0 : 1;
}

} // namespace

int migrMain(int argc, char** argv) {
    /* The command line first: help, the version and usage errors create no log. */
    Options options;
    int status = parseOptions(argc, argv, &options);
    // Any value from 0 up is a final exit code; only -1 lets the run go on.
    if (status >= 0) return status;
    logInit(nullptr);
    if (!logSetup("tavmigr.log", 1, 5, 0, 1073741824ULL)) {
        /* Without a log file the console still shows every record. */
        logSetup(nullptr, 1, 5, 0, 1073741824ULL);
        logPrintf(&migrLogMain, 1,
                  "Cannot open the log file tavmigr.log: logging to the console only");
    }
    // Set once logging is ready, and before run reads or writes anything.
    cfgSetSink(xmlSink);
    int code = run(options);
    // run returns its code instead of exiting, so the log is closed on its failure paths too.
    logDone();
    return code;
}
