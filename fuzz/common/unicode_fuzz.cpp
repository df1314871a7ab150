// UTF-8 and UTF-16 conversion, case mapping and trimming on any bytes: well-formed
// UTF-8 survives the way to UTF-16 and back unchanged; the same bytes read as UTF-16
// units go to UTF-8 and back as well.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/unicode.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const int n = static_cast<int>(size);

    int units = 0;
    uint16_t* wide = utf8ToUtf16(n, text, &units);
    if (wide) {
        int bytes = 0;
        char* back = utf16ToUtf8(units, wide, &bytes);
        FUZZ_CHECK(back && bytes == n && std::memcmp(back, text, size) == 0,
                   "UTF-8 -> UTF-16 -> UTF-8 changed " + fuzzShow(std::string(text, size)));
        free(back);
        free(wide);
    }

    std::u16string from(size / 2, u'\0');
    std::memcpy(from.data(), data, from.size() * 2);
    int bytes = 0;
    char* utf8 = utf16ToUtf8(static_cast<int>(from.size()),
                             reinterpret_cast<const uint16_t*>(from.data()), &bytes);
    if (utf8) {
        int count = 0;
        uint16_t* again = utf8ToUtf16(bytes, utf8, &count);
        FUZZ_CHECK(again && count == static_cast<int>(from.size()) &&
                       std::memcmp(again, from.data(), from.size() * 2) == 0,
                   "UTF-16 -> UTF-8 -> UTF-16 changed the units");
        free(again);
        free(utf8);
    }

    int length = 0;
    free(utf8Lower(n, text, &length));
    free(utf8Upper(n, text, &length));
    const char* start = utf8Trim(n, text, &length);
    FUZZ_CHECK(start >= text && length >= 0 && start + length <= text + size, "utf8Trim range");
    return 0;
}
