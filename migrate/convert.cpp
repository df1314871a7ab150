/* migrate/convert -- text conversions of the store writer: base-36 names, IMAP
 * modified UTF-7 folder names, code-page conversion through ICU and vCard value
 * encoding. Reentrant except for the cached code-page converter (one thread). */
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/unicode.h"
#include "common/log/log.h"
#include "migrate/migrate.h"

// Turns numbers and text into the forms the store writer needs: lower-case base-36 names, UTF-8
// from modified UTF-7 or code-page bytes, and escaped, folded vCard value text. Both decoders
// collect UTF-16 units in a local string and share utf16ToString for the last step to UTF-8; they
// report failure by returning false. The vCard encoder expects UTF-8, so code-page text has to
// pass through migrCodePageToUtf8 first. The converter that function opens on its first use is the
// only state kept between calls.
std::string migrBase36(uint32_t value) {
    char digits[8];
    int at = 8;
    // The remainder gives the lowest digit first, so the buffer fills from its end: 71 yields 'z',
    // then '1', and reads "1z". The body runs before the test so that 0 gives "0". Seven digits
    // hold any 32-bit value.
    do {
        unsigned d = value % 36;
        digits[--at] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= 36;
    } while (value);
    return std::string(digits + at, digits + 8);
}

namespace {

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    // Modified UTF-7 uses a comma for 63 where plain base64 has a slash.
    if (c == ',') return 63;
    return -1;
}

bool utf16ToString(const std::u16string& units, std::string* out) {
    if (units.empty()) {
        out->clear();
        return true;
    }
    int length = 0;
    char* text = utf16ToUtf8(static_cast<int>(units.size()),
                             reinterpret_cast<const uint16_t*>(units.data()), &length);
    if (!text) return false;
    out->assign(text, static_cast<size_t>(length));
    // The converted text is a separate heap buffer that must be freed here, after the copy.
    free(text);
    return true;
}

} // namespace

bool migrMutf7ToUtf8(std::string_view text, std::string* out) {
    if (text.empty()) return false;
    std::u16string units;
    size_t i = 0, n = text.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E) return false;
        if (c != '&') {
            units.push_back(c);
            i++;
            continue;
        }
        i++;
        if (i < n && text[i] == '-') {
            units.push_back(u'&');
            i++;
            continue;
        }
        uint32_t bits = 0;
        int bitCount = 0, unitCount = 0;
        while (i < n && text[i] != '-') {
            int v = base64Value(text[i]);
            if (v < 0) return false;
            // Fewer than 16 bits are pending before the shift, so 24 bits are enough; the mask
            // drops units already emitted.
            bits = (bits << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
            bitCount += 6;
            // A unit is complete once 16 bits are there. "&AOQ-" brings 0, 14 and 16: 18 bits with
            // value 912, which gives 912 >> 2 = 0xE4 and leaves two zero bits.
            if (bitCount >= 16) {
                bitCount -= 16;
                units.push_back(static_cast<char16_t>((bits >> bitCount) & 0xFFFF));
                unitCount++;
            }
            i++;
        }
        if (i >= n || unitCount == 0) return false; /* unterminated or empty run */
        i++;
        /* The padding left over must be fewer than 6 bits, all zero. */
        if (bitCount >= 6 || (bits & ((1u << bitCount) - 1)) != 0) return false;
    }
    for (size_t k = 0; k < units.size(); k++) {
        char16_t u = units[k];
        /* Control characters (a line feed above all) would break the line-based store
         * files the name is written into. */
        if (u < 0x20 || (u >= 0x7F && u < 0xA0)) return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF)
                return false;
            // Steps over the low half of a valid pair, which the next branch would otherwise
            // reject as a stray.
            k++;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return utf16ToString(units, out);
}

bool migrCodePageToUtf8(std::string_view text, std::string* out) {
    static UConverter* converter = nullptr;
    static bool failed = false;
    const char* name = getenv("TAVMIGR_CODEPAGE");
    if (!name || !*name) name = "ibm-850";
    // The name counts only until the first attempt: a converter once opened stays, and a failure
    // is remembered so that it is logged once.
    if (!converter && !failed) {
        UErrorCode status = U_ZERO_ERROR;
        converter = ucnv_open(name, &status);
        if (U_FAILURE(status)) {
            converter = nullptr;
            failed = true;
            logPrintf(&migrLogMain, 1, "Code page %s is not known: no vCard can be written (%s)",
                      name, u_errorName(status));
        } else {
            // Bytes without a mapping stop the conversion with an error instead of becoming
            // substitution characters.
            ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                                &status);
        }
    }
    if (!converter) return false;
    // Clears whatever state the previous call, perhaps a failed one, left in the shared converter.
    ucnv_reset(converter);
    std::u16string units(text.size() * 2 + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = ucnv_toUChars(converter, reinterpret_cast<UChar*>(units.data()),
                                   static_cast<int32_t>(units.size()), text.data(),
                                   static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status) || length < 0) return false;
    units.resize(static_cast<size_t>(length));
    return utf16ToString(units, out);
}

// startCount is the number of columns already used on the line. Text is appended in whole pieces,
// a UTF-8 character or an escape, so a fold never splits one.
void migrVcardEncode(std::string_view utf8, int startCount, std::string* out) {
    int count = startCount;
    size_t i = 0;
    while (i < utf8.size()) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        size_t length = 1;
        if (c >= 0xF0)
            length = 4;
        else if (c >= 0xE0)
            length = 3;
        else if (c >= 0xC0)
            length = 2;
        if (i + length > utf8.size()) length = utf8.size() - i;
        std::string_view piece = utf8.substr(i, length);
        i += length;
        // Carriage returns are dropped, so CR LF ends up as a single \n escape.
        if (c == '\r') continue;
        char escaped[2] = {'\\', static_cast<char>(c)};
        if (c == '\n')
            piece = "\\n";
        else if (c == ',' || c == ';' || c == '\\')
            piece = std::string_view(escaped, 2);
        // At most 70 columns plus a piece of four bytes make 74. After a fold the count starts at
        // 1 for the leading space.
        if (count > 70) {
            out->append("\r\n ");
            count = 1;
        }
        out->append(piece);
        count += static_cast<int>(piece.size());
    }
}
