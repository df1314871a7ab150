// The URL-encoded spooler on any body: spooled in pieces of other sizes it gives the
// same variables, and they are what a plain split at "&" and the first "=" gives
// (names decoded, values decoded when read, bad escapes kept).
#include "fuzz/webadmin/spool.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spoolInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(spoolEveryWay(body, false, {}) == reference(body), "differs from a plain split");
    return 0;
}
