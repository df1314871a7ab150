// tests/webadmin/fcgi_test -- the FastCGI records of one connection, in memory: the
// pair decoder, the record loop's answers to good and bad streams, padding, input in
// pieces, the body reader and the output writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/fcgitest.h"
#include "common/base/kv.h"
#include "webadmin/fcgi/fcgi.h"

namespace {

using namespace fcgitest;

// Feeds FastCGI byte streams to the pair decoder and to the connection loop, and checks what comes
// out. The decoder tests call fcgiParamsFeed and then fcgiParamsEnd directly. The others put a
// whole connection's input into a MemoryConn, run fcgiServe with a small handler and inspect the
// records written. Handlers receive only the request, so they report through the globals handled
// and g_body, which must be reset before each run. This pair list is the smallest request the
// tests send.
const std::vector<std::pair<std::string, std::string>> GET = {{"REQUEST_METHOD", "GET"},
                                                              {"REQUEST_URI", "/x.tw"}};

// Name and value come with lengths and are copied by them, so empty values and bytes without a
// closing NUL are taken correctly. Returning 1 lets the decoder go on to the next pair.
int collect(const char* name, uint32_t nameLength, const char* value, uint32_t valueLength,
            void* user) {
    static_cast<std::vector<std::pair<std::string, std::string>>*>(user)->emplace_back(
        std::string(name, nameLength), std::string(value, valueLength));
    return 1;
}

// Lengths below 128 fit in one byte. Longer ones take four bytes with the top bit set, a form that
// is also accepted for short names. The bytes ff ff ff ff therefore claim 0x7fffffff, and such a
// pair must not reach the callback when its bytes do not arrive.
TEST(FcgiPairs, Decoding) {
    const std::string longName(128, 'n');
    struct Case {
        const char* name;
        std::string stream;
        int ok; // fcgiParamsEnd
        std::vector<std::pair<std::string, std::string>> want;
    } cases[] = {
        {"1-byte lengths",
         pair("A", "1") + pair("N" + std::string(126, 'x'), ""),
         1,
         {{"A", "1"}, {"N" + std::string(126, 'x'), ""}}},
        {"4-byte length at 128", pair(longName, "v"), 1, {{longName, "v"}}},
        {"4-byte length for a short name",
         std::string("\x80\x00\x00\x01\x01", 5) + "ab",
         1,
         {{"a", "b"}}},
        {"empty name and value", pair("", ""), 1, {{"", ""}}},
        {"value claiming 0x7fffffff", std::string("\x01\xff\xff\xff\xff", 5) + "Avalue", 0, {}},
        {"pair past the end", std::string("\x05\x05", 2) + "abc", 0, {}},
        {"length cut", std::string("\x81\x00", 2), 0, {}},
    };
    for (const auto& t : cases) {
        FcgiParamsDecoder d;
        std::vector<std::pair<std::string, std::string>> got;
        // Feeding succeeds even for the cut streams, because the missing bytes could still come
        // with the next record. Only fcgiParamsEnd can tell that a pair was left incomplete.
        EXPECT_EQ(1, fcgiParamsFeed(&d, reinterpret_cast<const uint8_t*>(t.stream.data()),
                                    t.stream.size(), collect, &got))
            << t.name;
        EXPECT_EQ(t.ok, fcgiParamsEnd(&d)) << t.name;
        EXPECT_EQ(t.want, got) << t.name;
    }
}

// The 300-byte name needs a four-byte length, so cuts also fall inside a length field. The first
// and last cut make one of the two feeds empty, which must change nothing.
TEST(FcgiPairs, APairMaySplitAnywhere) {
    const std::string stream = pair("REQUEST_METHOD", "GET") + pair(std::string(300, 'k'), "v");
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        FcgiParamsDecoder d;
        std::vector<std::pair<std::string, std::string>> got;
        auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
        ASSERT_EQ(1, fcgiParamsFeed(&d, bytes, cut, collect, &got));
        ASSERT_EQ(1, fcgiParamsFeed(&d, bytes + cut, stream.size() - cut, collect, &got));
        EXPECT_EQ(1, fcgiParamsEnd(&d)) << "cut at " << cut;
        ASSERT_EQ(2u, got.size()) << "cut at " << cut;
        EXPECT_EQ(std::string(300, 'k'), got[1].first);
    }
}

// Each chunk has 60006 bytes: 1 for the name length, 4 for the value length, 1 for the name and
// 60000 for the value. Seventeen chunks make 1020102 bytes and fit into 1048576. The eighteenth
// would make 1080108, so its feed fails and its pair is not handed on.
TEST(FcgiPairs, TheStreamHasALimit) {
    FcgiParamsDecoder d;
    std::string chunk = pair("N", std::string(60000, 'v'));
    std::vector<std::pair<std::string, std::string>> got;
    int ok = 1;
    for (int i = 0; i < 20 && ok; ++i)
        ok = fcgiParamsFeed(&d, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(),
                            collect, &got);
    EXPECT_EQ(0, ok) << "1.2 MB of pairs pass the 1 MiB limit";
    EXPECT_EQ(0, fcgiParamsEnd(&d));
    EXPECT_EQ(17u, got.size()) << "pairs before the limit were handed on";
}

// The handler of the tests: counts requests and answers with a short text.
int handled = 0;
void answer(FcgiRequest* r) {
    handled++;
    // Stream 0 is standard output and 1 standard error. A length of -1 writes the text up to its
    // NUL.
    fcgiWrite(r, 0, -1, "Status: 200 OK\r\n\r\nok");
}

struct Served {
    // Holds one status for each END_REQUEST written, in order. In these tests 0 ends a served or
    // aborted request, 2 answers a broken stream and 3 refuses a role.
    std::vector<int> ends;
    std::string out;
    int handled;
};

// Runs one connection from start to end. The step bounds how much input a single read delivers, so
// small steps split records. A handler other than answer does not raise the count unless it does
// so itself.
Served serve(const std::string& input, size_t step = SIZE_MAX, FcgiHandler h = answer) {
    handled = 0;
    MemoryConn c(input, step);
    fcgiServe(&c.request, h);
    auto records = c.records();
    return {endStatuses(records), stdoutOf(records), handled};
}

// The rows with status 2 must not reach the handler. Keeping the connection, the flag in begin and
// request, decides whether a following request is read. An abort during PARAMS is answered with 0
// although no handler ran, so ends and handled are both needed to tell it from a served request. A
// peer that closes inside a record gets no END_REQUEST.
TEST(FcgiServe, Streams) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<int> ends;
        int handled;
    } cases[] = {
        {"one request", request(1, GET), {0}, 1},
        {"kept connection, two requests", request(1, GET, "", true) + request(2, GET), {0, 0}, 2},
        {"without keep the second is not read", request(1, GET) + request(2, GET), {0}, 1},
        {"version 0", record(FCGI_BEGIN_REQUEST, 1, std::string(8, '\0'), -1, 0), {2}, 0},
        {"version 2", begin(1) + record(FCGI_PARAMS, 1, "", -1, 2), {2}, 0},
        {"role 2, then a responder", begin(1, true, 2) + request(2, GET), {3, 0}, 1},
        {"second BEGIN_REQUEST", begin(1) + record(FCGI_PARAMS, 1, pairs(GET)) + begin(2), {2}, 0},
        {"PARAMS of another id", begin(1) + params(2, GET), {2}, 0},
        {"PARAMS without a request", params(1, GET), {2}, 0},
        {"short BEGIN_REQUEST", record(FCGI_BEGIN_REQUEST, 1, "abc"), {2}, 0},
        {"unknown type", record(20, 1, "x"), {2}, 0},
        {"END_REQUEST from the peer", record(FCGI_END_REQUEST, 1, std::string(8, '\0')), {2}, 0},
        {"malformed pair",
         begin(1) +
             record(FCGI_PARAMS, 1,
                    "\x05\x05"
                    "abc") +
             record(FCGI_PARAMS, 1),
         {2},
         0},
        {"ABORT during PARAMS, kept",
         begin(1, true) + record(FCGI_PARAMS, 1, pairs(GET)) + record(FCGI_ABORT_REQUEST, 1) +
             request(2, GET),
         {0, 0},
         1},
        {"STDIN outside a request is skipped",
         record(FCGI_STDIN, 7, "old") + request(1, GET),
         {0},
         1},
        {"request id 0", request(0, GET), {0}, 1},
        {"peer closes mid-record", begin(1).substr(0, 5), {}, 0},
    };
    for (const auto& t : cases) {
        Served s = serve(t.input);
        EXPECT_EQ(t.ends, s.ends) << t.name;
        EXPECT_EQ(t.handled, s.handled) << t.name;
    }
}

// The unknown name X is left out of the answer instead of being returned empty. The request that
// follows in the input must stay unserved.
TEST(FcgiServe, GetValuesAnswersKnownNamesAndEnds) {
    MemoryConn c(record(FCGI_GET_VALUES, 0,
                        pairs({{"FCGI_MAX_CONNS", ""}, {"FCGI_MPXS_CONNS", ""}, {"X", ""}})) +
                 request(1, GET));
    fcgiServe(&c.request, answer);
    auto records = c.records();
    ASSERT_EQ(1u, records.size()) << "the connection ends after the answer";
    EXPECT_EQ(FCGI_GET_VALUES_RESULT, records[0].type);
    EXPECT_EQ(0, records[0].id);
    EXPECT_EQ(pairs({{"FCGI_MAX_CONNS", "64"}, {"FCGI_MPXS_CONNS", "0"}}), records[0].content);
    EXPECT_EQ(0u, (records[0].content.size() + records[0].padding) % 8);
}

TEST(FcgiServe, EveryPaddingAndInputInOneBytePieces) {
    for (int padding = 0; padding <= 255; ++padding) {
        // The eight bytes are role 1, a responder, then flags 0, so the connection is not kept.
        // The length is passed because the literal starts with a NUL.
        std::string in =
            record(FCGI_BEGIN_REQUEST, 1, std::string("\0\1\0\0\0\0\0\0", 8), padding) +
            record(FCGI_PARAMS, 1, pairs(GET), padding) + record(FCGI_PARAMS, 1, "", padding) +
            stream(FCGI_STDIN, 1, "body", 65535, padding);
        // One-byte reads are slow, so only each sixteenth padding uses them: 0, 16 and so on up to
        // 240. The other runs take the input in large reads.
        Served s = serve(in, padding % 16 == 0 ? 1 : SIZE_MAX);
        ASSERT_EQ(std::vector<int>{0}, s.ends) << "padding " << padding;
        ASSERT_EQ(1, s.handled) << "padding " << padding;
    }
}

std::string g_body;
// The 7-byte buffer is far smaller than a 333-byte record, so a record is taken over several reads
// and the reader must keep its place in it. A result of 0 ends the body, and a negative one adds a
// mark after the bytes received so far.
void readBody(FcgiRequest* r) {
    g_body.clear();
    char buffer[7];
    int n;
    while ((n = fcgiReadStdin(r, buffer, sizeof buffer)) > 0)
        g_body.append(buffer, static_cast<size_t>(n));
    if (n < 0) g_body += "<failed>";
}

TEST(FcgiServe, BodyReader) {
    std::string body(100000, 'b');
    // The repeating alphabet makes a lost, doubled or swapped piece visible, which a body of equal
    // bytes would show only by its length.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    struct Case {
        const char* name;
        std::string stdinRecords;
        std::string want;
        bool aborted;
    } cases[] = {
        {"several records with padding", stream(FCGI_STDIN, 1, body, 333, 255), body, false},
        {"foreign records of the same id are skipped",
         record(FCGI_STDIN, 1, "ab") + record(FCGI_DATA, 1, "zz") + stream(FCGI_STDIN, 1, "cd"),
         "abcd", false},
        {"ABORT in the middle", record(FCGI_STDIN, 1, "ab") + record(FCGI_ABORT_REQUEST, 1),
         "ab<failed>", true},
        {"a record of another id", record(FCGI_STDIN, 1, "ab") + record(FCGI_STDIN, 2, "x"),
         "ab<failed>", false},
    };
    for (const auto& t : cases) {
        MemoryConn c(begin(1) + params(1, GET) + t.stdinRecords, 4096);
        fcgiServe(&c.request, readBody);
        EXPECT_EQ(t.want, g_body) << t.name;
        auto ends = endStatuses(c.records());
        // A record of another id breaks the connection, while an abort only fails the body read
        // and is still closed with status 0.
        if (std::string(t.name) == "a record of another id")
            EXPECT_TRUE(ends.empty()) << t.name << ": an I/O error ends without END_REQUEST";
        else
            EXPECT_EQ(std::vector<int>{0}, ends) << t.name;
    }
}

// At most 65535 bytes fit in a record, so the unread body lies in at least five records between
// the two requests. The first request asks to keep the connection, without which the second would
// not be read.
TEST(FcgiServe, UnreadBodyIsDrainedBeforeTheEnd) {
    // The handler reads nothing; the next request on the connection is still served.
    std::string in = begin(1, true) + params(1, GET) +
                     stream(FCGI_STDIN, 1, std::string(300000, 'x')) + request(2, GET);
    Served s = serve(in, 5000);
    EXPECT_EQ((std::vector<int>{0, 0}), s.ends);
    EXPECT_EQ(2, s.handled);
}

void write200000(FcgiRequest* r) {
    std::string data(200000, 'd');
    fcgiWrite(r, 0, static_cast<int>(data.size()), data.data());
    // An empty STDOUT record marks the end of that stream in FastCGI, so a write of length 0 must
    // send no record.
    fcgiWrite(r, 0, 0, "ignored");
    fcgiWrite(r, 1, -1, "to stderr");
}

// Three records of 65520 bytes carry 196560 of the 200000 bytes, which leaves 3440 for the fourth.
// Content and padding together make a multiple of 8 in each record. The exact count of six also
// shows that the zero-length write sent nothing.
TEST(FcgiWrite, OutputIsCutIntoRecords) {
    MemoryConn c(request(1, GET));
    fcgiServe(&c.request, write200000);
    auto records = c.records();
    std::vector<size_t> sizes;
    for (const auto& r : records) {
        EXPECT_EQ(0u, (r.content.size() + r.padding) % 8);
        EXPECT_EQ(1, r.id);
        if (r.type == FCGI_STDOUT) sizes.push_back(r.content.size());
    }
    EXPECT_EQ((std::vector<size_t>{65520, 65520, 65520, 3440}), sizes);
    ASSERT_EQ(6u, records.size());
    EXPECT_EQ(FCGI_STDERR, records[4].type);
    EXPECT_EQ("to stderr", records[4].content);
    EXPECT_EQ(FCGI_END_REQUEST, records[5].type);
}

// Setting ioError by hand imitates a broken connection. The write must then return 0, and
// fcgiServe must not add an END_REQUEST after the handler returns.
void writeAfterFailure(FcgiRequest* r) {
    r->ioError = true;
    EXPECT_EQ(0, fcgiWrite(r, 0, -1, "x"));
}

TEST(FcgiWrite, NothingAfterAnIoErrorAndNoEnd) {
    Served s = serve(request(1, GET), SIZE_MAX, writeAfterFailure);
    EXPECT_TRUE(s.ends.empty());
    EXPECT_EQ("", s.out);
}

TEST(FcgiServe, ACancelledIdleConnectionEndsBeforeItsNextRecord) {
    // The server cancels only idle connections (between requests); such a connection
    // reads no further record, even one that is already buffered.
    MemoryConn c(request(1, GET));
    // The state is set before fcgiServe starts, when the connection counts as idle. The complete
    // request in the input must then stay unread.
    c.request.state.store(FCGI_CONN_CANCELLED);
    handled = 0;
    fcgiServe(&c.request, answer);
    EXPECT_EQ(0, handled);
    EXPECT_EQ("", c.output);
}

TEST(FcgiServe, AStoppedServerEndsEverything) {
    // Declared before the connection, so it is destroyed after it and the pointer stored in the
    // request stays valid throughout.
    std::atomic<int> state{FCGI_SERVER_STOPPED};
    MemoryConn c(request(1, GET));
    c.request.serverState = &state;
    handled = 0;
    fcgiServe(&c.request, answer);
    EXPECT_EQ(0, handled);
    EXPECT_EQ("", c.output);
}

} // namespace
