// The TVP token scanner on any bytes: every token lies inside the input and is of a
// known type, a string is terminated behind its value, MORE asks for more than there
// is; feeding the input in two pieces (where the first byte says) gives the same
// tokens as the whole; and what the string writer makes of the input reads back as it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/formats/tvptoken.h"
#include "fuzz/fuzz.h"

namespace {

struct Seen {
    int result;
    int type;
    std::string text;
};

// Tokens of the bytes, scanning again from the same start after MORE once the second
// piece (from split on) is added.
std::vector<Seen> scan(const std::string& input, size_t split, size_t maxLiteral) {
    std::vector<Seen> out;
    std::string buffer = input.substr(0, split);
    bool added = split >= input.size();
    size_t pos = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        TvpScan s{};
        int r = tvpScanToken(buffer.data() + pos, buffer.size() - pos, maxLiteral, &s);
        size_t left = buffer.size() - pos;
        FUZZ_CHECK(r >= TVP_SCAN_OK && r <= TVP_SCAN_BIG, "result");
        if (r == TVP_SCAN_MORE) {
            FUZZ_CHECK(s.need > left, "MORE with enough bytes");
            if (!added) {
                buffer += input.substr(split);
                added = true;
                continue;
            }
            out.push_back({r, 0, {}});
            return out;
        }
        if (r == TVP_SCAN_BAD) {
            out.push_back({r, 0, {}});
            return out;
        }
        if (r == TVP_SCAN_BIG) {
            FUZZ_CHECK(s.count > maxLiteral && s.used <= left, "BIG");
            out.push_back({r, 0, std::to_string(s.count)});
            return out;
        }
        const TvpToken& t = s.token;
        FUZZ_CHECK(s.used > 0 && s.used <= left, "used");
        FUZZ_CHECK(t.type >= TVP_TOK_EOL && t.type <= TVP_TOK_CLOSE, "type");
        const char* base = buffer.data() + pos;
        FUZZ_CHECK(t.text >= base && t.text + t.length <= base + s.used, "text outside");
        if (t.type == TVP_TOK_STRING) FUZZ_CHECK(t.text[t.length] == '\0', "string end");
        if (t.type == TVP_TOK_LITERAL) FUZZ_CHECK(t.length <= maxLiteral, "literal size");
        if (t.type == TVP_TOK_EOL) FUZZ_CHECK(t.length == 2 && t.text[0] == '\r', "line end");
        out.push_back({r, t.type, std::string(t.text, t.length)});
        pos += s.used;
    }
    FUZZ_CHECK(false, "no end");
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t maxLiteral = size > 0 && (data[0] & 1) ? 16 : 65535;
    const size_t split = size > 0 ? data[0] % (size + 1) : 0;
    std::vector<Seen> whole = scan(input, size, maxLiteral);
    std::vector<Seen> pieces = scan(input, split, maxLiteral);
    FUZZ_CHECK(whole.size() == pieces.size(), "split changes the tokens of " + fuzzShow(input));
    for (size_t i = 0; i < whole.size(); ++i)
        FUZZ_CHECK(whole[i].result == pieces[i].result && whole[i].type == pieces[i].type &&
                       whole[i].text == pieces[i].text,
                   "split changes token " + std::to_string(i) + " of " + fuzzShow(input));

    StrBuf b{};
    FUZZ_CHECK(tvpAppendString(&b, size, input.data()) == 1, "writer");
    std::string written(b.text, b.length);
    sbFree(&b);
    written += ' ';
    TvpScan s{};
    FUZZ_CHECK(tvpScanToken(written.data(), written.size(), SIZE_MAX, &s) == TVP_SCAN_OK &&
                   std::string(s.token.text, s.token.length) == input,
               "written string does not read back: " + fuzzShow(input));
    FUZZ_CHECK(tvpIsAtom(size, input.data()) == 0 ||
                   input.find_first_of(" \t\r\n\"(){}") == std::string::npos,
               "atom check");
    return 0;
}
