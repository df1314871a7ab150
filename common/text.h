/* common/text -- word lists, the value syntax of configuration files (switches,
 * periods, sizes), the quoting convention, tokens, the growable text buffer StrBuf
 * with its own formatter, temporary files, path separators and name checks.
 *
 * Everything works on bytes. White space is isspace(), except that 0xFF is never
 * space nor a figure. Functions report failure by result (0, -1 or none) and never
 * log. A length of -1 means a NUL-terminated text. "New" results are heap blocks
 * (malloc) that the caller frees with free(). All functions are reentrant except
 * tempDir and tempFileOpen. */
#ifndef TAVELIN_COMMON_TEXT_H
#define TAVELIN_COMMON_TEXT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WORDS_SWITCH "0 DISABLE NO OFF FALSE 1 ENABLE YES ON TRUE"
#define WORDS_TIME_UNITS "SEC S MIN M HOUR HOURS H DAY DAYS D WEEK WEEKS W"
#define WORDS_SIZE_UNITS "BYTE BYTES B KB K MB M GB G TB T"

/* Growable text buffer, usually a zero-initialised local. text is terminated once
 * anything was stored. Growing to hold n more needs length + n + 1 bytes; a too
 * small capacity becomes twice that need. */
typedef struct StrBuf {
    uint32_t length;
    uint32_t capacity;
    char* text;
} StrBuf;

/* Strings and words. */
char* strDupN(size_t n, const char* text);
char* strTrimDup(const char* text, int keepEmpty);
int wordNext(int* remaining, const char** cursor, int* wordLength, const char** wordStart);
int wordIndex(int listLength, const char* list, int textLength, const char* text);
int isDomainName(int length, const char* text);
int isAscii(int length, const char* text);
const void* memFind(const void* haystack, size_t haystackLength, const void* needle,
                    size_t needleLength);
void pathToNative(char* path); /* "\" -> "/" (the native separator here is "/") */
void pathToSlash(char* path);  /* "\" -> "/" */

/* Quoting and tokens. */
int quoteText(int bufferSize, char* buffer, int length, const char* text);
char* quoteDup(int length, const char* text);
int unquoteText(int bufferSize, char* buffer, int length, const char* text, const char** end);
char* unquoteDup(int length, const char* text, const char** end);
int tokenGet(int length, const char* text, const char* delimiters, int bufferSize, char* buffer,
             const char** end);
char* tokenDup(int length, const char* text, const char* delimiters, const char** end);

/* Values. */
int parseSwitch(const char* text, int* value);
int parsePeriod(const char* text, uint32_t* seconds);
int parseSize(const char* text, int defaultUnit, uint64_t* bytes);
void formatSize(uint64_t bytes, int bufferSize, char* buffer);
int parseULong(const char* text, char** end, int base, unsigned long* value);

/* Text buffer. */
int sbGrow(StrBuf* buffer, uint32_t n);
int sbAppend(StrBuf* buffer, int length, const char* text);
int sbAppendQuoted(StrBuf* buffer, int length, const char* text);
int sbAppendChar(StrBuf* buffer, int character);
int sbFormat(StrBuf* buffer, const char* format, ...);
int sbVFormat(StrBuf* buffer, const char* format, va_list args);
char* sbDetach(StrBuf* buffer);
void sbFree(StrBuf* buffer); /* frees the text and zeroes the buffer */

/* Temporary files. */
const char* tempDir(void);
int tempFileOpen(char* pathTemplate, int extraFlags);

#ifdef __cplusplus
}
#endif

#endif
