/* fuzz/webadmin/spool -- what the form spooler targets share: a body read in pieces
 * of a chosen size, spooling it into a new store and reading every variable back with
 * the checks that hold for any body, and the plain split a URL-encoded body must
 * match. Header only. */
#ifndef TAVELIN_FUZZ_WEBADMIN_SPOOL_H
#define TAVELIN_FUZZ_WEBADMIN_SPOOL_H

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "webadmin/fcgi/form.h"

namespace spooling {

// A read cursor over a body it only views, so the bytes must outlive it. piece must be at least 1,
// since 0 would make readBody report the end at once.
struct Body {
    std::string_view data;
    size_t piece;
    size_t pos = 0;
};

// Gives the smallest of the room, the piece and what is left, and 0 once pos reaches the end. With
// piece 7 and enough room, 10 bytes arrive as 7, 3, then 0.
inline int readBody(void* user, void* buffer, size_t length) {
    auto* b = static_cast<Body*>(user);
    size_t n = std::min({length, b->piece, b->data.size() - b->pos});
    std::memcpy(buffer, b->data.data() + b->pos, n);
    b->pos += n;
    return static_cast<int>(n);
}

struct Result {
    bool ok;
    std::vector<std::string> vars; // name, file name, type and value of each
};

inline Result spoolOnce(std::string_view body, size_t piece, bool multipart,
                        std::string_view boundary) {
    FormStore s;
    FUZZ_CHECK(formOpen(&s), "formOpen");
    Body b{body, piece};
    int ok = multipart ? formSpoolMultipart(&s, readBody, &b, body.size(), boundary)
                       : formSpoolUrlEncoded(&s, readBody, &b, body.size());
    Result r{ok != 0, {}};
    FUZZ_CHECK(s.vars.size() <= kFormVarsMax, "more than 2000 variables");
    for (const FormVar& v : s.vars) {
        FUZZ_CHECK(v.offset + v.length <= s.size, "a variable outside the spool file");
        FUZZ_CHECK(v.name.size() <= kFormNameMax, "name too long");
        FUZZ_CHECK(!v.fileName || v.fileName->size() <= kFormFileNameMax, "file name too long");
        FUZZ_CHECK(!v.contentType || v.contentType->size() <= kFormContentTypeMax, "type too long");
        StrBuf value{};
        // Here 0 means success, unlike formOpen and the spoolers, where nonzero does.
        int read = reqReadVar(&s, &v, 1u << 24, &value);
        FUZZ_CHECK(read == 0, "reading a value back");
        // An absent file name or type is written as "-"; reference() builds the same layout, so
        // both must change together. The counted copy keeps NUL bytes in a value.
        r.vars.push_back(v.name + "\n" + v.fileName.value_or("-") + "\n" +
                         v.contentType.value_or("-") + "\n" +
                         std::string(value.text ? value.text : "", value.length));
        sbFree(&value);
    }
    return r;
}

inline std::vector<std::string> reference(std::string_view body) {
    std::vector<std::string> out;
    if (body.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t amp = body.find('&', start);
        std::string_view item =
            body.substr(start, amp == std::string_view::npos ? body.size() - start : amp - start);
        bool last = amp == std::string_view::npos;
        // Only an empty last item is dropped: "a=1&" gives one variable, while "a&&b" gives three,
        // the middle one with an empty name.
        if (!(last && item.empty())) {
            size_t eq = item.find('=');
            std::string name, value;
            // An escape takes three bytes for one decoded byte, so this much input is enough to
            // fill the longest name. It also bounds the slice when there is no "=" and eq is npos.
            formDecodeLenient(item.substr(0, std::min(eq, kFormNameMax * 3)), &name);
            if (name.size() > kFormNameMax) name.resize(kFormNameMax);
            if (eq != std::string_view::npos) formDecodeLenient(item.substr(eq + 1), &value);
            out.push_back(name + "\n-\n-\n" + value);
        }
        if (last || out.size() == kFormVarsMax) break;
        // May equal body.size() after a trailing "&"; substr accepts that and gives an empty item.
        start = amp + 1;
    }
    return out;
}

} // namespace spooling

/* Spools body in every piece size and checks that the variables never change. */
using namespace spooling;

inline std::vector<std::string> spoolEveryWay(std::string_view body, bool multipart,
                                              std::string_view boundary) {
    // SIZE_MAX leaves the reader's buffer as the only cap; this result is the baseline for the
    // smaller pieces.
    Result whole = spoolOnce(body, SIZE_MAX, multipart, boundary);
    FUZZ_CHECK(whole.ok, "spooling failed");
    // Piece 1 puts a read boundary between all neighbouring bytes, so escapes and delimiters get
    // cut too.
    for (size_t piece : {1u, 7u, 4096u}) {
        Result r = spoolOnce(body, piece, multipart, boundary);
        FUZZ_CHECK(r.ok && r.vars == whole.vars,
                   "pieces of " + std::to_string(piece) + " give other variables");
    }
    return whole.vars;
}

inline void spoolInit() {
    // Replaces an inherited TMP; setenv copies the text, so the temporary string may go.
    setenv("TMP", fuzzScratch().c_str(), 1);
    fuzzQuiet();
}

#endif
