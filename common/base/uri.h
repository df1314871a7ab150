/* common/base/uri -- percent-encoding for URIs and cookies and the piecewise decoder of
 * form data (query strings, URL-encoded bodies, cookie values). Reentrant; nothing
 * logs. */
#ifndef TAVELIN_COMMON_URI_H
#define TAVELIN_COMMON_URI_H

#ifdef __cplusplus
extern "C" {
#endif

/* Zero-initialise before the first piece. phase: 0 text, 1 after "%", 2 after the
 * first figure; not 0 after the last piece means the text ended inside an escape. */
typedef struct FormDecoder {
    int pending;
    int phase;
} FormDecoder;

/* Percent-encodes length bytes of text (-1: up to its NUL; none: empty). Letters,
 * figures and "-._~" stay, a blank becomes "+", every other byte "%XX" (upper case).
 * In path mode "/" stays and a run of "/" is written as one. Writes the whole
 * encoded units that fit into bufferSize bytes and a NUL when room is left. Returns
 * the length of the complete encoding without NUL (more than bufferSize - 1 means
 * the buffer was too small), so bufferSize 0 measures. */
int uriEncode(int length, const char* text, int pathMode, int bufferSize, char* buffer);
/* The same into a new malloc string (free()); none when out of memory. */
char* uriEncodeDup(int length, const char* text, int pathMode);
/* Decodes one piece of form data (inputLength -1: up to its NUL): "+" is a blank,
 * "%XX" (either case) one byte. Without a buffer only counts. With a buffer it stops
 * before the first byte that would not fit; the input of that byte is not consumed,
 * so the caller continues with input + *consumed. *consumed and *produced (both may
 * be none) receive the input bytes used and the bytes written. Returns 1, or 0 on a
 * malformed escape (the counts then tell how far it got). Never terminates. */
int formDecodeStep(FormDecoder* decoder, int inputLength, const char* input, int* consumed,
                   int bufferSize, char* buffer, int* produced);
/* Decodes a whole text (-1: up to its NUL) into buffer (none: measure only) and
 * terminates it when there is room. Returns the decoded length, or -1 for a
 * malformed or cut-off escape or a buffer too small for the decoded bytes. */
int formDecode(int length, const char* text, int bufferSize, char* buffer);
/* The same into a new malloc string (free()); none on a bad escape or no memory. */
char* formDecodeDup(int length, const char* text);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

/* Percent-encodes every byte of text but ASCII letters, figures and the characters of
 * keep ("%XX", upper case); a blank too. May throw std::bad_alloc. */
std::string uriPercentEncode(std::string_view text, const char* keep);
#endif

#endif
