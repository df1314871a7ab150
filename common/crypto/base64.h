/* common/crypto/base64 -- strict base64 (RFC 4648, standard alphabet, with padding, no line
 * breaks) for SASL exchanges, the management protocol and stored values. The decoder
 * accepts exactly what the encoder writes: the 64 letters, "=" padding only at the
 * end and only to a multiple of four, no white space. Reentrant; results only. */
#ifndef TAVELIN_COMMON_BASE64_H
#define TAVELIN_COMMON_BASE64_H

#ifdef __cplusplus
extern "C" {
#endif

/* Encodes length bytes of data (-1: a NUL-terminated text) into buffer, writing at
 * most size - 1 characters and always a terminating NUL within size. Returns the
 * full encoded length (4 * ceil(length / 3)), so a result of size or more means the
 * text was cut. No data gives 0 (and an empty text). With no buffer or a size below
 * 1 nothing is written and the full length is returned. -1 for a length below -1 or
 * one whose encoding would not fit an int. */
int b64Encode(int length, const void* data, int size, char* buffer);

/* Decodes length characters of text (-1: up to its NUL) into buffer. Returns the
 * decoded length; no text or an empty one gives 0. -1 when the text is not strict
 * base64 (a character outside the alphabet, white space, a length that is not a
 * multiple of four, "=" anywhere but in the last two places) or when the decoded
 * bytes do not fit size; then nothing is written. With no buffer or a size of 0 it
 * only checks the text and returns the decoded length (or -1). The decoded bytes
 * are not terminated. */
int b64Decode(int length, const char* text, int size, void* buffer);

#ifdef __cplusplus
}
#endif

#endif
