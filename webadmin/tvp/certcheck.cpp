// webadmin/tvp/certcheck -- trust decision on a TVP server's certificate after the TLS
// handshake: the chain verdict of the handshake, then the host match by
// X509_check_host / X509_check_ip_asc. No state, no locks.
#include "webadmin/tvp/certcheck.h"

#include <cstring>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "webadmin/tvp/detail.h"

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct OctetFree {
    void operator()(ASN1_OCTET_STRING* s) const { ASN1_OCTET_STRING_free(s); }
};

// The issuer's name in RFC 2253 form; empty when it cannot be printed.
std::string issuerName(X509* cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    if (X509_NAME_print_ex(bio.get(), X509_get_issuer_name(cert), 0, XN_FLAG_RFC2253) < 0)
        return {};
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 && data != nullptr ? std::string(data, static_cast<size_t>(n)) : std::string();
}

const char* verifyReason(long code) {
    switch (code) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "issued certificate not yet valid";
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "issued certificate has expired";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return "self-signed certificate encountered";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        return "unable to locally verify the issuer's authority";
    default:
        return X509_verify_cert_error_string(code);
    }
}

// 1 when the certificate names the host (trailing dot already removed).
bool namesHost(X509* cert, const std::string& host) {
    // An IP address matches IP entries only, never a DNS entry or the common name
    // that happens to spell it.
    std::unique_ptr<ASN1_OCTET_STRING, OctetFree> ip(a2i_IPADDRESS(host.c_str()));
    if (ip) return X509_check_ip_asc(cert, host.c_str(), 0) == 1;
    // Without DNS entries the library checks the subject's common name by the same
    // rules; a wildcard is a whole leftmost label and covers one label only.
    return X509_check_host(cert, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                           nullptr) == 1;
}

} // namespace

int certCheckPeer(SSL* ssl, int hostLength, const char* host, size_t detailSize, char* detail) {
    detailClear(detailSize, detail);
    if (ssl == nullptr || host == nullptr) return 0;
    size_t n = hostLength < 0 ? strlen(host) : static_cast<size_t>(hostLength);
    if (n == 0) return 0;
    const int shown = static_cast<int>(n);

    std::unique_ptr<X509, X509Free> cert(SSL_get1_peer_certificate(ssl));
    if (!cert) {
        detailAppend(detailSize, detail, "No certificate presented by %.*s", shown, host);
        return 0;
    }
    bool trusted = true;
    long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
        detailAppend(detailSize, detail,
                     "Validation of '%.*s' certificate issued by '%s' failed: %s.", shown, host,
                     issuerName(cert.get()).c_str(), verifyReason(verdict));
        trusted = false;
    }

    std::string name(host, n);
    if (name.back() == '.') name.pop_back();
    // A NUL inside the host can never be a name in a certificate.
    if (name.empty() || name.find('\0') != std::string::npos || !namesHost(cert.get(), name)) {
        detailNewLine(detailSize, detail);
        detailAppend(detailSize, detail,
                     "No certificate subject alternative name matches requested host name %.*s",
                     static_cast<int>(name.size()), name.data());
        return 0;
    }
    return trusted ? 1 : 0;
}
