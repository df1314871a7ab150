// tests/webadmin/form_test -- spooling form bodies: URL-encoded bodies, multipart
// bodies read in pieces of every size around the buffer, and reading values back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "webadmin/fcgi/form.h"

namespace {

// A body read in pieces of the sizes given (the last size repeats).
struct Body {
    std::string data;
    // The default hands out as much as the caller asks for. With {32768, 1} the first read is
    // large and the later ones deliver single bytes. The list must not be empty, as readBody
    // indexes its last element.
    std::vector<size_t> pieces{SIZE_MAX};
    // Tests also read this afterwards to see how much of the body was consumed.
    size_t pos = 0;
    size_t calls = 0;
    // Turns the end of the data into a read error, -1, instead of the 0 that means a regular end.
    bool failAtEnd = false;
};

int readBody(void* user, void* buffer, size_t length) {
    auto* b = static_cast<Body*>(user);
    size_t piece = b->pieces[std::min(b->calls, b->pieces.size() - 1)];
    b->calls++;
    // The smallest of the caller's room, the planned piece and the bytes left is delivered. At the
    // end nothing is left, so n becomes 0.
    size_t n = std::min({length, piece, b->data.size() - b->pos});
    if (n == 0 && b->failAtEnd) return -1;
    std::copy_n(b->data.data() + b->pos, n, static_cast<char*>(buffer));
    b->pos += n;
    return static_cast<int>(n);
}

std::string value(const FormStore& s, const FormVar& v, size_t limit = 1u << 30) {
    StrBuf text{};
    int r = reqReadVar(&s, &v, limit, &text);
    std::string out = r == 0 || r == 3 ? std::string(text.text, text.length) : "<none>";
    sbFree(&text);
    return out;
}

// name=value pairs of a store, values read back.
std::vector<std::string> dump(const FormStore& s) {
    std::vector<std::string> out;
    for (const FormVar& v : s.vars)
        out.push_back(v.name + "=" + value(s, v));
    return out;
}

// Returns -1 if the store cannot be opened, so a test that expects 0 from the spooler does not
// pass by accident.
int spoolUrl(FormStore* s, Body& b, uint64_t limit = 1u << 30) {
    if (!formOpen(s)) return -1;
    return formSpoolUrlEncoded(s, readBody, &b, limit);
}

// An empty piece between two "&" is kept as a variable without name and value, but a trailing "&"
// adds none. Escapes that are not two hex digits stay as written.
TEST(FormUrlEncoded, Variables) {
    struct Case {
        std::string body;
        std::vector<std::string> want;
    } cases[] = {
        {"a=1&b", {"a=1", "b="}},
        {"a=1&&c=2", {"a=1", "=", "c=2"}},
        {"a=1&", {"a=1"}},
        {"", {}},
        {"x=%41+b%2Bc", {"x=A b+c"}},
        {"us%65r=%zz%4", {"user=%zz%4"}}, // names decoded; bad escapes kept as they are
        {"a==b&=c", {"a==b", "=c"}},      // only the first "=" separates
        {"k=" + std::string(100000, 'v'), {"k=" + std::string(100000, 'v')}},
    };
    for (const auto& t : cases) {
        FormStore s;
        // Reads of 7 bytes split names, escapes and the long value, so the parser has to carry its
        // state from one read to the next.
        Body b{t.body, {7}};
        ASSERT_EQ(1, spoolUrl(&s, b)) << t.body.substr(0, 40);
        EXPECT_TRUE(s.encoded);
        EXPECT_EQ(t.want, dump(s)) << t.body.substr(0, 40);
    }
}

TEST(FormUrlEncoded, LimitsAndFailures) {
    // At most the declared length is read.
    FormStore s;
    Body b{"a=1&b=2&c=3"};
    // The limit of 5 ends the input after "a=1&b", so b is stored without a value although the
    // body holds "b=2".
    ASSERT_EQ(1, spoolUrl(&s, b, 5));
    EXPECT_EQ((std::vector<std::string>{"a=1", "b="}), dump(s));
    EXPECT_EQ(5u, b.pos);

    // 2500 variables: the first 2000 are kept, the rest is not read.
    std::string many;
    for (int i = 0; i < 2500; ++i)
        many += "v" + std::to_string(i) + "=" + std::to_string(i) + "&";
    FormStore t;
    // Small reads matter here: one large read could take in the entire body and hide whether
    // reading stops at the limit.
    Body m{many, {1000}};
    ASSERT_EQ(1, spoolUrl(&t, m));
    ASSERT_EQ(2000u, t.vars.size());
    EXPECT_TRUE(t.truncated);
    EXPECT_EQ("v1999=1999", dump(t).back());
    EXPECT_LT(m.pos, many.size());

    // A long name is cut to 1024 bytes.
    FormStore u;
    Body n{std::string(5000, 'n') + "=1"};
    ASSERT_EQ(1, spoolUrl(&u, n));
    ASSERT_EQ(1u, u.vars.size());
    EXPECT_EQ(1024u, u.vars[0].name.size());

    FormStore f;
    // Reads of 3, 3 and 1 bytes deliver the whole body before the error comes. Complete variables
    // must not turn the failure into a success.
    Body broken{"a=1&b=2", {3}, 0, 0, true};
    EXPECT_EQ(0, spoolUrl(&f, broken)) << "a read error fails the spooling";
}

// The file loses its name once it is open, so it lives only as long as its descriptor and nothing
// has to be deleted later. Mode 0600 limits it to its owner, and the close-on-exec flag keeps it
// out of programs started by this process.
TEST(FormStoreFile, IsGoneFromItsDirectory) {
    FormStore s;
    ASSERT_EQ(1, formOpen(&s));
    struct stat st;
    EXPECT_NE(0, stat(s.path.c_str(), &st)) << s.path << " still exists";
    EXPECT_EQ(0, fstat(s.fd, &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(FD_CLOEXEC, fcntl(s.fd, F_GETFD) & FD_CLOEXEC);
}

const std::string B = "----WebKitFormBoundaryx7Ab";

// The CR LF after the data belongs to the delimiter that follows, so it must not show up in the
// value read back.
std::string part(const std::string& headers, const std::string& data) {
    return "--" + B + "\r\n" + headers + "\r\n\r\n" + data + "\r\n";
}

int spoolMultipart(FormStore* s, Body& b, const std::string& boundary = B) {
    if (!formOpen(s)) return -1;
    return formSpoolMultipart(s, readBody, &b, b.data.size(), boundary);
}

TEST(FormMultipart, Parts) {
    // File data full of near misses: a shortened delimiter, a full one followed by "x", a NUL
    // byte, a blank line, and at the end a boundary with one dash too few. It has to come back
    // unchanged.
    const std::string file = "line 1\r\n--" + B.substr(0, 10) + "\r\n--" + B + "x\r\n" +
                             std::string("\0\xff\r\n\r\n", 6) + "\r\n-" + B;
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> want;
    } cases[] = {
        {"fields and a file",
         part("Content-Disposition: form-data; name=\"user\"", "alice") +
             part("Content-Disposition: form-data; name=\"f\"; filename=\"a b.txt\"\r\n"
                  "Content-Type: text/plain",
                  file) +
             "--" + B + "--\r\n",
         {"user=alice", "f=" + file}},
        {"without the closing delimiter the open part is dropped",
         part("Content-Disposition: form-data; name=\"a\"", "1") +
             part("Content-Disposition: form-data; name=\"b\"", "2"),
         {"a=1"}},
        {"a part whose headers do not end is dropped",
         part("Content-Disposition: form-data; name=\"a\"", "1") + "--" + B +
             "\r\nContent-Disposition: form-data; name=\"b\"\r\n--" + B + "--",
         {"a=1"}},
        {"a part without name", part("Content-Type: text/plain", "x") + "--" + B + "--", {"=x"}},
        {"the epilogue is not read",
         part("Content-Disposition: form-data; name=\"a\"", "1") + "--" + B + "--\r\n" +
             part("Content-Disposition: form-data; name=\"b\"", "2"),
         {"a=1"}},
        {"preamble lines are not headers",
         "x: y\r\n" + part("Content-Disposition: form-data; name=\"a\"", "1") + "--" + B + "--",
         {"a=1"}},
        {"empty value",
         part("Content-Disposition: form-data; name=\"e\"", "") + "--" + B + "--",
         {"e="}},
        {"delimiter followed by anything else is data",
         part("Content-Disposition: form-data; name=\"a\"", "1\r\n--" + B + "zz") + "--" + B + "--",
         {"a=1\r\n--" + B + "zz"}},
    };
    for (const auto& t : cases) {
        FormStore s;
        // With the CR LF and two dashes before it, the delimiter is 30 bytes long, so reads of 5
        // bytes always spread it over several calls.
        Body b{t.body, {5}};
        ASSERT_EQ(1, spoolMultipart(&s, b)) << t.name;
        EXPECT_FALSE(s.encoded);
        EXPECT_EQ(t.want, dump(s)) << t.name;
    }
}

// Names are cut to 1024 bytes, file names to 2048 and content types to 48. The first name
// parameter and the first Content-Type win over later ones. The header name is accepted in lower
// case and with a blank before its colon.
TEST(FormMultipart, HeaderValues) {
    std::string body =
        part("content-disposition :  form-data; name=\"" + std::string(1500, 'n') +
                 "\"; filename=\"" + std::string(3000, 'f') +
                 "\"; name=\"second\"\r\n"
                 "Content-Type: " +
                 std::string(60, 't') + "\r\nContent-Type: other",
             "v") +
        part("Content-Disposition: form-data; name=\"h\"\r\nX-Long: " + std::string(40000, 'x'),
             "1") +
        "--" + B + "--";
    FormStore s;
    Body b{body};
    ASSERT_EQ(1, spoolMultipart(&s, b));
    ASSERT_EQ(1u, s.vars.size()) << "a header line over 32 KiB makes its part ignored";
    const FormVar& v = s.vars[0];
    EXPECT_EQ(std::string(1024, 'n'), v.name);
    ASSERT_TRUE(v.fileName);
    EXPECT_EQ(std::string(2048, 'f'), *v.fileName);
    ASSERT_TRUE(v.contentType);
    EXPECT_EQ(std::string(48, 't'), *v.contentType);
}

TEST(FormMultipart, DelimiterSplitAtEveryOffsetAroundTheBuffer) {
    // The first part is as long as makes its closing delimiter straddle the end of the
    // first 32768-byte read at every offset, in several read patterns.
    const std::string head = part("Content-Disposition: form-data; name=\"a\"", "");
    for (int shift = -60; shift <= 60; ++shift) {
        // The data starts after the part's header lines (head without its CR LF).
        size_t dataLength = static_cast<size_t>(32768 - static_cast<int>(head.size() - 2) + shift);
        std::string data(dataLength, 'd');
        std::string body = part("Content-Disposition: form-data; name=\"a\"", data) +
                           part("Content-Disposition: form-data; name=\"b\"", "2") + "--" + B +
                           "--";
        // The first pattern fills whatever room is offered. The other two stop at or one byte
        // before the boundary and then trickle, so the delimiter is completed in tiny steps.
        for (auto pieces : {std::vector<size_t>{SIZE_MAX}, std::vector<size_t>{32768, 1},
                            std::vector<size_t>{32767, 3}}) {
            FormStore s;
            Body b{body, pieces};
            ASSERT_EQ(1, spoolMultipart(&s, b));
            ASSERT_EQ(2u, s.vars.size()) << "shift " << shift;
            ASSERT_EQ(dataLength, s.vars[0].length) << "shift " << shift;
            ASSERT_EQ("2", value(s, s.vars[1])) << "shift " << shift;
        }
    }
}

// Boundaries of 1 and 70 bytes work, 71 and 0 are refused. The refusal is 0 and not -1, which
// shows that the store itself did open.
TEST(FormMultipart, Boundaries) {
    for (size_t length : {1u, 70u}) {
        std::string boundary(length, 'q');
        std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" +
                           boundary + "--";
        FormStore s;
        Body b{body};
        ASSERT_EQ(1, spoolMultipart(&s, b, boundary)) << length;
        EXPECT_EQ(std::vector<std::string>{"a=1"}, dump(s)) << length;
    }
    FormStore s;
    Body b{"x"};
    EXPECT_EQ(0, spoolMultipart(&s, b, std::string(71, 'q')));
    EXPECT_EQ(0, spoolMultipart(&s, b, ""));
}

// Reaching the limit is no failure: spooling still returns 1, and only truncated tells the caller
// that parts are missing.
TEST(FormMultipart, ManyPartsStopAt2000) {
    std::string body;
    for (int i = 0; i < 2100; ++i)
        body += part("Content-Disposition: form-data; name=\"p" + std::to_string(i) + "\"", "v");
    body += "--" + B + "--";
    FormStore s;
    Body b{body};
    ASSERT_EQ(1, spoolMultipart(&s, b));
    EXPECT_EQ(2000u, s.vars.size());
    EXPECT_TRUE(s.truncated);
}

TEST(FormReaders, FindAndRead) {
    FormStore s;
    Body b{"a=1&b=%41%42%43&a=2&c=" + std::string(10000, 'x')};
    ASSERT_EQ(1, spoolUrl(&s, b));
    const FormVar* first = reqFindVar(&s, nullptr, "a");
    ASSERT_NE(nullptr, first);
    // The search goes on after the variable given, and null starts at the front. Passing each
    // result back in walks through repeated names until null is returned.
    const FormVar* second = reqFindVar(&s, first, "a");
    ASSERT_NE(nullptr, second);
    EXPECT_EQ("2", value(s, *second));
    EXPECT_EQ(nullptr, reqFindVar(&s, second, "a"));
    EXPECT_EQ(nullptr, reqFindVar(&s, nullptr, "A")) << "names are exact";

    const FormVar* bv = reqFindVar(&s, nullptr, "b");
    EXPECT_EQ(9u, reqVarLength(bv)) << "the stored (encoded) length";
    StrBuf out{};
    // The limit counts decoded bytes: "%41%42%43" is stored in 9 bytes but fits a limit of 3. With
    // 2 the result is cut and the code becomes 3.
    EXPECT_EQ(0, reqReadVar(&s, bv, 3, &out));
    EXPECT_STREQ("ABC", out.text);
    EXPECT_EQ(3, reqReadVar(&s, bv, 2, &out));
    // The buffer still held "ABC" from the read before, so this also shows that a read replaces
    // the text instead of appending to it.
    EXPECT_STREQ("AB", out.text);
    EXPECT_EQ(2, reqReadVar(&s, nullptr, 2, &out));
    sbFree(&out);

    const FormVar* cv = reqFindVar(&s, nullptr, "c");
    char* cut = reqGetVar(&s, cv, 100);
    ASSERT_NE(nullptr, cut);
    EXPECT_EQ(std::string(100, 'x'), cut) << "cut at the limit";
    // The text was allocated for the caller, who has to free it.
    free(cut);
    char small[4];
    // A value that fills the buffer gets no closing NUL, so the returned length must be used to
    // read it. The 3-byte value in room below leaves space and is terminated.
    EXPECT_EQ(4u, reqGetVarBuf(&s, cv, sizeof small, small)) << "no room for a NUL";
    EXPECT_EQ(std::string(4, 'x'), std::string(small, 4));
    char room[8];
    EXPECT_EQ(3u, reqGetVarBuf(&s, bv, sizeof room, room));
    EXPECT_STREQ("ABC", room);
}

} // namespace
