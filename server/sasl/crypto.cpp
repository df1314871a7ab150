// server/sasl/crypto -- salted SHA-256 password digests and the AES-256-CBC secret
// encoding, on the common library's primitives and OpenSSL's EVP cipher interface.
// No state; every plaintext copy made here is wiped before it is freed.
#include "server/sasl/crypto.h"

#include <openssl/evp.h>

#include "common/crypto/crypto.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kAlphabetSize = 62;
constexpr int kSaltMax = 16;
constexpr int kDigestSize = 32;
constexpr int kPadMax = 13;
constexpr int kBlock = 16;

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// A malloc block that is wiped before it is freed.
class SecretBuffer {
public:
    explicit SecretBuffer(size_t size)
        : size_(size), data_(static_cast<unsigned char*>(std::malloc(size ? size : 1))) {}
    ~SecretBuffer() {
        if (data_) {
            cryptoWipe(data_, size_);
            std::free(data_);
        }
    }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    unsigned char* data() { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    size_t size_;
    unsigned char* data_;
};

// Fills out with count random characters of the alphabet.
bool randomAlphanumerics(int count, unsigned char* out) {
    if (!rndBytes(count, out)) return false;
    for (int i = 0; i < count; ++i)
        out[i] = static_cast<unsigned char>(kAlphabet[out[i] % kAlphabetSize]);
    return true;
}

} // namespace

extern "C" int pwdDigest(int textLength, const char* text, int saltLength, const char* salt,
                         unsigned char* output) {
    if (!text || !output) return -1;
    size_t n = textLength < 0 ? std::strlen(text) : static_cast<size_t>(textLength);

    unsigned char saltBytes[kSaltMax];
    int saltSize;
    if (salt) {
        size_t given = saltLength < 0 ? strnlen(salt, kSaltMax) : static_cast<size_t>(saltLength);
        saltSize = given > kSaltMax ? kSaltMax : static_cast<int>(given);
        std::memcpy(saltBytes, salt, static_cast<size_t>(saltSize));
    } else {
        if (saltLength < 1) {
            unsigned char byte;
            if (!rndBytes(1, &byte)) return -1;
            saltSize = (byte & 15) + 1;
        } else {
            saltSize = saltLength > kSaltMax ? kSaltMax : saltLength;
        }
        if (!randomAlphanumerics(saltSize, saltBytes)) return -1;
    }

    // Text and salt go into the digest one after the other, so no joined copy of the
    // password exists.
    const CryptoPart parts[] = {{text, n}, {saltBytes, static_cast<size_t>(saltSize)}};
    unsigned char digest[kDigestSize];
    if (!cryptoDigest(CRYPTO_SHA256, 2, parts, digest)) return -1;
    std::memcpy(output, saltBytes, static_cast<size_t>(saltSize));
    output[saltSize] = '\0';
    std::memcpy(output + saltSize + 1, digest, kDigestSize);
    cryptoWipe(digest, sizeof digest);
    return saltSize + 1 + kDigestSize;
}

extern "C" int secretEncrypt(int length, const char* text, const unsigned char* key,
                             const unsigned char* iv, unsigned char* output) {
    if (!text || !key || !iv || !output) return -1;
    size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    // The ciphertext length must be representable as the int result.
    if (n > static_cast<size_t>(INT_MAX) - (kPadMax + 1) - 2 * kBlock) return -1;

    unsigned char padLength;
    if (!rndBytes(1, &padLength)) return -1;
    padLength = static_cast<unsigned char>(padLength % kPadMax + 1);
    unsigned char pad[kPadMax];
    if (!randomAlphanumerics(padLength, pad)) return -1;

    const size_t plainLength = n + 1 + padLength;
    SecretBuffer plain(plainLength);
    if (!plain) return -1;
    unsigned char* p = plain.data();
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(text[i]) ^ pad[i % padLength];
    p[n] = '$';
    std::memcpy(p + n + 1, pad, padLength);
    cryptoWipe(pad, sizeof pad);

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    int out = 0;
    int last = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
              EVP_EncryptUpdate(ctx.get(), output, &out, p, static_cast<int>(plainLength)) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), output + out, &last) == 1;
    return ok ? out + last : -1;
}

extern "C" int secretDecrypt(int length, const unsigned char* data, const unsigned char* key,
                             const unsigned char* iv, char* output) {
    if (!data || !key || !iv || !output) return -1;
    if (length <= 0 || length % kBlock != 0 || length > INT_MAX - kBlock) return -1;

    // The cipher may write a block beyond the final plaintext length while it
    // works, so it decrypts into a private buffer and only the result is copied.
    SecretBuffer plain(static_cast<size_t>(length) + kBlock);
    if (!plain) return -1;
    unsigned char* p = plain.data();
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    int out = 0;
    int last = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
              EVP_DecryptUpdate(ctx.get(), p, &out, data, length) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), p + out, &last) == 1;
    if (!ok) return -1;
    const int plainLength = out + last;

    int dollar = plainLength - 1;
    while (dollar >= 0 && p[dollar] != '$')
        --dollar;
    if (dollar <= 0 || dollar == plainLength - 1) return -1;
    const unsigned char* pad = p + dollar + 1;
    const int padLength = plainLength - dollar - 1;
    for (int i = 0; i < dollar; ++i)
        p[i] ^= pad[i % padLength];
    p[dollar] = '\0';
    std::memcpy(output, p, static_cast<size_t>(plainLength));
    return plainLength;
}
