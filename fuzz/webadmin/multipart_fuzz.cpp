// The multipart spooler on any body. The first byte sets the boundary length (1 to
// 70 bytes, taken from the input after it); the rest is the body. Spooled in pieces
// of other sizes it must give the same variables and values; every variable lies in
// the spool file and keeps the limits of its name, file name and type.
#include "fuzz/webadmin/spool.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spoolInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t boundaryLength = 1 + data[0] % 70;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (rest.size() < boundaryLength) return 0;
    spoolEveryWay(rest.substr(boundaryLength), true, rest.substr(0, boundaryLength));
    return 0;
}
