// Unit tests of webadmin/detail: bounded appends, the line break rule and the TLS error
// queue as "SSL:" lines, in buffers of every small size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/sslerr.h>

#include "webadmin/tvp/detail.h"

namespace {

// A buffer of size bytes with a guard byte behind it.
struct Buffer {
    explicit Buffer(size_t size) : bytes(size + 1, '\x7f'), size(size) {
        detailClear(size, bytes.data());
    }
    std::string text() const { return size > 0 ? std::string(bytes.data()) : std::string(); }
    bool guarded() const { return bytes[size] == '\x7f'; }
    std::vector<char> bytes;
    size_t size;
};

TEST(Detail, AppendsAreCutAtTheSize) {
    struct Case {
        size_t size;
        const char* want;
    } cases[] = {{0, ""},      {1, ""},       {2, "a"},      {5, "abc1"},
                 {6, "abc12"}, {7, "abc123"}, {64, "abc123"}};
    for (const Case& c : cases) {
        Buffer b(c.size);
        detailAppend(c.size, b.bytes.data(), "%s", "abc");
        detailAppend(c.size, b.bytes.data(), "%d", 123);
        EXPECT_EQ(c.want, b.text()) << c.size;
        EXPECT_TRUE(b.guarded()) << c.size;
    }
}

TEST(Detail, LineBreakOnlyAfterTextAndWithRoom) {
    struct Case {
        size_t size;
        const char* first;
        const char* want;
    } cases[] = {
        {32, "", "next"},                               // nothing before: no break
        {32, "one", "one\r\nnext"},                     // room: a break
        {6, "one", "one\r\n"},                          // two bytes free: still a break
        {7, "one", "one\r\nn"},     {5, "one", "onen"}, // one byte free: no break, the text goes on
        {4, "one", "one"},                              // full
    };
    for (const Case& c : cases) {
        Buffer b(c.size);
        detailAppend(c.size, b.bytes.data(), "%s", c.first);
        detailNewLine(c.size, b.bytes.data());
        detailAppend(c.size, b.bytes.data(), "next");
        EXPECT_EQ(c.want, b.text()) << c.size << " " << c.first;
        EXPECT_TRUE(b.guarded());
    }
}

TEST(Detail, TlsErrorQueueAsLines) {
    OPENSSL_init_ssl(0, nullptr); // the library's texts, as making a TLS context loads them
    auto raise2 = [] {
        ERR_clear_error();
        ERR_raise(ERR_LIB_SSL, SSL_R_UNSUPPORTED_PROTOCOL);
        ERR_raise(ERR_LIB_SSL, SSL_R_WRONG_VERSION_NUMBER);
    };
    raise2();
    Buffer big(1024);
    detailSslErrors(big.size, big.bytes.data());
    std::string text = big.text();
    size_t br = text.find("\r\n");
    ASSERT_NE(std::string::npos, br) << text;
    EXPECT_EQ(0u, text.find("SSL: error:"));
    EXPECT_NE(std::string::npos, text.find("SSL routines")) << text;
    EXPECT_EQ(br + 2, text.find("SSL: error:", br)) << text;
    EXPECT_EQ(std::string::npos, text.find("\r\n", br + 2)) << "two entries, two lines";
    EXPECT_NE(' ', text.back());
    EXPECT_EQ(0u, ERR_peek_error()) << "the queue is cleared";

    // A line is started only while more than 7 bytes are free; the queue is drained.
    for (size_t size : {1, 7, 8, 9, 20}) {
        raise2();
        Buffer b(size);
        detailSslErrors(size, b.bytes.data());
        std::string t = b.text();
        if (size <= 8)
            EXPECT_EQ("", t) << size;
        else
            EXPECT_EQ(std::string("SSL: error:").substr(0, size - 1), t.substr(0, 11)) << size;
        EXPECT_EQ(std::string::npos, t.find("\r\n")) << size;
        EXPECT_TRUE(b.guarded());
        EXPECT_EQ(0u, ERR_peek_error());
    }
}

} // namespace
