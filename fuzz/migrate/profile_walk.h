/* fuzz/migrate/profile_walk -- reads a whole profile image through the five profile
 * operations, as tavmigr does and more, checking the OS/2 query conventions on the
 * way; shared by the TNI and the binary INI targets. */
#ifndef TAVELIN_FUZZ_MIGRATE_PROFILE_WALK_H
#define TAVELIN_FUZZ_MIGRATE_PROFILE_WALK_H

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "migrate/migrate.h"
#include "migrate/profile.h"

/* The names of a list query (applications, or the keys of app). */
inline std::vector<std::string> fuzzProfileList(const ProfileReader* reader, const char* app) {
    uint32_t length = 0;
    /* A null key asks for the names of a list, and a null app as well asks for the applications;
       the returned buffer belongs to the caller. */
    char* list = profGetData(reader, app, nullptr, &length);
    if (!list) return {};
    std::vector<std::string> names = profSplitList(list, length);
    free(list);
    return names;
}

inline void fuzzProfileValue(const ProfileReader* reader, const char* app, const char* key) {
    uint32_t size = 0;
    if (!profQuerySize(reader, app, key, &size)) return;
    /* The spare byte keeps data() usable when the value is empty. */
    std::vector<char> buffer(size + 1);
    /* got goes in as the buffer's capacity and must come back as the value's size. */
    uint32_t got = size;
    FUZZ_CHECK(profQueryData(reader, app, key, buffer.data(), &got) && got == size,
               std::string("a value does not fit the size reported for ") + app + "/" + key);
    /* An empty value is skipped because size - 1 would wrap around; a value of 5 bytes is offered
       a capacity of 4. */
    if (size > 0) {
        got = size - 1;
        FUZZ_CHECK(!profQueryData(reader, app, key, buffer.data(), &got) && got == size - 1,
                   "a too small buffer must fail and report its own size");
    }
    /* "default" with its NUL fills these 8 bytes exactly, so longer values test the limit. */
    char small[8];
    FUZZ_CHECK(profQueryString(reader, app, key, "default", small, sizeof small) <= sizeof small,
               "queryString stored more than the buffer");
    profGetU32(reader, app, key, 42);
    uint32_t length = 0;
    char* data = profGetData(reader, app, key, &length);
    /* data is tested first, since a null result must not be indexed; the NUL lies just past the
       counted bytes. */
    FUZZ_CHECK(data && length == size && data[length] == '\0', "profGetData");
    if (std::string_view(app) == "$ALIAS") weaselParseAlias(key, std::string_view(data, length));
    free(data);
}

inline void fuzzProfileWalk(const ProfileReader* reader) {
    std::vector<std::string> apps = fuzzProfileList(reader, nullptr);
    /* With the same cap on keys, one input costs at most 64 * 64 = 4096 value checks. */
    for (size_t a = 0; a < apps.size() && a < 64; a++) {
        std::vector<std::string> keys = fuzzProfileList(reader, apps[a].c_str());
        for (size_t k = 0; k < keys.size() && k < 64; k++)
            fuzzProfileValue(reader, apps[a].c_str(), keys[k].c_str());
    }
    char text[258];
    /* These lookups run even if the profile lists no such names, so absent entries are tried too. */
    profQueryString(reader, "$SYS", "MailRoot", nullptr, text, sizeof text);
    profGetU32(reader, "$SYS", "MultiDomainEnabled", 0);
    std::unique_ptr<WeaselDomain> domain = weaselReadDomain(reader, "example.org");
    (void)domain;
}

#endif
