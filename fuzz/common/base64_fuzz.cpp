// Strict base64 on any bytes, both ways: the input encoded decodes back to itself; the
// input read as base64 is either refused, or decodes to bytes whose length the
// measuring call and the formula agree on, whose encoding decodes to the same bytes,
// and which never come out partly into a buffer one byte too small.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/crypto/base64.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const int n = static_cast<int>(size);

    // Encode, then decode.
    const int full = b64Encode(n, input.data(), 0, nullptr);
    FUZZ_CHECK(full == static_cast<int>(4 * ((size + 2) / 3)), "encoded length");
    std::string encoded(static_cast<size_t>(full) + 1, 'x');
    FUZZ_CHECK(b64Encode(n, input.data(), full + 1, encoded.data()) == full, "b64Encode");
    FUZZ_CHECK(encoded[static_cast<size_t>(full)] == '\0', "b64Encode does not terminate");
    encoded.resize(static_cast<size_t>(full));
    std::string back(size + 1, '\0');
    FUZZ_CHECK(b64Decode(full, encoded.data(), static_cast<int>(back.size()), back.data()) == n,
               "decode(encode(x)) length for " + fuzzShow(input));
    FUZZ_CHECK(back.compare(0, size, input) == 0, "decode(encode(x)) for " + fuzzShow(input));
    // A cut encoding is a terminated prefix within its size.
    char small[7];
    std::memset(small, 'x', sizeof small);
    FUZZ_CHECK(b64Encode(n, input.data(), 5, small) == full && small[5] == 'x' &&
                   encoded.compare(0, std::strlen(small), small) == 0,
               "cut encoding");

    // Decode the input itself.
    const int measured = b64Decode(n, input.data(), 0, nullptr);
    std::string out(size, 'y');
    const int decoded = b64Decode(n, input.data(), static_cast<int>(out.size()), out.data());
    FUZZ_CHECK(measured == decoded, "measuring and decoding disagree on " + fuzzShow(input));
    if (decoded < 0) {
        FUZZ_CHECK(out == std::string(size, 'y'), "a refused text wrote " + fuzzShow(input));
        return 0;
    }
    FUZZ_CHECK(size % 4 == 0 && input.find_first_of(" \t\r\n") == std::string::npos,
               "accepted " + fuzzShow(input));
    out.resize(static_cast<size_t>(decoded));
    std::string again(static_cast<size_t>(4 * ((decoded + 2) / 3)) + 1, '\0');
    b64Encode(decoded, out.data(), static_cast<int>(again.size()), again.data());
    std::string twice(static_cast<size_t>(decoded), '\0');
    FUZZ_CHECK(b64Decode(-1, again.data(), decoded, twice.data()) == decoded && twice == out,
               "re-encoding changes the bytes of " + fuzzShow(input));
    if (decoded > 1) { // a size of 0 only measures
        std::string tight(static_cast<size_t>(decoded) - 1, 'z');
        FUZZ_CHECK(b64Decode(n, input.data(), decoded - 1, tight.data()) == -1 &&
                       tight == std::string(static_cast<size_t>(decoded) - 1, 'z'),
                   "a buffer one byte short was written for " + fuzzShow(input));
    }
    return 0;
}
