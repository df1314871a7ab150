// common/base/unicode -- UTF-8 conversion, case mapping and trimming on ICU. Reentrant:
// every call works on its own buffers.
#include "common/base/unicode.h"

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <cstring>

namespace {

// Makes new strings by measuring first and filling second: mapCase and convert run the ICU
// function once without a buffer, allocate that size plus a terminator, then run it again and
// check that both lengths agree. The exported functions are thin choices of ICU function over
// these two templates of work, while utf8Trim allocates nothing and only narrows the caller's
// text. Lengths are set to 0 before any work, so a failing call never leaves an old value in
// outLength.
void setLength(int* out, int value) {
    if (out) *out = value;
}

using CaseMapFn = int32_t (*)(const char*, uint32_t, const char*, int32_t, char*, int32_t,
                              icu::Edits*, UErrorCode&);

// Unlike convert, this accepts an empty text: need is then 0 and the result is a one-byte block
// holding just the terminator.
char* mapCase(CaseMapFn map, int length, const char* text, int* outLength) {
    setLength(outLength, 0);
    if (!text) return nullptr;
    if (length < 0) {
        size_t n = std::strlen(text);
        if (n > INT32_MAX) return nullptr;
        length = static_cast<int>(n);
    }
    // "" is the root locale to ICU's case mapping (none would be the default one).
    UErrorCode status = U_ZERO_ERROR;
    // Case mapping can change the byte count (the two bytes of U+0130 become three in lower case),
    // so the size must be measured. With no buffer, an overflow status is the expected answer, not
    // a failure.
    int32_t need = map("", 0, text, length, nullptr, 0, nullptr, status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return nullptr;
    // INT32_MAX is refused because need + 1 is passed on as an int32_t and would overflow.
    if (need < 0 || need == INT32_MAX) return nullptr;
    char* result = static_cast<char*>(std::malloc(static_cast<size_t>(need) + 1));
    if (!result) return nullptr;
    status = U_ZERO_ERROR;
    int32_t got = map("", 0, text, length, result, need + 1, nullptr, status);
    if (U_FAILURE(status) || got != need) {
        std::free(result);
        return nullptr;
    }
    result[need] = '\0';
    setLength(outLength, need);
    return result;
}

// ICU's UTF-8 <-> UTF-16 converters share one shape: measure, allocate exactly (and
// the terminator), convert. Any error, ill-formed input included, gives none.
template <typename To, typename From>
using ConvertFn = To* (*)(To*, int32_t, int32_t*, const From*, int32_t, UErrorCode*);

template <typename To, typename From>
To* convert(ConvertFn<To, From> fn, int length, const From* text, int* outLength) {
    setLength(outLength, 0);
    if (!text || length == 0) return nullptr;
    // ICU takes only -1 as "up to the NUL"; another negative length would be an illegal argument.
    if (length < 0) length = -1;
    UErrorCode status = U_ZERO_ERROR;
    int32_t need = 0;
    fn(nullptr, 0, &need, text, length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return nullptr;
    if (need <= 0 || need == INT32_MAX) return nullptr;
    auto* result = static_cast<To*>(std::malloc((static_cast<size_t>(need) + 1) * sizeof(To)));
    if (!result) return nullptr;
    status = U_ZERO_ERROR;
    int32_t got = 0;
    fn(result, need + 1, &got, text, length, &status);
    if (U_FAILURE(status) || got != need) {
        std::free(result);
        return nullptr;
    }
    result[need] = 0;
    setLength(outLength, need);
    return result;
}

} // namespace

extern "C" uint16_t* utf8ToUtf16(int length, const char* text, int* outLength) {
    return reinterpret_cast<uint16_t*>(
        convert<UChar, char>(u_strFromUTF8, length, text, outLength));
}

extern "C" char* utf16ToUtf8(int length, const uint16_t* text, int* outLength) {
    return convert<char, UChar>(u_strToUTF8, length, reinterpret_cast<const UChar*>(text),
                                outLength);
}

extern "C" char* utf8Lower(int length, const char* text, int* outLength) {
    return mapCase(&icu::CaseMap::utf8ToLower, length, text, outLength);
}

extern "C" char* utf8Upper(int length, const char* text, int* outLength) {
    return mapCase(&icu::CaseMap::utf8ToUpper, length, text, outLength);
}

// The result points into the caller's text: it must not be freed separately, and it is not
// terminated at the new end, so outLength is needed to use it.
extern "C" const char* utf8Trim(int length, const char* text, int* outLength) {
    setLength(outLength, 0);
    if (!text) return nullptr;
    int32_t n;
    if (length < 0) {
        size_t s = std::strlen(text);
        n = s > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s);
    } else {
        n = length;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    int32_t start = 0;
    while (start < n) {
        int32_t next = start;
        UChar32 c;
        // An ill-formed sequence gives a negative c and ends the trimming. start moves only after
        // the character has passed the test.
        U8_NEXT(bytes, next, n, c);
        if (c < 0 || !u_isWhitespace(c)) break;
        start = next;
    }
    int32_t end = n;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        // start is the lower bound, so the backward scan never reads into what the first loop
        // skipped.
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !u_isWhitespace(c)) break;
        end = previous;
    }
    setLength(outLength, end - start);
    return text + start;
}
