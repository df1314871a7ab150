/* common/base/text -- word lists, the value syntax of configuration files (switches,
 * periods, sizes), the quoting convention, tokens, the growable text buffer StrBuf
 * with its own formatter, temporary files, path separators and name checks.
 *
 * Everything works on bytes. White space is isspace(), except that 0xFF is never
 * space nor a figure. Functions report failure by result (0, -1 or none) and never
 * log. A length of -1 means a NUL-terminated text. "New" results are heap blocks
 * (malloc) that the caller frees with free(). All functions are reentrant and may
 * be called from any thread; nothing here takes a lock. */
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

/* New terminated copy of the first n bytes (fewer when a NUL comes first); none for
 * a missing text or on allocation failure. */
char* strDupN(size_t n, const char* text);
/* New copy without leading and trailing white space. When only white space is left:
 * a new "" if keepEmpty, else none. A missing or empty text gives none. */
char* strTrimDup(const char* text, int keepEmpty);
/* Skips white space, then takes the word up to the next white space or the end.
 * remaining is the length left at *cursor (below 0: up to the NUL, stays -1).
 * Advances *cursor and *remaining; 1 with *wordStart and *wordLength when a word was
 * found, 0 at the end. */
int wordNext(int* remaining, const char** cursor, int* wordLength, const char** wordStart);
/* Index (from 0) of the word of the white-space separated list that equals the text,
 * ignoring ASCII case; surrounding white space of the text is ignored. -1 for no
 * match, an empty or blank text, a text with inner white space, or a missing one. */
int wordIndex(int listLength, const char* list, int textLength, const char* text);
/* 1 when the text is shorter than 256 bytes and is labels separated by single dots,
 * each starting with a letter, figure or "_" and going on with those or "-". An
 * empty text or label, or a final dot, gives 0. */
int isDomainName(int length, const char* text);
/* 1 when no byte has the high bit set; with a length a NUL byte fails too. A
 * missing text gives 1. */
int isAscii(int length, const char* text);
/* First occurrence of the needle in the haystack, or none (memmem behaviour; an
 * empty needle is found at the start). Linear time (two-way matching). */
const void* memFind(const void* haystack, size_t haystackLength, const void* needle,
                    size_t needleLength);
void pathToNative(char* path); /* "\" -> "/" (the native separator here is "/") */
void pathToSlash(char* path);  /* "\" -> "/" */

/* Quoting and tokens. Quoting convention: a double quote at each end, a backslash in
 * front of every backslash and double quote. Writers into a caller's buffer copy at
 * most bufferSize - 1 bytes and always terminate when bufferSize > 0; their result
 * is the full length, so a result >= bufferSize means the output was cut. */

/* Length of the quoted form (a missing text quotes as ""), -1 beyond INT_MAX.
 * Measure with size 0, allocate result + 1, then write. */
int quoteText(int bufferSize, char* buffer, int length, const char* text);
char* quoteDup(int length, const char* text); /* new quoted form, none on failure */
/* Length of the value: one leading double quote is skipped, a backslash makes the
 * next byte literal, an unescaped double quote ends the value (*end is set behind
 * it), else the end of the text does (*end is set there). */
int unquoteText(int bufferSize, char* buffer, int length, const char* text, const char** end);
/* The value as a new string (possibly ""); none for a missing text or no memory. */
char* unquoteDup(int length, const char* text, const char** end);
/* Length of the next token: skips white space; a token that starts with a double
 * quote is a quoted string (as unquoteText); otherwise it runs up to the first byte
 * of the delimiter set (default " ") or the end. *end is set behind the token, that
 * is on the delimiter, which the caller skips. */
int tokenGet(int length, const char* text, const char* delimiters, int bufferSize, char* buffer,
             const char** end);
/* The token as a new string; none when it is empty or memory runs out. */
char* tokenDup(int length, const char* text, const char* delimiters, const char** end);

/* Values. The out-value is only written on success. */

/* 1 with 0 (for "0 DISABLE NO OFF FALSE") or 1 ("1 ENABLE YES ON TRUE"). */
int parseSwitch(const char* text, int* value);
/* Numbers (C notation: "0x1E" hexadecimal, "010" octal), each optionally followed by
 * a unit word of WORDS_TIME_UNITS (none: seconds), summed: "1h 30m" is 5400. Fails
 * for an empty text, an unknown unit, text left over that is not a number, or a
 * total that does not fit in 32 bits. */
int parsePeriod(const char* text, uint32_t* seconds);
/* A decimal number (fractions and exponents allowed), then optionally a unit word of
 * WORDS_SIZE_UNITS; without one, defaultUnit (an index into that list) applies.
 * Truncated to whole bytes; integers are exact over the whole 64-bit range; fails
 * from 2^64 on. */
int parseSize(const char* text, int defaultUnit, uint64_t* bytes);
/* "%.*f %s": divided by 1024 while >= 1024 (at most 8 times), as many decimals as
 * divisions, then B, KB, MB ... YB: 1536 gives "1.5 KB". Cut to the buffer. */
void formatSize(uint64_t bytes, int bufferSize, char* buffer);
/* A missing or empty text succeeds and leaves *value alone. Otherwise the text must
 * start with a decimal figure and strtoul (with base) must read something without a
 * range error; *end is set behind the number (on failure: to the text). */
int parseULong(const char* text, char** end, int base, unsigned long* value);

/* Text buffer. All calls return 1/0; on 0 the buffer holds what it held (plus, for
 * the formatter, what was written before the failure). Lengths are guarded against
 * passing 32 bits. */

/* Makes room for n more bytes and the terminator. */
int sbGrow(StrBuf* buffer, uint32_t n);
/* Appends length bytes (-1: up to the NUL). A missing text is a no-op with length
 * -1 or 0, a failure otherwise. The text may lie inside the buffer itself. */
int sbAppend(StrBuf* buffer, int length, const char* text);
int sbAppendQuoted(StrBuf* buffer, int length, const char* text); /* quoting convention */
int sbAppendChar(StrBuf* buffer, int character);
/* The formatter. A conversion is "%", an optional quoted default text (%"text"),
 * an optional ".*" (an int length from the arguments), an optional "l", "ll" or "z",
 * and one of:
 *   %%  "%"                        %c  int, one byte
 *   %d  int; "ll" long long; "z" ssize_t    %u  unsigned; "ll" unsigned long long;
 *                                           "z" size_t
 *   %s  text; with ".*" exactly that many bytes (need not be terminated; a negative
 *       length means up to the NUL)
 *   %q  text in the quoting convention ("l": turned to lower case, "ll": to upper)
 *   %Q  as %q, upper case
 * "l" alone keeps the int width. A missing text (%s, %q, %Q) writes the default text
 * unquoted, or "(null)" without one. Any other conversion character writes nothing
 * and consumes no argument (not even the ".*" length). A format that ends inside a
 * conversion ends the output. When the buffer cannot grow the call returns 0 at
 * once; a %q or %Q that cannot grow is left out, the rest is still written, and the
 * call returns 0. */
int sbFormat(StrBuf* buffer, const char* format, ...);
int sbVFormat(StrBuf* buffer, const char* format, va_list args);
/* The text, shrunk to length + 1 bytes (the old block when that fails), for the
 * caller to free(); none when the length is 0 (the block is freed). The buffer is
 * left empty either way. */
char* sbDetach(StrBuf* buffer);
void sbFree(StrBuf* buffer); /* frees the text and zeroes the buffer */

/* Temporary files. */

/* $TMP, else $TEMP, else $TMPDIR, else "/tmp" (an empty variable counts as unset);
 * read on first use (thread-safe) and remembered for the life of the process. */
const char* tempDir(void);
/* Creates a new file from the template, a full path changed in place: every "\"
 * becomes "/", and each "?" among the 64 characters from the first "?" of the file
 * name is replaced by a random one of 0-9a-z. Up to 648 names are tried for one "?",
 * 23328 for two, 46656 for more, one name without "?". The file is created
 * exclusively (an existing name, a symbolic link included, is never opened), read-
 * write, close-on-exec, with mode 0600; extraFlags may add O_APPEND and O_SYNC (any
 * other bit is ignored). A name that exists is retried; any other error ends the
 * call. The descriptor, or -1 with errno set (EEXIST when all names were taken).
 * Safe to call from several threads at once. */
int tempFileOpen(char* pathTemplate, int extraFlags);

#ifdef __cplusplus
}
#endif

#endif
