// common/base/text -- word lists, value syntax (switches, periods, sizes), the quoting
// convention, tokens, the StrBuf text buffer and its formatter, temporary files.
// No locks: everything is reentrant; tempDir's remembered value is a magic static.
#include "common/base/text.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

// White space of the runtime's character table, but 0xFF never counts: on the
// original platform's code pages it is a printable character.
inline bool isSpaceByte(unsigned char c) { return c != 0xFF && isspace(c) != 0; }
inline bool isDigitByte(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline unsigned char lowerAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
inline unsigned char upperAscii(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

inline size_t countedLength(int length, const char* text) {
    if (text == nullptr) return 0;
    return length < 0 ? strlen(text) : static_cast<size_t>(length);
}

inline bool isSpaceAt(const char* p) { return isSpaceByte(static_cast<unsigned char>(*p)); }

// Length of the quoted form of n bytes (the two quotes included).
size_t quotedLength(size_t n, const char* text) {
    size_t total = n + 2;
    for (size_t i = 0; i < n; ++i)
        if (text[i] == '"' || text[i] == '\\') ++total;
    return total;
}

// Writes the quoted form of n bytes to out, which has room for quotedLength bytes.
void quoteInto(char* out, size_t n, const char* text) {
    *out++ = '"';
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '"' || text[i] == '\\') *out++ = '\\';
        *out++ = text[i];
    }
    *out = '"';
}

// Reads a quoted value from [p, stop): one leading quote is skipped, a backslash
// makes the next byte literal, an unescaped quote ends it. Every value byte goes to
// sink(c). Returns the position behind the closing quote (or stop).
template <class Sink>
const char* unquoteScan(const char* p, const char* stop, Sink&& sink) {
    if (p < stop && *p == '"') ++p;
    while (p < stop) {
        char c = *p++;
        if (c == '"') break;
        if (c == '\\') {
            if (p == stop) break; // a lone backslash at the very end escapes nothing
            c = *p++;
        }
        sink(c);
    }
    return p;
}

// Copies up to size - 1 bytes and always terminates when size > 0.
struct BoundedWriter {
    char* buffer;
    size_t size;
    size_t count = 0;
    void operator()(char c) {
        if (count + 1 < size) buffer[count] = c;
        ++count;
    }
    void finish() {
        if (buffer != nullptr && size > 0) buffer[count < size ? count : size - 1] = '\0';
    }
};

inline size_t bufferCapacity(int bufferSize, char* buffer) {
    return buffer == nullptr || bufferSize <= 0 ? 0 : static_cast<size_t>(bufferSize);
}

inline int clampToInt(size_t n) {
    return n > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(n);
}

// Finds the word list entry equal to [word, word + n), ignoring ASCII case.
int findWord(size_t listLength, const char* list, size_t n, const char* word) {
    int index = 0;
    size_t i = 0;
    while (i < listLength) {
        while (i < listLength && isSpaceByte(static_cast<unsigned char>(list[i])))
            ++i;
        if (i == listLength) break;
        size_t start = i;
        while (i < listLength && !isSpaceByte(static_cast<unsigned char>(list[i])))
            ++i;
        if (i - start == n) {
            size_t k = 0;
            while (k < n && lowerAscii(static_cast<unsigned char>(list[start + k])) ==
                                lowerAscii(static_cast<unsigned char>(word[k])))
                ++k;
            if (k == n) return index;
        }
        ++index;
    }
    return -1;
}

} // namespace

extern "C" {

/* ---- Strings and words ---- */

char* strDupN(size_t n, const char* text) {
    if (text == nullptr) return nullptr;
    // Never read past a terminator inside the first n bytes: the copy is a C string.
    const void* nul = memchr(text, '\0', n);
    if (nul != nullptr) n = static_cast<size_t>(static_cast<const char*>(nul) - text);
    if (n == SIZE_MAX) return nullptr;
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

char* strTrimDup(const char* text, int keepEmpty) {
    if (text == nullptr || *text == '\0') return nullptr;
    const char* start = text;
    while (isSpaceAt(start))
        ++start;
    const char* end = start + strlen(start);
    while (end > start && isSpaceAt(end - 1))
        --end;
    if (end == start && !keepEmpty) return nullptr;
    return strDupN(static_cast<size_t>(end - start), start);
}

int wordNext(int* remaining, const char** cursor, int* wordLength, const char** wordStart) {
    if (remaining == nullptr || cursor == nullptr || *cursor == nullptr) return 0;
    // A remaining length below 0 means the text runs to its terminator.
    const bool counted = *remaining >= 0;
    const char* p = *cursor;
    int left = *remaining;
    auto atEnd = [&] { return counted ? left <= 0 : *p == '\0'; };
    auto step = [&] {
        ++p;
        if (counted) --left;
    };
    while (!atEnd() && isSpaceAt(p))
        step();
    const char* start = p;
    while (!atEnd() && !isSpaceAt(p))
        step();
    *cursor = p;
    *remaining = counted ? left : -1;
    if (p == start) return 0;
    if (wordStart != nullptr) *wordStart = start;
    if (wordLength != nullptr) *wordLength = static_cast<int>(p - start);
    return 1;
}

int wordIndex(int listLength, const char* list, int textLength, const char* text) {
    if (list == nullptr || text == nullptr) return -1;
    size_t n = textLength < 0 ? strlen(text) : static_cast<size_t>(textLength);
    const char* start = text;
    const char* end = text + n;
    while (start < end && isSpaceAt(start))
        ++start;
    while (end > start && isSpaceAt(end - 1))
        --end;
    if (start == end) return -1;
    for (const char* p = start; p < end; ++p)
        if (isSpaceAt(p)) return -1;
    return findWord(countedLength(listLength, list), list, static_cast<size_t>(end - start), start);
}

int isDomainName(int length, const char* text) {
    if (text == nullptr) return 0;
    size_t n = countedLength(length, text);
    if (n == 0 || n >= 256) return 0;
    bool labelStart = true;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '.') {
            if (labelStart) return 0; // empty label or two dots in a row
            labelStart = true;
            continue;
        }
        bool ok = isAsciiLetter(c) || isDigitByte(c) || c == '_' || (!labelStart && c == '-');
        if (!ok) return 0;
        labelStart = false;
    }
    return labelStart ? 0 : 1; // a final dot leaves an empty last label
}

int isAscii(int length, const char* text) {
    if (text == nullptr) return 1;
    if (length < 0) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
            if (*p & 0x80) return 0;
        return 1;
    }
    for (int i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0 || (c & 0x80)) return 0;
    }
    return 1;
}

const void* memFind(const void* haystack, size_t haystackLength, const void* needle,
                    size_t needleLength) {
    if (needleLength == 0) return haystack;
    if (haystack == nullptr || needle == nullptr || needleLength > haystackLength) return nullptr;
    // glibc's memmem is the two-way algorithm for long needles (linear time, constant
    // space) and uses a fast byte scan for short ones.
    return memmem(haystack, haystackLength, needle, needleLength);
}

void pathToNative(char* path) {
    if (path == nullptr) return;
    for (; *path; ++path)
        if (*path == '\\') *path = '/';
}

// The native separator is "/", so both conversions are the same.
void pathToSlash(char* path) { pathToNative(path); }

/* ---- Quoting and tokens ---- */

int quoteText(int bufferSize, char* buffer, int length, const char* text) {
    size_t n = countedLength(length, text);
    size_t total = quotedLength(n, text);
    BoundedWriter out{buffer, bufferCapacity(bufferSize, buffer)};
    out('"');
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '"' || text[i] == '\\') out('\\');
        out(text[i]);
    }
    out('"');
    out.finish();
    return clampToInt(total);
}

char* quoteDup(int length, const char* text) {
    size_t n = countedLength(length, text);
    size_t total = quotedLength(n, text);
    char* copy = static_cast<char*>(malloc(total + 1));
    if (copy == nullptr) return nullptr;
    quoteInto(copy, n, text);
    copy[total] = '\0';
    return copy;
}

int unquoteText(int bufferSize, char* buffer, int length, const char* text, const char** end) {
    BoundedWriter out{buffer, bufferCapacity(bufferSize, buffer)};
    const char* behind =
        text == nullptr ? nullptr : unquoteScan(text, text + countedLength(length, text), out);
    out.finish();
    if (end != nullptr) *end = behind;
    return clampToInt(out.count);
}

char* unquoteDup(int length, const char* text, const char** end) {
    if (text == nullptr) {
        if (end != nullptr) *end = nullptr;
        return nullptr;
    }
    const char* stop = text + countedLength(length, text);
    size_t n = 0;
    unquoteScan(text, stop, [&](char) { ++n; });
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy == nullptr) return nullptr;
    size_t i = 0;
    const char* behind = unquoteScan(text, stop, [&](char c) { copy[i++] = c; });
    copy[n] = '\0';
    if (end != nullptr) *end = behind;
    return copy;
}

int tokenGet(int length, const char* text, const char* delimiters, int bufferSize, char* buffer,
             const char** end) {
    BoundedWriter out{buffer, bufferCapacity(bufferSize, buffer)};
    if (text == nullptr) {
        out.finish();
        if (end != nullptr) *end = nullptr;
        return 0;
    }
    const char* p = text;
    const char* stop = text + countedLength(length, text);
    while (p < stop && isSpaceAt(p))
        ++p;
    if (p < stop && *p == '"') {
        p = unquoteScan(p, stop, out);
    } else {
        if (delimiters == nullptr) delimiters = " ";
        size_t delimiterCount = strlen(delimiters);
        while (p < stop && memchr(delimiters, *p, delimiterCount) == nullptr)
            out(*p++);
    }
    out.finish();
    if (end != nullptr) *end = p;
    return clampToInt(out.count);
}

char* tokenDup(int length, const char* text, const char* delimiters, const char** end) {
    const char* behind = nullptr;
    int n = tokenGet(length, text, delimiters, 0, nullptr, &behind);
    if (end != nullptr) *end = behind;
    if (n <= 0) return nullptr;
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (copy == nullptr) return nullptr;
    tokenGet(length, text, delimiters, n + 1, copy, nullptr);
    return copy;
}

/* ---- Values ---- */

int parseSwitch(const char* text, int* value) {
    int index = wordIndex(-1, WORDS_SWITCH, -1, text);
    if (index < 0) return 0;
    if (value != nullptr) *value = index >= 5 ? 1 : 0;
    return 1;
}

int parsePeriod(const char* text, uint32_t* seconds) {
    static const uint32_t factors[] = {1,     1,     60,    60,     3600,   3600,  3600,
                                       86400, 86400, 86400, 604800, 604800, 604800};
    if (text == nullptr) return 0;
    uint64_t total = 0;
    bool found = false;
    const char* p = text;
    for (;;) {
        // strtoul would skip a leading 0xFF on no platform we know, but the byte must
        // never count as space, so skip white space here and let strtoul start at a figure.
        const char* q = p;
        while (isSpaceAt(q))
            ++q;
        if (!isDigitByte(static_cast<unsigned char>(*q))) break;
        char* after = nullptr;
        errno = 0;
        unsigned long number = strtoul(q, &after, 0);
        if (after == q) break;
        if (errno == ERANGE) return 0;
        p = after;
        while (isSpaceAt(p))
            ++p;
        const char* word = p;
        while (*p && !isSpaceAt(p))
            ++p;
        uint64_t factor = 1;
        if (p > word) {
            int unit = findWord(strlen(WORDS_TIME_UNITS), WORDS_TIME_UNITS,
                                static_cast<size_t>(p - word), word);
            if (unit < 0) return 0;
            factor = factors[unit];
        }
        // A period that does not fit in 32 bits is refused rather than wrapped to an
        // arbitrary shorter one.
        if (number > UINT32_MAX || number * factor > UINT32_MAX - total) return 0;
        total += number * factor;
        found = true;
    }
    // Anything left that is not a number (with its unit) is a malformed period.
    while (isSpaceAt(p))
        ++p;
    if (!found || *p != '\0') return 0;
    if (seconds != nullptr) *seconds = static_cast<uint32_t>(total);
    return 1;
}

int parseSize(const char* text, int defaultUnit, uint64_t* bytes) {
    static const uint64_t factors[] = {1ULL,       1ULL,       1ULL,       1ULL << 10,
                                       1ULL << 10, 1ULL << 20, 1ULL << 20, 1ULL << 30,
                                       1ULL << 30, 1ULL << 40, 1ULL << 40};
    constexpr int unitCount = sizeof factors / sizeof factors[0];
    if (text == nullptr) return 0;
    const char* p = text;
    while (isSpaceAt(p))
        ++p;
    if (!isDigitByte(static_cast<unsigned char>(*p))) return 0;
    const char* numberEnd = p + strlen(p);
    // A plain integer is converted exactly; only a fraction or an exponent goes through
    // floating point, so byte counts above 2^53 keep every figure.
    uint64_t whole = 0;
    auto intResult = std::from_chars(p, numberEnd, whole, 10);
    bool exact = intResult.ec == std::errc() && *intResult.ptr != '.' && *intResult.ptr != 'e' &&
                 *intResult.ptr != 'E';
    double value = 0;
    const char* after;
    if (exact) {
        after = intResult.ptr;
    } else {
        auto fpResult = std::from_chars(p, numberEnd, value, std::chars_format::general);
        if (fpResult.ec != std::errc() || !std::isfinite(value)) return 0;
        after = fpResult.ptr;
    }
    while (isSpaceAt(after))
        ++after;
    int unit = *after == '\0' ? defaultUnit : wordIndex(-1, WORDS_SIZE_UNITS, -1, after);
    if (unit < 0 || unit >= unitCount) return 0;
    uint64_t factor = factors[unit];
    uint64_t result;
    if (exact) {
        if (whole > UINT64_MAX / factor) return 0;
        result = whole * factor;
    } else {
        long double product = static_cast<long double>(value) * factor;
        // 2^64 and above cannot be stored; below it the conversion is exact for the
        // integral part, including values of 2^63 and above.
        if (!(product < 18446744073709551616.0L)) return 0;
        result = static_cast<uint64_t>(product);
    }
    if (bytes != nullptr) *bytes = result;
    return 1;
}

void formatSize(uint64_t bytes, int bufferSize, char* buffer) {
    static const char* const names[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    if (buffer == nullptr || bufferSize <= 0) return;
    double x = static_cast<double>(bytes);
    int i = 0;
    while (x >= 1024 && i < 8) {
        x /= 1024;
        ++i;
    }
    snprintf(buffer, static_cast<size_t>(bufferSize), "%.*f %s", i, x, names[i]);
}

int parseULong(const char* text, char** end, int base, unsigned long* value) {
    if (text == nullptr || *text == '\0') {
        if (end != nullptr) *end = const_cast<char*>(text);
        return 1;
    }
    if (end != nullptr) *end = const_cast<char*>(text);
    if (!isDigitByte(static_cast<unsigned char>(*text))) return 0;
    char* after = nullptr;
    errno = 0;
    unsigned long number = strtoul(text, &after, base);
    if (after == text || errno != 0) return 0;
    if (end != nullptr) *end = after;
    if (value != nullptr) *value = number;
    return 1;
}

/* ---- Text buffer ---- */

int sbGrow(StrBuf* buffer, uint32_t n) {
    if (buffer == nullptr) return 0;
    uint64_t need = static_cast<uint64_t>(buffer->length) + n + 1;
    if (need > UINT32_MAX) return 0;
    if (buffer->text != nullptr && buffer->capacity >= need) return 1;
    uint64_t capacity = need * 2 > UINT32_MAX ? UINT32_MAX : need * 2;
    char* text = static_cast<char*>(realloc(buffer->text, static_cast<size_t>(capacity)));
    if (text == nullptr) return 0;
    text[buffer->length] = '\0';
    buffer->text = text;
    buffer->capacity = static_cast<uint32_t>(capacity);
    return 1;
}

int sbAppend(StrBuf* buffer, int length, const char* text) {
    if (buffer == nullptr) return 0;
    if (text == nullptr) return length <= 0 ? 1 : 0;
    size_t n = countedLength(length, text);
    if (n == 0) return 1;
    if (n > UINT32_MAX) return 0;
    // The text may lie inside the buffer itself; growing can move it.
    const char* base = buffer->text;
    bool inside = base != nullptr && text >= base && text < base + buffer->capacity;
    size_t offset = inside ? static_cast<size_t>(text - base) : 0;
    if (!sbGrow(buffer, static_cast<uint32_t>(n))) return 0;
    if (inside) text = buffer->text + offset;
    memmove(buffer->text + buffer->length, text, n);
    buffer->length += static_cast<uint32_t>(n);
    buffer->text[buffer->length] = '\0';
    return 1;
}

int sbAppendQuoted(StrBuf* buffer, int length, const char* text) {
    if (buffer == nullptr) return 0;
    size_t n = countedLength(length, text);
    size_t total = quotedLength(n, text);
    if (total > UINT32_MAX) return 0;
    const char* base = buffer->text;
    bool inside =
        text != nullptr && base != nullptr && text >= base && text < base + buffer->capacity;
    size_t offset = inside ? static_cast<size_t>(text - base) : 0;
    if (!sbGrow(buffer, static_cast<uint32_t>(total))) return 0;
    if (inside) text = buffer->text + offset;
    quoteInto(buffer->text + buffer->length, n, text);
    buffer->length += static_cast<uint32_t>(total);
    buffer->text[buffer->length] = '\0';
    return 1;
}

int sbAppendChar(StrBuf* buffer, int character) {
    if (!sbGrow(buffer, 1)) return 0;
    buffer->text[buffer->length++] = static_cast<char>(character);
    buffer->text[buffer->length] = '\0';
    return 1;
}

namespace {

int appendUnsigned(StrBuf* buffer, uint64_t value, bool negative) {
    char digits[24];
    char* p = digits + sizeof digits;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (negative) *--p = '-';
    return sbAppend(buffer, static_cast<int>(digits + sizeof digits - p), p);
}

int appendSigned(StrBuf* buffer, int64_t value) {
    // Negate in unsigned arithmetic so that the smallest value does not overflow.
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return appendUnsigned(buffer, magnitude, value < 0);
}

// Appends the unquoted value of the quoted default text at [start, stop).
int appendDefault(StrBuf* buffer, const char* start, const char* stop) {
    size_t n = 0;
    unquoteScan(start, stop, [&](char) { ++n; });
    if (n == 0) return 1;
    if (n > UINT32_MAX || !sbGrow(buffer, static_cast<uint32_t>(n))) return 0;
    char* out = buffer->text + buffer->length;
    unquoteScan(start, stop, [&](char c) { *out++ = c; });
    buffer->length += static_cast<uint32_t>(n);
    buffer->text[buffer->length] = '\0';
    return 1;
}

int formatInto(StrBuf* buffer, const char* format, va_list* args) {
    bool quotingFailed = false;
    const char* p = format;
    while (*p) {
        const char* percent = strchr(p, '%');
        if (percent == nullptr) return sbAppend(buffer, -1, p) && !quotingFailed;
        if (percent > p && !sbAppend(buffer, static_cast<int>(percent - p), p)) return 0;
        p = percent + 1;

        // %["default"][.*][l|ll|z]conversion
        const char* defaultStart = nullptr;
        const char* defaultStop = nullptr;
        if (*p == '"') {
            defaultStart = p;
            const char* q = p + 1;
            while (*q && *q != '"') {
                if (*q == '\\' && q[1] != '\0') ++q;
                ++q;
            }
            if (*q == '\0') break; // the format ends inside the default text
            defaultStop = q + 1;
            p = q + 1;
        }
        bool star = false;
        if (p[0] == '.' && p[1] == '*') {
            star = true;
            p += 2;
        }
        int longs = 0;
        bool sizeWidth = false;
        if (*p == 'l') {
            longs = p[1] == 'l' ? 2 : 1;
            p += longs;
        } else if (*p == 'z') {
            sizeWidth = true;
            ++p;
        }
        char conversion = *p;
        if (conversion == '\0') break; // a format that ends inside a conversion ends the output
        ++p;

        bool takesArgument = strchr("cdusqQ", conversion) != nullptr;
        if (!takesArgument) {
            if (conversion == '%' && !sbAppendChar(buffer, '%')) return 0;
            continue; // any other conversion writes nothing and consumes nothing
        }
        int precision = star ? va_arg(*args, int) : -1;
        switch (conversion) {
        case 'c':
            if (!sbAppendChar(buffer, va_arg(*args, int))) return 0;
            break;
        case 'd': {
            int64_t v;
            if (longs == 2)
                v = va_arg(*args, long long);
            else if (sizeWidth)
                v = va_arg(*args, ssize_t);
            else
                v = va_arg(*args, int);
            if (!appendSigned(buffer, v)) return 0;
            break;
        }
        case 'u': {
            uint64_t v;
            if (longs == 2)
                v = va_arg(*args, unsigned long long);
            else if (sizeWidth)
                v = va_arg(*args, size_t);
            else
                v = va_arg(*args, unsigned);
            if (!appendUnsigned(buffer, v, false)) return 0;
            break;
        }
        default: { // s, q, Q
            const char* text = va_arg(*args, const char*);
            if (text == nullptr) {
                int ok = defaultStart != nullptr ? appendDefault(buffer, defaultStart, defaultStop)
                                                 : sbAppend(buffer, 6, "(null)");
                if (!ok) return 0;
                break;
            }
            // A negative length, as with printf, means the text runs to its terminator.
            int length = precision >= 0 ? precision : -1;
            if (conversion == 's') {
                if (!sbAppend(buffer, length, text)) return 0;
                break;
            }
            uint32_t from = buffer->length;
            if (!sbAppendQuoted(buffer, length, text)) {
                // The quoted text is left out and the rest is still written, but the
                // caller learns that the result is incomplete.
                quotingFailed = true;
                break;
            }
            bool upper = conversion == 'Q' || longs == 2;
            bool lower = !upper && longs == 1;
            for (uint32_t i = from; i < buffer->length; ++i) {
                unsigned char c = static_cast<unsigned char>(buffer->text[i]);
                if (upper)
                    buffer->text[i] = static_cast<char>(upperAscii(c));
                else if (lower)
                    buffer->text[i] = static_cast<char>(lowerAscii(c));
            }
            break;
        }
        }
    }
    return quotingFailed ? 0 : 1;
}

} // namespace

int sbVFormat(StrBuf* buffer, const char* format, va_list args) {
    if (buffer == nullptr || format == nullptr) return 0;
    va_list copy;
    va_copy(copy, args);
    int ok = formatInto(buffer, format, &copy);
    va_end(copy);
    return ok;
}

int sbFormat(StrBuf* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int ok = sbVFormat(buffer, format, args);
    va_end(args);
    return ok;
}

char* sbDetach(StrBuf* buffer) {
    if (buffer == nullptr) return nullptr;
    char* text = buffer->text;
    uint32_t length = buffer->length;
    *buffer = StrBuf{};
    if (length == 0 || text == nullptr) {
        free(text);
        return nullptr;
    }
    char* exact = static_cast<char*>(realloc(text, static_cast<size_t>(length) + 1));
    return exact != nullptr ? exact : text;
}

void sbFree(StrBuf* buffer) {
    if (buffer == nullptr) return;
    free(buffer->text);
    *buffer = StrBuf{};
}

/* ---- Temporary files ---- */

const char* tempDir(void) {
    // Remembered for the life of the process; a copy, because a later setenv may
    // free the environment's own string. An empty variable counts as unset: it
    // would put temporary files into the root directory. Without any variable the
    // system's directory serves: the program's own directory, where a service
    // starts, is seldom writable by the service's user.
    static const char* const dir = [] {
        const char* value = nullptr;
        for (const char* name : {"TMP", "TEMP", "TMPDIR"}) {
            value = getenv(name);
            if (value != nullptr && *value != '\0') break;
        }
        if (value == nullptr || *value == '\0') return "/tmp";
        const char* copy = strdup(value);
        return copy != nullptr ? copy : "/tmp";
    }();
    return dir;
}

int tempFileOpen(char* pathTemplate, int extraFlags) {
    if (pathTemplate == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Callers write paths with either separator; the file system wants "/".
    pathToNative(pathTemplate);
    char* name = strrchr(pathTemplate, '/');
    name = name != nullptr ? name + 1 : pathTemplate;

    int positions[64];
    int count = 0;
    char* first = strchr(name, '?');
    if (first != nullptr) {
        for (int i = 0; i < 64 && first[i] != '\0'; ++i)
            if (first[i] == '?') positions[count++] = i;
    }
    const int attempts = count == 0 ? 1 : count == 1 ? 648 : count == 2 ? 23328 : 46656;

    // A generator of this call alone, seeded from the kernel: names cannot be
    // predicted from the clock and other threads' use of rand() is untouched.
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
        seed = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32) ^
               reinterpret_cast<uintptr_t>(&seed);
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> pick(0, 35);
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";

    // O_EXCL never opens an existing name, a dangling symbolic link included;
    // O_NOFOLLOW says so once more. Only the owner may read what is spooled here.
    const int flags =
        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | (extraFlags & (O_APPEND | O_SYNC));
    for (int attempt = 0; attempt < attempts; ++attempt) {
        for (int i = 0; i < count; ++i)
            first[positions[i]] = alphabet[pick(random)];
        int fd = open(pathTemplate, flags, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST && errno != EBUSY && errno != ETXTBSY) return -1;
    }
    errno = EEXIST;
    return -1;
}

} // extern "C"
