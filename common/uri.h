/* common/uri -- percent-encoding for URIs and cookies and the piecewise decoder of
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

int uriEncode(int length, const char* text, int pathMode, int bufferSize, char* buffer);
char* uriEncodeDup(int length, const char* text, int pathMode);
int formDecodeStep(FormDecoder* decoder, int inputLength, const char* input, int* consumed,
                   int bufferSize, char* buffer, int* produced);
int formDecode(int length, const char* text, int bufferSize, char* buffer);
char* formDecodeDup(int length, const char* text);

#ifdef __cplusplus
}
#endif

#endif
