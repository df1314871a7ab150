// The text conversions of the store writer on any bytes: modified UTF-7 folder names
// (the result is well-formed UTF-8 without control characters), vCard values of
// UTF-8 (folded lines of at most 75 bytes, no line end but the folds), the code-page
// conversion
// (well-formed UTF-8) and base-36 names (read back with strtoul).
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/unicode.h"
#include "fuzz/fuzz.h"
#include "migrate/migrate.h"

namespace {

bool wellFormed(const std::string& utf8) {
    if (utf8.empty()) return true;
    int units = 0;
    uint16_t* wide = utf8ToUtf16(static_cast<int>(utf8.size()), utf8.data(), &units);
    free(wide);
    return wide != nullptr;
}

void checkVcard(std::string_view value, int start) {
    std::string out;
    migrVcardEncode(value, start, &out);
    size_t lineLength = static_cast<size_t>(start);
    for (size_t i = 0; i < out.size(); i++) {
        if (out[i] == '\r') {
            FUZZ_CHECK(out.compare(i, 3, "\r\n ") == 0, "a line end that is no fold");
            i += 2;
            lineLength = 1;
            continue;
        }
        FUZZ_CHECK(out[i] != '\n', "a bare line feed in a vCard value");
        FUZZ_CHECK(++lineLength <= 75, "a vCard line longer than 75 bytes");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzQuiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string name;
    if (migrMutf7ToUtf8(input, &name)) {
        FUZZ_CHECK(wellFormed(name), "folder name is not UTF-8: " + fuzzShow(name));
        for (char c : name)
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F,
                       "control character in folder name " + fuzzShow(name));
    }
    if (wellFormed(std::string(input))) { // the writer hands it UTF-8 only
        checkVcard(input, 3);
        checkVcard(input, 5);
    }
    std::string converted;
    if (migrCodePageToUtf8(input, &converted)) {
        FUZZ_CHECK(wellFormed(converted), "code page conversion gave no UTF-8");
        checkVcard(converted, 3);
    }
    uint32_t number = 0;
    std::memcpy(&number, data, std::min<size_t>(size, sizeof number));
    std::string b36 = migrBase36(number);
    FUZZ_CHECK(std::strtoul(b36.c_str(), nullptr, 36) == number, "base 36 " + b36);
    return 0;
}
