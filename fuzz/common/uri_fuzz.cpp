// Percent-encoding and the form-data decoder on any bytes: what uriEncode writes
// decodes back to the input; the piecewise decoder, fed through buffers of every
// small size, gives what the whole-text decoder gives.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/uri.h"
#include "fuzz/fuzz.h"

namespace {

void roundTrip(const std::string& text) {
    const int n = static_cast<int>(text.size());
    // Both modes go through the measuring, writing and small-buffer checks; only mode 0 goes on to
    // decoding.
    for (int pathMode = 0; pathMode < 2; pathMode++) {
        int length = uriEncode(n, text.data(), pathMode, 0, nullptr);
        FUZZ_CHECK(length >= 0, "uriEncode length");
        std::string encoded(static_cast<size_t>(length) + 1, '\0');
        FUZZ_CHECK(uriEncode(n, text.data(), pathMode, length + 1, encoded.data()) == length,
                   "uriEncode measures and writes differently");
        encoded.resize(static_cast<size_t>(length));
        char* dup = uriEncodeDup(n, text.data(), pathMode);
        // dup is compared as a terminated string, so a zero byte left inside the encoding would
        // show up as a difference.
        FUZZ_CHECK(dup && encoded == dup, "uriEncodeDup differs");
        free(dup);
        // A small buffer holds a prefix of the encoding (terminated when there is room).
        char small[8];
        uriEncode(n, text.data(), pathMode, sizeof small, small);
        // strnlen stops at 8 bytes because a full buffer may have no terminator.
        size_t cut = strnlen(small, sizeof small);
        FUZZ_CHECK(encoded.compare(0, cut, small, cut) == 0, "uriEncode into a small buffer");
        if (pathMode) continue; // runs of "/" are folded there: no way back
        int decodedLength = formDecode(length, encoded.data(), 0, nullptr);
        // A negative decodedLength counts as 0 here only to keep the sizes valid; the check below
        // still fails on it, even for empty text.
        std::string decoded(static_cast<size_t>(decodedLength > 0 ? decodedLength : 0) + 1, '\0');
        formDecode(length, encoded.data(), static_cast<int>(decoded.size()), decoded.data());
        decoded.resize(static_cast<size_t>(decodedLength > 0 ? decodedLength : 0));
        FUZZ_CHECK(decodedLength == n && decoded == text,
                   "decode(encode(x)) " + fuzzShow(decoded) + " for " + fuzzShow(text));
    }
}

// formDecode on the whole text sets the reference: a negative result means invalid input,
// otherwise want holds the expected bytes.
void pieces(const std::string& text) {
    const int n = static_cast<int>(text.size());
    int whole = formDecode(n, text.data(), 0, nullptr);
    std::string want;
    if (whole >= 0) {
        want.resize(static_cast<size_t>(whole) + 1);
        FUZZ_CHECK(formDecode(n, text.data(), whole + 1, want.data()) == whole, "formDecode");
        want.resize(static_cast<size_t>(whole));
        char* dup = formDecodeDup(n, text.data());
        // dup comes without a length, so both sides are compared only up to their first zero byte.
        FUZZ_CHECK(dup && std::string(dup) == std::string(want.c_str()), "formDecodeDup differs");
        free(dup);
    }
    // room must not exceed the size of buffer below, which is 3.
    for (int room = 1; room <= 3; room++) {
        FormDecoder decoder{};
        std::string got;
        int at = 0, ok = 1;
        // A step may consume nothing, so the count is capped: 10 bytes allow 45 steps. Running out
        // leaves at below n, which counts as incomplete.
        for (int steps = 0; at < n && ok && steps <= 4 * n + 4; steps++) {
            char buffer[3];
            int consumed = 0, produced = 0;
            ok = formDecodeStep(&decoder, n - at, text.data() + at, &consumed, room, buffer,
                                &produced);
            FUZZ_CHECK(consumed >= 0 && consumed <= n - at && produced >= 0 && produced <= room,
                       "formDecodeStep counts");
            got.append(buffer, static_cast<size_t>(produced));
            at += consumed;
        }
        // Consuming all the input is not enough: a phase other than 0 at the end also counts as
        // incomplete. Empty text skips the loop and is complete, so formDecode must accept it too.
        bool complete = ok && at == n && decoder.phase == 0;
        FUZZ_CHECK(complete == (whole >= 0), "piecewise and whole decoding disagree on validity");
        // want is filled only for valid input, which the check above has just tied to complete.
        if (complete) FUZZ_CHECK(got == want, "piecewise decoding differs for " + fuzzShow(text));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    roundTrip(text);
    pieces(text);
    return 0;
}
