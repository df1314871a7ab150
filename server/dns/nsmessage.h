/* server/dns/nsmessage -- DNS messages on the wire for the name server client: the
 * query builder and the answer parser. Pure functions over byte buffers: no state,
 * no lock, any thread. The parser reads hostile input and never reads outside the
 * message it is given. */
#ifndef TAVELIN_SERVER_DNS_NSMESSAGE_H
#define TAVELIN_SERVER_DNS_NSMESSAGE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

/* Record types the client keeps. */
enum : uint16_t {
    NS_TYPE_A = 1,
    NS_TYPE_NS = 2,
    NS_TYPE_CNAME = 5,
    NS_TYPE_SOA = 6,
    NS_TYPE_PTR = 12,
    NS_TYPE_MX = 15,
    NS_TYPE_TXT = 16,
    NS_TYPE_AAAA = 28,
    NS_TYPE_OPT = 41,
};

/* Largest UDP answer asked for (the OPT payload size) and read. */
constexpr size_t NS_UDP_SIZE = 1410;
/* Largest name on the wire (RFC 1035: 255 octets, the root label included). */
constexpr size_t NS_NAME_WIRE_MAX = 255;
/* Largest query: header, name, type and class, OPT record. */
constexpr size_t NS_QUERY_MAX = 12 + NS_NAME_WIRE_MAX + 4 + 11;
/* Sets kept from one answer, and mail exchangers kept in one MX set. */
constexpr size_t NS_MAX_SETS = 32;
constexpr size_t NS_MAX_MX = 64;
/* Lifetimes: a TTL is capped at one day; one with its top bit set counts as 0. */
constexpr uint32_t NS_TTL_MAX = 86400;

/* The name in the client's canonical text form: one trailing dot removed (the root
 * is the empty text). */
std::string_view nsCanonicalName(std::string_view name);

/* Wire form of a canonical name into out (NS_NAME_WIRE_MAX bytes): its length, or 0
 * when the name cannot be sent (an empty label, a label over 63 octets, more than
 * 255 octets in all). */
size_t nsEncodeName(std::string_view name, uint8_t* out);

/* A query for (canonical name, type, class IN) with the given ID and only the
 * recursion-desired flag; with edns an OPT record asking for NS_UDP_SIZE bytes.
 * Writes into out (NS_QUERY_MAX bytes) and returns the length, 0 when the name
 * cannot be sent. */
size_t nsBuildQuery(std::string_view name, uint16_t type, uint16_t id, bool edns, uint8_t* out);

/* One record of a set: the MX preference (0 for other types) and the value: 4 or 16
 * address bytes for A and AAAA, otherwise a text (a name, the joined strings of a
 * TXT record, the primary server of an SOA record). Names are written without their
 * trailing dot; the root name is ".". */
struct NsItem {
    uint16_t preference = 0;
    std::string value;
};

/* The records of one type and owner in an answer; ttl is the smallest of them
 * (capped). MX items are sorted by preference, at most NS_MAX_MX. */
struct NsSet {
    uint16_t type = 0;
    std::string owner; /* canonical text form, as the answer spells it */
    uint32_t ttl = 0;
    std::vector<NsItem> items;
};

struct NsAnswer {
    int rcode = 0;
    std::vector<NsSet> sets; /* answer section only, types kept for the question */
};

enum NsParseResult {
    NS_PARSE_OK,        /* an answer to the query; *out filled */
    NS_PARSE_TRUNCATED, /* an answer to the query, but cut (TC, or cut on receipt) */
    NS_PARSE_FOREIGN,   /* not an answer to this query: ignore it and wait on */
    NS_PARSE_INVALID,   /* an answer to the query that cannot be used: ask again */
};

/* Checks a received message against the query it should answer (ID, canonical
 * name, type) and reads its answer section into *out. cut: the datagram was longer
 * than what was read. A message is foreign unless it is a response (QR) of opcode 0
 * with the query's ID that echoes the question (name ignoring ASCII case, type,
 * class IN); an error response without a question (rcode 1, 2, 4, 5) counts as
 * echoing it. A response without the recursion-desired flag, or with a name,
 * string or record running outside its bounds, is invalid. Only class IN records
 * of the question's type and CNAME records are kept, and only records whose names
 * and texts can be written as NUL-terminated texts (no NUL and no dot inside a
 * label, no NUL in a text) and whose data names hold visible ASCII only (no blank,
 * control character or byte beyond 0x7E); empty TXT records are left out. */
NsParseResult nsParseAnswer(const uint8_t* data, size_t length, bool cut, uint16_t id,
                            std::string_view name, uint16_t type, NsAnswer* out);

/* ASCII case-insensitive equality of two names (the DNS rule, never the locale's). */
bool nsNameEqual(std::string_view a, std::string_view b);

#endif
