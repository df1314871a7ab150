// DNS messages: the query builder byte for byte, name encoding limits, and the
// answer parser on hand-made messages: what is foreign, invalid or cut, and what
// is kept of the records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/dns/nsmessage.h"
#include "tests/common/dnswire.h"

namespace {

using namespace dnswire;

// The two bytes differ, so an ID read in the wrong byte order would not match.
constexpr uint16_t kId = 0xBEEF;

// The ID is fixed and the question is q.test unless told otherwise. A message whose qtype was
// changed needs the same type passed here, or it counts as foreign.
NsParseResult parse(const Bytes& b, NsAnswer* out, uint16_t type = NS_TYPE_A, bool cut = false,
                    const char* qname = "q.test") {
    return nsParseAnswer(b.data(), b.size(), cut, kId, qname, type, out);
}

// An answer with the ID the parser expects.
Message msg() {
    Message m;
    m.id = kId;
    return m;
}

TEST(NsMessage, QueryBytes) {
    uint8_t out[NS_QUERY_MAX];
    size_t n = nsBuildQuery("mx.Example", NS_TYPE_MX, 0x1234, true, out);
    const Bytes want = {0x12, 0x34, 0x01, 0x00, 0,    1,   0,   0,   0,   0,   0,   1, // header
                        2,    'm',  'x',  7,    'E',  'x', 'a', 'm', 'p', 'l', 'e', 0, // name
                        0,    15,   0,    1,                                           // MX, IN
                        0,    0,    41,   0x05, 0x82, 0,   0,   0,   0,   0,   0};     // OPT 1410
    EXPECT_EQ(Bytes(out, out + n), want);
    n = nsBuildQuery("mx.Example", NS_TYPE_MX, 0x1234, false, out);
    // Without the last flag the query lacks the OPT record, which is its final 11 bytes, and the
    // count of additional records, whose low byte is at offset 11, drops from 1 to 0.
    Bytes plain(want.begin(), want.end() - 11);
    plain[11] = 0;
    EXPECT_EQ(Bytes(out, out + n), plain);
}

TEST(NsMessage, NameLimits) {
    const std::string l63(63, 'a'), l64(64, 'a');
    // Three labels of 63 with their dots make 192 characters, and 61 more give 253. On the wire
    // that is 3 * 64 + 62 + 1 = 255.
    std::string max = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b'); // 253
    // A name that is not empty grows by two bytes: each dot turns into a length byte, the first
    // label needs one too, and a zero ends the name. So "a.b" takes 5 bytes, while the empty name
    // is the zero alone.
    struct Case {
        std::string name;
        size_t want; // wire length, 0: refused
    } cases[] = {
        {"", 1},        {"a.b", 5},  {l63 + ".test", 70}, {l64 + ".test", 0}, {max, 255},
        {max + "c", 0}, {"a..b", 0}, {".a", 0},           {"a.", 0}, // the caller strips the
                                                                     // trailing dot first
    };
    for (const auto& t : cases) {
        uint8_t out[NS_NAME_WIRE_MAX];
        EXPECT_EQ(nsEncodeName(t.name, out), t.want) << t.name;
    }
    // One trailing dot goes. The root "." thus becomes the empty name, which nsEncodeName writes
    // as a single zero byte.
    EXPECT_EQ(nsCanonicalName("a.test."), "a.test");
    EXPECT_EQ(nsCanonicalName("a.test"), "a.test");
    EXPECT_EQ(nsCanonicalName("."), "");
}

TEST(NsMessage, WhatIsNotAnAnswerToTheQuery) {
    // Builds a good answer and then applies one change, so that a result other than OK comes from
    // that change alone.
    auto with = [](auto change) {
        Message m = msg();
        m.answers.push_back(record(name("q.test"), NS_TYPE_A, 60, addr(192, 0, 2, 1)));
        change(m);
        return m.bytes();
    };
    // A DNS header has 12 bytes, so 11 cannot even be checked for its ID. Among the flags, 0x8000
    // marks a response, 0x0100 is RD and 0x0200 is TC; the opcode starts at bit 11 and the rcode
    // is the low four bits.
    struct Case {
        const char* what;
        Bytes message;
        NsParseResult want;
    } cases[] = {
        {"short", Bytes(11, 0), NS_PARSE_FOREIGN},
        {"another ID", with([](Message& m) { m.id = 1; }), NS_PARSE_FOREIGN},
        {"a query", with([](Message& m) { m.flags &= ~0x8000u; }), NS_PARSE_FOREIGN},
        {"opcode 2", with([](Message& m) { m.flags |= 2u << 11; }), NS_PARSE_FOREIGN},
        {"another name", with([](Message& m) { m.qname = "r.test"; }), NS_PARSE_FOREIGN},
        {"another type", with([](Message& m) { m.qtype = NS_TYPE_MX; }), NS_PARSE_FOREIGN},
        {"another class", with([](Message& m) { m.qclass = 3; }), NS_PARSE_FOREIGN},
        {"two questions", with([](Message& m) { m.questions = 2; }), NS_PARSE_FOREIGN},
        {"no question, rcode 0", with([](Message& m) { m.questions = 0; }), NS_PARSE_FOREIGN},
        {"no question, rcode 3", with([](Message& m) {
             // NXDOMAIN says something about a name, so without the question it cannot be tied to
             // the one asked.
             m.questions = 0;
             m.flags |= 3;
         }),
         NS_PARSE_FOREIGN},
        {"no question, rcode 2", with([](Message& m) {
             // A server failure is accepted without its question; the ID is then what links it to
             // the query.
             m.questions = 0;
             m.flags |= 2;
         }),
         NS_PARSE_OK},
        {"name in other case", with([](Message& m) { m.qname = "Q.TEST"; }), NS_PARSE_OK},
        {"RD clear", with([](Message& m) { m.flags &= ~0x0100u; }), NS_PARSE_INVALID},
        {"TC", with([](Message& m) { m.flags |= 0x0200; }), NS_PARSE_TRUNCATED},
    };
    for (const auto& t : cases) {
        NsAnswer out;
        EXPECT_EQ(parse(t.message, &out), t.want) << t.what;
    }
    NsAnswer out;
    // The message itself has TC clear here; the argument alone makes the result truncated.
    EXPECT_EQ(parse(with([](Message&) {}), &out, NS_TYPE_A, true), NS_PARSE_TRUNCATED)
        << "a datagram cut on receipt";
}

TEST(NsMessage, MalformedRecordsMakeTheAnswerInvalid) {
    Message base = msg();
    // A message without records ends where the first answer would start: 12 bytes of header, 8 of
    // name and 4 of type and class give 24. The pointers below are aimed relative to this offset.
    const size_t at = base.bytes().size(); // offset of the first answer record
    // The two top bits of the first byte mark a compression pointer, the other 14 bits are the
    // offset: 12 becomes C0 0C, and 0x3FFF becomes FF FF.
    auto pointer = [](size_t target) {
        return Bytes{static_cast<uint8_t>(0xC0 | target >> 8), static_cast<uint8_t>(target)};
    };
    // A pointer may only lead backwards; otherwise following it could go round for ever. The CNAME
    // data {3, 'a', 'b', 'c'} fills its record without a closing zero, so reading on would leave
    // the record. The TXT string claims 5 bytes where 2 follow.
    struct Case {
        const char* what;
        Bytes answer;
    } cases[] = {
        {"pointer to itself", record(pointer(at), NS_TYPE_A, 1, addr(1, 2, 3, 4))},
        {"pointer forward", record(pointer(at + 2), NS_TYPE_A, 1, addr(1, 2, 3, 4))},
        {"pointer outside", record(pointer(0x3FFF), NS_TYPE_A, 1, addr(1, 2, 3, 4))},
        {"label type 0x40", record({0x40, 'a', 0}, NS_TYPE_A, 1, addr(1, 2, 3, 4))},
        {"data past the end", record(name("q.test"), NS_TYPE_A, 1, addr(1, 2, 3, 4))},
        {"name past its record", record(name("q.test"), NS_TYPE_CNAME, 1, {3, 'a', 'b', 'c'})},
        {"string past its record", record(name("q.test"), NS_TYPE_TXT, 1, {5, 'a', 'b'})},
        {"data name pointing forward",
         record(name("q.test"), NS_TYPE_CNAME, 1, Bytes{1, 'x'} + pointer(at + 30))},
    };
    for (const auto& t : cases) {
        Message m = msg();
        // The string case must ask for TXT so that its data is read as strings. The others ask for
        // CNAME, and yet the A records among them spoil the answer: a bad owner name or length
        // counts even in a record of a type that was not asked.
        m.qtype =
            std::string(t.what).find("string") != std::string::npos ? NS_TYPE_TXT : NS_TYPE_CNAME;
        m.answers.push_back(t.answer);
        Bytes b = m.bytes();
        // The record still claims 4 bytes of address, but only 3 are left.
        if (std::string(t.what) == "data past the end") b.resize(b.size() - 1);
        NsAnswer out;
        EXPECT_EQ(parse(b, &out, m.qtype), NS_PARSE_INVALID) << t.what;
    }
    // A pointer backwards to the question name is the normal case.
    Message m = msg();
    // Offset 12 is the first byte after the header, where the question name starts.
    m.answers.push_back(record(pointer(12), NS_TYPE_A, 1, addr(1, 2, 3, 4)));
    NsAnswer out;
    ASSERT_EQ(parse(m.bytes(), &out), NS_PARSE_OK);
    ASSERT_EQ(out.sets.size(), 1u);
    EXPECT_EQ(out.sets[0].owner, "q.test");
}

TEST(NsMessage, RecordsKeptInSets) {
    Message m = msg();
    m.qtype = NS_TYPE_MX;
    m.flags |= 0; // rcode 0
    // The CNAME is kept although MX was asked. MX.test joins the set of mx.test, whose owner keeps
    // the spelling of the first record. The record of another class, the short one and those of
    // other types add nothing.
    m.answers = {
        record(name("q.test"), NS_TYPE_CNAME, 300, name("mx.test")),
        record(name("mx.test"), NS_TYPE_MX, 200, mxData(20, "b.test")),
        record(name("MX.test"), NS_TYPE_MX, 100, mxData(10, "a.test")),
        record(name("mx.test"), NS_TYPE_MX, 0x80000001u, mxData(30, "c.test"), 3), // class CH
        record(name("mx.test"), NS_TYPE_MX, 5000000, mxData(0, "")),
        record(name("mx.test"), NS_TYPE_MX, 100, {0, 1}),                 // too short
        record(name("mx.test"), NS_TYPE_A, 100, addr(192, 0, 2, 1)),      // not asked
        record(name("mx.test"), 33, 100, {0, 0, 0, 0, 0, 25, 1, 'x', 0}), // SRV
    };
    // This address makes no set of its own, so the count below stays at two.
    m.tail = record(name("a.test"), NS_TYPE_A, 100, addr(6, 6, 6, 6));
    NsAnswer out;
    ASSERT_EQ(parse(m.bytes(), &out, NS_TYPE_MX), NS_PARSE_OK);
    ASSERT_EQ(out.sets.size(), 2u);
    EXPECT_EQ(out.sets[0].type, NS_TYPE_CNAME);
    EXPECT_EQ(out.sets[0].items[0].value, "mx.test");
    const NsSet& s = out.sets[1];
    EXPECT_EQ(s.type, NS_TYPE_MX);
    EXPECT_EQ(s.owner, "mx.test");
    EXPECT_EQ(s.ttl, 100u) << "the smallest TTL";
    // The items come out by preference 0, 10, 20, although they were sent as 20, 10, 0.
    ASSERT_EQ(s.items.size(), 3u);
    EXPECT_EQ(s.items[0].value, ".") << "a null MX is the root, not an empty text";
    EXPECT_EQ(s.items[1].value, "a.test");
    EXPECT_EQ(s.items[2].value, "b.test");
}

TEST(NsMessage, TtlsAndLimits) {
    // TTLs are capped at 86400, one day, and a value with the top bit set counts as 0 rather than
    // as a very long time.
    struct Case {
        uint32_t ttl;
        uint32_t want;
    } ttls[] = {
        {0, 0},           {59, 59},        {86400, 86400}, {86401, 86400}, {0x7FFFFFFF, 86400},
        {0x80000000u, 0}, {0xFFFFFFFFu, 0}};
    for (const auto& t : ttls) {
        Message m = msg();
        m.answers.push_back(record(name("q.test"), NS_TYPE_A, t.ttl, addr(1, 2, 3, 4)));
        NsAnswer out;
        ASSERT_EQ(parse(m.bytes(), &out), NS_PARSE_OK);
        EXPECT_EQ(out.sets[0].ttl, t.want) << t.ttl;
    }
    Message mx = msg();
    mx.qtype = NS_TYPE_MX;
    // Preferences run down from 70 for x0 to 1 for x69, so the best records come last. The list
    // has to be sorted before it is cut: cutting first would keep x0 and lose x69.
    for (unsigned i = 0; i < 70; i++)
        mx.answers.push_back(
            record(name("q.test"), NS_TYPE_MX, 60, mxData(70 - i, "x" + std::to_string(i))));
    NsAnswer out;
    ASSERT_EQ(parse(mx.bytes(), &out, NS_TYPE_MX), NS_PARSE_OK);
    ASSERT_EQ(out.sets[0].items.size(), NS_MAX_MX);
    EXPECT_EQ(out.sets[0].items.front().value, "x69") << "preference 1 first";
    EXPECT_EQ(out.sets[0].items.back().value, "x6") << "preference 64 last";

    Message many = msg();
    many.qtype = NS_TYPE_CNAME;
    // Each owner gets a set of its own, and none of them is the name asked, so the parser leaves
    // following the chain to its caller. Sets beyond the limit are dropped without making the
    // answer invalid.
    for (unsigned i = 0; i < 40; i++)
        many.answers.push_back(
            record(name("n" + std::to_string(i) + ".test"), NS_TYPE_CNAME, 60, name("t.test")));
    ASSERT_EQ(parse(many.bytes(), &out, NS_TYPE_CNAME), NS_PARSE_OK);
    EXPECT_EQ(out.sets.size(), NS_MAX_SETS);
}

TEST(NsMessage, TextsAndAddresses) {
    Message t = msg();
    t.qtype = NS_TYPE_TXT;
    // The strings of one record are joined with nothing between them. The explicit length 3 is
    // needed to carry the NUL into the text.
    t.answers = {
        record(name("q.test"), NS_TYPE_TXT, 60, txtData({"v=spf1 ", "-all"})),
        record(name("q.test"), NS_TYPE_TXT, 60, txtData({""})),
        record(name("q.test"), NS_TYPE_TXT, 60, {}),
        record(name("q.test"), NS_TYPE_TXT, 60, txtData({std::string("a\0b", 3)})),
        record(name("q.test"), NS_TYPE_TXT, 60, txtData({"last"})),
    };
    NsAnswer out;
    ASSERT_EQ(parse(t.bytes(), &out, NS_TYPE_TXT), NS_PARSE_OK);
    ASSERT_EQ(out.sets.size(), 1u);
    ASSERT_EQ(out.sets[0].items.size(), 2u) << "empty texts and texts with NUL left out";
    EXPECT_EQ(out.sets[0].items[0].value, "v=spf1 -all");
    EXPECT_EQ(out.sets[0].items[1].value, "last");

    Message a6 = msg();
    a6.qtype = NS_TYPE_AAAA;
    Bytes v6(16, 0);
    v6[0] = 0x20;
    v6[15] = 1;
    a6.answers = {record(name("q.test"), NS_TYPE_AAAA, 60, v6),
                  record(name("q.test"), NS_TYPE_AAAA, 60, addr(1, 2, 3, 4))};
    // The same NsAnswer is used again, so each parse must replace the earlier sets; otherwise
    // sets[0] would still be the TXT set with two items.
    ASSERT_EQ(parse(a6.bytes(), &out, NS_TYPE_AAAA), NS_PARSE_OK);
    ASSERT_EQ(out.sets[0].items.size(), 1u) << "an AAAA record of 4 bytes is left out";
    // The value is the 16 raw bytes of the address, not its text form.
    EXPECT_EQ(out.sets[0].items[0].value, std::string(v6.begin(), v6.end()));

    Message p = msg();
    p.qtype = NS_TYPE_PTR;
    // This is a single label of three bytes, "a.b". Written as text it would look like the two
    // labels a and b, so the record is skipped while the next one is kept.
    p.answers = {record(name("q.test"), NS_TYPE_PTR, 60, Bytes{3, 'a', '.', 'b', 0}),
                 record(name("q.test"), NS_TYPE_PTR, 60, name("ok.test"))};
    ASSERT_EQ(parse(p.bytes(), &out, NS_TYPE_PTR), NS_PARSE_OK);
    ASSERT_EQ(out.sets[0].items.size(), 1u) << "a label with a dot in it is left out";
    EXPECT_EQ(out.sets[0].items[0].value, "ok.test");
}

} // namespace
