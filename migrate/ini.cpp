/* migrate/ini -- reader of the binary OS/2 profile (WEASEL.INI, DOMAIN.INI): follows
 * the application and key chains from the header, checks every offset and length
 * against the file size, and keeps the image in the order of the chains. */
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "common/log/log.h"
#include "migrate/migrate.h"
#include "migrate/profile.h"
#include "migrate/profimage.h"

namespace {

constexpr size_t kHeaderSize = 20;
constexpr size_t kAppRecordSize = 20;
constexpr size_t kKeyRecordSize = 24;
/* A profile holds names and values of at most 64 KB each; anything this large is
 * not a Weasel profile. */
constexpr long kFileMax = 256L * 1024 * 1024;

uint32_t u32(std::string_view d, size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(d.data() + at);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t u16(std::string_view d, size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(d.data() + at);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

class Parser {
public:
    Parser(std::string_view data, std::string* error) : d_(data), error_(error) {}

    bool fail(const char* format, unsigned long a = 0, unsigned long b = 0) {
        if (error_) {
            char text[200];
            snprintf(text, sizeof text, format, a, b);
            *error_ = text;
        }
        return false;
    }

    /* The range [offset, offset + length) lies inside the data. */
    bool inside(uint64_t offset, uint64_t length) const {
        return offset <= d_.size() && length <= d_.size() - offset;
    }

    /* A record seen twice means the chain loops. */
    bool visit(uint32_t offset) { return seen_.insert(offset).second; }

    /* Records may point at the same bytes, so a small damaged file could make the image
     * grow far beyond it; a real profile holds each name and value once. */
    bool spend(uint64_t bytes) {
        spent_ += bytes + 32; /* 32: what a record costs beyond its bytes */
        return spent_ <= 4 * static_cast<uint64_t>(d_.size()) + (1u << 20);
    }

    bool run(ProfileImage* image) {
        if (d_.size() < kHeaderSize)
            return fail("file of %lu bytes is shorter than the header", d_.size());
        if (u32(d_, 0) != 0xFFFFFFFFu) return fail("no profile signature at offset 0");
        uint32_t total = u32(d_, 8);
        if (total > d_.size())
            return fail("header gives a length of %lu bytes, the file has %lu (truncated)", total,
                        d_.size());
        uint32_t appAt = u32(d_, 4);
        while (appAt != 0) {
            if (!inside(appAt, kAppRecordSize))
                return fail("application record at offset %lu lies outside the file", appAt);
            if (!visit(appAt)) return fail("application chain loops at offset %lu", appAt);
            image->apps.emplace_back();
            ProfileApp& app = image->apps.back();
            if (!appName(appAt, &app.name)) return false;
            uint32_t keyAt = u32(d_, appAt + 4);
            while (keyAt != 0) {
                if (!inside(keyAt, kKeyRecordSize))
                    return fail("key record at offset %lu lies outside the file", keyAt);
                if (!visit(keyAt)) return fail("key chain loops at offset %lu", keyAt);
                app.keys.emplace_back();
                ProfileKey& key = app.keys.back();
                if (!keyRecord(keyAt, &key)) return false;
                keyAt = u32(d_, keyAt);
            }
            appAt = u32(d_, appAt);
        }
        return true;
    }

private:
    bool appName(uint32_t at, std::string* out) {
        uint16_t length = u16(d_, at + 12);
        uint32_t offset = u32(d_, at + 16);
        if (length == 0) return fail("application record at offset %lu has an empty name", at);
        if (!inside(offset, length))
            return fail("application name at offset %lu (length %lu) lies outside the file", offset,
                        length);
        if (!spend(length))
            return fail("application record at offset %lu: the records share their bytes, the file "
                        "is damaged",
                        at);
        assignName(offset, length, out);
        return true;
    }

    bool keyRecord(uint32_t at, ProfileKey* key) {
        uint16_t nameLength = u16(d_, at + 8);
        uint32_t nameOffset = u32(d_, at + 12);
        uint16_t valueLength = u16(d_, at + 16);
        uint32_t valueOffset = u32(d_, at + 20);
        if (nameLength == 0) return fail("key record at offset %lu has an empty name", at);
        if (!inside(nameOffset, nameLength))
            return fail("key name at offset %lu (length %lu) lies outside the file", nameOffset,
                        nameLength);
        if (!spend(uint64_t{nameLength} + valueLength))
            return fail(
                "key record at offset %lu: the records share their bytes, the file is damaged", at);
        assignName(nameOffset, nameLength, &key->name);
        /* An empty value may carry any offset: nothing is read from it. */
        if (valueLength != 0) {
            if (!inside(valueOffset, valueLength))
                return fail("value at offset %lu (length %lu) lies outside the file", valueOffset,
                            valueLength);
            key->value.assign(d_.substr(valueOffset, valueLength));
        }
        return true;
    }

    /* Names are stored with their NUL; a name is used up to its first NUL. */
    void assignName(uint32_t offset, uint16_t length, std::string* out) {
        std::string_view raw = d_.substr(offset, length);
        size_t nul = raw.find('\0');
        out->assign(raw.substr(0, nul == std::string_view::npos ? raw.size() : nul));
    }

    std::string_view d_;
    std::string* error_;
    std::unordered_set<uint32_t> seen_;
    uint64_t spent_ = 0;
};

void* iniOpen(const char* path) {
    FILE* file = fopen(path, "rb");
    if (!file) return nullptr;
    std::string data;
    bool ok = fseek(file, 0, SEEK_END) == 0;
    long size = ok ? ftell(file) : -1;
    if (size < 0 || size > kFileMax || fseek(file, 0, SEEK_SET) != 0) ok = false;
    try {
        if (ok) {
            data.resize(static_cast<size_t>(size));
            if (size > 0 && fread(data.data(), 1, data.size(), file) != data.size()) ok = false;
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    fclose(file);
    if (!ok) {
        logPrintf(&migrLogMain, 1, "%s: cannot read the file", path);
        return nullptr;
    }
    auto* image = new (std::nothrow) ProfileImage;
    if (!image) return nullptr;
    std::string error;
    if (!iniParse(data, image, &error)) {
        logPrintf(&migrLogMain, 1, "%s: not a readable profile: %s", path, error.c_str());
        delete image;
        return nullptr;
    }
    return image;
}

void iniClose(void* handle) { delete static_cast<ProfileImage*>(handle); }

} // namespace

int iniParse(std::string_view data, ProfileImage* profile, std::string* error) {
    try {
        Parser parser(data, error);
        if (!parser.run(profile)) {
            *profile = ProfileImage{};
            return 0;
        }
        profImageIndex(profile);
    } catch (const std::bad_alloc&) {
        *profile = ProfileImage{};
        if (error) *error = "out of memory";
        return 0;
    }
    return 1;
}

const ProfileOps iniProfileOps = {
    "INI", iniOpen, iniClose, profImageQuerySize, profImageQueryData, profImageQueryString,
};
