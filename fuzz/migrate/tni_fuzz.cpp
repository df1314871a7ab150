// The TNI text profile reader on any text, then every query tavmigr makes of it.
#include <string_view>

#include "fuzz/migrate/profile_walk.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzQuiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TniProfile profile;
    if (!tniParse(std::string_view(reinterpret_cast<const char*>(data), size), &profile)) return 0;
    ProfileReader reader{&tniProfileOps, &profile};
    fuzzProfileWalk(&reader);
    return 0;
}
