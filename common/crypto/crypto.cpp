// common/crypto/crypto -- random bytes, digests, HMAC, PBKDF2, hex, constant-time compare and
// wipe on OpenSSL's EVP interface. The three digest implementations are fetched once
// (a function-local static, so the first use on any thread initialises them safely)
// and only read afterwards; an OpenSSL 3 fetch per call would cost microseconds.
#include "common/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kBlockMax = 64; // the block size of MD5, SHA-1 and SHA-256

struct Digests {
    std::array<EVP_MD*, 3> md{};
    Digests() {
        md[CRYPTO_MD5] = EVP_MD_fetch(nullptr, "MD5", nullptr);
        md[CRYPTO_SHA1] = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        md[CRYPTO_SHA256] = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    }
    // Never freed: the process keeps them to its end, and OpenSSL's own exit
    // handler may already have run when static destructors do.
};

const EVP_MD* fetched(CryptoHash hash) {
    static const Digests digests;
    if (hash < CRYPTO_MD5 || hash > CRYPTO_SHA256) return nullptr;
    return digests.md[hash];
}

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

bool partsValid(int count, const CryptoPart* parts) {
    if (count < 0 || (count > 0 && !parts)) return false;
    for (int i = 0; i < count; ++i)
        if (!parts[i].data && parts[i].length) return false;
    return true;
}

// One digest context per thread and kind, kept for the life of the thread: a new
// context per digest costs an allocation and two atomic reference counts on the
// shared digest object, which threads hashing at once fight over.
EVP_MD_CTX* threadContext(CryptoHash hash) {
    thread_local std::array<MdCtx, 3> contexts;
    MdCtx& ctx = contexts[hash];
    if (!ctx) ctx.reset(EVP_MD_CTX_new());
    return ctx.get();
}

// Digest of a leading run (may be empty) followed by count parts.
bool digestRuns(CryptoHash hash, const void* lead, size_t leadLength, int count,
                const CryptoPart* parts, unsigned char* out) {
    EVP_MD_CTX* ctx = threadContext(hash);
    if (!ctx || EVP_DigestInit_ex2(ctx, fetched(hash), nullptr) != 1) return false;
    if (leadLength && EVP_DigestUpdate(ctx, lead, leadLength) != 1) return false;
    for (int i = 0; i < count; ++i)
        if (parts[i].length && EVP_DigestUpdate(ctx, parts[i].data, parts[i].length) != 1)
            return false;
    return EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
}

} // namespace

extern "C" int rndBytes(int length, void* buffer) {
    if (length < 0 || (length > 0 && !buffer)) return 0;
    if (length == 0) return 1;
    return RAND_bytes(static_cast<unsigned char*>(buffer), length) == 1 ? 1 : 0;
}

extern "C" int cryptoHashSize(CryptoHash hash) {
    switch (hash) {
    case CRYPTO_MD5:
        return CRYPTO_MD5_SIZE;
    case CRYPTO_SHA1:
        return CRYPTO_SHA1_SIZE;
    case CRYPTO_SHA256:
        return CRYPTO_SHA256_SIZE;
    }
    return 0;
}

extern "C" int cryptoDigest(CryptoHash hash, int count, const CryptoPart* parts,
                            unsigned char* out) {
    const EVP_MD* md = fetched(hash);
    if (!md || !out || !partsValid(count, parts)) return 0;
    return digestRuns(hash, nullptr, 0, count, parts, out) ? 1 : 0;
}

// HMAC written out over the fetched digest (RFC 2104): H(K ^ opad, H(K ^ ipad, text)).
// OpenSSL's EVP_MAC would fetch the digest again on every initialisation.
extern "C" int cryptoHmac(CryptoHash hash, size_t keyLength, const void* key, int count,
                          const CryptoPart* parts, unsigned char* out) {
    const EVP_MD* md = fetched(hash);
    if (!md || !out || (!key && keyLength) || !partsValid(count, parts)) return 0;
    const size_t size = static_cast<size_t>(cryptoHashSize(hash));

    unsigned char block[kBlockMax] = {0};
    unsigned char pad[kBlockMax];
    unsigned char inner[CRYPTO_DIGEST_MAX];
    bool ok = true;
    if (keyLength > kBlockMax)
        ok = digestRuns(hash, key, keyLength, 0, nullptr, block);
    else if (keyLength)
        std::memcpy(block, key, keyLength);
    if (ok) {
        for (size_t i = 0; i < kBlockMax; ++i)
            pad[i] = block[i] ^ 0x36;
        ok = digestRuns(hash, pad, kBlockMax, count, parts, inner);
    }
    if (ok) {
        for (size_t i = 0; i < kBlockMax; ++i)
            pad[i] = block[i] ^ 0x5c;
        const CryptoPart innerPart = {inner, size};
        ok = digestRuns(hash, pad, kBlockMax, 1, &innerPart, out);
    }
    cryptoWipe(block, sizeof block);
    cryptoWipe(pad, sizeof pad);
    cryptoWipe(inner, sizeof inner);
    return ok ? 1 : 0;
}

extern "C" int cryptoPbkdf2(CryptoHash hash, size_t passwordLength, const void* password,
                            size_t saltLength, const void* salt, unsigned iterations,
                            size_t outLength, unsigned char* out) {
    const EVP_MD* md = fetched(hash);
    if (!md || !out || iterations < 1 || iterations > INT_MAX) return 0;
    if ((!password && passwordLength) || (!salt && saltLength)) return 0;
    if (passwordLength > INT_MAX || saltLength > INT_MAX || outLength > INT_MAX) return 0;
    return PKCS5_PBKDF2_HMAC(
               static_cast<const char*>(password ? password : ""), static_cast<int>(passwordLength),
               static_cast<const unsigned char*>(salt ? salt : ""), static_cast<int>(saltLength),
               static_cast<int>(iterations), md, static_cast<int>(outLength), out) == 1
               ? 1
               : 0;
}

extern "C" int cryptoMd5(size_t length, const void* data, unsigned char* out) {
    const CryptoPart part = {data, length};
    return cryptoDigest(CRYPTO_MD5, 1, &part, out);
}

extern "C" int cryptoHmacMd5(size_t keyLength, const void* key, size_t length, const void* data,
                             unsigned char* out) {
    const CryptoPart part = {data, length};
    return cryptoHmac(CRYPTO_MD5, keyLength, key, 1, &part, out);
}

extern "C" int cryptoSha256(size_t length, const void* data, unsigned char* out) {
    const CryptoPart part = {data, length};
    return cryptoDigest(CRYPTO_SHA256, 1, &part, out);
}

extern "C" void cryptoHex(size_t length, const void* data, char* out) {
    static const char figures[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = figures[p[i] >> 4];
        out[2 * i + 1] = figures[p[i] & 15];
    }
    out[2 * length] = '\0';
}

extern "C" int cryptoEqual(size_t length, const void* a, const void* b) {
    return CRYPTO_memcmp(a, b, length) == 0 ? 1 : 0;
}

extern "C" void cryptoWipe(void* data, size_t length) {
    if (data && length) OPENSSL_cleanse(data, length);
}
