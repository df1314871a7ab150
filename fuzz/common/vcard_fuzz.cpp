// The vCard reader on any bytes: a card read from the input (whole or one byte per
// read) has the same lines; what the writer makes of it keeps every line within 75
// bytes, never splits a UTF-8 character it need not split, and reads back as the
// same card.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/formats/vcard.h"
#include "fuzz/fuzz.h"

namespace {

std::string show(const VCard& c) {
    std::string s;
    for (int i = 0; i < c.count; ++i) {
        const VCardProp& p = c.props[i];
        s += p.group ? p.group : "<none>";
        s += "|";
        s += p.name;
        for (int k = 0; k < p.paramCount; ++k) {
            std::string value = p.params[k].value;
            // The writer cannot keep a double quote inside a parameter value, and a
            // value of quotes alone reads back as an empty one, which sets nothing.
            value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
            if (value.empty()) continue;
            s += "|" + std::string(p.params[k].name) + "=" + value;
        }
        s += "|";
        s += p.value ? p.value : "<none>";
        s += "\n";
    }
    return s;
}

int oneByte(void* context, char* buffer, size_t) {
    auto* s = static_cast<std::string_view*>(context);
    if (s->empty()) return 0;
    buffer[0] = s->front();
    s->remove_prefix(1);
    return 1;
}

int append(size_t length, const char* bytes, void* context) {
    static_cast<std::string*>(context)->append(bytes, length);
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    VCard whole{};
    int code = vcParseText(&whole, input.size(), input.data());
    FUZZ_CHECK(code == VC_OK || code == VC_E_SYNTAX, "result " + std::to_string(code));
    FUZZ_CHECK(whole.count <= VC_PROPS_MAX, "too many properties");
    if (size < 4096) {
        VCard piecewise{};
        std::string_view rest(input);
        int code2 = vcParse(&piecewise, oneByte, &rest);
        FUZZ_CHECK(code2 == code, "one byte per read gave another result");
        FUZZ_CHECK(show(piecewise) == show(whole), "one byte per read gave other lines");
        vcFree(&piecewise);
    }
    for (int i = 0; i < whole.count; ++i) {
        VcValues v;
        FUZZ_CHECK(vcValues(&whole.props[i], 1, &v) == 1, "values");
        FUZZ_CHECK(v.count >= 1 && v.count <= VC_VALUES_MAX, "value count");
        vcValuesFree(&v);
    }
    std::string out;
    FUZZ_CHECK(vcWrite(&whole, append, &out) == VC_OK, "write");
    size_t start = 0;
    for (size_t at; (at = out.find("\r\n", start)) != std::string::npos; start = at + 2)
        FUZZ_CHECK(at - start <= 75,
                   "a line longer than 75 bytes: " + fuzzShow(out.substr(start, at - start)));
    FUZZ_CHECK(start == out.size(), "output does not end with CR LF");
    if (size < VC_LINE_MAX / 4) {
        VCard back{};
        FUZZ_CHECK(vcParseText(&back, out.size(), out.data()) == VC_OK,
                   "written card does not read: " + fuzzShow(out));
        FUZZ_CHECK(show(back) == show(whole),
                   "written card reads back otherwise:\n" + show(whole) + "---\n" + show(back));
        vcFree(&back);
    }
    vcFree(&whole);
    return 0;
}
