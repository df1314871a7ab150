// common/formats/tvptoken -- reading and writing the tokens of the management protocol TVP.
// Pure functions over caller-owned bytes; no state, no locks.
#include "common/formats/tvptoken.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Bytes that end an atom.
inline bool endsAtom(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ')'; }

} // namespace

size_t tvpSkipBlanks(const char* data, size_t length, int final) {
    size_t i = 0;
    while (i < length) {
        char c = data[i];
        if (isBlank(c)) {
            ++i;
        } else if (c == '\r') {
            // A CR can be judged only with the byte after it: before LF it belongs to the line end
            // and stays, before anything else it is a separator.
            if (i + 1 < length) {
                if (data[i + 1] == '\n') break; // a line end, not a separator
                ++i;
            } else {
                if (final) ++i;
                break;
            }
        } else {
            break;
        }
    }
    return i;
}

// Writes to scan only on OK, so after MORE or BAD the caller's fields are as they were.
int tvpScanLiteralHeader(const char* data, size_t length, TvpScan* scan) {
    if (length == 0) return TVP_SCAN_MORE;
    if (data[0] != '{') return TVP_SCAN_BAD;
    size_t i = 1;
    uint64_t count = 0;
    size_t digits = 0;
    for (; i < length && data[i] >= '0' && data[i] <= '9'; ++i) {
        if (++digits > TVP_LITERAL_DIGITS_MAX) return TVP_SCAN_BAD;
        unsigned figure = static_cast<unsigned>(data[i] - '0');
        // Tests count * 10 + figure against the 64-bit limit without computing it. After
        // 1844674407370955161 a figure 5 still fits, while a 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (count > (UINT64_MAX - figure) / 10) return TVP_SCAN_BAD;
        count = count * 10 + figure;
    }
    // Must come before the test for no figures: a lone "{" may still become valid, whereas "{}"
    // cannot.
    if (i == length) return TVP_SCAN_MORE;
    if (digits == 0) return TVP_SCAN_BAD;
    int nonSync = 0;
    if (data[i] == '+') {
        nonSync = 1;
        if (++i == length) return TVP_SCAN_MORE;
    }
    // "}" CR LF, each checked as soon as it is there.
    static const char tail[] = "}\r\n";
    for (int k = 0; k < 3; ++k, ++i) {
        if (i == length) return TVP_SCAN_MORE;
        if (data[i] != tail[k]) return TVP_SCAN_BAD;
    }
    scan->count = count;
    scan->nonSync = nonSync;
    scan->used = i;
    return TVP_SCAN_OK;
}

namespace {

// A quoted string starting at data[0] == '"'. On OK the value is unescaped in place
// at data + 1 and terminated; returns the length of the string's bytes in *size.
int scanQuoted(char* data, size_t length, TvpToken* token, size_t* size) {
    size_t i = 1;
    // First find the end without touching the bytes: an incomplete string is scanned
    // again once more bytes are there.
    for (;;) {
        if (i >= length) return TVP_SCAN_MORE;
        char c = data[i];
        if (c == '\r' || c == '\n') return TVP_SCAN_BAD;
        if (c == '"') break;
        if (c == '\\') {
            if (i + 1 >= length) return TVP_SCAN_MORE;
            if (data[i + 1] == '\r' || data[i + 1] == '\n') return TVP_SCAN_BAD;
            // Steps over the escaped byte as well, so that an escaped quote does not end the
            // string. Any byte but CR and LF may follow the backslash.
            i += 2;
        } else {
            ++i;
        }
    }
    size_t close = i;
    char* out = data + 1;
    size_t n = 0;
    // Unescaping only shortens, so the write position never passes the read position. For "a\"b"
    // with its outer quotes, close is 5, three bytes are kept and the NUL lands on index 4. The
    // bytes are changed by this, so a string that gave OK must not be scanned again.
    for (size_t k = 1; k < close; ++k) {
        if (data[k] == '\\') ++k;
        out[n++] = data[k];
    }
    out[n] = '\0'; // n <= close - 1, so this is at most the closing quote
    token->type = TVP_TOK_STRING;
    token->text = out;
    token->length = static_cast<uint32_t>(n);
    *size = close + 1;
    return TVP_SCAN_OK;
}

} // namespace

// Keeps nothing between calls: after MORE the caller scans again from the same start with more
// bytes. That works because the bytes are altered only once a quoted string is complete. Both used
// and need count from data, skipped separators included.
int tvpScanToken(char* data, size_t length, size_t maxLiteral, TvpScan* scan) {
    scan->token = TvpToken{TVP_TOK_NONE, nullptr, 0};
    scan->used = 0;
    scan->need = 0;
    scan->count = 0;
    scan->nonSync = 0;
    size_t start = tvpSkipBlanks(data, length, 0);
    char* p = data + start;
    size_t left = length - start;
    // A CR as the last byte is left undecided: an LF may follow and make it a line end.
    if (left == 0 || (left == 1 && p[0] == '\r')) {
        scan->need = length + 1;
        return TVP_SCAN_MORE;
    }
    TvpToken& token = scan->token;
    size_t size = 0;
    switch (p[0]) {
    case '\r': // followed by LF, or tvpSkipBlanks would have taken it
        token = TvpToken{TVP_TOK_EOL, p, 2};
        size = 2;
        break;
    case '\n':
        return TVP_SCAN_BAD;
    case '(':
        token = TvpToken{TVP_TOK_OPEN, p, 1};
        size = 1;
        break;
    case ')':
        token = TvpToken{TVP_TOK_CLOSE, p, 1};
        size = 1;
        break;
    case '"': {
        int r = scanQuoted(p, left, &token, &size);
        if (r == TVP_SCAN_MORE) scan->need = length + 1;
        if (r != TVP_SCAN_OK) {
            token = TvpToken{TVP_TOK_NONE, nullptr, 0};
            return r;
        }
        break;
    }
    case '{': {
        // A header of its own, since its used counts from the brace and not from data.
        TvpScan header{};
        int r = tvpScanLiteralHeader(p, left, &header);
        if (r == TVP_SCAN_MORE) scan->need = length + 1;
        if (r != TVP_SCAN_OK) return r;
        scan->count = header.count;
        scan->nonSync = header.nonSync;
        if (header.count > maxLiteral) {
            scan->used = start + header.used;
            return TVP_SCAN_BIG;
        }
        size_t count = static_cast<size_t>(header.count);
        // Compares by subtraction, as header.used + count could wrap for a huge count. For a
        // blank, "{5}", CR LF and "ab", length is 8 and need becomes 1 + 5 + 5 = 11, so the caller
        // can wait for the whole literal at once.
        if (left - header.used < count) {
            scan->need = start + header.used + count;
            return TVP_SCAN_MORE;
        }
        token = TvpToken{TVP_TOK_LITERAL, p + header.used, static_cast<uint32_t>(count)};
        size = header.used + count;
        break;
    }
    default: {
        // The first byte is taken unseen, as the other cases have dealt with the special ones.
        // Quotes, "(" and braces inside do not end an atom: "a(b" is one token, while in "a)" the
        // parenthesis is left for the next scan.
        size_t i = 1;
        while (i < left && !endsAtom(p[i]))
            ++i;
        // An atom ends only where a byte says so: the next bytes may continue it.
        if (i == left) {
            scan->need = length + 1;
            return TVP_SCAN_MORE;
        }
        token = TvpToken{TVP_TOK_ATOM, p, static_cast<uint32_t>(i)};
        size = i;
        break;
    }
    }
    scan->used = start + size;
    return TVP_SCAN_OK;
}

// Stricter than the scanner, which accepts quotes, "(", braces and NUL within an atom. Text passed
// here is read back as the same single atom once a separator, line end or ")" follows.
int tvpIsAtom(size_t length, const char* text) {
    if (length == 0 || text == nullptr) return 0;
    for (size_t i = 0; i < length; ++i) {
        switch (text[i]) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '\0':
        case '"':
        case '(':
        case ')':
        case '{':
        case '}':
            return 0;
        default:
            break;
        }
    }
    return 1;
}

int tvpIsQuotable(size_t length, const char* text) {
    // Tested before the pointer, so an empty value may come without text and is written as an
    // empty quoted string.
    if (length == 0) return 1;
    if (text == nullptr) return 0;
    for (size_t i = 0; i < length; ++i)
        if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return 0;
    return 1;
}

int tvpAppendLiteralHeader(StrBuf* buffer, uint64_t count, int nonSync) {
    // The longest header is 20 figures, "{", "+", "}", CR, LF and the NUL, 26 bytes in all, so
    // snprintf never cuts it.
    char header[TVP_LITERAL_DIGITS_MAX + 8];
    int n = snprintf(header, sizeof header, "{%" PRIu64 "%s}\r\n", count, nonSync ? "+" : "");
    return sbAppend(buffer, n, header);
}

int tvpAppendString(StrBuf* buffer, size_t length, const char* text) {
    // The append functions take the length as an int.
    if (length > INT32_MAX) return 0;
    if (tvpIsQuotable(length, text)) return sbAppendQuoted(buffer, static_cast<int>(length), text);
    // The header may go in and the bytes then fail. Going back to this length removes the header,
    // which would otherwise announce bytes that never follow.
    uint32_t before = buffer->length;
    if (tvpAppendLiteralHeader(buffer, length, 0) &&
        sbAppend(buffer, static_cast<int>(length), text))
        return 1;
    if (buffer->text != nullptr) {
        buffer->length = before;
        buffer->text[before] = '\0';
    }
    return 0;
}
