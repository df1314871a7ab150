// Request headers that come from the browser: the input is a Cookie header, an
// Accept-Language header, a query string and a content type (split at NUL bytes).
// Every cookie the list holds is found by its exact name; the accepted languages are
// at most 32 and each one is taken from the header; nothing crashes on any bytes.
#include <string>
#include <vector>

#include "common/base/kv.h"
#include "fuzz/fuzz.h"
#include "webadmin/fcgi/request.h"

namespace {

std::vector<std::string> split(std::string_view data) {
    std::vector<std::string> out(4);
    size_t part = 0;
    for (char c : data) {
        if (c == '\0' && part < 3)
            ++part;
        else
            out[part].push_back(c);
    }
    return out;
}

int checkCookie(int nameLength, const char* name, const char*, void* user) {
    auto* r = static_cast<Request*>(user);
    std::string n(name, static_cast<size_t>(nameLength));
    char* value = reqGetCookie(r, n.c_str());
    FUZZ_CHECK(value != nullptr, "cookie " + fuzzShow(n) + " of the list is not found");
    free(value);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzQuiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parts = split(std::string_view(reinterpret_cast<const char*>(data), size));
    FcgiRequest fcgi;
    fcgi.params = kvCreate();
    const char* names[] = {"HTTP_COOKIE", "HTTP_ACCEPT_LANGUAGE", "QUERY_STRING", "CONTENT_TYPE"};
    for (int i = 0; i < 4; ++i)
        kvSet(fcgi.params, 0, -1, names[i], static_cast<int>(parts[i].size()), parts[i].data());
    Request r;
    reqParseParams(&r, &fcgi);
    kvForEach(r.cookies, checkCookie, &r);
    FUZZ_CHECK(r.languageCount >= 0 && r.languageCount <= kReqLanguagesMax, "language count");
    for (int i = 0; i < r.languageCount; ++i)
        FUZZ_CHECK(parts[1].find(r.languages[i]) != std::string::npos,
                   "language " + fuzzShow(r.languages[i]) + " not in the header");
    if (r.boundary) FUZZ_CHECK(!r.boundary->empty() && r.boundary->size() <= 70, "boundary length");
    FUZZ_CHECK(!(r.urlEncoded && r.multipart), "both form kinds");
    return 0;
}
