// The TLS layer: reading the "SSL-" keys with their errors and warnings, inheritance
// along the parent chain, contexts and their failures, and handshakes over a local
// socket pair (versions, peer verification, revocation, server names, moving write
// buffers, closes without close_notify, session tickets across key rotations, the
// accept step's stop before a full handshake). Certificates come from certs.py.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/net/nethost.h"
#include "server/tls/tls.h"
#include "tests/common/cfgdoc.h"
#include "tests/common/testcerts.h"
#include "tests/common/tlspair.h"

namespace {

std::string el(const std::string& name, const std::string& value) {
    // The value is inserted without escaping, so it must not contain characters that XML treats as
    // markup.
    return "<" + name + ">" + value + "</" + name + ">";
}
std::string certKey(const std::string& leaf) {
    // The chain file carries the leaf together with its issuer, so a server set up from it can
    // send the intermediate that a client needs to reach the root.
    return el("SSL-certificate-file", testCert(leaf + ".chain.pem")) +
           el("SSL-key-file", testCert(leaf + ".key"));
}

using ConfigPtr = std::unique_ptr<SslConfig, FreeWith<sslReleaseConfig>>;
using CtxPtr = std::unique_ptr<SSL_CTX, FreeWith<sslFreeContext>>;

// Settings of <x>body</x>; none when reading failed.
ConfigPtr readSettings(const std::string& body, SslConfig* parent = nullptr) {
    // The document is destroyed when this function returns while the settings stay in use, so they
    // must not point into it.
    TestDoc d("<x>" + body + "</x>", "x");
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns one.
    EXPECT_NE(d.root, nullptr);
    SslConfig* c = nullptr;
    if (!sslReadConfig(d.root, &c, parent)) return nullptr;
    return ConfigPtr(c);
}

std::string subjectCN(X509* x) {
    if (!x) return "(none)";
    // Starting empty keeps a subject without a common name, which gives "", apart from a missing
    // certificate, which gives "(none)".
    char cn[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    return cn;
}

std::string contextCN(SSL_CTX* ctx) { return subjectCN(SSL_CTX_get0_certificate(ctx)); }

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testCertDir();
        // OpenSSL keeps its error queue per thread, so errors left by an earlier test would
        // otherwise show up in this one's results.
        ERR_clear_error();
    }
    // Holds the captured messages, each with its source and level in front: "log 1 Main.NET ..."
    // for the log and "cfg 2 ..." for the configuration reader.
    Captured got;
};

// ---- reading ----------------------------------------------------------------------

TEST_F(TlsTest, ReadErrorsAndWarnings) {
    std::string dir = testCertDir();
    std::string garbage = dir + "/garbage.txt";
    std::ofstream(garbage) << "this is no PEM file\n";
    std::string enc = testCert("server-encrypted.key");
    std::string missing = dir + "/missing.pem";
    // Many failures give two texts: one from the TLS code naming the file, and one from the reader
    // naming the element. Opening a file that is missing is logged at level 1, failing to read a
    // key from an open file at level 0. A key that does not fit is found at reading here because
    // certificate and key stand in the same element; split over two levels, the mismatch appears
    // when the context is built, as ContextFailures shows. An expired certificate is a warning and
    // the settings are still read.
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        std::vector<std::string> want; // parts of the captured text, in any order
    } cases[] = {
        {"missing certificate file",
         el("SSL-certificate-file", missing),
         false,
         {"log 1 Main.NET Error opening certificate chain file " + missing,
          "<SSL-certificate-file>, Unable to set certificate file: " + missing}},
        {"certificate file without certificates",
         el("SSL-certificate-file", garbage),
         false,
         {"log 1 Main.NET Error reading certificate chain file " + garbage,
          "Unable to set certificate file: " + garbage}},
        {"missing key file",
         el("SSL-key-file", missing),
         false,
         {"log 1 Main.NET Error opening private key file " + missing,
          "<SSL-key-file>, Unable to set private key file: " + missing}},
        {"key file without a key",
         el("SSL-key-file", garbage),
         false,
         {"log 0 Main.NET Error reading private key file " + garbage,
          "Unable to set private key file: " + garbage}},
        {"encrypted key without password",
         el("SSL-key-file", enc),
         false,
         {"log 1 Main.NET File " + enc + " requires a password",
          "log 0 Main.NET Error reading private key file " + enc,
          "Unable to set private key file: " + enc}},
        {"encrypted key with a wrong password",
         el("SSL-key-file", enc) + el("SSL-key-password", "wrong"),
         false,
         {"log 0 Main.NET Error reading private key file " + enc}},
        {"encrypted key with its password",
         el("SSL-key-file", enc) + el("SSL-key-password", testCertKeyPassword()),
         true,
         {}},
        {"key of another certificate in the same element",
         el("SSL-certificate-file", testCert("server-rsa.pem")) +
             el("SSL-key-file", testCert("server-ec.key")),
         false,
         {"log 1 Main.NET Private key does not match the certificate public key",
          "<SSL-key-file>, Unable to set private key file: " + testCert("server-ec.key")}},
        {"key of its certificate", certKey("server-ec"), true, {}},
        {"missing CA file",
         el("SSL-ca-file", missing),
         false,
         {"<SSL-ca-file>, Unable to set CA certificates file: " + missing}},
        {"CA file that is a folder",
         el("SSL-ca-file", dir),
         false,
         {"Unable to set CA certificates file: " + dir}},
        {"CA file without certificates",
         el("SSL-ca-file", garbage),
         false,
         {"log 1 Main.NET Error loading CA certificates file: " + garbage,
          "Unable to set CA certificates file: " + garbage}},
        {"unknown minimum version", el("SSL-min-version", "TLSV2"), false, {"Unknown value"}},
        {"unknown verification", el("SSL-verify-peer", "ALWAYS"), false, {"Unknown value"}},
        {"depth above 20", el("SSL-verify-depth", "21"), false, {"<SSL-verify-depth>"}},
        {"file name too long",
         el("SSL-certificate-file", std::string(513, 'a')),
         false,
         {"String value is too long"}},
        {"expired certificate",
         el("SSL-certificate-file", testCert("expired.pem")),
         true,
         {"cfg 2 ", "The certificate in " + testCert("expired.pem") + " expired on 2021-01-01"}},
        {"certificate expiring soon",
         el("SSL-certificate-file", testCert("expiring-10.pem")),
         true,
         {"The certificate in " + testCert("expiring-10.pem") + " expires on "}},
        {"words ignore case and blanks",
         el("SSL-min-version", " tlsv1.2 ") + el("SSL-verify-peer", "optional"),
         true,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        got.clear();
        ConfigPtr s = readSettings(c.body);
        EXPECT_EQ(s != nullptr, c.ok) << got.text();
        for (const auto& w : c.want)
            EXPECT_TRUE(got.has(w)) << "want \"" << w << "\" in:\n" << got.text();
        EXPECT_FALSE(got.has(testCertKeyPassword())) << "the password is never logged";
    }
}

TEST_F(TlsTest, PasswordPromptIsToldOnce) {
    std::string enc = testCert("server-encrypted.key");
    EXPECT_EQ(readSettings(el("SSL-key-file", enc)), nullptr);
    // A count is needed here, since a mere search for the text would also pass if the message were
    // repeated for one read.
    EXPECT_EQ(got.count("requires a password"), 1) << got.text();
}

TEST_F(TlsTest, KeyReadableByOthersIsWarned) {
    std::string key = testCertDir() + "/open.key";
    // A copy is used so that changing the mode leaves the shared key untouched; overwriting lets
    // the test run again in the same directory.
    std::filesystem::copy_file(testCert("server-ec.key"), key,
                               std::filesystem::copy_options::overwrite_existing);
    // 0644 gives others the read bit and must warn, 0600 must not. The key is accepted in both
    // cases, so the warning does not stop the server from using it.
    for (mode_t mode : {0644, 0600}) {
        SCOPED_TRACE(mode);
        got.clear();
        ASSERT_EQ(chmod(key.c_str(), mode), 0);
        EXPECT_NE(readSettings(el("SSL-key-file", key)), nullptr);
        EXPECT_EQ(got.has("cfg 2 ") &&
                      got.has("The private key file " + key + " can be read by every user"),
                  mode == 0644)
            << got.text();
    }
}

TEST_F(TlsTest, HasCertificateNeedsBothAlongTheChain) {
    std::string cert = el("SSL-certificate-file", testCert("server-rsa.chain.pem"));
    std::string key = el("SSL-key-file", testCert("server-rsa.key"));
    ConfigPtr top = readSettings(cert);
    ConfigPtr both = readSettings(key, top.get());
    // An element that is present but empty differs from one that is absent: an absent certificate
    // name is looked up in the parent, an empty one ends the search, even though top still has a
    // certificate.
    ConfigPtr cleared = readSettings(el("SSL-certificate-file", ""), both.get());
    EXPECT_EQ(sslConfigHasCertificate(nullptr), 0);
    EXPECT_EQ(sslConfigHasCertificate(top.get()), 0) << "certificate without key";
    EXPECT_EQ(sslConfigHasCertificate(both.get()), 1) << "key here, certificate from the parent";
    EXPECT_EQ(sslConfigHasCertificate(cleared.get()), 0) << "an empty name stops inheritance";
}

TEST_F(TlsTest, ParentLivesAsLongAsItsChildren) {
    // A plain pointer, because the reference is given up by hand further down while the child is
    // still alive.
    SslConfig* top = nullptr;
    {
        TestDoc d("<x>" + certKey("server-ec") + "</x>", "x");
        ASSERT_EQ(sslReadConfig(d.root, &top, nullptr), 1);
    }
    ConfigPtr child = readSettings(el("SSL-cipher", "HIGH"), top);
    // This drops the caller's reference alone. The next check finds certificate and key in the
    // parent, so a child that held a bare pointer would read freed memory there.
    sslReleaseConfig(top); // the child keeps it
    EXPECT_EQ(sslConfigHasCertificate(child.get()), 1);
}

// ---- inheritance: server -> module -> host list -> host -------------------------------

TEST_F(TlsTest, InheritanceAlongFourLevels) {
    std::string rsa = certKey("server-rsa"), ec = certKey("server-ec");
    // An empty string means that the level sets nothing. In "each level one key" the server gives
    // the certificate and TLS 1.2, the module REQUIRE, the list depth 3 and the host the cipher
    // suite, and the context must show them together. Both server-rsa and server-ec have the
    // subject "localhost", so cn separates them from the wildcard certificate and from none, but
    // not from one another.
    struct Case {
        const char* name;
        std::string server, module, list, host;
        std::string cn;     // subject of the context certificate, "(none)"
        int minVersion;     // SSL_CTX_get_min_proto_version
        int verifyMode;     // SSL_CTX_get_verify_mode
        int depth;          // SSL_CTX_get_verify_depth (-1: library default)
        std::string cipher; // the context's first cipher name ("" no check)
    } cases[] = {
        {"server level only", rsa, "", "", "", "localhost", 0, SSL_VERIFY_NONE, -1, ""},
        {"host overrides server", rsa, "", "", certKey("wildcard"), "*.example.test", 0,
         SSL_VERIFY_NONE, -1, ""},
        {"each level one key", rsa + el("SSL-min-version", "TLSV1.2"),
         el("SSL-verify-peer", "REQUIRE"), el("SSL-verify-depth", "3"),
         el("SSL-cipher-TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256"), "localhost", TLS1_2_VERSION,
         SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, 3, "TLS_CHACHA20_POLY1305_SHA256"},
        {"nearest level wins", el("SSL-min-version", "TLSV1.1") + rsa,
         el("SSL-min-version", "TLSV1.2"), el("SSL-min-version", "TLSV1.3"), ec, "localhost",
         TLS1_3_VERSION, SSL_VERIFY_NONE, -1, ""},
        {"NONE leaves the library minimum", el("SSL-min-version", "TLSV1.3") + rsa, "", "",
         el("SSL-min-version", "NONE"), "localhost", 0, SSL_VERIFY_NONE, -1, ""},
        {"module certificate, list verification", "", ec, el("SSL-verify-peer", "OPTIONAL"), "",
         "localhost", 0, SSL_VERIFY_PEER, -1, ""},
        {"empty certificate file stops inheritance", rsa, "", "", el("SSL-certificate-file", ""),
         "(none)", 0, SSL_VERIFY_NONE, -1, ""},
        {"empty cipher suites fall back to the library's", "",
         el("SSL-cipher-TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256"), el("SSL-cipher-TLSv1.3", ""),
         rsa, "localhost", 0, SSL_VERIFY_NONE, -1, "TLS_AES_256_GCM_SHA384"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        got.clear();
        TestDoc d("<server>" + c.server + "<module-x>" + c.module + "<list>" + c.list + "<host>" +
                      c.host + "</host></list></module-x></server>",
                  "server");
        ASSERT_NE(d.root, nullptr);
        SslConfig* top = nullptr;
        ASSERT_EQ(sslReadConfig(d.root, &top, nullptr), 1) << got.text();
        ConfigPtr server(top);
        SslConfig* l = nullptr;
        // The module's settings get no read of their own, and the list is given the server level
        // as parent. The row with the certificate at module level therefore passes only if this
        // call also takes in the element around the list.
        ASSERT_EQ(sslReadListConfig(d.find("list"), &l, server.get()), 1) << got.text();
        ConfigPtr list(l);
        SslConfig* h = nullptr;
        ASSERT_EQ(sslReadConfig(d.find("host"), &h, list.get()), 1) << got.text();
        ConfigPtr host(h);
        // The second argument is 1 so that a host without a certificate still gets a context; with
        // 0 the row expecting "(none)" would fail to build, as in ContextFailures.
        CtxPtr ctx(sslCreateContext(host.get(), 1, nullptr));
        ASSERT_TRUE(ctx) << got.text();
        EXPECT_EQ(contextCN(ctx.get()), c.cn);
        // OpenSSL reports 0 when no minimum is set and the lowest version it supports applies.
        // That is also what NONE at the host gives, although the server level asks for TLS 1.3.
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), c.minVersion);
        EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), c.verifyMode);
        EXPECT_EQ(SSL_CTX_get_verify_depth(ctx.get()), c.depth);
        if (!c.cipher.empty()) {
            // OpenSSL puts the TLS 1.3 suites at the front of this list, so the first entry shows
            // whether the configured suite or the library's own order is in force.
            STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx.get());
            ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
            EXPECT_STREQ(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, 0)), c.cipher.c_str());
        }
    }
}

TEST_F(TlsTest, HostEntriesInheritFromServerAndModule) {
    TestDoc d("<server>" + certKey("server-rsa") + "<module-x><list>" +
                  el("SSL-verify-peer", "OPTIONAL") +
                  "<host><SSL-cipher>HIGH</SSL-cipher></host>"
                  "<host><SSL-certificate-file/></host>"
                  "<host><bind SSL=\"1\">127.0.0.1:1</bind><SSL-key-file/></host>"
                  "</list></module-x></server>",
              "server");
    SslConfig* top = nullptr;
    ASSERT_EQ(sslReadConfig(d.root, &top, nullptr), 1);
    // The list reader has no parent argument and takes the server level from this default. The
    // caller's reference can go right after, so the default must hold one of its own.
    sslSetServerDefaults(top);
    sslReleaseConfig(top);
    NetHostCfgList* list = nhReadHostConfig(d.find("list"), 10, 0);
    // The default is dropped before the hosts are examined. The checks below still find the
    // inherited certificate, so the entries themselves must keep the server level alive.
    sslSetServerDefaults(nullptr);
    ASSERT_NE(list, nullptr) << got.text();
    ASSERT_EQ(list->count, 3u);
    EXPECT_EQ(list->hosts[0].flags, NH_HOST_TLS) << "certificate and key from the server level";
    EXPECT_EQ(sslConfigHasCertificate(list->hosts[0].sslConfig), 1);
    // The empty <SSL-certificate-file/> blocks the server's certificate, and without certificate
    // or SSL bind the entry stays without TLS instead of failing.
    EXPECT_EQ(list->hosts[1].flags, 0u) << "no certificate: no TLS wanted";
    // Its key is cleared, so no usable pair is left, yet the bind asks for TLS. The flag records
    // the wish; whether a context can be built is decided later.
    EXPECT_EQ(list->hosts[2].flags, NH_HOST_TLS) << "an SSL bind wants TLS";
    CtxPtr ctx(sslCreateContext(list->hosts[0].sslConfig, 0, nullptr));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_PEER) << "from the list element";
    nhFreeHostConfig(list);

    // Client lists have no parent: the server level does not reach them.
    sslSetServerDefaults(nullptr);
    // The same element is read again with 1 as the last argument, which makes it a client list.
    NetHostCfgList* clients = nhReadHostConfig(d.find("list"), 10, 1);
    ASSERT_NE(clients, nullptr);
    EXPECT_EQ(sslConfigHasCertificate(clients->hosts[0].sslConfig), 0);
    nhFreeHostConfig(clients);
}

TEST_F(TlsTest, BrokenHostKeyFailsTheWholeList) {
    TestDoc d("<module-x><host/><host>" + el("SSL-key-file", testCertDir() + "/none.key") +
                  "</host></module-x>",
              "module-x");
    // The first host is valid on its own, but one unreadable key drops the list as a whole, so no
    // caller goes on with part of the hosts.
    EXPECT_EQ(nhReadHostConfig(d.root, 10, 0), nullptr);
    EXPECT_TRUE(got.has("Unable to set private key file")) << got.text();
}

// ---- contexts ---------------------------------------------------------------------------

TEST_F(TlsTest, ContextFailures) {
    std::string chainCrlFirst = testCertDir() + "/crl-first.pem";
    {
        std::ifstream crl(testCert("intermediate.crl.pem")), leaf(testCert("server-ec.chain.pem"));
        // The revocation list is written in front of the certificates, so the certificate loader
        // meets a PEM block of another type first and has to go past it.
        std::ofstream(chainCrlFirst) << crl.rdbuf() << leaf.rdbuf();
    }
    // hook is the second argument of sslCreateContext: with 1 a name resolver may supply a
    // certificate later, so having none is no error. Bad cipher settings are logged but the
    // context is still built. In the row with a parent, the certificate comes from the level above
    // and the key from the host, so reading accepts both and the mismatch stops the build. parent
    // stands last with a default so that the other rows can leave it out.
    struct Case {
        const char* name;
        std::string body;
        int hook;
        bool built;
        std::string message;  // through the sink ("" none)
        std::string cn;       // of a built context
        int chainLength;      // extra chain certificates of a built context
        std::string parent{}; // settings of the level above
    } cases[] = {
        {"certificate and key", certKey("server-rsa"), 0, true, "", "localhost", 1},
        {"key of another certificate from the level above",
         el("SSL-key-file", testCert("server-ec.key")), 0, false,
         "Private key does not match the certificate public key", "", 0,
         el("SSL-certificate-file", testCert("server-rsa.pem"))},
        {"no certificate without resolver", "", 0, false, "Certificate usage failed", "", 0},
        {"key only without resolver", el("SSL-key-file", testCert("server-ec.key")), 0, false,
         "Certificate usage failed", "", 0},
        {"no certificate with resolver", "", 1, true, "", "(none)", 0},
        {"bad cipher list goes on", certKey("server-ec") + el("SSL-cipher", "NO-SUCH-CIPHER"), 0,
         true, "Setting a list of ciphers for protocol TLSv1.2 and below failed", "localhost", 1},
        {"bad cipher suites go on",
         certKey("server-ec") + el("SSL-cipher-TLSv1.3", "TLS_NO_SUCH_SUITE"), 0, true,
         "Setting a cipher suite for protocol TLSv1.3 failed", "localhost", 1},
        {"revocation list before the certificate",
         el("SSL-certificate-file", chainCrlFirst) + el("SSL-key-file", testCert("server-ec.key")),
         0, true, "", "localhost", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigPtr parent = c.parent.empty() ? nullptr : readSettings(c.parent);
        ConfigPtr s = readSettings(c.body, parent.get());
        ASSERT_TRUE(s);
        // Messages from reading the settings are dropped, so the checks below see those of the
        // build alone.
        got.clear();
        CtxPtr ctx(sslCreateContext(s.get(), c.hook, nullptr));
        EXPECT_EQ(ctx != nullptr, c.built) << got.text();
        if (!c.message.empty())
            EXPECT_TRUE(got.has("log 1 Main.NET " + c.message)) << got.text();
        else
            EXPECT_EQ(got.count("Main.NET"), 0) << got.text();
        if (!ctx) continue;
        EXPECT_EQ(contextCN(ctx.get()), c.cn);
        // This list leaves out the context's own certificate: a file with leaf and intermediate
        // gives 1. The stack belongs to the context and must not be freed here.
        STACK_OF(X509)* chain = nullptr;
        SSL_CTX_get0_chain_certs(ctx.get(), &chain);
        EXPECT_EQ(chain ? sk_X509_num(chain) : 0, c.chainLength);
    }
}

TEST_F(TlsTest, MismatchWritesNoLibraryQueue) {
    // Certificate and key are read at different levels, so the mismatch is left for the build to
    // find.
    ConfigPtr top = readSettings(el("SSL-certificate-file", testCert("server-rsa.pem")));
    ConfigPtr s = readSettings(el("SSL-key-file", testCert("server-ec.key")), top.get());
    got.clear();
    EXPECT_EQ(sslCreateContext(s.get(), 0, nullptr), nullptr);
    // OpenSSL queues an error of its own for a key that does not match. Exactly one line shows
    // that the queue is not logged after the explanation.
    EXPECT_EQ(got.count("Main.NET"), 1) << "only the mismatch text:\n" << got.text();
}

TEST_F(TlsTest, StaleLibraryErrorsDoNotFailABuild) {
    ConfigPtr s = readSettings(certKey("server-rsa"));
    // An error some earlier step left in this thread's queue.
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    // A build that judged its success by whether the error queue is empty would fail here,
    // although nothing in it went wrong.
    CtxPtr ctx(sslCreateContext(s.get(), 0, nullptr));
    EXPECT_TRUE(ctx) << got.text();
}

TEST_F(TlsTest, ContextModes) {
    ConfigPtr s = readSettings(certKey("server-ec"));
    CtxPtr ctx(sslCreateContext(s.get(), 0, nullptr));
    ASSERT_TRUE(ctx);
    // Partial writes and moving write buffers belong together: after a write that could not
    // finish, the rest may be offered from another address, which RetryFromAMovedBuffer does. The
    // option checked last makes an end of the connection without close_notify count as a normal
    // close, which CloseWithoutNotifyIsAClose relies on.
    long mode = SSL_CTX_get_mode(ctx.get());
    EXPECT_TRUE(mode & SSL_MODE_ENABLE_PARTIAL_WRITE);
    EXPECT_TRUE(mode & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    EXPECT_TRUE(mode & SSL_MODE_RELEASE_BUFFERS);
    EXPECT_TRUE(mode & SSL_MODE_AUTO_RETRY) << "a read goes on past a session ticket";
    EXPECT_TRUE(SSL_CTX_get_options(ctx.get()) & SSL_OP_IGNORE_UNEXPECTED_EOF);
}

TEST_F(TlsTest, HostContextStatusBits) {
    ConfigPtr good = readSettings(certKey("server-ec"));
    ConfigPtr none = readSettings("");
    NetHandler server{};
    server.log = {"T.HOST", -1};
    // A client handler differs in this one field and gets a context without a certificate, where a
    // server with the same settings fails.
    NetHandler client = server;
    client.client = 1;
    // A failed build has two outcomes. If TLS was wanted, the result stays 1, there is no context
    // and NH_HOST_TLS_FAILED is added to the flags. If it was required, the result is 0, the flags
    // stay as they were and the log names the reason.
    struct Case {
        const char* name;
        const NetHandler* handler;
        SslConfig* settings;
        uint32_t flags;
        int result;
        bool context;
        uint32_t flagsAfter;
        bool required; // "SSL is required" logged
    } cases[] = {
        {"no TLS wanted", &server, good.get(), 0, 1, false, 0, false},
        {"wanted and built", &server, good.get(), NH_HOST_TLS, 1, true, NH_HOST_TLS, false},
        {"wanted, fails", &server, none.get(), NH_HOST_TLS, 1, false,
         NH_HOST_TLS | NH_HOST_TLS_FAILED, false},
        {"required, fails", &server, none.get(), NH_HOST_TLS_REQUIRED, 0, false,
         NH_HOST_TLS_REQUIRED, true},
        {"client without certificate", &client, none.get(), NH_HOST_TLS, 1, true, NH_HOST_TLS,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        got.clear();
        NetHostCfg entry{};
        entry.flags = c.flags;
        entry.sslConfig = c.settings;
        // Starts as a non-null filler, so a null afterwards proves that the function wrote to it.
        // It is not a real context: if it were left in place, the sslFreeContext below would be
        // given an invalid address.
        SSL_CTX* ctx = reinterpret_cast<SSL_CTX*>(1);
        EXPECT_EQ(sslBuildHostContext(&entry, c.handler, nullptr, &ctx), c.result);
        EXPECT_EQ(ctx != nullptr, c.context);
        EXPECT_EQ(entry.flags, c.flagsAfter);
        EXPECT_EQ(got.has("log 1 T.HOST SSL is required but cannot be initialized"), c.required)
            << got.text();
        sslFreeContext(ctx);
    }
}

// ---- handshakes ---------------------------------------------------------------------------

CtxPtr serverContext(const std::string& body, int hook = 0) {
    // The settings are released when this function returns, while the context goes on being used,
    // so the context has to keep what it needs itself.
    ConfigPtr s = readSettings(body);
    EXPECT_TRUE(s);
    return CtxPtr(sslCreateContext(s.get(), hook, nullptr));
}

CtxPtr clientContext(const std::string& leaf = "", int maxVersion = 0,
                     const std::string& ca = testCert("ca.pem")) {
    // Without a leaf name, empty certificate and key paths are passed and the client presents no
    // certificate.
    return CtxPtr(testClientContext(ca, leaf.empty() ? "" : testCert(leaf + ".chain.pem"),
                                    leaf.empty() ? "" : testCert(leaf + ".key"), 0, maxVersion));
}

TEST_F(TlsTest, VersionsAndPeerVerification) {
    std::string ec = certKey("server-ec");
    std::string caInt = el("SSL-ca-file", testCert("ca-int.pem"));
    std::string caCrl = el("SSL-ca-file", testCert("ca-int-crl.pem"));
    // OPTIONAL lets a client come without a certificate, but one that is sent must still verify.
    // Revocation is checked when the CA file also holds revocation lists: the revoked certificate
    // passes with ca-int.pem and fails with ca-int-crl.pem. The depth counts the intermediates
    // between leaf and root, so a chain with one of them needs at least 1 and fails with 0.
    struct Case {
        const char* name;
        std::string server;
        std::string clientLeaf; // client certificate ("" none)
        int clientMax;          // client's highest version (0 library's)
        bool ok;
        const char* version; // negotiated, when ok
    } cases[] = {
        {"plain server authentication", ec, "", 0, true, "TLSv1.3"},
        {"TLS 1.2 client by default", ec, "", TLS1_2_VERSION, true, "TLSv1.2"},
        {"TLSV1.3 refuses TLS 1.2", ec + el("SSL-min-version", "TLSV1.3"), "", TLS1_2_VERSION,
         false, ""},
        {"NONE lets TLS 1.2 in", ec + el("SSL-min-version", "NONE"), "", TLS1_2_VERSION, true,
         "TLSv1.2"},
        {"OPTIONAL without client certificate", ec + caInt + el("SSL-verify-peer", "OPTIONAL"), "",
         0, true, "TLSv1.3"},
        {"REQUIRE without client certificate", ec + caInt + el("SSL-verify-peer", "REQUIRE"), "", 0,
         false, ""},
        {"OPTIONAL with a trusted certificate", ec + caInt + el("SSL-verify-peer", "OPTIONAL"),
         "client-subject-email", 0, true, "TLSv1.3"},
        {"OPTIONAL with an untrusted certificate", ec + caInt + el("SSL-verify-peer", "OPTIONAL"),
         "client-untrusted", 0, false, ""},
        {"CA file without CRLs checks no revocation", ec + caInt + el("SSL-verify-peer", "REQUIRE"),
         "revoked", 0, true, "TLSv1.3"},
        {"CA file with CRLs accepts a good certificate",
         ec + caCrl + el("SSL-verify-peer", "REQUIRE"), "client-san-email", 0, true, "TLSv1.3"},
        {"CA file with CRLs refuses a revoked one", ec + caCrl + el("SSL-verify-peer", "REQUIRE"),
         "revoked", 0, false, ""},
        {"depth 1 admits leaf, intermediate, root",
         ec + caInt + el("SSL-verify-peer", "REQUIRE") + el("SSL-verify-depth", "1"),
         "client-san-email", 0, true, "TLSv1.3"},
        {"depth 0 is too short for an intermediate",
         ec + caInt + el("SSL-verify-peer", "REQUIRE") + el("SSL-verify-depth", "0"),
         "client-san-email", 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CtxPtr server = serverContext(c.server);
        ASSERT_TRUE(server) << got.text();
        CtxPtr client = clientContext(c.clientLeaf, c.clientMax);
        TlsPair p(server.get(), client.get());
        // In TLS 1.3 a client can finish its own side before the server has judged the client
        // certificate, so the failure text gives the results of both ends.
        EXPECT_EQ(p.handshake(), c.ok)
            << "server " << p.serverResult << "/" << p.serverCode << " client " << p.clientResult
            << "/" << p.clientCode << "\n"
            << TlsPair::errors();
        // Rows that are meant to fail leave errors in the thread's queue, which would otherwise be
        // mixed into the next row's.
        ERR_clear_error();
        if (c.ok) {
            EXPECT_STREQ(SSL_get_version(p.server), c.version);
        }
    }
}

TEST_F(TlsTest, ServerSendsItsChainAndCaNames) {
    CtxPtr server =
        serverContext(certKey("server-rsa") + el("SSL-ca-file", testCert("ca-int.pem")) +
                      el("SSL-verify-peer", "OPTIONAL"));
    ASSERT_TRUE(server);
    CtxPtr client = clientContext();
    TlsPair p(server.get(), client.get());
    ASSERT_TRUE(p.handshake()) << TlsPair::errors();
    // OpenSSL also reports X509_V_OK when the peer sent no certificate, so this result counts only
    // together with the check of the received chain below.
    EXPECT_EQ(SSL_get_verify_result(p.client), X509_V_OK) << "chain up to the root";
    // On the client side this chain includes the server's own certificate; on the server side
    // OpenSSL leaves the peer's out. Hence 2 and not 1.
    STACK_OF(X509)* sent = SSL_get_peer_cert_chain(p.client);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sk_X509_num(sent), 2) << "leaf and intermediate";
    const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(p.client);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(sk_X509_NAME_num(names), 2) << "root and intermediate as acceptable CAs";
}

TEST_F(TlsTest, ClientContextVerifiesTheServer) {
    CtxPtr server = serverContext(certKey("untrusted"));
    ConfigPtr verify =
        readSettings(el("SSL-verify-peer", "REQUIRE") + el("SSL-ca-file", testCert("ca.pem")));
    ConfigPtr trusting = readSettings("");
    // The server is the same in both rounds, with a certificate that ca.pem does not cover. A
    // client whose settings ask for no verification accepts it, so checking the server has to be
    // switched on.
    for (auto [name, settings, ok] : {std::tuple{"verification on", verify.get(), false},
                                      std::tuple{"verification off", trusting.get(), true}}) {
        SCOPED_TRACE(name);
        CtxPtr client(sslCreateClientContext(settings, nullptr));
        ASSERT_TRUE(client);
        TlsPair p(server.get(), client.get());
        EXPECT_EQ(p.handshake(), ok) << TlsPair::errors();
        ERR_clear_error();
    }
}

// The resolver of the server-name tests: "b.test" gets the wildcard settings,
// "tls13.test" those with a TLS 1.3 minimum, "refuse.test" is refused.
SslConfig* g_wildcard = nullptr;
// Borrowed pointers: the test that installs the resolver owns the settings and must keep them
// alive for as long as handshakes may ask for them.
SslConfig* g_tls13 = nullptr;
std::vector<std::string> g_asked;

// A result of 0 refuses the connection and 1 lets it go on. A name without an entry, such as
// "a.test", returns 1 with *settings untouched, which leaves the host's own settings in force.
int testResolver(const char* name, uint16_t port, SslConfig** settings, NetHost*) {
    g_asked.push_back(std::string(name) + ":" + std::to_string(port));
    if (std::strcmp(name, "refuse.test") == 0) return 0;
    if (std::strcmp(name, "b.test") == 0) *settings = g_wildcard;
    if (std::strcmp(name, "tls13.test") == 0) *settings = g_tls13;
    return 1;
}

TEST_F(TlsTest, ServerNamesChooseSettings) {
    ConfigPtr wildcard = readSettings(certKey("wildcard"));
    ConfigPtr tls13 = readSettings(el("SSL-min-version", "TLSV1.3"));
    g_wildcard = wildcard.get();
    g_tls13 = tls13.get();
    sslSetServerNameResolver(testResolver);
    // The 1 makes the context ask the resolver for the client's name during the handshake.
    CtxPtr server = serverContext(certKey("server-ec"), 1);
    ASSERT_TRUE(server);
    // The settings behind "tls13.test" hold just a minimum version, so the client still sees the
    // host's certificate, "localhost". The last row shows that this minimum belongs to the one
    // name: a TLS 1.2 client gets through under "a.test" on the same context.
    struct Case {
        const char* name;
        const char* serverName; // none: the client sends no name
        int clientMax;
        bool ok;
        const char* cn; // the certificate the client sees
    } cases[] = {
        {"no name: host certificate", nullptr, 0, true, "localhost"},
        {"unknown name: host certificate", "a.test", 0, true, "localhost"},
        {"name with settings", "b.test", 0, true, "*.example.test"},
        {"name refused", "refuse.test", 0, false, ""},
        {"per-name minimum met", "tls13.test", 0, true, "localhost"},
        {"per-name minimum enforced", "tls13.test", TLS1_2_VERSION, false, ""},
        {"other names keep TLS 1.2", "a.test", TLS1_2_VERSION, true, "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        got.clear();
        g_asked.clear();
        // No CA file is given, since the rows look at which certificate arrives and not at whether
        // it is trusted.
        CtxPtr client = clientContext("", c.clientMax, "");
        TlsPair p(server.get(), client.get(), c.serverName);
        EXPECT_EQ(p.handshake(), c.ok) << TlsPair::errors() << got.text();
        ERR_clear_error();
        if (c.serverName) {
            // One handshake asks once, for TLS 1.2 and TLS 1.3 alike.
            ASSERT_EQ(g_asked.size(), 1u);
            EXPECT_EQ(g_asked[0], std::string(c.serverName) + ":0") << "local sockets: port 0";
        } else {
            EXPECT_TRUE(g_asked.empty()) << "no resolver call without a name";
        }
        if (c.ok) {
            EXPECT_EQ(subjectCN(SSL_get0_peer_certificate(p.client)), c.cn);
        }
    }
    // The resolver is process-wide and hands out pointers to settings that end with this test.
    sslSetServerNameResolver(nullptr);
}

TEST_F(TlsTest, ServerNameMinimumIsReported) {
    ConfigPtr tls13 = readSettings(el("SSL-min-version", "TLSV1.3"));
    g_tls13 = tls13.get();
    sslSetServerNameResolver(testResolver);
    CtxPtr server = serverContext(certKey("server-ec"), 1);
    // The host's settings alone would admit this TLS 1.2 client, as the first rows of
    // VersionsAndPeerVerification show, so the refusal has to come from the name's settings.
    CtxPtr client = clientContext("", TLS1_2_VERSION, "");
    TlsPair p(server.get(), client.get(), "tls13.test");
    EXPECT_FALSE(p.handshake());
    ERR_clear_error();
    sslSetServerNameResolver(nullptr);
    EXPECT_TRUE(got.has("The protocol version TLSv1.2 is below the minimum TLSV1.3 for the name "
                        "tls13.test"))
        << got.text();
    EXPECT_EQ(p.serverResult, SSL_IO_FAILED);
}

TEST_F(TlsTest, NoResolverAcceptsEveryName) {
    // The context is built for a resolver but none is installed. The name used below is one that
    // testResolver would refuse, so its acceptance shows that no earlier resolver is still in
    // place.
    sslSetServerNameResolver(nullptr);
    CtxPtr server = serverContext(certKey("server-ec"), 1);
    CtxPtr client = clientContext();
    TlsPair p(server.get(), client.get(), "refuse.test");
    EXPECT_TRUE(p.handshake()) << TlsPair::errors();
}

// ---- connections ------------------------------------------------------------------------

TEST_F(TlsTest, ReadWriteAndPending) {
    CtxPtr server = serverContext(certKey("server-ec"));
    CtxPtr client = clientContext();
    TlsPair p(server.get(), client.get());
    ASSERT_TRUE(p.handshake());
    char buffer[4];
    // These locals hide the fixture's member of the same name for the rest of the test.
    int got = 0, code = 0;
    // Nothing was sent yet, so the read reports that it has to wait, not an error or a close.
    EXPECT_EQ(sslRead(p.server, buffer, sizeof buffer, &got, &code), SSL_IO_WANT_READ);
    std::string text = "0123456789";
    int sent = 0;
    ASSERT_EQ(SSL_write(p.client, text.data(), static_cast<int>(text.size())), 10);
    ASSERT_TRUE(TlsPair::readSome(p.server, buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 4);
    // One record of 10 bytes was decrypted as a whole and 4 were taken. Waiting on the socket
    // would not report the other 6, so a caller has to ask sslPending before it waits.
    EXPECT_EQ(sslPending(p.server), 6) << "the rest waits inside the connection, not the socket";
    // Served from the decrypted rest; nothing new has been sent.
    EXPECT_EQ(sslRead(p.server, buffer, sizeof buffer, &got, &code), SSL_IO_DONE);
    EXPECT_EQ(sslWrite(p.server, "ok", 2, &sent, &code), SSL_IO_DONE);
    EXPECT_EQ(sent, 2);
    char desc[128];
    sslDescribe(p.server, sizeof desc, desc);
    EXPECT_STREQ(desc, "Protocol: TLSv1.3, cipher: TLS_AES_256_GCM_SHA384");
}

TEST_F(TlsTest, RetryFromAMovedBuffer) {
    CtxPtr server = serverContext(certKey("server-ec"));
    CtxPtr client = clientContext();
    TlsPair p(server.get(), client.get());
    ASSERT_TRUE(p.handshake());
    // One megabyte is meant to exceed what the socket pair can hold while the other side reads
    // nothing.
    std::vector<char> first(1 << 20, 'x');
    int sent = 0, code = 0, total = 0, r = SSL_IO_DONE;
    while (r == SSL_IO_DONE && total < static_cast<int>(first.size())) {
        r = sslWrite(p.server, first.data() + total, static_cast<int>(first.size()) - total, &sent,
                     &code);
        // The last round, which ends with SSL_IO_WANT_WRITE, is added too, so sslWrite must set
        // sent to 0 when it accepted nothing; an old value would skip bytes that were not
        // delivered.
        total += sent;
    }
    ASSERT_EQ(r, SSL_IO_WANT_WRITE) << "the socket pair fills up";
    // Held output grew meanwhile and now lives elsewhere, with the same bytes first.
    std::vector<char> moved(first.begin() + total, first.end());
    // OpenSSL accepts a retry that is longer than the pending write but refuses a shorter one. The
    // bytes it has already encrypted must come first again, so new output may just be appended.
    moved.insert(moved.end(), 100, 'y');
    std::vector<char> sink(1 << 16);
    int got = 0;
    // Empties the client's side until it has to wait, which makes room for the blocked write to
    // continue.
    while (sslRead(p.client, sink.data(), static_cast<int>(sink.size()), &got, &code) ==
           SSL_IO_DONE) {
    }
    r = sslWrite(p.server, moved.data(), static_cast<int>(moved.size()), &sent, &code);
    EXPECT_EQ(r, SSL_IO_DONE) << TlsPair::errors();
}

TEST_F(TlsTest, CloseWithoutNotifyIsAClose) {
    CtxPtr server = serverContext(certKey("server-ec"));
    CtxPtr client = clientContext();
    for (bool notify : {true, false}) {
        SCOPED_TRACE(notify ? "close_notify" : "plain close");
        TlsPair p(server.get(), client.get());
        ASSERT_TRUE(p.handshake());
        ASSERT_TRUE(p.exchange()) << "the client has read everything (no reset on close)";
        // SSL_shutdown sends the close_notify; in the other round the connection simply ends.
        if (notify) SSL_shutdown(p.client);
        close(p.clientFd);
        // Marks the descriptor as gone for the pair, because closing the same number twice could
        // hit a descriptor opened in between.
        p.clientFd = -1;
        char buffer[16];
        int got = 0, code = 0;
        // Both rounds must give the same result. The plain close depends on the option for
        // unexpected ends that ContextModes checks; without it OpenSSL 3 reports an error.
        EXPECT_EQ(sslRead(p.server, buffer, sizeof buffer, &got, &code), SSL_IO_CLOSED)
            << code << " " << TlsPair::errors();
    }
}

TEST_F(TlsTest, GarbageInsteadOfAHandshakeFails) {
    CtxPtr server = serverContext(certKey("server-ec"));
    CtxPtr client = clientContext();
    TlsPair p(server.get(), client.get());
    const char junk[] = "EHLO not a client hello\r\n";
    // The - 1 leaves out the literal's terminator. The bytes bypass the client's TLS object, so
    // the server meets plain text where a record should start.
    ASSERT_EQ(write(p.clientFd, junk, sizeof junk - 1), static_cast<ssize_t>(sizeof junk - 1));
    int code = 0;
    // The bytes are enough to judge the record header, so the handshake fails at once instead of
    // asking for more input.
    EXPECT_EQ(sslHandshake(p.server, 0, &code), SSL_IO_FAILED);
    EXPECT_EQ(code, SSL_ERROR_SSL);
    EXPECT_FALSE(TlsPair::errors().empty()) << "the queue says why";
}

TEST_F(TlsTest, ShutdownSendsCloseNotify) {
    CtxPtr server = serverContext(certKey("server-ec"));
    CtxPtr client = clientContext();
    TlsPair p(server.get(), client.get());
    EXPECT_EQ(sslShutdown(p.server), 0) << "nothing to close before the handshake";
    ASSERT_TRUE(p.handshake());
    EXPECT_EQ(sslShutdown(p.server), 1);
    char buffer[16];
    int got = 0, code = 0;
    EXPECT_EQ(sslRead(p.client, buffer, sizeof buffer, &got, &code), SSL_IO_CLOSED);
    // SSL_ERROR_ZERO_RETURN is OpenSSL's code for a close that the peer announced, so the server's
    // notification has arrived.
    EXPECT_EQ(code, SSL_ERROR_ZERO_RETURN);
}

// ---- session tickets and the long step -------------------------------------------------

int64_t g_clock = 0;
// Time moves only when a test changes g_clock, so key rotations need no waiting and fall at exact
// moments.
int64_t testClock() { return g_clock; }

// Tickets the client was given (its session cache calls this for each).
int g_tickets = 0;
int countTicket(SSL*, SSL_SESSION*) {
    g_tickets++;
    // With 0 OpenSSL keeps ownership of the session; returning 1 would claim a reference that this
    // function would then have to free.
    return 0; // not kept: the test holds its own reference
}

class TicketTest : public TlsTest {
protected:
    void SetUp() override {
        TlsTest::SetUp();
        // The rows below count from this moment; with a rotation every 100, the key in use at 1000
        // is the previous one from 1100 on.
        g_clock = 1000;
        sslSetTicketClock(testClock);
        sslSetTicketKeyRotation(100);
    }
    void TearDown() override {
        // Clock and rotation are process-wide; null and 0 take the test's values back so that they
        // do not reach later tests.
        sslSetTicketClock(nullptr);
        sslSetTicketKeyRotation(0);
    }
    // A client context that counts the tickets it receives, up to version max.
    static CtxPtr countingClient(int max) {
        CtxPtr c = clientContext("", max);
        // OpenSSL calls the new-session callback on a client only while client caching is switched
        // on, so the tickets would go uncounted without this.
        SSL_CTX_set_session_cache_mode(c.get(), SSL_SESS_CACHE_CLIENT);
        SSL_CTX_sess_set_new_cb(c.get(), countTicket);
        return c;
    }
    // One connection (resuming session when given): whether it resumed, and its
    // session in *next (a new reference) when asked.
    static bool connect(SSL_CTX* server, SSL_CTX* client, SSL_SESSION* session,
                        SSL_SESSION** next = nullptr) {
        TlsPair p(server, client, nullptr, session);
        EXPECT_TRUE(p.handshake()) << TlsPair::errors();
        // In TLS 1.3 the ticket follows the handshake as a separate message. The client has to
        // read once before closing, or its session would hold no ticket to resume with.
        EXPECT_TRUE(p.exchange()) << "the ticket is read";
        bool reused = SSL_session_reused(p.server) == 1;
        // The session is handed over with a reference of its own, which goes to the caller through
        // next or is freed here.
        SSL_SESSION* s = p.closeKeepingSession();
        if (next)
            *next = s;
        else
            SSL_SESSION_free(s);
        return reused;
    }
};

TEST_F(TicketTest, TicketsAcrossKeyRotations) {
    // A ticket issued at 1000 resumes at 1099 under the same key and at 1150 or 1199 under the
    // previous one. At 1200 the second rotation has removed its key, and the connection falls back
    // to a full handshake instead of failing.
    struct Case {
        const char* name;
        int version;   // client's highest
        int64_t after; // seconds after the ticket was issued (rotation every 100)
        bool reused;
    } cases[] = {
        {"TLS 1.3 at once", TLS1_3_VERSION, 0, true},
        {"TLS 1.3 later under the same key", TLS1_3_VERSION, 99, true},
        {"TLS 1.3 under the previous key", TLS1_3_VERSION, 150, true},
        {"TLS 1.3 two rotations later: full handshake", TLS1_3_VERSION, 200, false},
        {"TLS 1.2 at once", TLS1_2_VERSION, 0, true},
        {"TLS 1.2 under the previous key", TLS1_2_VERSION, 199, true},
        {"TLS 1.2 two rotations later: full handshake", TLS1_2_VERSION, 250, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows start from the same time with a new server context, so no row inherits rotated
        // keys.
        g_clock = 1000;
        CtxPtr server = serverContext(certKey("server-ec"));
        CtxPtr client = countingClient(c.version);
        SSL_SESSION* ticket = nullptr;
        // The first connection has no session to offer and must not count as resumed; it supplies
        // the ticket for the second.
        EXPECT_FALSE(connect(server.get(), client.get(), nullptr, &ticket));
        g_clock += c.after;
        EXPECT_EQ(connect(server.get(), client.get(), ticket), c.reused);
        SSL_SESSION_free(ticket);
    }
}

TEST_F(TicketTest, OneTicketPerHandshakeRenewedOnResumption) {
    CtxPtr server = serverContext(certKey("server-ec"));
    CtxPtr client = countingClient(0);
    SSL_SESSION* first = nullptr;
    SSL_SESSION* second = nullptr;
    // The counter is global and goes up in other tests too.
    g_tickets = 0;
    EXPECT_FALSE(connect(server.get(), client.get(), nullptr, &first));
    // OpenSSL's default is two tickets after a full TLS 1.3 handshake, so 1 shows that the server
    // context sets the number itself.
    EXPECT_EQ(g_tickets, 1) << "a full handshake";
    g_clock += 150;
    EXPECT_TRUE(connect(server.get(), client.get(), first, &second));
    EXPECT_EQ(g_tickets, 2) << "a resumed one brings the next ticket, under the current key";
    // The clock is now 250 past the first ticket and 100 past the second. The first has seen two
    // rotations and its key is gone; the second was issued under the following key, which is still
    // kept as the previous one.
    g_clock += 100;
    EXPECT_FALSE(connect(server.get(), client.get(), first)) << "the first ticket's key is gone";
    EXPECT_TRUE(connect(server.get(), client.get(), second)) << "the renewed ticket resumes";
    SSL_SESSION_free(first);
    SSL_SESSION_free(second);
}

TEST_F(TicketTest, KeysBelongToTheirContext) {
    CtxPtr server = serverContext(certKey("server-ec"));
    // Both contexts are built from the same certificate and key, so the refusal below comes from
    // the ticket keys and not from a difference in settings.
    CtxPtr other = serverContext(certKey("server-ec"));
    CtxPtr client = countingClient(0);
    SSL_SESSION* ticket = nullptr;
    connect(server.get(), client.get(), nullptr, &ticket);
    EXPECT_FALSE(connect(other.get(), client.get(), ticket)) << "another host's context";
    // The refused attempt does not use the ticket up: the context that issued it still accepts it.
    EXPECT_TRUE(connect(server.get(), client.get(), ticket));
    SSL_SESSION_free(ticket);
}

TEST_F(TicketTest, AcceptStepStopsOnlyBeforeAFullHandshake) {
    CtxPtr server = serverContext(certKey("server-rsa"));
    CtxPtr client = countingClient(0);
    SSL_SESSION* ticket = nullptr;
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        CtxPtr c = clientContext("", version);
        {
            TlsPair full(server.get(), c.get());
            // Makes the pair run the server side in its accept step, which stops before the costly
            // part of a full handshake; stops counts how often that happened.
            full.acceptStep = true;
            ASSERT_TRUE(full.handshake()) << TlsPair::errors();
            EXPECT_EQ(full.stops, 1) << "the key exchange and signature wait for the next step";
            ASSERT_TRUE(full.exchange());
            // Takes the session out before the block ends, so that it survives the first pair and
            // can be offered to the second.
            ticket = full.closeKeepingSession();
        }
        TlsPair resumed(server.get(), c.get(), nullptr, ticket);
        resumed.acceptStep = true;
        ASSERT_TRUE(resumed.handshake()) << TlsPair::errors();
        EXPECT_EQ(SSL_session_reused(resumed.server), 1);
        // A resumption needs no certificate signature, so there is no reason to hand it to a later
        // step, and the accept step may finish it.
        EXPECT_EQ(resumed.stops, 0) << "a resumption runs through";
        SSL_SESSION_free(ticket);
        ticket = nullptr;
    }
}

TEST_F(TlsTest, NewConnectionWithoutContext) {
    // A missing context gives no connection instead of a crash, and the three release functions
    // accept null, so cleanup code can call them without checking first.
    EXPECT_EQ(sslNewConnection(nullptr, 0, nullptr), nullptr);
    sslFreeConnection(nullptr);
    sslFreeContext(nullptr);
    sslReleaseConfig(nullptr);
}

} // namespace
