/* fuzz/fuzz -- what the libFuzzer targets share: the check that turns a wrong result
 * into a fault, a scratch directory for the files an input becomes, a quiet log and
 * configuration sink, splitting one input into several files, and a guard that keeps
 * libxml2 from opening anything outside the scratch directory.
 * Header only. A target is one program; its callbacks run on one thread. */
#ifndef TAVELIN_FUZZ_FUZZ_H
#define TAVELIN_FUZZ_FUZZ_H

#include <fcntl.h>
#include <libxml/xmlIO.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.h"
#include "common/log/log.h"

/* A fault the sanitizers cannot see (a wrong result): says what and where, then
 * aborts, so libFuzzer keeps the input. */
#define FUZZ_CHECK(condition, detail)                                                              \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n  %s\n", __FILE__, __LINE__,            \
                         #condition, std::string(detail).c_str());                                 \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

/* The input as text with its bytes shown safely (for FUZZ_CHECK details). */
inline std::string fuzzShow(std::string_view bytes, size_t most = 200) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size() && i < most; i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    out += bytes.size() > most ? "\"..." : "\"";
    return out;
}

/* The process's scratch directory (made on first use, removed at exit). Targets that
 * need files write them here; the guard below confines libxml2 to it. */
inline const std::string& fuzzScratch() {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavfuzz-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) {
            std::perror("fuzz: mkdtemp");
            std::abort();
        }
        std::string made = std::filesystem::canonical(name.data()).string();
        static std::string removeAtExit;
        removeAtExit = made;
        std::atexit([] {
            std::error_code error;
            std::filesystem::remove_all(removeAtExit, error);
        });
        return made;
    }();
    return dir;
}

inline void fuzzWriteFile(const std::string& path, std::string_view data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0, "cannot create " + path);
    size_t at = 0;
    while (at < data.size()) {
        ssize_t n = write(fd, data.data() + at, data.size() - at);
        FUZZ_CHECK(n > 0, "cannot write " + path);
        at += static_cast<size_t>(n);
    }
    close(fd);
}

/* Records are formatted and filtered as usual (level 9 passes everything) but go to
 * no file and no console; configuration messages go nowhere either. */
inline void fuzzQuiet() {
    logInit(nullptr);
    logSetup(nullptr, 0, 9, 0, 0);
    cfgSetSink([](unsigned, const char*) {});
}

/* One input as several files: the parts between lines "====" (at most most parts;
 * the last one takes the rest). */
inline std::vector<std::string_view> fuzzParts(std::string_view input, size_t most) {
    static constexpr std::string_view kSeparator = "\n====\n";
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < most) {
        size_t at = input.find(kSeparator);
        if (at == std::string_view::npos) break;
        parts.push_back(input.substr(0, at));
        input.remove_prefix(at + kSeparator.size());
    }
    parts.push_back(input);
    return parts;
}

namespace fuzzdetail {

inline bool insideScratch(const char* uri) {
    std::string_view u = uri ? uri : "";
    /* Escaped names would be unescaped by libxml2 after this check: refused. */
    if (u.find('%') != std::string_view::npos) return false;
    if (u.substr(0, 16) == "file://localhost")
        u.remove_prefix(16);
    else if (u.substr(0, 7) == "file://")
        u.remove_prefix(7);
    else if (u.substr(0, 5) == "file:")
        u.remove_prefix(5);
    else if (u.find("://") != std::string_view::npos)
        return false;
    std::error_code error;
    std::filesystem::path p = std::filesystem::weakly_canonical(std::string(u), error);
    if (error) return false;
    std::string s = p.string();
    const std::string& dir = fuzzScratch();
    return s.size() > dir.size() && s.compare(0, dir.size(), dir) == 0 && s[dir.size()] == '/';
}

inline int refuseMatch(const char* uri) { return !insideScratch(uri); }
inline void* refuseOpen(const char*) {
    static int refused;
    return &refused; /* a context that cannot be read: the load fails */
}
inline int refuseRead(void*, char*, int) { return -1; }
inline int refuseClose(void*) { return 0; }

} // namespace fuzzdetail

/* From now on libxml2 opens files only inside the scratch directory: anything else (an
 * absolute path, "..", another scheme) reads as an error. Registered handlers are
 * asked last-first, so this must come after the configuration reader registered its
 * own (its first load does that): call it after one cfgLoad. */
inline void fuzzConfineXmlFiles() {
    xmlRegisterInputCallbacks(fuzzdetail::refuseMatch, fuzzdetail::refuseOpen,
                              fuzzdetail::refuseRead, fuzzdetail::refuseClose);
}

#endif
