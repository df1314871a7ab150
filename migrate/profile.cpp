/* migrate/profile -- the profile operations on the in-memory image that both readers
 * build, the reader front (profOpen and friends) and the typed helpers. */
#include "migrate/profile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "migrate/profimage.h"

namespace {

/* Lookup status of one query, so queryString can tell "absent" from "too small". */
enum QueryStatus { Q_OK = 1, Q_ABSENT = 0, Q_SHORT = -1 };

// Binary search through index, which must list the positions of items in ascending byte order of
// name. lower_bound stops at the first entry not less than name, so among equal names the one that
// comes first in the index wins. name must not be null.
template <typename T, typename GetName>
const T* findSorted(const std::vector<T>& items, const std::vector<uint32_t>& index,
                    const char* name, GetName getName) {
    std::string_view want(name);
    auto it =
        std::lower_bound(index.begin(), index.end(), want, [&](uint32_t i, std::string_view w) {
            return std::string_view(getName(items[i])) < w;
        });
    if (it == index.end() || std::string_view(getName(items[*it])) != want) return nullptr;
    return &items[*it];
}

/* Builds the value a query asks for: a list of names or one key's value. */
int imageLookup(const ProfileImage* image, const char* app, const char* key, std::string* scratch,
                std::string_view* out) {
    // Without an application the key is ignored. Applications "A" and "BC" give A, NUL, BC, NUL,
    // NUL: 6 bytes. An image without applications gives the single closing NUL, not "absent".
    if (!app) {
        scratch->clear();
        for (const ProfileApp& a : image->apps) {
            scratch->append(a.name);
            scratch->push_back('\0');
        }
        // The view is taken after the last append, because growing the string may move its bytes.
        // A list result therefore lives only as long as scratch, while a key's value points into
        // the image.
        scratch->push_back('\0');
        *out = *scratch;
        return 1;
    }
    const ProfileApp* a =
        findSorted(image->apps, image->appIndex, app,
                   [](const ProfileApp& x) -> const std::string& { return x.name; });
    if (!a) return 0;
    if (!key) {
        scratch->clear();
        for (const ProfileKey& k : a->keys) {
            scratch->append(k.name);
            scratch->push_back('\0');
        }
        scratch->push_back('\0');
        *out = *scratch;
        return 1;
    }
    const ProfileKey* k =
        findSorted(a->keys, a->keyIndex, key,
                   [](const ProfileKey& x) -> const std::string& { return x.name; });
    if (!k) return 0;
    *out = k->value;
    return 1;
}

// On entry *size is the room in buffer. It changes only on Q_OK, to the length copied; Q_ABSENT
// and Q_SHORT leave it alone, and profImageQueryString relies on that. No terminator is added
// here.
QueryStatus imageData(const ProfileImage* image, const char* app, const char* key, void* buffer,
                      uint32_t* size) {
    std::string scratch;
    std::string_view value;
    try {
        if (!imageLookup(image, app, key, &scratch, &value)) return Q_ABSENT;
    } catch (const std::bad_alloc&) {
        // Running out of memory while a list is built is reported as an absent value, so the
        // exception does not pass through the operation table.
        return Q_ABSENT;
    }
    uint32_t room = *size;
    if (value.size() > room) {
        if (room) memcpy(buffer, value.data(), room);
        return Q_SHORT;
    }
    if (!value.empty()) memcpy(buffer, value.data(), value.size());
    *size = static_cast<uint32_t>(value.size());
    return Q_OK;
}

} // namespace

// Call this once the applications and keys are final: the indexes hold positions, so adding,
// removing or reordering entries makes them stale. The order must match the comparison in
// findSorted.
void profImageIndex(ProfileImage* image) {
    auto byName = [](const auto& items) {
        std::vector<uint32_t> index(items.size());
        for (uint32_t i = 0; i < index.size(); i++)
            index[i] = i;
        // The stable sort keeps equal names in image order, so the first duplicate is the one
        // found: names b, a, b give the index 1, 0, 2, and a lookup of b reaches position 0.
        std::stable_sort(index.begin(), index.end(),
                         [&](uint32_t x, uint32_t y) { return items[x].name < items[y].name; });
        return index;
    };
    for (ProfileApp& a : image->apps)
        a.keyIndex = byName(a.keys);
    image->appIndex = byName(image->apps);
}

int profImageQuerySize(void* handle, const char* app, const char* key, uint32_t* size) {
    auto* image = static_cast<const ProfileImage*>(handle);
    std::string scratch;
    std::string_view value;
    try {
        if (!imageLookup(image, app, key, &scratch, &value)) {
            *size = 0;
            return 0;
        }
    } catch (const std::bad_alloc&) {
        *size = 0;
        return 0;
    }
    *size = static_cast<uint32_t>(value.size());
    return 1;
}

int profImageQueryData(void* handle, const char* app, const char* key, void* buffer,
                       uint32_t* size) {
    return imageData(static_cast<const ProfileImage*>(handle), app, key, buffer, size) == Q_OK;
}

uint32_t profImageQueryString(void* handle, const char* app, const char* key,
                              const char* defaultText, char* buffer, uint32_t bufferSize) {
    if (!buffer || bufferSize == 0) return 0;
    uint32_t size = bufferSize;
    QueryStatus status =
        imageData(static_cast<const ProfileImage*>(handle), app, key, buffer, &size);
    // The default stands in for one absent key only; an absent list gives an empty string and 0.
    // The count for a default includes its NUL: "hello" gives 6 in a buffer of 8, and in a buffer
    // of 4 it is cut to "hel" and gives 4.
    if (status == Q_ABSENT) {
        if (defaultText && app && key) {
            size_t length = strlen(defaultText);
            if (length + 1 > bufferSize) {
                memcpy(buffer, defaultText, bufferSize - 1);
                buffer[bufferSize - 1] = '\0';
                return bufferSize;
            }
            memcpy(buffer, defaultText, length + 1);
            return static_cast<uint32_t>(length + 1);
        }
        buffer[0] = '\0';
        return 0;
    }
    // After Q_SHORT size still equals bufferSize, so a value that fills or exceeds the buffer gets
    // no NUL. A shorter one gets a NUL that the result does not count.
    if (size < bufferSize) buffer[size] = '\0';
    return size;
}

int profOpen(ProfileReader* reader, const ProfileOps* ops, const char* path) {
    void* handle = ops->open(path);
    if (!handle) return 0;
    reader->ops = ops;
    reader->handle = handle;
    return 1;
}

void profClose(ProfileReader* reader) {
    if (reader->ops && reader->handle) reader->ops->close(reader->handle);
    // Clearing the handle makes a second profClose do nothing.
    reader->handle = nullptr;
}

int profQuerySize(const ProfileReader* reader, const char* app, const char* key, uint32_t* size) {
    return reader->ops->querySize(reader->handle, app, key, size);
}

int profQueryData(const ProfileReader* reader, const char* app, const char* key, void* buffer,
                  uint32_t* size) {
    return reader->ops->queryData(reader->handle, app, key, buffer, size);
}

uint32_t profQueryString(const ProfileReader* reader, const char* app, const char* key,
                         const char* defaultText, char* buffer, uint32_t bufferSize) {
    return reader->ops->queryString(reader->handle, app, key, defaultText, buffer, bufferSize);
}

uint32_t profGetU32(const ProfileReader* reader, const char* app, const char* key,
                    uint32_t defaultValue) {
    uint32_t size = 0;
    // An empty value passes this test and reads as 0, not as defaultValue. Shorter values are
    // zero-extended: the bytes 01 02 give 513.
    if (!profQuerySize(reader, app, key, &size) || size > 4) return defaultValue;
    unsigned char bytes[4] = {0, 0, 0, 0};
    size = 4;
    if (!profQueryData(reader, app, key, bytes, &size)) return defaultValue;
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

char* profGetData(const ProfileReader* reader, const char* app, const char* key, uint32_t* length) {
    uint32_t size = 0;
    if (!profQuerySize(reader, app, key, &size)) return nullptr;
    // The size is widened before 1 is added, so that a 64-bit size_t cannot wrap. The extra byte
    // also gives an empty value a real block, distinct from the null result for an absent one.
    char* block = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
    if (!block) return nullptr;
    uint32_t got = size;
    if (!profQueryData(reader, app, key, block, &got)) {
        free(block);
        return nullptr;
    }
    block[got] = '\0';
    if (length) *length = got;
    return block;
}

std::vector<std::string> profSplitList(const char* data, size_t length) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at < length) {
        const void* nul = memchr(data + at, '\0', length - at);
        size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : length;
        if (end == at) break; /* the empty string ends the list */
        names.emplace_back(data + at, end - at);
        // Steps over the NUL. When the last name has no NUL, end is length and at becomes length +
        // 1, which ends the loop.
        at = end + 1;
    }
    return names;
}
