/* server/tls/tls -- TLS settings records and their parent chains, the reading of the
 * eight "SSL-" keys, contexts for hosts, the server-name hook, connection objects and
 * their non-blocking steps, and the error sink.
 * Settings records are immutable once read (only their atomic reference count
 * changes); the sink, the resolver and the server defaults are process-wide pointers
 * changed on the main thread while no handshake runs (atomic, so handshakes on
 * workers read them safely). No lock of its own. */
#include "server/tls/tls.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/base/text.h"
#include "common/config/config.h"
#include "common/crypto/crypto.h"
#include "common/log/log.h"

namespace {

LogFacility tlsNetLog = {"Main.NET", -1};

constexpr int kProtocolVersions[] = {
    0, SSL3_VERSION, TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};
constexpr int kMaxVersionIndex = 5;
constexpr uint32_t kFileNameMax = 512;
constexpr long kExpiryWarningSeconds = 30L * 24 * 3600;

std::atomic<SslErrorSink> g_sink{nullptr};
std::atomic<SslServerNameResolver> g_resolver{nullptr};
SslConfig* g_serverDefaults = nullptr;
std::atomic<uint32_t> g_contextSerial{0};

/* ---- owned OpenSSL objects --------------------------------------------------------- */

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};
using InfoStackPtr = std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree>;
struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

constexpr const char kKeyMismatch[] = "Private key does not match the certificate public key";

/* Certificates of a chain file in file order (other PEM objects are left out). */
struct SslChain {
    std::vector<X509*> certs;
    SslChain() = default;
    SslChain(const SslChain&) = delete;
    SslChain& operator=(const SslChain&) = delete;
    ~SslChain() {
        for (X509* x : certs)
            X509_free(x);
    }
};

/* What a CA file held, loaded when the configuration was read. */
struct SslCa {
    std::string file;
    STACK_OF(X509) * certs = sk_X509_new_null();
    STACK_OF(X509_CRL) * crls = sk_X509_CRL_new_null();
    SslCa() = default;
    SslCa(const SslCa&) = delete;
    SslCa& operator=(const SslCa&) = delete;
    ~SslCa() {
        sk_X509_pop_free(certs, X509_free);
        sk_X509_CRL_pop_free(crls, X509_CRL_free);
    }
};

/* The eight keys, in reading order; bit i of SslConfig::present says key i is set at
 * that level. */
enum SslKeyIndex {
    K_MIN_VERSION,
    K_CERTIFICATES,
    K_PRIVATE_KEY,
    K_VERIFY_PEER,
    K_VERIFY_DEPTH,
    K_CA_FILE,
    K_CIPHER_LIST,
    K_CIPHER_SUITES,
    K_COUNT
};

} // namespace

/* A settings record. A key that is present at a level hides the parents' value, even
 * when its own value is none (an empty file name or text). */
struct SslConfig {
    std::atomic<int> references{1};
    SslConfig* parent = nullptr;
    unsigned present = 0;
    std::shared_ptr<const SslChain> certificates; /* none: no certificate */
    EVP_PKEY* privateKey = nullptr;
    int minVersion = -1;
    int verifyPeer = -1;
    int verifyDepth = -1;
    std::shared_ptr<const SslCa> ca; /* none: no CA file */
    std::string cipherList;          /* empty: none */
    std::string cipherSuites;
    std::string certificateFile; /* names as configured, for messages */
    std::string keyFile;

    ~SslConfig() { EVP_PKEY_free(privateKey); }
};

namespace {

/* The level each key takes its value from (none: unset at every level). */
struct SslEffective {
    const SslConfig* from[K_COUNT] = {};

    const SslChain* certificates() const {
        return from[K_CERTIFICATES] ? from[K_CERTIFICATES]->certificates.get() : nullptr;
    }
    EVP_PKEY* privateKey() const {
        return from[K_PRIVATE_KEY] ? from[K_PRIVATE_KEY]->privateKey : nullptr;
    }
    int minVersion() const { return from[K_MIN_VERSION] ? from[K_MIN_VERSION]->minVersion : -1; }
    int verifyPeer() const { return from[K_VERIFY_PEER] ? from[K_VERIFY_PEER]->verifyPeer : -1; }
    int verifyDepth() const {
        return from[K_VERIFY_DEPTH] ? from[K_VERIFY_DEPTH]->verifyDepth : -1;
    }
    const SslCa* ca() const { return from[K_CA_FILE] ? from[K_CA_FILE]->ca.get() : nullptr; }
    const char* cipherList() const {
        return from[K_CIPHER_LIST] && !from[K_CIPHER_LIST]->cipherList.empty()
                   ? from[K_CIPHER_LIST]->cipherList.c_str()
                   : nullptr;
    }
    const char* cipherSuites() const {
        return from[K_CIPHER_SUITES] && !from[K_CIPHER_SUITES]->cipherSuites.empty()
                   ? from[K_CIPHER_SUITES]->cipherSuites.c_str()
                   : nullptr;
    }
    bool hasCertificate() const {
        const SslChain* chain = certificates();
        return chain && !chain->certs.empty() && privateKey();
    }
};

/* One walk from the record up through its parents: the first level where a key is
 * present gives its value. */
SslEffective effective(const SslConfig* c) {
    SslEffective e;
    unsigned open = (1u << K_COUNT) - 1;
    for (; c && open; c = c->parent) {
        unsigned found = c->present & open;
        for (int k = 0; k < K_COUNT; k++)
            if (found & (1u << k)) e.from[k] = c;
        open &= ~found;
    }
    return e;
}

/* ---- reporting ---------------------------------------------------------------------- */

void report(NetHost* host, const char* text) {
    SslErrorSink sink = g_sink.load();
    int length = static_cast<int>(std::strlen(text));
    if (sink)
        sink(length, text, host);
    else
        logPrintf(&tlsNetLog, 1, "%.*s", length, text);
}

void reportF(NetHost* host, const char* format, ...) __attribute__((format(printf, 2, 3)));
void reportF(NetHost* host, const char* format, ...) {
    char text[768];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    report(host, text);
}

/* One line per queued library error, trailing white space removed, queue cleared. */
void drainErrors(SslLineFn line, void* user) {
    const char* data = nullptr;
    int flags = 0;
    unsigned long e;
    while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        char text[512];
        ERR_error_string_n(e, text, sizeof text);
        if (data && (flags & ERR_TXT_STRING) && data[0]) {
            size_t used = std::strlen(text);
            std::snprintf(text + used, sizeof text - used, ":%s", data);
        }
        size_t n = std::strlen(text);
        while (n && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r' ||
                     text[n - 1] == '\n'))
            n--;
        line(user, static_cast<int>(n), text);
    }
}

/* The error queue through the sink. */
void reportQueue(NetHost* host) {
    drainErrors(
        [](void* user, int length, const char* text) {
            SslErrorSink sink = g_sink.load();
            if (sink)
                sink(length, text, static_cast<NetHost*>(user));
            else
                logPrintf(&tlsNetLog, 1, "%.*s", length, text);
        },
        host);
}

/* ---- reading files ------------------------------------------------------------------- */

/* PEM reads never ask on the terminal: objects that need a password get none. */
int noPassword(char*, int, int, void*) { return 0; }

struct KeyPassword {
    const char* password; /* none: not configured */
    const char* file;
    bool told = false; /* the library may ask more than once for one key */
};

int keyPasswordCallback(char* buffer, int size, int, void* user) {
    auto* p = static_cast<KeyPassword*>(user);
    if (!p->password) {
        if (!p->told) logPrintf(&tlsNetLog, 1, "File %s requires a password", p->file);
        p->told = true;
        return 0;
    }
    if (size <= 0) return 0;
    size_t n = std::min(std::strlen(p->password), static_cast<size_t>(size - 1));
    std::memcpy(buffer, p->password, n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

/* The trimmed text of element as a native file name; 0 after a reported error. */
bool readFileName(xmlNodePtr element, uint32_t maxLength, std::string* out) {
    char* value = nullptr;
    if (!cfgString(element, 0, maxLength, &value)) return false;
    *out = value ? value : "";
    std::free(value);
    pathToNative(out->data());
    return true;
}

/* Warns (level 2, on the element) about a certificate that has expired or expires
 * within 30 days. */
void warnExpiry(xmlNodePtr element, const std::string& file, X509* leaf) {
    const ASN1_TIME* notAfter = X509_get0_notAfter(leaf);
    time_t soon = std::time(nullptr) + kExpiryWarningSeconds;
    bool expired = X509_cmp_current_time(notAfter) < 0;
    if (!expired && X509_cmp_time(notAfter, &soon) >= 0) return;
    struct tm t {};
    char when[32] = "?";
    if (ASN1_TIME_to_tm(notAfter, &t))
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &t);
    cfgErrorF(2, element,
              expired ? "The certificate in %s expired on %s"
                      : "The certificate in %s expires on %s",
              file.c_str(), when);
}

/* Every certificate of a PEM file, in order; none after "Error opening|reading
 * certificate chain file %s" was logged. */
std::shared_ptr<const SslChain> readChainFile(const std::string& file) {
    ERR_clear_error();
    BioPtr bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) {
        logPrintf(&tlsNetLog, 1, "Error opening certificate chain file %s", file.c_str());
        ERR_clear_error();
        return nullptr;
    }
    InfoStackPtr infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, noPassword, nullptr));
    auto chain = std::make_shared<SslChain>();
    if (infos) {
        for (int i = 0; i < sk_X509_INFO_num(infos.get()); i++) {
            X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
            if (!info->x509) continue;
            X509_up_ref(info->x509);
            chain->certs.push_back(info->x509);
        }
    }
    ERR_clear_error();
    if (!infos || chain->certs.empty()) {
        logPrintf(&tlsNetLog, 1, "Error reading certificate chain file %s", file.c_str());
        return nullptr;
    }
    return chain;
}

/* The private key of a PEM file; none after the problem was logged. */
EVP_PKEY* readKeyFile(const std::string& file, const char* password) {
    ERR_clear_error();
    BioPtr bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) {
        logPrintf(&tlsNetLog, 1, "Error opening private key file %s", file.c_str());
        ERR_clear_error();
        return nullptr;
    }
    KeyPassword p{password, file.c_str()};
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, keyPasswordCallback, &p);
    ERR_clear_error();
    if (!key) logPrintf(&tlsNetLog, 0, "Error reading private key file %s", file.c_str());
    return key;
}

/* Certificates and revocation lists of a CA file; none after "Error loading CA
 * certificates file: %s" went through the sink. */
std::shared_ptr<const SslCa> readCaFile(const std::string& file) {
    ERR_clear_error();
    auto ca = std::make_shared<SslCa>();
    ca->file = file;
    BioPtr bio(BIO_new_file(file.c_str(), "r"));
    InfoStackPtr infos(bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, noPassword, nullptr)
                           : nullptr);
    bool ok = infos && ca->certs && ca->crls;
    for (int i = 0; ok && i < sk_X509_INFO_num(infos.get()); i++) {
        X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if (info->x509) {
            X509_up_ref(info->x509);
            if (!sk_X509_push(ca->certs, info->x509)) {
                X509_free(info->x509);
                ok = false;
            }
        }
        if (info->crl) {
            X509_CRL_up_ref(info->crl);
            if (!sk_X509_CRL_push(ca->crls, info->crl)) {
                X509_CRL_free(info->crl);
                ok = false;
            }
        }
    }
    if (ok && sk_X509_num(ca->certs) == 0) ok = false;
    if (!ok) {
        reportQueue(nullptr);
        reportF(nullptr, "Error loading CA certificates file: %s", file.c_str());
        return nullptr;
    }
    ERR_clear_error();
    return ca;
}

/* ---- the key table --------------------------------------------------------------------- */

/* Reads key element (a child of parent) into c; false after a reported error. */
using KeyReader = bool (*)(xmlNodePtr element, xmlNodePtr parent, SslConfig* c);

struct SslKey {
    const char* name;
    KeyReader read;
};

bool readMinVersion(xmlNodePtr e, xmlNodePtr, SslConfig* c) {
    return cfgWord(e, -1, SSL_MIN_VERSION_WORDS, &c->minVersion) != 0;
}

bool readCertificates(xmlNodePtr e, xmlNodePtr, SslConfig* c) {
    if (!readFileName(e, kFileNameMax, &c->certificateFile)) return false;
    c->certificates.reset();
    if (c->certificateFile.empty()) return true;
    c->certificates = readChainFile(c->certificateFile);
    if (!c->certificates) {
        cfgErrorF(1, e, "Unable to set certificate file: %s", c->certificateFile.c_str());
        return false;
    }
    warnExpiry(e, c->certificateFile, c->certificates->certs.front());
    return true;
}

/* Whether key belongs to the first certificate of chain, the one a context uses. */
bool keyMatches(const SslChain& chain, EVP_PKEY* key) {
    ERR_clear_error();
    bool ok = X509_check_private_key(chain.certs.front(), key) == 1;
    ERR_clear_error();
    return ok;
}

/* Wipes and frees a password copy of cfgString. */
void dropPassword(char* password) {
    if (!password) return;
    cryptoWipe(password, std::strlen(password));
    std::free(password);
}

bool readPrivateKey(xmlNodePtr e, xmlNodePtr parent, SslConfig* c) {
    if (!readFileName(e, kFileNameMax, &c->keyFile)) return false;
    EVP_PKEY_free(c->privateKey);
    c->privateKey = nullptr;
    if (c->keyFile.empty()) return true;
    char* password = nullptr;
    if (xmlNodePtr p = cfgChild(parent, "SSL-key-password"))
        if (!cfgString(p, 0, kFileNameMax, &password)) return false;
    c->privateKey = readKeyFile(c->keyFile, password);
    /* Nothing reads the key again, so the password is not kept. */
    dropPassword(password);
    if (c->privateKey && c->certificates && !keyMatches(*c->certificates, c->privateKey)) {
        /* Every context built from the pair would fail, and the hosts would lose TLS
         * on a reconfiguration that reports success (a certificate renewed with the
         * wrong key): a configuration error keeps the running configuration. */
        logText(&tlsNetLog, 1, kKeyMismatch);
        EVP_PKEY_free(c->privateKey);
        c->privateKey = nullptr;
    }
    if (!c->privateKey) {
        cfgErrorF(1, e, "Unable to set private key file: %s", c->keyFile.c_str());
        return false;
    }
    struct stat st {};
    if (stat(c->keyFile.c_str(), &st) == 0 && (st.st_mode & S_IROTH))
        cfgErrorF(2, e, "The private key file %s can be read by every user", c->keyFile.c_str());
    return true;
}

bool readVerifyPeer(xmlNodePtr e, xmlNodePtr, SslConfig* c) {
    return cfgWord(e, -1, SSL_VERIFY_WORDS, &c->verifyPeer) != 0;
}

bool readVerifyDepth(xmlNodePtr e, xmlNodePtr, SslConfig* c) {
    uint32_t depth = 0;
    if (!cfgUInt(e, 0, 20, &depth)) return false;
    c->verifyDepth = static_cast<int>(depth);
    return true;
}

bool readCaFileKey(xmlNodePtr e, xmlNodePtr, SslConfig* c) {
    std::string file;
    if (!readFileName(e, CFG_NO_LIMIT, &file)) return false;
    c->ca.reset();
    if (file.empty()) return true;
    struct stat st {};
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) c->ca = readCaFile(file);
    if (!c->ca) {
        cfgErrorF(1, e, "Unable to set CA certificates file: %s", file.c_str());
        return false;
    }
    return true;
}

bool readText(xmlNodePtr e, std::string* out) {
    char* value = nullptr;
    if (!cfgString(e, 0, CFG_NO_LIMIT, &value)) return false;
    *out = value ? value : "";
    std::free(value);
    return true;
}

bool readCipherList(xmlNodePtr e, xmlNodePtr, SslConfig* c) { return readText(e, &c->cipherList); }
bool readCipherSuites(xmlNodePtr e, xmlNodePtr, SslConfig* c) {
    return readText(e, &c->cipherSuites);
}

constexpr SslKey kKeys[K_COUNT] = {
    {"SSL-min-version", readMinVersion},   {"SSL-certificate-file", readCertificates},
    {"SSL-key-file", readPrivateKey},      {"SSL-verify-peer", readVerifyPeer},
    {"SSL-verify-depth", readVerifyDepth}, {"SSL-ca-file", readCaFileKey},
    {"SSL-cipher", readCipherList},        {"SSL-cipher-TLSv1.3", readCipherSuites},
};

/* ---- contexts -------------------------------------------------------------------------- */

/* Frees ctx after the error queue (when queue) and text went through the sink. */
SSL_CTX* failContext(CtxPtr& ctx, NetHost* host, const char* text, bool queue = true) {
    if (queue) reportQueue(host);
    report(host, text);
    ctx.reset();
    return nullptr;
}

/* The certificate list and key of e on a context or a connection; the two kinds are
 * told apart by the Target functions. */
template <typename T>
struct Target;
template <>
struct Target<SSL_CTX> {
    static int useCert(SSL_CTX* t, X509* x) { return SSL_CTX_use_certificate(t, x); }
    static int clearChain(SSL_CTX* t) { return SSL_CTX_clear_chain_certs(t); }
    static int addChain(SSL_CTX* t, X509* x) { return SSL_CTX_add1_chain_cert(t, x); }
    static int useKey(SSL_CTX* t, EVP_PKEY* k) { return SSL_CTX_use_PrivateKey(t, k); }
    static int checkKey(SSL_CTX* t) { return SSL_CTX_check_private_key(t); }
    static int ciphers(SSL_CTX* t, const char* l) { return SSL_CTX_set_cipher_list(t, l); }
    static int suites(SSL_CTX* t, const char* l) { return SSL_CTX_set_ciphersuites(t, l); }
};
template <>
struct Target<SSL> {
    static int useCert(SSL* t, X509* x) { return SSL_use_certificate(t, x); }
    static int clearChain(SSL* t) { return SSL_clear_chain_certs(t); }
    static int addChain(SSL* t, X509* x) { return SSL_add1_chain_cert(t, x); }
    static int useKey(SSL* t, EVP_PKEY* k) { return SSL_use_PrivateKey(t, k); }
    static int checkKey(SSL* t) { return SSL_check_private_key(t); }
    static int ciphers(SSL* t, const char* l) { return SSL_set_cipher_list(t, l); }
    static int suites(SSL* t, const char* l) { return SSL_set_ciphersuites(t, l); }
};

/* Certificate chain and private key of e on t. The problem text of a failure, or
 * none; *queue says whether the error queue belongs to it. */
template <typename T>
const char* useCertificateAndKey(T* t, const SslEffective& e, bool* queue) {
    using F = Target<T>;
    *queue = true;
    const SslChain* chain = e.certificates();
    bool haveCert = chain && !chain->certs.empty();
    if (haveCert) {
        ERR_clear_error();
        if (F::useCert(t, chain->certs.front()) <= 0 || ERR_peek_error() != 0)
            return "Certificate usage failed";
        F::clearChain(t);
        for (size_t i = 1; i < chain->certs.size(); i++) {
            ERR_clear_error();
            if (F::addChain(t, chain->certs[i]) <= 0) return "Certificate usage failed";
        }
    }
    if (EVP_PKEY* key = e.privateKey()) {
        ERR_clear_error();
        if (F::useKey(t, key) <= 0) return "Private key usage failed";
        if (haveCert && F::checkKey(t) <= 0) {
            ERR_clear_error();
            *queue = false;
            return kKeyMismatch;
        }
    }
    return nullptr;
}

/* Cipher lists of e on t; a failure is reported and the rest goes on. */
template <typename T>
void useCiphers(T* t, const SslEffective& e, NetHost* host) {
    if (const char* list = e.cipherList()) {
        ERR_clear_error();
        if (!Target<T>::ciphers(t, list)) {
            reportQueue(host);
            report(host, "Setting a list of ciphers for protocol TLSv1.2 and below failed");
        }
    }
    if (const char* suites = e.cipherSuites()) {
        ERR_clear_error();
        if (!Target<T>::suites(t, suites)) {
            reportQueue(host);
            report(host, "Setting a cipher suite for protocol TLSv1.3 failed");
        }
    }
}

/* CA certificates and revocation lists into the context's store; revocation is
 * checked only when there is a list to check against (else every peer would fail
 * with "unable to get certificate CRL"). Server contexts also send the CA names. */
bool useCa(SSL_CTX* ctx, const SslCa* ca, bool server) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (int i = 0; i < sk_X509_num(ca->certs); i++)
        if (!X509_STORE_add_cert(store, sk_X509_value(ca->certs, i))) return false;
    int crls = sk_X509_CRL_num(ca->crls);
    for (int i = 0; i < crls; i++)
        if (!X509_STORE_add_crl(store, sk_X509_CRL_value(ca->crls, i))) return false;
    if (crls > 0) X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    logPrintf(&tlsNetLog, 4, "CA certificates file %s: %d certificates, %d revocation lists%s",
              ca->file.c_str(), sk_X509_num(ca->certs), crls,
              crls > 0 ? ", revocation checked" : ", revocation not checked");
    if (server) {
        /* Subject names in file order, each once. */
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        if (!names) return false;
        for (int i = 0; i < sk_X509_num(ca->certs); i++) {
            X509_NAME* name = X509_get_subject_name(sk_X509_value(ca->certs, i));
            bool seen = false;
            for (int j = 0; j < sk_X509_NAME_num(names) && !seen; j++)
                seen = X509_NAME_cmp(sk_X509_NAME_value(names, j), name) == 0;
            if (seen) continue;
            X509_NAME* copy = X509_NAME_dup(name);
            if (!copy || !sk_X509_NAME_push(names, copy)) {
                X509_NAME_free(copy);
                sk_X509_NAME_pop_free(names, X509_NAME_free);
                return false;
            }
        }
        SSL_CTX_set_client_CA_list(ctx, names);
    }
    return true;
}

int serverNameHook(SSL* ssl, int* alert, void* arg);

/* ---- session tickets --------------------------------------------------------------------- */

/* Ticket keys of a server context. Epoch n (counted in rotation periods from the
 * context's start) encrypts new tickets with its own random key; the key of epoch n-1
 * still decrypts, so a ticket stays usable for one to two periods, and an older one
 * gives a full handshake. The keys never leave the process: made with the library's
 * private generator, never logged or written, wiped when replaced or freed. The
 * cipher is fetched once per context; the mutex guards the two keys and is held only
 * to rotate or copy them (the callback runs on any session thread). */
constexpr unsigned kTicketRotationDefault = 7200; /* seconds; as long as a ticket lives */

struct TicketKey {
    unsigned char name[16];
    unsigned char aes[32];
    unsigned char hmac[32];
    int64_t epoch = -1; /* -1: none */
};

struct TicketKeys {
    std::mutex mutex;
    TicketKey current, previous;
    int64_t start = 0;
    int64_t period = kTicketRotationDefault;
    EVP_CIPHER* cipher = nullptr;
    ~TicketKeys() {
        OPENSSL_cleanse(&current, sizeof current);
        OPENSSL_cleanse(&previous, sizeof previous);
        EVP_CIPHER_free(cipher);
    }
};

std::atomic<unsigned> g_ticketRotation{kTicketRotationDefault};
std::atomic<SslClock> g_ticketClock{nullptr};

void freeTicketKeys(void*, void* keys, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<TicketKeys*>(keys);
}

/* The context's ex_data slot of its ticket keys, freed with the context. */
int ticketIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeTicketKeys);
    return index;
}

/* Seconds of the monotonic clock: a change of the system time moves no rotation. */
int64_t ticketNow() {
    SslClock clock = g_ticketClock.load();
    if (clock) return clock();
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec);
}

/* Brings the keys to the epoch of now; false when no key could be made. Holds the
 * mutex of keys. */
bool rotateTicketKeys(TicketKeys* keys, int64_t now) {
    int64_t epoch = now > keys->start ? (now - keys->start) / keys->period : 0;
    if (keys->current.epoch == epoch) return true;
    OPENSSL_cleanse(&keys->previous, sizeof keys->previous);
    keys->previous.epoch = -1;
    if (keys->current.epoch == epoch - 1) keys->previous = keys->current;
    TicketKey& k = keys->current;
    if (RAND_bytes(k.name, sizeof k.name) != 1 || RAND_priv_bytes(k.aes, sizeof k.aes) != 1 ||
        RAND_priv_bytes(k.hmac, sizeof k.hmac) != 1) {
        OPENSSL_cleanse(&k, sizeof k);
        k.epoch = -1;
        return false;
    }
    k.epoch = epoch;
    return true;
}

/* Encrypts a new ticket with the current key, or finds the key a ticket names: 2
 * (the client gets a new ticket) for TLS 1.3, whose clients use a ticket once, and
 * for a ticket of the previous key; 1 for a TLS 1.2 ticket of the current key (kept
 * by the client); 0 for a key no longer known (a full handshake); -1 on failure. */
int ticketKeyCallback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                      EVP_MAC_CTX* mac, int encrypt) {
    auto* keys = static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ticketIndex()));
    if (!keys) return encrypt ? -1 : 0;
    TicketKey k;
    int found = 1;
    {
        std::lock_guard<std::mutex> lock(keys->mutex);
        if (!rotateTicketKeys(keys, ticketNow())) return encrypt ? -1 : 0;
        bool current = encrypt || std::memcmp(name, keys->current.name, sizeof k.name) == 0;
        bool previous = !current && keys->previous.epoch >= 0 &&
                        std::memcmp(name, keys->previous.name, sizeof k.name) == 0;
        if (!current && !previous) return 0;
        k = current ? keys->current : keys->previous;
        if (!encrypt) found = previous || SSL_version(ssl) == TLS1_3_VERSION ? 2 : 1;
    }
    int ivLength = EVP_CIPHER_get_iv_length(keys->cipher);
    if (encrypt) {
        std::memcpy(name, k.name, sizeof k.name);
        if (RAND_bytes(iv, ivLength) != 1) found = -1;
    }
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, k.hmac, sizeof k.hmac),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
    if (found > 0 &&
        (!EVP_MAC_CTX_set_params(mac, params) ||
         !EVP_CipherInit_ex(cipher, keys->cipher, nullptr, k.aes, iv, encrypt ? 1 : 0)))
        found = -1;
    OPENSSL_cleanse(&k, sizeof k);
    return found;
}

/* ---- the long step of a full handshake ------------------------------------------------ */

/* A connection's ex_data slot saying whether its handshake may stop before the long
 * part of a full handshake (sslAcceptStep): kPauseMay during such a step, kPauseStopped
 * once it stopped (the next step runs the long part), else kPauseNone. */
constexpr intptr_t kPauseNone = 0, kPauseMay = 1, kPauseStopped = 2;

int pauseIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

/* Called by the library after the client's hello was read (its server name and
 * session ticket already handled) and only when no session is resumed: the key
 * exchange and the signature are next. Stops the step there when the step may stop. */
int longStepHook(SSL* ssl, void*) {
    if (reinterpret_cast<intptr_t>(SSL_get_ex_data(ssl, pauseIndex())) != kPauseMay) return 1;
    SSL_set_ex_data(ssl, pauseIndex(), reinterpret_cast<void*>(kPauseStopped));
    return -1;
}

/* Session tickets of a server context: one per handshake (a client that reconnects
 * one connection at a time uses one, and each resumption brings the next), under keys
 * of the context's own that rotate. */
bool useTickets(SSL_CTX* ctx) {
    auto keys = std::make_unique<TicketKeys>();
    keys->cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    keys->start = ticketNow();
    keys->period = std::max(1u, g_ticketRotation.load());
    if (!keys->cipher || !rotateTicketKeys(keys.get(), keys->start)) return false;
    if (!SSL_CTX_set_ex_data(ctx, ticketIndex(), keys.get())) return false;
    keys.release();
    SSL_CTX_set_num_tickets(ctx, 1);
    return SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticketKeyCallback) == 1;
}

SSL_CTX* createContext(SslConfig* settings, bool server, bool hook, NetHost* host) {
    SslEffective e = effective(settings);
    int minVersion = e.minVersion();
    ERR_clear_error();
    if (minVersion > kMaxVersionIndex) {
        report(host, "The specified minimum SSL protocol version could not be set");
        return nullptr;
    }
    CtxPtr ctx(SSL_CTX_new(TLS_method()));
    if (!ctx) {
        CtxPtr none;
        return failContext(none, host, "Creating a TLS context failed");
    }
    if (minVersion > 0 && !SSL_CTX_set_min_proto_version(ctx.get(), kProtocolVersions[minVersion]))
        return failContext(ctx, host,
                           "The specified minimum SSL protocol version could not be set");
    if (hook) {
        SSL_CTX_set_tlsext_servername_callback(ctx.get(), serverNameHook);
        SSL_CTX_set_tlsext_servername_arg(ctx.get(), host);
    }
    /* A server without certificate or key fails every handshake; only a resolver
     * that supplies them per name makes such a context useful. */
    if (server && !hook && !e.hasCertificate())
        return failContext(ctx, host, "Certificate usage failed", false);
    bool queue = true;
    if (const char* problem = useCertificateAndKey(ctx.get(), e, &queue))
        return failContext(ctx, host, problem, queue);
    if (const SslCa* ca = e.ca()) {
        ERR_clear_error();
        if (!useCa(ctx.get(), ca, server)) {
            reportQueue(host);
            reportF(host, "Error loading CA certificates file: %s", ca->file.c_str());
            ctx.reset();
            return nullptr;
        }
    }
    int verify = e.verifyPeer();
    if (verify == 1)
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    else if (verify == 2)
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (!server && verify >= 1 && !e.ca()) SSL_CTX_set_default_verify_paths(ctx.get());
    if (e.verifyDepth() >= 0) SSL_CTX_set_verify_depth(ctx.get(), e.verifyDepth());
    useCiphers(ctx.get(), e, host);
    /* Sockets are non-blocking; held output may move between a write that wants to
     * be retried and its retry; idle sessions give their buffers back; a peer that
     * closes without close_notify has simply closed. A read goes on past records
     * that carry no data (a session ticket) until data or an empty socket: a session
     * waits for the socket's next report only when the socket has nothing more,
     * which on a non-blocking socket is what automatic retry does. */
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS |
                                    SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (server) {
        uint32_t serial = g_contextSerial.fetch_add(1) + 1;
        unsigned char id[4] = {
            static_cast<unsigned char>(serial >> 24), static_cast<unsigned char>(serial >> 16),
            static_cast<unsigned char>(serial >> 8), static_cast<unsigned char>(serial)};
        SSL_CTX_set_session_id_context(ctx.get(), id, sizeof id);
        SSL_CTX_set_cert_cb(ctx.get(), longStepHook, nullptr);
        ERR_clear_error();
        if (!useTickets(ctx.get()))
            return failContext(ctx, host, "Setting up session tickets failed");
    }
    ERR_clear_error();
    return ctx.release();
}

/* ---- the server-name hook -------------------------------------------------------------- */

const char* versionName(int index) {
    static const char* const names[] = {"NONE", "SSLV3", "TLSV1", "TLSV1.1", "TLSV1.2", "TLSV1.3"};
    return index >= 0 && index <= kMaxVersionIndex ? names[index] : "?";
}

int serverNameHook(SSL* ssl, int* alert, void* arg) {
    auto* host = static_cast<NetHost*>(arg);
    SslServerNameResolver resolver = g_resolver.load();
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!resolver || !name) return SSL_TLSEXT_ERR_OK;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(SSL_get_fd(ssl), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    uint16_t port =
        local.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) : 0;
    SslConfig* settings = nullptr;
    if (!resolver(name, port, &settings, host)) {
        *alert = SSL_AD_UNRECOGNIZED_NAME;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    if (!settings) return SSL_TLSEXT_ERR_OK;
    SslEffective e = effective(settings);
    int minVersion = e.minVersion();
    if (minVersion > 0) {
        ERR_clear_error();
        if (minVersion > kMaxVersionIndex ||
            !SSL_set_min_proto_version(ssl, kProtocolVersions[minVersion])) {
            reportQueue(host);
            report(host, "The specified minimum SSL protocol version could not be set");
        } else if (SSL_version(ssl) < kProtocolVersions[minVersion]) {
            /* The version was agreed before the name was known: a connection below
             * the name's minimum is refused here. */
            reportF(host, "The protocol version %s is below the minimum %s for the name %s",
                    SSL_get_version(ssl), versionName(minVersion), name);
            *alert = SSL_AD_PROTOCOL_VERSION;
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        }
    }
    bool queue = true;
    if (const char* problem = useCertificateAndKey(ssl, e, &queue)) {
        if (queue) reportQueue(host);
        report(host, problem);
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    useCiphers(ssl, e, host);
    ERR_clear_error();
    return SSL_TLSEXT_ERR_OK;
}

/* Before a step: the queue and errno then speak of this step alone. */
void beginStep() {
    ERR_clear_error();
    errno = 0;
}

/* The result r of a step on c (a byte count, or 1 for a finished handshake): DONE
 * with *moved = r when positive, else what SSL_get_error says, *code set in both. */
int finishStep(SSL* c, int r, int* moved, int* code) {
    if (moved) *moved = r > 0 ? r : 0;
    if (r > 0) {
        if (code) *code = SSL_ERROR_NONE;
        return SSL_IO_DONE;
    }
    int e = SSL_get_error(c, r);
    if (code) *code = e;
    switch (e) {
    case SSL_ERROR_WANT_READ:
        return SSL_IO_WANT_READ;
    case SSL_ERROR_WANT_WRITE:
        return SSL_IO_WANT_WRITE;
    case SSL_ERROR_ZERO_RETURN:
        return SSL_IO_CLOSED;
    case SSL_ERROR_SYSCALL:
        return errno == 0 && ERR_peek_error() == 0 ? SSL_IO_CLOSED : SSL_IO_FAILED;
    default:
        return SSL_IO_FAILED;
    }
}

} // namespace

/* ---- settings ------------------------------------------------------------------------ */

extern "C" {

int sslReadConfig(CfgNode element, SslConfig** settings, SslConfig* parent) {
    if (!settings) return 0;
    auto* c = new (std::nothrow) SslConfig;
    if (!c) return 0;
    c->parent = sslRetainConfig(parent);
    for (int k = 0; element && k < K_COUNT; k++) {
        xmlNodePtr child = cfgChild(element, kKeys[k].name);
        if (!child) continue;
        bool ok;
        try {
            ok = kKeys[k].read(child, element, c);
        } catch (...) {
            ok = false;
        }
        if (!ok) {
            sslReleaseConfig(c);
            return 0;
        }
        c->present |= 1u << k;
    }
    *settings = c;
    return 1;
}

void sslReleaseConfig(SslConfig* settings) {
    while (settings && settings->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        SslConfig* parent = settings->parent;
        delete settings;
        settings = parent;
    }
}

SslConfig* sslRetainConfig(SslConfig* settings) {
    if (settings) settings->references.fetch_add(1, std::memory_order_relaxed);
    return settings;
}

int sslConfigHasCertificate(SslConfig* settings) {
    return settings && effective(settings).hasCertificate() ? 1 : 0;
}

int sslCheckKeyPair(SslConfig* settings, CfgNode element) {
    if (!settings) return 1;
    SslEffective e = effective(settings);
    const SslChain* chain = e.certificates();
    EVP_PKEY* key = e.privateKey();
    /* A pair read from one element was compared when it was read. */
    if (!chain || chain->certs.empty() || !key || e.from[K_CERTIFICATES] == e.from[K_PRIVATE_KEY] ||
        keyMatches(*chain, key))
        return 1;
    logText(&tlsNetLog, 1, kKeyMismatch);
    cfgErrorF(1, element, "Unable to set private key file: %s",
              e.from[K_PRIVATE_KEY]->keyFile.c_str());
    return 0;
}

void sslSetServerDefaults(SslConfig* settings) {
    SslConfig* old = g_serverDefaults;
    g_serverDefaults = sslRetainConfig(settings);
    sslReleaseConfig(old);
}

SslConfig* sslServerDefaults(void) { return g_serverDefaults; }

int sslReadListConfig(CfgNode element, SslConfig** settings, SslConfig* top) {
    return sslReadLevels(element, settings, top, sslReadConfig, sslRetainConfig, sslReleaseConfig);
}

void sslSetErrorSink(SslErrorSink sink) { g_sink.store(sink); }
void sslSetServerNameResolver(SslServerNameResolver resolver) { g_resolver.store(resolver); }

/* ---- contexts ---------------------------------------------------------------------------- */

int sslInit(void) {
    /* The rotation period of session ticket keys, shorter for tests. */
    if (const char* rotation = std::getenv("TAVELIN_TLS_TICKET_ROTATION")) {
        long seconds = std::strtol(rotation, nullptr, 10);
        if (seconds > 0) sslSetTicketKeyRotation(static_cast<unsigned>(seconds));
    }
    return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                            nullptr) == 1
               ? 1
               : 0;
}

void sslThreadDone(void) { OPENSSL_thread_stop(); }

void sslSetTicketKeyRotation(unsigned seconds) {
    g_ticketRotation.store(seconds ? seconds : kTicketRotationDefault);
}

void sslSetTicketClock(SslClock clock) { g_ticketClock.store(clock); }

SSL_CTX* sslCreateContext(SslConfig* settings, int serverNameHook, NetHost* host) {
    return createContext(settings, true, serverNameHook != 0, host);
}

SSL_CTX* sslCreateClientContext(SslConfig* settings, NetHost* host) {
    return createContext(settings, false, false, host);
}

void sslFreeContext(SSL_CTX* context) { SSL_CTX_free(context); }

int sslBuildHostContext(NetHostCfg* entry, const NetHandler* handler, NetHost* host,
                        SSL_CTX** context) {
    *context = nullptr;
    if (!(entry->flags & (NH_HOST_TLS | NH_HOST_TLS_REQUIRED))) return 1;
    *context = handler->client
                   ? sslCreateClientContext(entry->sslConfig, host)
                   : sslCreateContext(entry->sslConfig, handler->onServerName != nullptr, host);
    if (*context) return 1;
    if (entry->flags & NH_HOST_TLS_REQUIRED) {
        logPrintf(&handler->log, 1, "SSL is required but cannot be initialized");
        return 0;
    }
    entry->flags |= NH_HOST_TLS_FAILED;
    return 1;
}

/* ---- connections ------------------------------------------------------------------------- */

SSL* sslNewConnection(SSL_CTX* context, int socket, NetHost* host) {
    if (!context) return nullptr;
    ERR_clear_error();
    SSL* c = SSL_new(context);
    if (!c || !SSL_set_fd(c, socket)) {
        reportQueue(host);
        SSL_free(c);
        return nullptr;
    }
    return c;
}

void sslFreeConnection(SSL* connection) { SSL_free(connection); }

int sslHandshake(SSL* connection, int client, int* code) {
    beginStep();
    return finishStep(connection, client ? SSL_connect(connection) : SSL_accept(connection),
                      nullptr, code);
}

int sslAcceptStep(SSL* connection, int* code) {
    /* A step that follows a stop runs the long part; any other may stop before it. */
    intptr_t state = reinterpret_cast<intptr_t>(SSL_get_ex_data(connection, pauseIndex()));
    SSL_set_ex_data(connection, pauseIndex(),
                    reinterpret_cast<void*>(state == kPauseStopped ? kPauseNone : kPauseMay));
    beginStep();
    int r = SSL_accept(connection);
    int result = finishStep(connection, r, nullptr, code);
    if (result == SSL_IO_FAILED && code && *code == SSL_ERROR_WANT_X509_LOOKUP &&
        reinterpret_cast<intptr_t>(SSL_get_ex_data(connection, pauseIndex())) == kPauseStopped)
        return SSL_IO_WANT_THREAD;
    if (reinterpret_cast<intptr_t>(SSL_get_ex_data(connection, pauseIndex())) == kPauseMay)
        SSL_set_ex_data(connection, pauseIndex(), reinterpret_cast<void*>(kPauseNone));
    return result;
}

int sslRead(SSL* connection, void* buffer, int size, int* got, int* code) {
    beginStep();
    return finishStep(connection, SSL_read(connection, buffer, size), got, code);
}

int sslPending(SSL* connection) { return connection ? SSL_pending(connection) : 0; }

int sslWrite(SSL* connection, const void* data, int length, int* sent, int* code) {
    beginStep();
    return finishStep(connection, SSL_write(connection, data, length), sent, code);
}

int sslShutdown(SSL* connection) {
    if (!connection || !SSL_is_init_finished(connection)) return 0;
    ERR_clear_error();
    int r = SSL_shutdown(connection);
    ERR_clear_error();
    return r >= 0 ? 1 : 0;
}

void sslDrainErrors(SslLineFn line, void* user) { drainErrors(line, user); }

int sslDescribe(SSL* connection, int size, char* output) {
    if (!output || size <= 0) return 0;
    int n = std::snprintf(output, static_cast<size_t>(size), "Protocol: %s, cipher: %s",
                          SSL_get_version(connection), SSL_get_cipher_name(connection));
    return n < 0 ? 0 : n;
}

int sslVerifyProblem(SSL* connection, int size, char* output) {
    if (!output || size <= 0) return 0;
    output[0] = '\0';
    if (!connection) return 0;
    /* The result of a verification that failed stays on the connection, while the
     * certificate itself is not kept then. */
    long result = SSL_get_verify_result(connection);
    if (result == X509_V_OK) return 0;
    int n = std::snprintf(output, static_cast<size_t>(size), "%s",
                          X509_verify_cert_error_string(result));
    return n < 0 ? 0 : n;
}

} // extern "C"

std::vector<CfgNode> sslListLevels(CfgNode element) {
    std::vector<CfgNode> levels;
    xmlNodePtr root = element ? xmlDocGetRootElement(element->doc) : nullptr;
    for (xmlNodePtr n = element; n && n != root && n->type == XML_ELEMENT_NODE; n = n->parent)
        levels.insert(levels.begin(), n);
    return levels;
}
