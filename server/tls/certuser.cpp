/* server/tls/certuser -- "cert-username" settings and the lookup of user names on
 * verified client certificates: chosen subject attributes, then the e-mail and chosen
 * other-name entries of the subject alternative names.
 * Settings are immutable once read (only the atomic count changes); no lock. */
#include "server/tls/certuser.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "common/base/unicode.h"
#include "common/config/config.h"
#include "server/tls/tls.h"

// Turns "cert-username" configuration into a reference-counted record and uses it to find or
// confirm a user name on a TLS peer's certificate. Reading resolves the configured words to TLS
// library identifiers, so a lookup compares identifiers and not text. A lookup runs from
// certUserForSession through certUserFind to certUserMatch, which offers candidate values to one
// Matcher until it accepts one. The 1, 0 or -1 that comes back is turned by certUserForSession
// into a malloc text or a log record. The server defaults are the one piece of shared state and
// hold a reference of their own.
struct CertUserCfg {
    std::atomic<int> references{1};
    // One slot more than the limit, so a full list still ends in 0, which is NID_undef and cannot
    // be a configured attribute.
    int attributes[CERT_USER_MAX_NAMES + 1] = {}; /* NIDs in configured order, 0 ends */
    int sanEmail = 0;
    ASN1_OBJECT* othernames[CERT_USER_MAX_NAMES + 1] = {}; /* none ends */

    ~CertUserCfg() {
        // Unused slots are none, which ASN1_OBJECT_free accepts; for objects from the library's
        // built-in table it does nothing, so both kinds can be stored alike.
        for (ASN1_OBJECT* o : othernames)
            ASN1_OBJECT_free(o);
    }
};

namespace {

// Longest accepted word in bytes: 31 passes, 32 is reported as invalid. "1.3.6.1.4.1.311.20.2.3"
// has 22.
constexpr size_t kWordMax = 31;

CertUserCfg* g_serverDefaults = nullptr;

/* Calls add for every white-space separated word of every child called name. */
template <typename Add>
void forEachWord(xmlNodePtr parent, const char* name, Add add) {
    for (xmlNodePtr e = cfgChild(parent, name); e; e = cfgNext(e, name)) {
        const char* text = cfgText(e);
        for (const char* p = text; p && *p;) {
            while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
                p++;
            const char* start = p;
            while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
                p++;
            // White space at the end leaves p at start, and no empty word is passed on: "
            // emailAddress  CN " gives two calls. The element goes along so that a warning can
            // point at it.
            if (p > start) add(e, std::string(start, static_cast<size_t>(p - start)));
        }
    }
}

void invalidName(xmlNodePtr e, const std::string& word) {
    cfgErrorF(2, e, "Invalid name \"%.*s\"", static_cast<int>(word.size()), word.data());
}

/* The value of a name entry as UTF-8, or false when it is not a text or holds a NUL
 * (which would cut it short wherever it is used as a name). */
bool textOf(const ASN1_STRING* value, std::string* out) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) return false;
    // Checked over the full length n before the copy: a value "admin", NUL, "x" would otherwise
    // read as "admin" once used as a C string.
    bool clean = std::memchr(utf8, 0, static_cast<size_t>(n)) == nullptr;
    if (clean) out->assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return clean;
}

/* String types an other-name value may have to be read as a name. */
bool isStringType(int type) {
    switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
        return true;
    default:
        return false;
    }
}

struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};

/* Decides about one candidate value: the answer when no user was given, otherwise
 * when its lower-case form equals the user's. */
struct Matcher {
    const char* user = nullptr; /* lower-cased, or none */
    int userLength = 0;
    std::string found;

    // True ends the search. For the user "alice" a value "Alice" is lowered to "alice", 5 bytes on
    // both sides, and accepted; found keeps the certificate's spelling "Alice".
    bool offer(const std::string& value) {
        if (!user) {
            found = value;
            return true;
        }
        int n = 0;
        // Lower-casing UTF-8 can change the byte count, so the new length n is compared and not
        // value.size().
        char* lower = utf8Lower(static_cast<int>(value.size()), value.c_str(), &n);
        bool same =
            lower && n == userLength && std::memcmp(lower, user, static_cast<size_t>(n)) == 0;
        std::free(lower);
        if (same) found = value;
        return same;
    }
};

bool matchSubject(X509* cert, const CertUserCfg* s, Matcher* m) {
    X509_NAME* subject = X509_get_subject_name(cert);
    for (const int* nid = s->attributes; *nid; nid++) {
        // Starting from -1 gives the first entry of this type. With two CN entries the second is
        // not tried, even when the first is unreadable or does not match.
        int i = X509_NAME_get_index_by_NID(subject, *nid, -1);
        if (i < 0) continue;
        std::string value;
        if (!textOf(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)), &value)) continue;
        if (m->offer(value)) return true;
    }
    return false;
}

bool wantedOthername(const CertUserCfg* s, const ASN1_OBJECT* type) {
    // OBJ_cmp compares the encoded identifiers, so a dotted type the library has no name for
    // matches as well.
    for (ASN1_OBJECT* const* o = s->othernames; *o; o++)
        if (OBJ_cmp(*o, type) == 0) return true;
    return false;
}

bool matchAltNames(X509* cert, const CertUserCfg* s, Matcher* m) {
    // With neither kind configured, the extension need not be decoded.
    if (!s->sanEmail && !s->othernames[0]) return false;
    // The decoded list is a new object owned here. An extension that is absent or cannot be
    // decoded gives none, which counts as no match.
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); i++) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
        const ASN1_STRING* value = nullptr;
        if (g->type == GEN_EMAIL && s->sanEmail) {
            value = g->d.rfc822Name;
        } else if (g->type == GEN_OTHERNAME && wantedOthername(s, g->d.otherName->type_id)) {
            const ASN1_TYPE* v = g->d.otherName->value;
            // An other-name value may be of any ASN.1 type; asn1_string is the member to read only
            // for string types, so the type is tested first.
            if (v && isStringType(v->type)) value = v->value.asn1_string;
        }
        std::string text;
        if (value && textOf(value, &text) && m->offer(text)) return true;
    }
    return false;
}

} // namespace

extern "C" {

int certUserReadConfig(CfgNode element, CertUserCfg** settings, CertUserCfg* parent) {
    if (!settings) return 0;
    xmlNodePtr cu = element ? cfgChild(element, "cert-username") : nullptr;
    // The parent gets one more reference, so the caller releases the result in the same way
    // whether it was inherited or newly read.
    if (!cu) {
        *settings = certUserRetain(parent);
        return 1;
    }
    auto* s = new (std::nothrow) CertUserCfg;
    if (!s) return 0;
    if (xmlNodePtr e = cfgChild(cu, "san-email")) {
        if (!cfgSwitch(e, &s->sanEmail)) {
            // The new record still has its first reference, so this frees it; *settings has not
            // been written yet.
            certUserRelease(s);
            return 0;
        }
    }
    int count = 0;
    forEachWord(cu, "dn", [&](xmlNodePtr e, const std::string& word) {
        int nid = word.size() <= kWordMax ? OBJ_txt2nid(word.c_str()) : NID_undef;
        // A refused word does not advance count, so the list has no gaps: "CN bogus emailAddress"
        // fills slots 0 and 1. At count 7 further words are refused and the closing 0 stays.
        if (nid == NID_undef || count >= CERT_USER_MAX_NAMES) return invalidName(e, word);
        s->attributes[count++] = nid;
    });
    count = 0;
    forEachWord(cu, "san-othername", [&](xmlNodePtr e, const std::string& word) {
        // The limits are tested before the object is made, so a refused word leaves nothing to
        // free.
        ASN1_OBJECT* type = word.size() <= kWordMax && count < CERT_USER_MAX_NAMES
                                ? OBJ_txt2obj(word.c_str(), 0)
                                : nullptr;
        if (!type) return invalidName(e, word);
        s->othernames[count++] = type;
    });
    *settings = s;
    return 1;
}

CertUserCfg* certUserRetain(CertUserCfg* settings) {
    // Relaxed order is enough, because the caller already holds a reference that keeps the record
    // alive.
    if (settings) settings->references.fetch_add(1, std::memory_order_relaxed);
    return settings;
}

void certUserRelease(CertUserCfg* settings) {
    // The thread that drops the last reference must see what the others did with the record before
    // it deletes it, hence acquire and release.
    if (settings && settings->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete settings;
}

void certUserSetServerDefaults(CertUserCfg* settings) {
    CertUserCfg* old = g_serverDefaults;
    // Retained before the old one is released: setting the same record again must not free it in
    // between.
    g_serverDefaults = certUserRetain(settings);
    certUserRelease(old);
}

CertUserCfg* certUserServerDefaults(void) { return g_serverDefaults; }

int certUserReadListConfig(CfgNode element, CertUserCfg** settings, CertUserCfg* top) {
    return sslReadLevels(element, settings, top, certUserReadConfig, certUserRetain,
                         certUserRelease);
}

int certUserMatch(X509* certificate, long verifyResult, const CertUserCfg* settings,
                  const char* user, int userLength, char** name) {
    // Tested before the certificate, so missing settings answer 0 and not -1, even for a peer
    // without a certificate.
    if (!settings) return 0;
    // Both tests are needed: OpenSSL reports X509_V_OK also when the peer sent no certificate.
    if (!certificate || verifyResult != X509_V_OK) return -1;
    Matcher m;
    char* lowered = nullptr;
    if (user) {
        lowered = utf8Lower(userLength, user, &m.userLength);
        if (!lowered) return 0;
        m.user = lowered;
    }
    // The alternative names are read only when no subject attribute was accepted.
    bool found =
        matchSubject(certificate, settings, &m) || matchAltNames(certificate, settings, &m);
    // m.user pointed into this buffer; from here on only m.found, a copy, is used.
    std::free(lowered);
    if (!found) return 0;
    if (name) {
        *name = strdup(m.found.c_str());
        if (!*name) return 0;
    }
    return 1;
}

int certUserFind(SSL* connection, const CertUserCfg* settings, const char* user, int userLength,
                 char** name) {
    if (!settings) return 0;
    if (!connection) return -1;
    /* The peer certificate and its verification result survive a resumed session. */
    X509* peer = SSL_get0_peer_certificate(connection);
    // The certificate is borrowed from the connection and must not be freed here.
    return certUserMatch(peer, SSL_get_verify_result(connection), settings, user, userLength, name);
}

char* certUserForSession(SSL* connection, const CertUserCfg* settings, const char* user,
                         int userLength, const char* peer,
                         void (*log)(void* logUser, unsigned level, const char* text),
                         void* logUser) {
    // The length is settled here because the copy and the message below need a real byte count.
    if (user && userLength < 0) userLength = static_cast<int>(std::strlen(user));
    char* name = nullptr;
    // With a user the certificate's own spelling is not needed, so no copy of it is requested.
    int r = certUserFind(connection, settings, user, userLength, user ? nullptr : &name);
    if (r == 1) {
        if (!user) return name;
        // The answer is the user's spelling: "ALICE" confirmed by a certificate for "Alice"
        // returns "ALICE". Without memory the result is none and nothing is logged.
        auto* copy = static_cast<char*>(std::malloc(static_cast<size_t>(userLength) + 1));
        if (copy) {
            std::memcpy(copy, user, static_cast<size_t>(userLength));
            copy[userLength] = '\0';
        }
        return copy;
    }
    if (!peer) peer = "";
    std::string text;
    try {
        if (r < 0) {
            text = std::string("Certificate not provided by host ") + peer;
        } else {
            text = "The username ";
            // Appended by length, as user need not be terminated. User "bob" and peer "web" give
            // "The username bob was not found in the certificate provided by host web"; without a
            // user the name and its space drop out.
            if (user) text.append(user, static_cast<size_t>(userLength)).append(" ");
            text += std::string("was not found in the certificate provided by host ") + peer;
        }
    } catch (...) {
        // A failed allocation must not leave a C function as an exception; the record is given up
        // and the answer stays none.
        return nullptr;
    }
    if (log) log(logUser, 2, text.c_str());
    return nullptr;
}

} // extern "C"
