/* migrate/profile -- the ProfileReader: the five profile operations over a Weasel
 * configuration file, with one table for the text form (WEASEL.TNI) and one for the
 * binary OS/2 profile (WEASEL.INI), plus the typed helpers built on them.
 *
 * Conventions of the OS/2 profile calls: an absent application name asks for the
 * list of all application names, an absent key name for the list of the
 * application's key names; a list is a run of NUL-ended names and one more NUL.
 * Single-threaded; a handle is used by one thread at a time. */
#ifndef TAVELIN_MIGRATE_PROFILE_H
#define TAVELIN_MIGRATE_PROFILE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/* In-memory image of a profile, shared by both readers. The TNI reader keeps
 * applications and keys sorted by name (byte order); the INI reader keeps the order of
 * the file's linked lists. Lookups go through the sorted index either way. */
struct ProfileKey {
    std::string name;
    std::string value; /* raw bytes, no terminator implied */
};

struct ProfileApp {
    std::string name;
    std::vector<ProfileKey> keys;
    std::vector<uint32_t> keyIndex; /* keys sorted by name */
};

struct ProfileImage {
    std::vector<ProfileApp> apps;
    std::vector<uint32_t> appIndex; /* apps sorted by name */
};

/* The text profile is this image with its applications and keys in name order. */
using TniProfile = ProfileImage;

/* The operations of one kind of profile file. Results follow the OS/2 calls:
 * open gives a handle or none; querySize and queryData give 1/0; queryString gives
 * the length it stored (see tniQueryString). */
struct ProfileOps {
    const char* kind; /* "TNI" or "INI": the extension of the per-domain files */
    void* (*open)(const char* path);
    void (*close)(void* handle);
    int (*querySize)(void* handle, const char* app, const char* key, uint32_t* size);
    int (*queryData)(void* handle, const char* app, const char* key, void* buffer, uint32_t* size);
    uint32_t (*queryString)(void* handle, const char* app, const char* key, const char* defaultText,
                            char* buffer, uint32_t bufferSize);
};

extern const ProfileOps tniProfileOps;
extern const ProfileOps iniProfileOps;

/* An open profile: the table of its kind and the handle its open gave. */
struct ProfileReader {
    const ProfileOps* ops = nullptr;
    void* handle = nullptr;
};

/* Opens path with the table ops; 1 on success (reader filled), 0 on failure (reader
 * untouched). The reader is closed with profClose. */
int profOpen(ProfileReader* reader, const ProfileOps* ops, const char* path);
void profClose(ProfileReader* reader);
int profQuerySize(const ProfileReader* reader, const char* app, const char* key, uint32_t* size);
int profQueryData(const ProfileReader* reader, const char* app, const char* key, void* buffer,
                  uint32_t* size);
uint32_t profQueryString(const ProfileReader* reader, const char* app, const char* key,
                         const char* defaultText, char* buffer, uint32_t bufferSize);

/* The value read into a 4-byte buffer that starts as zero, as a little-endian
 * number; defaultValue when the value is absent or longer than 4 bytes. */
uint32_t profGetU32(const ProfileReader* reader, const char* app, const char* key,
                    uint32_t defaultValue);

/* A new malloc block with the whole value and one NUL after it, or none when the
 * value is absent. *length (when given) receives the value length without the NUL.
 * The caller frees the block with free(). */
char* profGetData(const ProfileReader* reader, const char* app, const char* key,
                  uint32_t* length = nullptr);

/* Splits a profile list (NUL-ended strings, ended by an empty string or by the end of
 * the data) into its strings. */
std::vector<std::string> profSplitList(const char* data, size_t length);

/* Parses the text of a TNI file into an image; 0 when memory runs out. Exposed for
 * the reader's unit tests; tniProfileOps.open reads a file and calls it. */
int tniParse(std::string_view text, TniProfile* profile);

/* Parses the bytes of a binary OS/2 profile, following offsets only and checking
 * every offset and length against the size of the data. On failure gives 0 and a
 * reason in *error (when given). */
int iniParse(std::string_view data, ProfileImage* profile, std::string* error);

#endif
