// The DNS answer parser on any bytes: the input is the message, and the query it is
// checked against is the one it claims to answer (its ID, and the question as its
// first bytes after the header spell it), so that inputs get past the checks into the
// records. Whatever the parser keeps must have the shape its callers rely on.
#include <cstring>
#include <string>

#include "common/base/text.h"
#include "fuzz/fuzz.h"
#include "server/dns/nsmessage.h"

namespace {

// The question of a message read the simple way (uncompressed labels at offset 12),
// as a canonical name and a type; false when there is none to read.
bool claimedQuestion(const uint8_t* data, size_t size, std::string* name, uint16_t* type) {
    size_t p = 12;
    name->clear();
    while (p < size && data[p] != 0) {
        size_t n = data[p];
        if (n > 63 || p + 1 + n > size) return false;
        if (!name->empty()) name->push_back('.');
        name->append(reinterpret_cast<const char*>(data + p + 1), n);
        p += 1 + n;
    }
    if (p + 3 > size) return false;
    *type = static_cast<uint16_t>(data[p + 1] << 8 | data[p + 2]);
    return true;
}

void checkAnswer(const NsAnswer& answer, uint16_t type, const uint8_t* data, size_t size) {
    FUZZ_CHECK(answer.sets.size() <= NS_MAX_SETS, "too many sets");
    FUZZ_CHECK(answer.rcode >= 0 && answer.rcode <= 15, "rcode");
    for (const NsSet& s : answer.sets) {
        FUZZ_CHECK(s.type == type || s.type == NS_TYPE_CNAME, "a set of a type not asked for");
        FUZZ_CHECK(!s.items.empty(), "an empty set");
        FUZZ_CHECK(s.ttl <= NS_TTL_MAX, "TTL over the cap");
        FUZZ_CHECK(s.owner.find('\0') == std::string::npos, "NUL in an owner name");
        FUZZ_CHECK(s.owner.size() <= NS_NAME_WIRE_MAX, "owner name too long");
        if (s.type == NS_TYPE_MX) FUZZ_CHECK(s.items.size() <= NS_MAX_MX, "too many MX");
        uint16_t previous = 0;
        for (const NsItem& item : s.items) {
            if (s.type == NS_TYPE_A || s.type == NS_TYPE_AAAA) {
                FUZZ_CHECK(item.value.size() == (s.type == NS_TYPE_A ? 4u : 16u), "address size");
                FUZZ_CHECK(memFind(data, size, item.value.data(), item.value.size()) != nullptr,
                           "an address that is not in the message");
                continue;
            }
            FUZZ_CHECK(!item.value.empty(), "an empty text would end the list");
            FUZZ_CHECK(item.value.find('\0') == std::string::npos,
                       "NUL inside a text: " + fuzzShow(item.value));
            FUZZ_CHECK(s.type == NS_TYPE_TXT || item.value.size() <= NS_NAME_WIRE_MAX,
                       "a name longer than a DNS name");
            if (s.type == NS_TYPE_MX) {
                FUZZ_CHECK(item.preference >= previous, "MX not sorted by preference");
                previous = item.preference;
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint16_t id = static_cast<uint16_t>(data[0] << 8 | data[1]);
    std::string name;
    uint16_t type = NS_TYPE_A;
    if (!claimedQuestion(data, size, &name, &type)) name = "q.test";
    for (bool cut : {false, true}) {
        NsAnswer answer;
        NsParseResult r = nsParseAnswer(data, size, cut, id, name, type, &answer);
        FUZZ_CHECK(r >= NS_PARSE_OK && r <= NS_PARSE_INVALID, "result code");
        if (cut) FUZZ_CHECK(r != NS_PARSE_OK, "a cut message read as whole");
        if (r == NS_PARSE_OK) checkAnswer(answer, type, data, size);
    }
    // A query for the same question, turned into an empty answer, reads back as one.
    uint8_t query[NS_QUERY_MAX];
    size_t n = nsBuildQuery(name, type, id, size % 2 == 0, query);
    if (n > 0) {
        query[2] |= 0x80;
        NsAnswer answer;
        FUZZ_CHECK(nsParseAnswer(query, n, false, id, name, type, &answer) == NS_PARSE_OK,
                   "a query's own question is not accepted: " + fuzzShow(name));
        FUZZ_CHECK(answer.sets.empty() && answer.rcode == 0, "an empty answer has records");
    }
    return 0;
}
