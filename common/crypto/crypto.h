/* common/crypto/crypto -- the cryptographic primitives the three programs share: strong
 * random bytes, MD5, SHA-1 and SHA-256 digests with their HMACs and PBKDF2, lower-case
 * hex, a constant-time compare and a wipe the compiler cannot drop.
 *
 * Built on OpenSSL's EVP interface. The digest implementations are fetched once per
 * process, on first use, and shared read-only afterwards; no other state, no lock.
 * Every function is reentrant and may run on any thread. Results only: nothing here
 * logs. Intermediate copies of keys and inputs made here are wiped before return. */
#ifndef TAVELIN_COMMON_CRYPTO_H
#define TAVELIN_COMMON_CRYPTO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_MD5_SIZE 16
#define CRYPTO_SHA1_SIZE 20
#define CRYPTO_SHA256_SIZE 32
#define CRYPTO_DIGEST_MAX 32 /* the largest digest of CryptoHash */

typedef enum CryptoHash { CRYPTO_MD5 = 0, CRYPTO_SHA1 = 1, CRYPTO_SHA256 = 2 } CryptoHash;

/* One run of bytes of a digest's input; the runs are digested one after the other as
 * if they were joined, so a secret never needs a joined copy. data may be none when
 * length is 0. */
typedef struct CryptoPart {
    const void* data;
    size_t length;
} CryptoPart;

/* Fills length bytes of buffer from OpenSSL's strong generator. 1 on success (also
 * for length 0); 0 for a negative length, no buffer, or a generator failure (the
 * buffer's contents are then unspecified: never use them). */
int rndBytes(int length, void* buffer);

/* Bytes of a digest of that kind (CRYPTO_*_SIZE); 0 for a value outside CryptoHash. */
int cryptoHashSize(CryptoHash hash);

/* Digest of the count runs of parts, in order, into out (cryptoHashSize bytes).
 * 1 on success; 0 for an unknown hash, a missing out, a run with data none and a
 * length, or a library failure (out is then unspecified). */
int cryptoDigest(CryptoHash hash, int count, const CryptoPart* parts, unsigned char* out);

/* HMAC (RFC 2104) under the key of keyLength bytes over the count runs of parts,
 * into out (cryptoHashSize bytes). Results as cryptoDigest. */
int cryptoHmac(CryptoHash hash, size_t keyLength, const void* key, int count,
               const CryptoPart* parts, unsigned char* out);

/* PBKDF2 (RFC 8018) with HMAC of that hash: outLength bytes derived from the password
 * and salt in iterations rounds (at least 1) into out. 1/0. */
int cryptoPbkdf2(CryptoHash hash, size_t passwordLength, const void* password, size_t saltLength,
                 const void* salt, unsigned iterations, size_t outLength, unsigned char* out);

/* Shorthands for one run of input: MD5 (16 bytes), HMAC-MD5 (16) and SHA-256 (32)
 * of length bytes of data into out. Results as cryptoDigest. */
int cryptoMd5(size_t length, const void* data, unsigned char* out);
int cryptoHmacMd5(size_t keyLength, const void* key, size_t length, const void* data,
                  unsigned char* out);
int cryptoSha256(size_t length, const void* data, unsigned char* out);

/* Lower-case hexadecimal of length bytes into out, which must hold 2 * length + 1
 * bytes; out is terminated. */
void cryptoHex(size_t length, const void* data, char* out);

/* 1 when the length bytes at a and b are equal, else 0, in a time that depends on
 * length only (for digests, MACs and other secrets). */
int cryptoEqual(size_t length, const void* a, const void* b);

/* Overwrites length bytes with zeros in a way the compiler keeps even right before
 * the memory is freed or goes out of scope. None is allowed with length 0. */
void cryptoWipe(void* data, size_t length);

#ifdef __cplusplus
}
#endif

#endif
