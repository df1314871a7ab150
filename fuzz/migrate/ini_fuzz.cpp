// The binary OS/2 profile reader on any bytes (it must refuse, never misread, a
// damaged file), then every query tavmigr makes of what it accepted.
#include <string>
#include <string_view>

#include "fuzz/migrate/profile_walk.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzQuiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ProfileImage image;
    std::string error;
    if (!iniParse(std::string_view(reinterpret_cast<const char*>(data), size), &image, &error)) {
        FUZZ_CHECK(!error.empty(), "a refused profile without a reason");
        return 0;
    }
    ProfileReader reader{&iniProfileOps, &image};
    fuzzProfileWalk(&reader);
    return 0;
}
