// Client-certificate user names: reading "cert-username" with its warnings, and the
// lookup on certificates made by certs.py (subject attributes, SAN e-mail and other
// names, their order, case folding, values with a NUL, unverified certificates), and
// the answers and messages of a session's lookup over a real handshake.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>

#include "server/tls/certuser.h"
#include "server/tls/tls.h"
#include "tests/common/cfgdoc.h"
#include "tests/common/testcerts.h"
#include "tests/common/tlspair.h"

namespace {

using CfgPtr = std::unique_ptr<CertUserCfg, FreeWith<certUserRelease>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;

// A missing file or unreadable certificate gives an empty pointer. The function returns a value,
// so it can only use EXPECT, not ASSERT, and the calling test goes on after the failure.
X509Ptr loadCert(const std::string& name) {
    FILE* f = std::fopen(testCert(name + ".pem").c_str(), "r");
    EXPECT_NE(f, nullptr) << name;
    X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    return X509Ptr(x);
}

// Settings of <x>body</x>; none when there are none or reading failed (*ok says).
CfgPtr readSettings(const std::string& body, bool* ok = nullptr, CertUserCfg* parent = nullptr) {
    // The document is gone when this function returns while the settings live on, so the tests
    // also depend on the settings keeping nothing that points into it.
    TestDoc d("<x>" + body + "</x>", "x");
    CertUserCfg* c = nullptr;
    int r = certUserReadConfig(d.root, &c, parent);
    if (ok) *ok = r == 1;
    // The pointer takes over the one reference that reading handed out and gives it back through
    // certUserRelease.
    return CfgPtr(c);
}

std::string cu(const std::string& inner) { return "<cert-username>" + inner + "</cert-username>"; }

class CertUserTest : public ::testing::Test {
protected:
    void SetUp() override { testCertDir(); }
    // Collects the messages of the configuration reader. Tests search it for warnings and print it
    // when an expectation fails.
    Captured got;
};

TEST_F(CertUserTest, ReadingWarnsAndSkips) {
    // An unusable name costs only a warning and the reading still succeeds, while a bad yes/no
    // value makes it fail. With eight names in <dn>, the first seven are taken and the eighth,
    // emailAddress, is warned about although it is a known name.
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        std::vector<std::string> warnings; // the words warned about, in order
    } cases[] = {
        {"known names",
         cu("<dn>emailAddress CN 2.5.4.45 UID</dn><san-email>yes</san-email>"),
         true,
         {}},
        {"unknown and long names",
         cu("<dn>CN noSuchAttribute " + std::string(32, 'a') + "</dn>"),
         true,
         {"noSuchAttribute", std::string(32, 'a')}},
        {"eighth name", cu("<dn>CN SN GN UID O OU L emailAddress</dn>"), true, {"emailAddress"}},
        {"other-name types",
         cu("<san-othername>msUPN 1.3.6.1.4.1.99999.1 not-an-oid</san-othername>"),
         true,
         {"not-an-oid"}},
        {"invalid san-email", cu("<san-email>perhaps</san-email>"), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the warnings of the case before would be added to the count below.
        got.clear();
        bool ok = false;
        CfgPtr s = readSettings(c.body, &ok);
        EXPECT_EQ(ok, c.ok) << got.text();
        EXPECT_EQ(s != nullptr, c.ok);
        // The exact count catches warnings too many; the loop below only proves that the wanted
        // ones are there.
        EXPECT_EQ(got.count("Invalid name"), static_cast<int>(c.warnings.size())) << got.text();
        for (const auto& w : c.warnings) {
            // A case does not say which element its word stands in, so either one is accepted. The
            // level is looked for separately.
            bool warned = got.has("<dn>, Invalid name \"" + w + "\"") ||
                          got.has("<san-othername>, Invalid name \"" + w + "\"");
            EXPECT_TRUE(warned && got.has("cfg 2 ")) << w << "\n" << got.text();
        }
    }
}

TEST_F(CertUserTest, WithoutTheElementTheParentIsShared) {
    bool ok = false;
    CfgPtr parent = readSettings(cu("<dn>CN</dn>"));
    // The same object comes back with a reference of its own, so parent and shared each release
    // one and neither may be left out.
    CfgPtr shared = readSettings("<other/>", &ok, parent.get());
    EXPECT_TRUE(ok);
    EXPECT_EQ(shared.get(), parent.get()) << "one more reference on the parent";
    CfgPtr none = readSettings("", &ok, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(none, nullptr);
    // The element is there but empty, which makes new settings that look for nothing; this differs
    // from leaving the element out, where the parent applies.
    CfgPtr own = readSettings(cu(""), &ok, parent.get());
    EXPECT_NE(own.get(), parent.get()) << "an element of its own inherits nothing";
    X509Ptr alice = loadCert("client-subject-email");
    EXPECT_EQ(certUserMatch(alice.get(), X509_V_OK, own.get(), nullptr, 0, nullptr), 0)
        << "an empty element finds nothing";
    // The parent's CN setting finds a name in the same certificate, which shows that the 0 above
    // comes from the empty settings and not from the certificate.
    EXPECT_EQ(certUserMatch(alice.get(), X509_V_OK, shared.get(), nullptr, 0, nullptr), 1);
}

// Subject attributes are tried in the order of the settings, then the alternative names in the
// order of the certificate. So <san-email> listed before <san-othername> can still give
// carol-test, an other name. A given user is compared with folded case, but the certificate's
// spelling is returned: "alice example" gives "Alice Example".
TEST_F(CertUserTest, Lookups) {
    const char* none = nullptr;
    struct Case {
        const char* name;
        const char* cert;
        std::string settings;
        const char* user; // none: ask for the name
        int want;
        std::string found; // the certificate's value returned
    } cases[] = {
        // Subject attributes in configured order.
        {"e-mail before CN", "client-subject-email", "<dn>emailAddress CN</dn>", none, 1,
         "alice@example.test"},
        {"CN before e-mail", "client-subject-email", "<dn>CN emailAddress</dn>", none, 1,
         "Alice Example"},
        {"dotted identifier", "client-subject-email", "<dn>0.9.2342.19200300.100.1.1</dn>", none, 1,
         "alice"},
        {"missing attribute skipped", "client-san-email", "<dn>emailAddress CN</dn>", none, 1,
         "Bob"},
        {"given name, case folded", "client-subject-email", "<dn>emailAddress</dn>",
         "ALICE@Example.Test", 1, "alice@example.test"},
        {"given name not there", "client-subject-email", "<dn>emailAddress CN</dn>", "bob", 0, ""},
        {"second attribute matches", "client-subject-email", "<dn>emailAddress CN</dn>",
         "alice example", 1, "Alice Example"},
        // Subject alternative names, in certificate order, after the subject.
        {"first SAN e-mail", "client-san-email", "<san-email>1</san-email>", none, 1,
         "bob@example.test"},
        {"second SAN e-mail, folded", "client-san-email", "<san-email>1</san-email>",
         "robert@example.TEST", 1, "Robert@Example.TEST"},
        {"subject before SAN", "client-san-email", "<dn>CN</dn><san-email>1</san-email>", none, 1,
         "Bob"},
        {"SAN when the subject does not match", "client-san-email",
         "<dn>CN</dn><san-email>1</san-email>", "bob@example.test", 1, "bob@example.test"},
        {"SAN e-mail off", "client-san-email", "<dn>emailAddress</dn>", "bob@example.test", 0, ""},
        {"UPN, SEQUENCE value skipped", "client-othername", "<san-othername>msUPN</san-othername>",
         none, 1, "carol@example.test"},
        {"other type by dotted identifier", "client-othername",
         "<san-othername>1.3.6.1.4.1.99999.1</san-othername>", none, 1, "carol-test"},
        {"certificate order across kinds", "client-othername",
         "<san-email>yes</san-email><san-othername>1.3.6.1.4.1.99999.1</san-othername>", none, 1,
         "carol-test"},
        {"unlisted other name ignored", "client-othername", "<san-othername>msUPN</san-othername>",
         "carol-test", 0, ""},
        // Values that hide a NUL are never names.
        {"NUL in CN, SAN e-mail and UPN skipped", "client-nul",
         "<dn>CN</dn><san-email>1</san-email><san-othername>msUPN</san-othername>", none, 1,
         "dave@example.test"},
        {"NUL value does not match its prefix", "client-nul", "<dn>CN</dn>", "evil", 0, ""},
        {"NUL SAN does not match its prefix", "client-nul", "<san-othername>msUPN</san-othername>",
         "dave@example.test", 0, ""},
        // Text types beyond ASCII.
        {"BMPString CN to UTF-8", "client-unicode", "<dn>CN</dn>", none, 1, "Ωmega Ärger"},
        {"Unicode case folding", "client-unicode", "<dn>CN</dn>", "ωMEGA äRGER", 1, "Ωmega Ärger"},
        {"BMPString UPN", "client-unicode", "<san-othername>msUPN</san-othername>", none, 1,
         "Ωmega@example.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        X509Ptr cert = loadCert(c.cert);
        CfgPtr s = readSettings(cu(c.settings));
        // Stops here because a lookup without settings answers 0, so the cases that want 0 would
        // pass without testing anything.
        ASSERT_TRUE(s) << got.text();
        char* name = nullptr;
        EXPECT_EQ(certUserMatch(cert.get(), X509_V_OK, s.get(), c.user, -1, &name), c.want);
        // name stays null when nothing matches, and an empty found stands for that in the table.
        EXPECT_EQ(name ? std::string(name) : "", c.found);
        // The returned name is allocated for the caller, who must free it.
        std::free(name);
    }
}

// Tells the three answers apart: 1 for a name found, 0 for none found or no settings, and -1 when
// there is no verified certificate to look in.
TEST_F(CertUserTest, OnlyVerifiedCertificatesCount) {
    X509Ptr cert = loadCert("client-subject-email");
    CfgPtr s = readSettings(cu("<dn>emailAddress</dn>"));
    EXPECT_EQ(certUserMatch(cert.get(), X509_V_OK, s.get(), nullptr, 0, nullptr), 1);
    EXPECT_EQ(certUserMatch(cert.get(), X509_V_ERR_CERT_UNTRUSTED, s.get(), nullptr, 0, nullptr),
              -1);
    EXPECT_EQ(certUserMatch(nullptr, X509_V_OK, s.get(), nullptr, 0, nullptr), -1);
    EXPECT_EQ(certUserMatch(cert.get(), X509_V_OK, nullptr, nullptr, 0, nullptr), 0)
        << "no settings";
    EXPECT_EQ(certUserFind(nullptr, s.get(), nullptr, 0, nullptr), -1);
    // The address is 5 + 1 + 12 = 18 characters long, so the XYZ behind it must not take part in
    // the comparison.
    EXPECT_EQ(certUserMatch(cert.get(), X509_V_OK, s.get(), "alice@example.testXYZ", 18, nullptr),
              1)
        << "the user's length counts, not its NUL";
}

// ---- a session's lookup over a real handshake ----------------------------------------

struct Logged {
    std::vector<std::string> lines;
    // A static function, as the lookup takes a plain callback; the object comes back through user.
    // The level goes in front of the text, so the leading 2 in the expected messages is the level.
    static void add(void* user, unsigned level, const char* text) {
        static_cast<Logged*>(user)->lines.push_back(std::to_string(level) + " " + text);
    }
};

class SessionLookup : public CertUserTest {
protected:
    // A server context that asks for client certificates and trusts the test CA, a
    // handshake with clientLeaf ("" none). The contexts are made anew on every call (the
    // connections made before keep theirs alive).
    std::unique_ptr<TlsPair> connect(const std::string& clientLeaf) {
        // OPTIONAL asks for a client certificate but lets the handshake succeed without one, which
        // the connections made with an empty leaf need.
        TestDoc d("<x><SSL-certificate-file>" + testCert("server-ec.chain.pem") +
                      "</SSL-certificate-file><SSL-key-file>" + testCert("server-ec.key") +
                      "</SSL-key-file><SSL-ca-file>" + testCert("ca-int.pem") +
                      "</SSL-ca-file><SSL-verify-peer>OPTIONAL</SSL-verify-peer></x>",
                  "x");
        SslConfig* settings = nullptr;
        EXPECT_EQ(sslReadConfig(d.root, &settings, nullptr), 1);
        sslFreeContext(serverCtx_);
        SSL_CTX_free(clientCtx_);
        serverCtx_ = sslCreateContext(settings, 0, nullptr);
        // The caller's reference ends here, before any handshake, so the context has to work
        // without it.
        sslReleaseConfig(settings);
        clientCtx_ = testClientContext(
            testCert("ca.pem"), clientLeaf.empty() ? "" : testCert(clientLeaf + ".chain.pem"),
            clientLeaf.empty() ? "" : testCert(clientLeaf + ".key"));
        auto p = std::make_unique<TlsPair>(serverCtx_, clientCtx_);
        // A failed handshake is reported but the pair is still returned, since ASSERT cannot be
        // used in a function with a result.
        EXPECT_TRUE(p->handshake()) << TlsPair::errors();
        return p;
    }
    // Frees the contexts of the last connect. The pairs are locals of the test body and are
    // destroyed before this runs.
    void TearDown() override {
        sslFreeContext(serverCtx_);
        SSL_CTX_free(clientCtx_);
    }
    SSL_CTX* serverCtx_ = nullptr;
    SSL_CTX* clientCtx_ = nullptr;
};

TEST_F(SessionLookup, AnswersAndMessages) {
    CfgPtr s = readSettings(cu("<dn>emailAddress</dn><san-email>1</san-email>"));
    auto with = connect("client-san-email");
    // This call replaces both contexts; the first connection stays usable because an SSL object
    // holds a reference to its SSL_CTX.
    auto without = connect("");
    const char* none = nullptr;
    struct Case {
        const char* name;
        SSL* connection;
        const char* user;
        const char* answer; // none: no answer
        const char* message;
    } cases[] = {
        {"name from the certificate", with->server, none, "bob@example.test", nullptr},
        {"given name, answered as given", with->server, "BOB@example.test", "BOB@example.test",
         nullptr},
        {"given name not covered", with->server, "bob", nullptr,
         "2 The username bob was not found in the certificate provided by host 127.0.0.1:5"},
        {"no client certificate", without->server, none, nullptr,
         "2 Certificate not provided by host 127.0.0.1:5"},
        {"no client certificate, given name", without->server, "bob", nullptr,
         "2 Certificate not provided by host 127.0.0.1:5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Logged log;
        char* answer =
            certUserForSession(c.connection, s.get(), c.user, -1, "127.0.0.1:5", Logged::add, &log);
        EXPECT_EQ(answer ? std::string(answer) : "(none)", c.answer ? c.answer : "(none)");
        std::free(answer);
        if (c.message) {
            // Has to stop the test on a wrong count, because the next line reads the first
            // element.
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0], c.message);
        } else {
            EXPECT_TRUE(log.lines.empty());
        }
    }
}

// A certificate is there but yields no UID, so the message is neither the one for a missing
// certificate nor the one that quotes a username.
TEST_F(SessionLookup, MismatchWithoutAGivenName) {
    CfgPtr s = readSettings(cu("<dn>UID</dn>"));
    auto with = connect("client-san-email");
    Logged log;
    EXPECT_EQ(certUserForSession(with->server, s.get(), nullptr, -1, "peer", Logged::add, &log),
              nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0],
              "2 The username was not found in the certificate provided by host peer");
}

TEST_F(SessionLookup, ResumedSessionKeepsTheCertificate) {
    CfgPtr s = readSettings(cu("<san-email>1</san-email>"));
    auto first = connect("client-san-email");
    // In TLS 1.3 tickets arrive after the handshake, so the client must read once before its
    // session can be resumed.
    ASSERT_TRUE(first->exchange()) << "the client takes its session ticket";
    SSL_SESSION* session = SSL_get1_session(first->client);
    ASSERT_NE(session, nullptr);
    // Built on the same two contexts and not through connect, which would make new ones; by
    // default a ticket can only be opened by the context that issued it.
    TlsPair again(serverCtx_, clientCtx_);
    SSL_set_session(again.client, session);
    // SSL_get1_session gave a reference of our own and SSL_set_session took another, so ours can
    // go before the handshake.
    SSL_SESSION_free(session);
    ASSERT_TRUE(again.handshake()) << TlsPair::errors();
    EXPECT_TRUE(SSL_session_reused(again.server)) << "a resumed handshake";
    char* name = nullptr;
    // A resumed handshake sends no client certificate, so the name can only come from the one kept
    // with the session.
    EXPECT_EQ(certUserFind(again.server, s.get(), nullptr, 0, &name), 1);
    EXPECT_STREQ(name, "bob@example.test");
    std::free(name);
}

} // namespace
