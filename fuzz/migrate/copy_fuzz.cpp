// The message copier on any file: the store message must be the source with every
// line ended by CR LF (the last one too) and nothing else changed, and the size it
// reports must be the size of that file.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/fuzz.h"
#include "migrate/migrate.h"

namespace {

std::string expected(std::string_view in) {
    std::string want;
    for (char c : in) {
        if (c == '\n' && (want.empty() || want.back() != '\r')) want += '\r';
        want += c;
    }
    if (!want.empty() && want.back() != '\n') want += want.back() == '\r' ? "\n" : "\r\n";
    return want;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzQuiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string source = fuzzScratch() + "/in.MSG", destination = fuzzScratch() + "/out.eml";
    fuzzWriteFile(source, in);
    unlink(destination.c_str());
    uint64_t written = copyMessage(source.c_str(), destination.c_str());
    std::ifstream file(destination, std::ios::binary);
    std::stringstream got;
    got << file.rdbuf();
    std::string want = expected(in);
    FUZZ_CHECK(got.str() == want, "copied " + fuzzShow(got.str()) + ", want " + fuzzShow(want));
    FUZZ_CHECK(written == want.size(),
               "size " + std::to_string(written) + ", file has " + std::to_string(want.size()));
    return 0;
}
