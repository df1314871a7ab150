/* server/dns/nsmessage -- the query builder and the answer parser (RFC 1035 message
 * format, RFC 6891 OPT record). Pure functions; no state, no lock. */
#include "server/dns/nsmessage.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kHeader = 12;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kFlagQr = 0x8000;
constexpr uint16_t kFlagTc = 0x0200;
constexpr uint16_t kFlagRd = 0x0100;
constexpr unsigned kOpcodeShift = 11;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/* A name read from a message. */
struct ReadName {
    std::string text;      /* labels joined by dots; empty for the root */
    bool printable = true; /* no NUL and no dot inside a label */
    bool visible = true;   /* only visible ASCII characters (0x21 to 0x7E) */
};

/* Reads the name at *pos of the message (with compression pointers) into out and
 * moves *pos past its bytes in place; limit bounds those bytes (the end of the
 * record data for names inside a record). Every pointer must point before the
 * label that holds it, so pointer chains end; the name may not exceed 255 octets.
 * false: the name is malformed. */
bool readName(const uint8_t* msg, size_t limit, size_t* pos, ReadName* out) {
    out->text.clear();
    out->printable = true;
    out->visible = true;
    size_t p = *pos;
    size_t end = limit; /* bound of the bytes read at this stage */
    size_t wire = 0;
    bool jumped = false;
    for (;;) {
        if (p >= end) return false;
        uint8_t n = msg[p];
        if ((n & 0xC0) == 0xC0) {
            if (p + 1 >= end) return false;
            size_t target = static_cast<size_t>(n & 0x3F) << 8 | msg[p + 1];
            if (!jumped) *pos = p + 2;
            /* Backwards only: the label that holds the pointer bounds what follows. */
            if (target >= p) return false;
            jumped = true;
            end = p;
            p = target;
            continue;
        }
        if (n & 0xC0) return false; /* label types 0x40 and 0x80 */
        wire += 1u + n;
        if (wire > NS_NAME_WIRE_MAX) return false;
        if (n == 0) {
            if (!jumped) *pos = p + 1;
            return true;
        }
        if (p + 1 + n > end) return false;
        if (!out->text.empty()) out->text.push_back('.');
        for (size_t i = 0; i < n; i++) {
            const uint8_t c = msg[p + 1 + i];
            if (c == '\0' || c == '.') out->printable = false;
            if (c <= 0x20 || c >= 0x7F) out->visible = false;
            out->text.push_back(static_cast<char>(c));
        }
        p += 1u + n;
    }
}

/* The wire form of the question name at offset 12 compared with ours, ignoring
 * ASCII case; *end receives the offset after it. Questions are never compressed by
 * servers that answer us (a pointer could only point into the header). */
bool questionMatches(const uint8_t* msg, size_t length, const uint8_t* want, size_t wantLength,
                     size_t* end) {
    if (kHeader + wantLength > length) return false;
    for (size_t i = 0; i < wantLength; i++)
        if (lower(static_cast<char>(msg[kHeader + i])) != lower(static_cast<char>(want[i])))
            return false;
    *end = kHeader + wantLength;
    return true;
}

uint32_t cappedTtl(uint32_t ttl) {
    if (ttl & 0x80000000u) return 0;
    return std::min(ttl, NS_TTL_MAX);
}

bool kept(uint16_t type) {
    switch (type) {
    case NS_TYPE_A:
    case NS_TYPE_NS:
    case NS_TYPE_CNAME:
    case NS_TYPE_SOA:
    case NS_TYPE_PTR:
    case NS_TYPE_MX:
    case NS_TYPE_TXT:
    case NS_TYPE_AAAA:
        return true;
    default:
        return false;
    }
}

/* Data name of a record as a value: the root is written "." so that a null MX
 * (RFC 7505) never reads as the end of a list. */
std::string dataName(ReadName&& name) {
    if (name.text.empty()) return ".";
    return std::move(name.text);
}

/* The value of one record of a kept type, from its data at [p, end). 1 kept, 0 left
 * out, -1 malformed. */
int readValue(const uint8_t* msg, uint16_t type, size_t p, size_t end, NsItem* item) {
    size_t rdlength = end - p;
    switch (type) {
    case NS_TYPE_A:
    case NS_TYPE_AAAA:
        if (rdlength != (type == NS_TYPE_A ? 4u : 16u)) return 0;
        item->value.assign(reinterpret_cast<const char*>(msg + p), rdlength);
        return 1;
    case NS_TYPE_MX:
        if (rdlength <= 2) return 0;
        item->preference = get16(msg + p);
        p += 2;
        [[fallthrough]];
    case NS_TYPE_NS:
    case NS_TYPE_CNAME:
    case NS_TYPE_SOA: /* the primary server name, the first field */
    case NS_TYPE_PTR: {
        ReadName name;
        if (!readName(msg, end, &p, &name)) return -1;
        /* A name in record data is a host or domain name that modules and the
         * server put into replies, headers and log lines (a peer's reverse name
         * above all, which whoever owns the address writes): blanks, line breaks,
         * other control characters and bytes beyond ASCII leave the record out, as
         * the system resolver does. */
        if (!name.printable || !name.visible) return 0;
        item->value = dataName(std::move(name));
        return 1;
    }
    case NS_TYPE_TXT: {
        std::string text;
        while (p < end) {
            size_t n = msg[p];
            if (p + 1 + n > end) return -1;
            text.append(reinterpret_cast<const char*>(msg + p + 1), n);
            p += 1 + n;
        }
        if (text.empty() || text.find('\0') != std::string::npos) return 0;
        item->value = std::move(text);
        return 1;
    }
    default:
        return 0;
    }
}

void addToSets(std::vector<NsSet>& sets, uint16_t type, std::string&& owner, uint32_t ttl,
               NsItem&& item) {
    for (NsSet& s : sets) {
        if (s.type == type && nsNameEqual(s.owner, owner)) {
            s.ttl = std::min(s.ttl, ttl);
            s.items.push_back(std::move(item));
            return;
        }
    }
    if (sets.size() >= NS_MAX_SETS) return;
    NsSet& s = sets.emplace_back();
    s.type = type;
    s.owner = std::move(owner);
    s.ttl = ttl;
    s.items.push_back(std::move(item));
}

} // namespace

std::string_view nsCanonicalName(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

bool nsNameEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    /* Answers mostly echo the spelling of the question. */
    if (std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

size_t nsEncodeName(std::string_view name, uint8_t* out) {
    size_t n = 0;
    while (!name.empty()) {
        size_t dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63) return 0;
        if (n + 1 + label.size() + 1 > NS_NAME_WIRE_MAX) return 0;
        out[n++] = static_cast<uint8_t>(label.size());
        std::memcpy(out + n, label.data(), label.size());
        n += label.size();
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
        if (name.empty()) return 0; /* "a..": the caller strips one dot only */
    }
    out[n++] = 0;
    return n;
}

size_t nsBuildQuery(std::string_view name, uint16_t type, uint16_t id, bool edns, uint8_t* out) {
    size_t n = nsEncodeName(name, out + kHeader);
    if (n == 0) return 0;
    std::memset(out, 0, kHeader);
    put16(out, id);
    put16(out + 2, kFlagRd);
    put16(out + 4, 1); /* one question */
    n += kHeader;
    put16(out + n, type);
    put16(out + n + 2, kClassIn);
    n += 4;
    if (edns) {
        put16(out + 10, 1); /* one additional record */
        out[n] = 0;         /* root owner */
        put16(out + n + 1, NS_TYPE_OPT);
        put16(out + n + 3, static_cast<uint16_t>(NS_UDP_SIZE));
        std::memset(out + n + 5, 0, 6); /* extended code, version, flags, no data */
        n += 11;
    }
    return n;
}

NsParseResult nsParseAnswer(const uint8_t* msg, size_t length, bool cut, uint16_t id,
                            std::string_view name, uint16_t type, NsAnswer* out) {
    if (length < kHeader || get16(msg) != id) return NS_PARSE_FOREIGN;
    uint16_t flags = get16(msg + 2);
    if (!(flags & kFlagQr) || ((flags >> kOpcodeShift) & 0xF) != 0) return NS_PARSE_FOREIGN;
    int rcode = flags & 0xF;
    uint16_t qdcount = get16(msg + 4);
    uint16_t ancount = get16(msg + 6);
    size_t p = kHeader;
    if (qdcount == 1) {
        uint8_t want[NS_NAME_WIRE_MAX];
        size_t wantLength = nsEncodeName(name, want);
        if (wantLength == 0 || !questionMatches(msg, length, want, wantLength, &p))
            return NS_PARSE_FOREIGN;
        if (p + 4 > length || get16(msg + p) != type || get16(msg + p + 2) != kClassIn)
            return NS_PARSE_FOREIGN;
        p += 4;
    } else if (qdcount != 0 || rcode == 0 || rcode == 3) {
        /* Only an error response may leave the question out. */
        return NS_PARSE_FOREIGN;
    }
    if (!(flags & kFlagRd)) return NS_PARSE_INVALID;
    if ((flags & kFlagTc) || cut) return NS_PARSE_TRUNCATED;

    out->rcode = rcode;
    out->sets.clear();
    for (unsigned i = 0; i < ancount; i++) {
        ReadName owner;
        if (!readName(msg, length, &p, &owner)) return NS_PARSE_INVALID;
        if (p + 10 > length) return NS_PARSE_INVALID;
        uint16_t rtype = get16(msg + p);
        uint16_t rclass = get16(msg + p + 2);
        uint32_t ttl = cappedTtl(get32(msg + p + 4));
        size_t rdlength = get16(msg + p + 8);
        p += 10;
        if (p + rdlength > length) return NS_PARSE_INVALID;
        size_t end = p + rdlength;
        if (rclass == kClassIn && kept(rtype) && (rtype == type || rtype == NS_TYPE_CNAME) &&
            owner.printable) {
            NsItem item;
            int r = readValue(msg, rtype, p, end, &item);
            if (r < 0) return NS_PARSE_INVALID;
            if (r > 0) addToSets(out->sets, rtype, std::move(owner.text), ttl, std::move(item));
        }
        p = end;
    }
    for (NsSet& s : out->sets) {
        if (s.type != NS_TYPE_MX) continue;
        std::stable_sort(s.items.begin(), s.items.end(), [](const NsItem& a, const NsItem& b) {
            return a.preference < b.preference;
        });
        if (s.items.size() > NS_MAX_MX) s.items.resize(NS_MAX_MX);
    }
    return NS_PARSE_OK;
}
