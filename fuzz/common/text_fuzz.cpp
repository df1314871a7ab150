// The text layer on any bytes: word lists, switches, periods, sizes, numbers, name
// checks, quoting and tokens, the text buffer and its quoting conversions. Checks
// that quoting reads back to the input and that memFind agrees with memmem.
#include <cstring>
#include <string>

#include "common/base/text.h"
#include "fuzz/fuzz.h"

namespace {

// The text plays both roles here: the word looked up in a built-in list, then the list in which
// that built-in string is looked up. The result of the second call has no fixed expectation, so
// only the first is checked.
void words(const std::string& text) {
    for (const char* list : {WORDS_SWITCH, WORDS_TIME_UNITS, WORDS_SIZE_UNITS}) {
        int index = wordIndex(-1, list, -1, text.c_str());
        // -1 is accepted as no match. One bound serves the three lists, so a list whose indexes go
        // past 12 needs it raised.
        FUZZ_CHECK(index >= -1 && index < 13, "wordIndex " + std::to_string(index));
        wordIndex(static_cast<int>(text.size()), text.c_str(), -1, list);
    }
    int remaining = static_cast<int>(text.size()), length = 0, found = 0;
    const char* cursor = text.data();
    const char* start = nullptr;
    // wordNext moves remaining and cursor itself, so the loop only counts. After 10000 words it
    // ends without a failure, which bounds the time spent on long inputs.
    while (wordNext(&remaining, &cursor, &length, &start) && found++ < 10000) {
        FUZZ_CHECK(start >= text.data() && start + length <= text.data() + text.size(),
                   "wordNext left the text");
        FUZZ_CHECK(length > 0, "wordNext found an empty word");
    }
}

void values(const std::string& text) {
    int on = -1;
    // on starts at -1, so a success that never sets it fails the check.
    if (parseSwitch(text.c_str(), &on)) FUZZ_CHECK(on == 0 || on == 1, "switch value");
    uint32_t seconds = 0;
    parsePeriod(text.c_str(), &seconds);
    for (int unit = 0; unit < 11; unit += 5) {
        uint64_t bytes = 0;
        // Units 0, 5 and 10 are tried; only a size that parsed is formatted again.
        if (parseSize(text.c_str(), unit, &bytes)) {
            char shown[40];
            formatSize(bytes, sizeof shown, shown);
            FUZZ_CHECK(std::strlen(shown) < sizeof shown, "formatSize");
        }
    }
    for (int base : {0, 10, 16}) {
        unsigned long value = 0;
        char* end = nullptr;
        // end may equal the terminator's position, when the whole text was taken as the number.
        if (parseULong(text.c_str(), &end, base, &value) && end)
            FUZZ_CHECK(end >= text.c_str() && end <= text.c_str() + text.size(), "parseULong end");
    }
    // With -1 only the terminator can mark the end; the call with a size also passes zero bytes
    // inside the text.
    isDomainName(-1, text.c_str());
    isDomainName(static_cast<int>(text.size()), text.data());
    isAscii(static_cast<int>(text.size()), text.data());
    free(strTrimDup(text.c_str(), 0));
    free(strTrimDup(text.c_str(), 1));
    // The conversions write in place, so they get a copy; the second works on what the first left.
    std::string path = text;
    pathToNative(path.data());
    pathToSlash(path.data());
}

void quoting(const std::string& text) {
    const int n = static_cast<int>(text.size());
    int quotedLength = quoteText(0, nullptr, n, text.data());
    // Quoting adds at least the two quotes: empty text needs 2 bytes or more, three bytes need 5
    // or more.
    FUZZ_CHECK(quotedLength >= n + 2, "quoted length");
    // The extra byte is room for the terminator and is cut off again before the comparison.
    std::string quoted(static_cast<size_t>(quotedLength) + 1, '\0');
    FUZZ_CHECK(quoteText(quotedLength + 1, quoted.data(), n, text.data()) == quotedLength,
               "quoteText measures and writes differently");
    quoted.resize(static_cast<size_t>(quotedLength));
    char* dup = quoteDup(n, text.data());
    FUZZ_CHECK(dup && quoted == std::string(dup, quoted.size()), "quoteDup differs from quoteText");
    free(dup);

    // Quoting reads back to the very bytes, with the end behind the closing quote.
    std::string back(text.size() + 1, '\0');
    const char* end = nullptr;
    int got =
        unquoteText(static_cast<int>(back.size()), back.data(), quotedLength, quoted.data(), &end);
    back.resize(static_cast<size_t>(got));
    FUZZ_CHECK(back == text, "unquote(quote(x)) " + fuzzShow(back) + " for " + fuzzShow(text));
    FUZZ_CHECK(end == quoted.data() + quoted.size(), "unquote end");
    // A small buffer gets a cut, terminated copy and still the full length.
    char small[5];
    // For a text of 10 bytes the result must still be 10, though small has room for 4 bytes and
    // the terminator.
    FUZZ_CHECK(unquoteText(sizeof small, small, quotedLength, quoted.data(), nullptr) == got,
               "unquoteText length with a small buffer");
    FUZZ_CHECK(std::memchr(small, '\0', sizeof small) != nullptr, "unquoteText termination");

    // Any text unquoted and tokenised, counted and terminated.
    free(unquoteDup(n, text.data(), &end));
    free(unquoteDup(-1, text.c_str(), &end));
    for (const char* delimiters : {static_cast<const char*>(nullptr), ",; ", "="}) {
        const char* p = text.c_str();
        for (int i = 0; i < 64 && p && *p; i++) {
            const char* next = nullptr;
            char token[16];
            tokenGet(-1, p, delimiters, sizeof token, token, &next);
            free(tokenDup(-1, p, delimiters, nullptr));
            FUZZ_CHECK(next >= p && next <= text.c_str() + text.size(), "tokenGet end");
            // Stepping over the byte at next guarantees progress even when a token is empty and
            // next equals p. With next at the comma of "a,b", the following round starts at b.
            p = next && *next ? next + 1 : nullptr;
        }
    }
}

// One buffer goes through all the appends, so the later ones meet text that is already there.
void buffer(const std::string& text) {
    const int n = static_cast<int>(text.size());
    StrBuf sb{};
    FUZZ_CHECK(sbAppend(&sb, n, text.data()), "sbAppend");
    FUZZ_CHECK(sbAppendQuoted(&sb, n, text.data()), "sbAppendQuoted");
    // The argument order must follow the format: four terminated strings, then a length and a
    // pointer for each of the two "%.*" directives, then the null pointer for the one with "none".
    FUZZ_CHECK(sbFormat(&sb, "[%q|%Q|%lq|%llq|%.*s|%.*q|%\"none\"s]", text.c_str(), text.c_str(),
                        text.c_str(), text.c_str(), n, text.data(), n, text.data(), nullptr),
               "sbFormat");
    // The buffer may append a piece of itself.
    FUZZ_CHECK(sbAppend(&sb, static_cast<int>(sb.length / 2), sb.text), "sbAppend of itself");
    // After the detach the text belongs to the caller, so sbFree on the same buffer must not free
    // it a second time.
    char* detached = sbDetach(&sb);
    free(detached);
    sbFree(&sb);
}

// Looks in the first half for a piece from the start of the second. The piece is 1 to 7 bytes,
// capped by what the second half holds: size 10 gives half 5 and a piece of 4, while empty text
// gives an empty piece.
void finding(const std::string& text) {
    size_t half = text.size() / 2;
    size_t needle = std::min<size_t>(text.size() - half, 1 + text.size() % 7);
    const void* want = memmem(text.data(), half, text.data() + half, needle);
    const void* got = memFind(text.data(), half, text.data() + half, needle);
    // Comparing pointers demands the same position, not merely that both found something.
    FUZZ_CHECK(got == want, "memFind and memmem differ for " + fuzzShow(text));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    words(text);
    values(text);
    quoting(text);
    buffer(text);
    finding(text);
    return 0;
}
