/* common/formats/tvptoken -- the tokens of TVP, the management protocol between tavweb and the
 * server's management module: reading them from received bytes and writing them.
 *
 * A TVP line is a sequence of tokens ended by CR LF: atoms (a run of bytes up to a
 * blank, tab, CR, LF or ")"), quoted strings ("..." with a backslash before a
 * backslash or a double quote), literals ("{" count ["+"] "}" CR LF and that many
 * bytes; "+" marks a literal the sender does not wait a continuation for) and the
 * parentheses "(" and ")". Blanks, tabs and a CR that is not followed by LF separate
 * tokens.
 *
 * The reader is a pure function over a byte range: it never receives, allocates or
 * logs, so the client (webadmin/tvp) and the server side share it and a fuzzer can
 * drive it. The caller keeps the bytes; a token's text points into them. The writer
 * appends to a StrBuf. No state, no locks: everything may be called from any thread. */
#ifndef TAVELIN_COMMON_TVPTOKEN_H
#define TAVELIN_COMMON_TVPTOKEN_H

#include <stddef.h>
#include <stdint.h>

#include "common/base/text.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Token types. */
#define TVP_TOK_NONE 0
#define TVP_TOK_EOL 1     /* CR LF; the text covers both bytes */
#define TVP_TOK_ATOM 2    /* the atom's bytes */
#define TVP_TOK_STRING 3  /* the value, escapes removed in place, followed by a NUL */
#define TVP_TOK_LITERAL 4 /* the literal's bytes (not terminated) */
#define TVP_TOK_OPEN 5    /* "(" */
#define TVP_TOK_CLOSE 6   /* ")" */

typedef struct TvpToken {
    int type;   /* TVP_TOK_... */
    char* text; /* inside the scanned bytes */
    uint32_t length;
} TvpToken;

/* Results of the scanners. */
#define TVP_SCAN_OK 0   /* a complete token (or literal header) */
#define TVP_SCAN_MORE 1 /* the bytes end inside it: add more and scan again from the same start */
#define TVP_SCAN_BAD 2  /* not a token: the peer broke the protocol */
#define TVP_SCAN_BIG 3  /* a well-formed literal larger than allowed; nothing consumed */

/* Longest literal count in figures: UINT64_MAX has 20. */
#define TVP_LITERAL_DIGITS_MAX 20

typedef struct TvpScan {
    TvpToken token; /* TVP_SCAN_OK: the token */
    size_t used;    /* OK: bytes consumed, separators before the token included;
                       BIG: bytes up to and including the literal header's CR LF */
    size_t need;    /* MORE: the scan cannot end before this many bytes are there */
    uint64_t count; /* literals (OK and BIG): the announced count */
    int nonSync;    /* literals: the count ended with "+" */
} TvpScan;

/* Length of the separators (blanks, tabs, a CR not followed by LF) at the start of
 * the bytes. A CR as the last byte counts as a separator only when final is set
 * (otherwise the caller cannot know yet whether an LF follows). */
size_t tvpSkipBlanks(const char* data, size_t length, int final);

/* Reads the literal header at the start of data (no separators before it): "{",
 * 1 to 20 figures of a count that fits in 64 bits, an optional "+", "}", CR, LF.
 * OK with scan->count, scan->nonSync and scan->used (the header's length); MORE
 * while the bytes end inside a header that can still be valid; BAD otherwise. */
int tvpScanLiteralHeader(const char* data, size_t length, TvpScan* scan);

/* Reads the next token from data: separators are skipped, then one token is read.
 * OK fills scan->token and scan->used. A quoted string is unescaped in place (only
 * when it is complete) and a NUL written behind its value, inside the bytes of the
 * string. A literal whose count exceeds maxLiteral gives BIG with the header's
 * length in scan->used and its count; the bytes are left alone. MORE gives
 * scan->need, the least total length that can complete the token (for a literal
 * with a complete header: the whole literal). BAD for: a byte LF that does not
 * follow a CR, a CR or LF inside a quoted string, a malformed literal header. With
 * no bytes left (or only separators) the result is MORE. */
int tvpScanToken(char* data, size_t length, size_t maxLiteral, TvpScan* scan);

/* Checks of values before they are written. */

/* 1 when the bytes can stand as an atom: not empty, and none of blank, tab, CR, LF,
 * NUL, double quote, "(", ")", "{" or "}". */
int tvpIsAtom(size_t length, const char* text);
/* 1 when the bytes can be written as a quoted string: none of CR, LF, NUL. */
int tvpIsQuotable(size_t length, const char* text);

/* Writers: 1, or 0 when the buffer cannot grow (it then holds what it held). */

/* "{count}" or "{count+}" (nonSync) and CR LF. */
int tvpAppendLiteralHeader(StrBuf* buffer, uint64_t count, int nonSync);
/* The bytes as a quoted string when they can be, else as a literal "{n}" CR LF and
 * the bytes. */
int tvpAppendString(StrBuf* buffer, size_t length, const char* text);

#ifdef __cplusplus
}
#endif

#endif
