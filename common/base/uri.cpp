// common/base/uri -- percent-encoding for URIs and cookies, piecewise decoding of form
// data. Reentrant: no state outside the caller's FormDecoder.
#include "common/base/uri.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

size_t textLength(int length, const char* text) {
    if (!text) return 0;
    return length < 0 ? std::strlen(text) : static_cast<size_t>(length);
}

// Encodes into buffer (may be none) and returns the full encoded length. The
// length is counted in size_t: three output bytes per input byte can exceed int.
size_t encode(size_t length, const unsigned char* text, bool pathMode, size_t bufferSize,
              char* buffer) {
    size_t out = 0;
    size_t written = 0;
    bool full = !buffer;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = text[i];
        char unit[3];
        size_t unitLength = 1;
        if (pathMode && c == '/') {
            unit[0] = '/';
            while (i + 1 < length && text[i + 1] == '/')
                ++i;
        } else if (isUnreserved(c)) {
            unit[0] = static_cast<char>(c);
        } else if (c == ' ') {
            unit[0] = '+';
        } else {
            unit[0] = '%';
            unit[1] = kHex[c >> 4];
            unit[2] = kHex[c & 15];
            unitLength = 3;
        }
        // Only whole units are written, so a cut-off result never ends in half an
        // escape, and nothing follows the first unit that did not fit.
        if (!full && written + unitLength <= bufferSize) {
            std::memcpy(buffer + written, unit, unitLength);
            written += unitLength;
        } else {
            full = true;
        }
        out += unitLength;
    }
    if (buffer && written < bufferSize) buffer[written] = '\0';
    return out;
}

} // namespace

std::string uriPercentEncode(std::string_view text, const char* keep) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            (c != '\0' && keep != nullptr && std::strchr(keep, c) != nullptr)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

extern "C" int uriEncode(int length, const char* text, int pathMode, int bufferSize, char* buffer) {
    size_t n = textLength(length, text);
    size_t size = bufferSize > 0 ? static_cast<size_t>(bufferSize) : 0;
    size_t out = encode(n, reinterpret_cast<const unsigned char*>(text), pathMode != 0, size,
                        size ? buffer : nullptr);
    // An encoding longer than an int can say is reported as the largest length, which
    // still tells the caller that its buffer was too small.
    return out > 0x7fffffff ? 0x7fffffff : static_cast<int>(out);
}

extern "C" char* uriEncodeDup(int length, const char* text, int pathMode) {
    size_t n = textLength(length, text);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t need = encode(n, bytes, pathMode != 0, 0, nullptr);
    char* result = static_cast<char*>(std::malloc(need + 1));
    if (!result) return nullptr;
    encode(n, bytes, pathMode != 0, need + 1, result);
    return result;
}

extern "C" int formDecodeStep(FormDecoder* decoder, int inputLength, const char* input,
                              int* consumed, int bufferSize, char* buffer, int* produced) {
    int used = 0;
    int out = 0;
    int result = 1;
    if (!decoder) {
        result = 0;
    } else {
        size_t n = textLength(inputLength, input);
        if (n > 0x7fffffff) n = 0x7fffffff;
        const auto* in = reinterpret_cast<const unsigned char*>(input);
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = in[i];
            int byte = -1; // the byte this input produces, if any
            if (decoder->phase == 0) {
                if (c == '%') {
                    decoder->phase = 1;
                } else {
                    byte = c == '+' ? ' ' : c;
                }
            } else {
                int figure = hexValue(c);
                if (figure < 0) {
                    result = 0;
                    break;
                }
                if (decoder->phase == 1) {
                    decoder->pending = figure;
                    decoder->phase = 2;
                } else {
                    byte = decoder->pending * 16 + figure;
                }
            }
            if (byte >= 0) {
                if (buffer) {
                    // Stop before the byte that does not fit; the decoder state is
                    // left as it was before this input byte, so the caller resumes
                    // at input + consumed.
                    if (out >= bufferSize) break;
                    buffer[out] = static_cast<char>(byte);
                }
                if (decoder->phase == 2) decoder->phase = 0;
                ++out;
            }
            ++used;
        }
    }
    if (consumed) *consumed = used;
    if (produced) *produced = out;
    return result;
}

extern "C" int formDecode(int length, const char* text, int bufferSize, char* buffer) {
    size_t n = textLength(length, text);
    if (n > 0x7fffffff) return -1;
    FormDecoder decoder{};
    int consumed = 0;
    int produced = 0;
    if (buffer && bufferSize < 0) bufferSize = 0;
    if (!formDecodeStep(&decoder, static_cast<int>(n), text, &consumed, bufferSize, buffer,
                        &produced))
        return -1;
    if (static_cast<size_t>(consumed) != n || decoder.phase != 0) return -1;
    if (buffer && produced < bufferSize) buffer[produced] = '\0';
    return produced;
}

extern "C" char* formDecodeDup(int length, const char* text) {
    size_t n = textLength(length, text);
    if (n > 0x7fffffff) return nullptr;
    int need = formDecode(static_cast<int>(n), text, 0, nullptr);
    if (need < 0) return nullptr;
    char* result = static_cast<char*>(std::malloc(static_cast<size_t>(need) + 1));
    if (!result) return nullptr;
    if (formDecode(static_cast<int>(n), text, need + 1, result) != need) {
        std::free(result);
        return nullptr;
    }
    return result;
}
