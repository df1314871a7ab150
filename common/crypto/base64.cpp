// common/crypto/base64 -- strict base64 of RFC 4648 (standard alphabet, padded, no white
// space). Our own code rather than OpenSSL's filters: those skip or stop at invalid
// input without an error. No state.
#include "common/crypto/base64.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

// Inverse of kAlphabet, built at compile time. It has 256 entries so that every unsigned char is a
// valid index. Whatever is not one of the 64 letters, "=" included, stays kInvalid, which cannot
// collide with a real value of 0 to 63.
struct DecodeTable {
    uint8_t value[256];
    constexpr DecodeTable() : value() {
        for (auto& v : value)
            v = kInvalid;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
    }
};
constexpr DecodeTable kDecode;

} // namespace

extern "C" int b64Encode(int length, const void* data, int size, char* buffer) {
    if (length < -1) return -1;
    const auto* in = static_cast<const unsigned char*>(data);
    size_t n = !in ? 0 : length < 0 ? std::strlen(static_cast<const char*>(data)) : length;
    // The full length and its terminator must be representable as an int.
    const uint64_t full = 4 * ((static_cast<uint64_t>(n) + 2) / 3);
    // One less than INT_MAX, because a caller needs the full length plus one for the terminator.
    if (full > static_cast<uint64_t>(INT_MAX) - 1) return -1;
    if (!buffer || size < 1) return static_cast<int>(full);

    const size_t room = static_cast<size_t>(size) - 1;
    size_t at = 0;
    char quad[4];
    // A short buffer may cut inside a group of four. With 4 bytes of data and size 7, room is 6:
    // the second group gives only 2 characters, the NUL goes to index 6 and the result is still 8.
    for (size_t i = 0; i < n && at < room; i += 3) {
        const uint32_t b0 = in[i];
        const uint32_t b1 = i + 1 < n ? in[i + 1] : 0;
        const uint32_t b2 = i + 2 < n ? in[i + 2] : 0;
        // Three bytes become 24 bits, read as four 6-bit indices. "Ma" gives 0x4D6100, so 19, 22
        // and 4: "TWE", then "=" for the absent third byte.
        const uint32_t v = b0 << 16 | b1 << 8 | b2;
        quad[0] = kAlphabet[v >> 18];
        quad[1] = kAlphabet[(v >> 12) & 63];
        quad[2] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        quad[3] = i + 2 < n ? kAlphabet[v & 63] : '=';
        const size_t take = room - at < 4 ? room - at : 4;
        std::memcpy(buffer + at, quad, take);
        at += take;
    }
    buffer[at] = '\0';
    return static_cast<int>(full);
}

extern "C" int b64Decode(int length, const char* text, int size, void* buffer) {
    if (length < -1) return -1;
    if (!text) return 0;
    const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    if (n % 4 != 0) return -1;
    // From here n is at least 4, so the look at the last two characters stays inside the text.
    if (n == 0) return 0;

    const auto* in = reinterpret_cast<const unsigned char*>(text);
    size_t pads = 0;
    // At most two are taken as padding. A third "=", as in "A===", falls in the range checked
    // below and is refused there.
    if (in[n - 1] == '=') pads = in[n - 2] == '=' ? 2 : 1;
    // Every character before the padding must be in the alphabet.
    for (size_t i = 0; i < n - pads; ++i)
        if (kDecode.value[in[i]] == kInvalid) return -1;
    const size_t decoded = n / 4 * 3 - pads;
    if (!buffer || size == 0) return static_cast<int>(decoded);
    if (size < 0 || decoded > static_cast<size_t>(size)) return -1;

    auto* out = static_cast<unsigned char*>(buffer);
    size_t at = 0;
    for (size_t i = 0; i < n; i += 4) {
        const uint32_t v = static_cast<uint32_t>(kDecode.value[in[i]]) << 18 |
                           static_cast<uint32_t>(kDecode.value[in[i + 1]]) << 12 |
                           static_cast<uint32_t>(in[i + 2] == '=' ? 0 : kDecode.value[in[i + 2]])
                               << 6 |
                           static_cast<uint32_t>(in[i + 3] == '=' ? 0 : kDecode.value[in[i + 3]]);
        out[at++] = static_cast<unsigned char>(v >> 16);
        // Padding was read as zero bits, and this test keeps the bytes made from it out of the
        // buffer: "TWE=" has decoded 2, so its third byte is dropped. The first byte of a group
        // needs no test, since even two pads leave one byte.
        if (at < decoded) out[at++] = static_cast<unsigned char>(v >> 8);
        if (at < decoded) out[at++] = static_cast<unsigned char>(v);
    }
    return static_cast<int>(decoded);
}
