/* server/sasl/crypto -- the cryptographic helpers of the service table beyond the common
 * library's (common/crypto/crypto.h has random bytes and the digests): salted password
 * digests (SHA-256) and the reversible secret encoding of stored passwords
 * (AES-256-CBC over a padded text). Keys and initialisation vectors come from the
 * caller; nothing is kept. Reentrant; results only, nothing logs. */
#ifndef TAVELIN_SERVER_CRYPTO_H
#define TAVELIN_SERVER_CRYPTO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Largest output of pwdDigest: 16 salt characters, a NUL and 32 digest bytes. */
#define PWD_DIGEST_MAX 49

/* Writes salt, NUL and SHA-256(text followed by salt) into output, which must hold
 * PWD_DIGEST_MAX bytes. textLength -1: text up to its NUL. With a salt, saltLength
 * (-1: up to its NUL) is cut to 16. Without a salt a random one of letters and
 * figures is made: saltLength characters (cut to 16), or 1 to 16 chosen at random
 * when saltLength is below 1. Returns salt length + 33, or -1 (no text or output,
 * generator or digest failure). */
int pwdDigest(int textLength, const char* text, int saltLength, const char* salt,
              unsigned char* output);

/* Encrypts length bytes of text (-1: up to its NUL) with AES-256-CBC under the
 * 32-byte key and 16-byte iv, after masking it with a random pad of 1 to 13
 * alphanumerics that is appended after a "$". output must hold
 * ((length + 14) / 16) * 16 + 16 bytes. Returns the ciphertext length or -1. */
int secretEncrypt(int length, const char* text, const unsigned char* key, const unsigned char* iv,
                  unsigned char* output);

/* Reverses secretEncrypt: output (at least length bytes) receives the original text
 * terminated by a NUL where the "$" was, followed by the pad. Returns the plaintext
 * length (text, "$" and pad), or -1 when length is not a positive multiple of 16,
 * the padding check fails (for example under another key) or the plaintext has no
 * pad. On failure output is left untouched. */
int secretDecrypt(int length, const unsigned char* data, const unsigned char* key,
                  const unsigned char* iv, char* output);

#ifdef __cplusplus
}
#endif

#endif
