/* server/core/services -- the ServiceTable instance: 110 slots filled in declaration
 * order (a designated initializer out of order does not compile). Immutable; no
 * lock. */
#include "server/core/services.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/base/kv.h"
#include "common/base/unicode.h"
#include "common/config/addrlist.h"
#include "common/config/config.h"
#include "common/crypto/base64.h"
#include "common/crypto/crypto.h"
#include "common/log/log.h"
#include "server/context/context.h"
#include "server/core/logtail.h"
#include "server/core/modules.h"
#include "server/dns/nameserver.h"
#include "server/dns/resolver.h"
#include "server/extprog/extprog.h"
#include "server/ident/hostname.h"
#include "server/ident/msgid.h"
#include "server/net/nethost.h"
#include "server/sasl/crypto.h"
#include "server/sasl/sasl.h"
#include "server/tls/tls.h"

namespace {

// The four wrappers forward to the one C heap of the process, so a block made through the table
// may be freed by another module or by server code calling free(). A failed request gives null,
// with nothing logged or thrown, so the caller has to test the result. The bytes of a new block
// are not initialised. For size 0 the C library may return null or a unique pointer, so null then
// does not prove that memory ran out.
void* memAlloc(size_t size) { return std::malloc(size); }
// Takes count and size apart so that calloc can check their product. With a 64-bit size_t, 2^61
// items of 8 bytes would wrap to 0 in a plain multiplication and give a tiny block; calloc returns
// null instead. Unlike memAlloc, the block comes back zeroed.
void* memCalloc(size_t count, size_t size) { return std::calloc(count, size); }
// A null block makes this act like memAlloc. When growing fails, the result is null but the old
// block is still valid and still the caller's, so keep the result in a second variable before
// overwriting the old pointer. After success only the returned pointer may be used, since the
// contents may have moved.
void* memRealloc(void* block, size_t size) { return std::realloc(block, size); }
// Null is accepted and does nothing, so clean-up code can pass a pointer that was never filled.
// Other blocks must come from this same heap and be freed once; objects made with new do not
// belong here.
void memFree(void* block) { std::free(block); }

} // namespace

// Stands outside the unnamed namespace because services.h declares it for server code, while
// modules reach the same function through slot 4. The caller owns the copy. Null has three causes
// that the caller cannot tell apart, so treat it as "no value" and not as proof of an error.
extern "C" char* strDupNonEmpty(const char* text) {
    // The null test has to come first, because the second test reads the first byte. Only a text
    // of length zero counts as empty: a single blank is copied like other text.
    if (text == nullptr || text[0] == '\0') return nullptr;
    // The extra byte is for the terminator: "mail" has length 4, so size is 5, and the memcpy
    // below brings the terminator along without a separate write. The length counts bytes, not
    // characters, so multi-byte UTF-8 is copied whole.
    size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

// Stops the build when a slot is added or removed without changing TAV_SERVICE_SLOTS, or when a
// member is not pointer-sized. With 8-byte pointers the table must take 110 * 8 = 880 bytes. It
// compares sizes only: a slot that is declared but has no initializer below would still pass and
// would be null at run time.
static_assert(sizeof(ServiceTable) == TAV_SERVICE_SLOTS * sizeof(void*),
              "the service table has 110 slots");

// A module finds a service by its position, so the order is a binary contract: with 8-byte
// pointers cfgChild (slot 6) lies at byte 48 and saslGet (slot 109) at byte 872. Inserting or
// moving a slot shifts those after it for modules already built. constinit demands constant
// initialisation, so the table is complete before constructors of other files run. The compiler
// checks each function against the type of its slot, so a changed signature has to be changed in
// service.h too.
extern "C" constinit const ServiceTable tavServiceTable = {
    .modFindInterface = modFindInterface,               /* 0 */
    .memAlloc = memAlloc,                               /* 1 */
    .memCalloc = memCalloc,                             /* 2 */
    .memRealloc = memRealloc,                           /* 3 */
    .strDupNonEmpty = strDupNonEmpty,                   /* 4 */
    .memFree = memFree,                                 /* 5 */
    .cfgChild = cfgChild,                               /* 6 */
    .cfgNext = cfgNext,                                 /* 7 */
    .cfgCount = cfgCount,                               /* 8 */
    .cfgText = cfgText,                                 /* 9 */
    .cfgAttr = cfgAttr,                                 /* 10 */
    .logText = logText,                                 /* 11 */
    .logTailSetCapacity = logTailSetCapacity,           /* 12 */
    .logTailLock = logTailLock,                         /* 13 */
    .logTailUnlock = logTailUnlock,                     /* 14 */
    .cfgError = cfgError,                               /* 15 */
    .aclRead = aclRead,                                 /* 16 */
    .cfgString = cfgString,                             /* 17 */
    .cfgUInt = cfgUInt,                                 /* 18 */
    .cfgSwitch = cfgSwitch,                             /* 19 */
    .cfgWord = cfgWord,                                 /* 20 */
    .cfgPeriod = cfgPeriod,                             /* 21 */
    .cfgSize = cfgSize,                                 /* 22 */
    .cfgList = cfgList,                                 /* 23 */
    .cfgMultiString = cfgMultiString,                   /* 24 */
    .cfgAttrSwitch = cfgAttrSwitch,                     /* 25 */
    .sslReadConfig = sslReadConfig,                     /* 26 */
    .sslReleaseConfig = sslReleaseConfig,               /* 27 */
    .nhReadHostConfig = nhReadHostConfig,               /* 28 */
    .nhFreeHostConfig = nhFreeHostConfig,               /* 29 */
    .ipMapInit = ipMapInit,                             /* 30 */
    .ipMapFree = ipMapFree,                             /* 31 */
    .ipMapLookup = ipMapLookup,                         /* 32 */
    .sslConfigHasCertificate = sslConfigHasCertificate, /* 33 */
    .nhSetHostName = nhSetHostName,                     /* 34 */
    .nhGetHostName = nhGetHostName,                     /* 35 */
    .nhCreateHosts = nhCreateHosts,                     /* 36 */
    .nhDestroyHosts = nhDestroyHosts,                   /* 37 */
    .nhListen = nhListen,                               /* 38 */
    .nhConnect = nhConnect,                             /* 39 */
    .nhSessionAttach = nhSessionAttach,                 /* 40 */
    .nhSessionId = nhSessionId,                         /* 41 */
    .nhSessionLog = nhSessionLog,                       /* 42 */
    .nhSessionData = nhSessionData,                     /* 43 */
    .nhSetRawMode = nhSetRawMode,                       /* 44 */
    .nhIsRawMode = nhIsRawMode,                         /* 45 */
    .nhSessionFormat = nhSessionFormat,                 /* 46 */
    .nhSessionSocket = nhSessionSocket,                 /* 47 */
    .nhSessionIsLocal = nhSessionIsLocal,               /* 48 */
    .nhSessionCheckAcl = nhSessionCheckAcl,             /* 49 */
    .nhSessionFlush = nhSessionFlush,                   /* 50 */
    .nhSessionWrite = nhSessionWrite,                   /* 51 */
    .nhSessionStartTls = nhSessionStartTls,             /* 52 */
    .nhSessionTlsStatus = nhSessionTlsStatus,           /* 53 */
    .nhSessionCertUser = nhSessionCertUser,             /* 54 */
    .ctxCreate = ctxCreate,                             /* 55 */
    .ctxDestroy = ctxDestroy,                           /* 56 */
    .ctxReadPtr = ctxReadPtr,                           /* 57 */
    .ctxConsume = ctxConsume,                           /* 58 */
    .ctxRead = ctxRead,                                 /* 59 */
    .ctxWritePtr = ctxWritePtr,                         /* 60 */
    .ctxCommit = ctxCommit,                             /* 61 */
    .ctxWrite = ctxWrite,                               /* 62 */
    .ctxSize = ctxSize,                                 /* 63 */
    .ctxAppend = ctxAppend,                             /* 64 */
    .ctxSaveFile = ctxSaveFile,                         /* 65 */
    .dnsToAscii = dnsToAscii,                           /* 66 */
    .dnsToAsciiDup = dnsToAsciiDup,                     /* 67 */
    .dnsToUnicode = dnsToUnicode,                       /* 68 */
    .dnsToUnicodeDup = dnsToUnicodeDup,                 /* 69 */
    .dnsGetDomains = dnsGetDomains,                     /* 70 */
    .dnsResolve = dnsResolve,                           /* 71 */
    .dnsReverse = dnsReverse,                           /* 72 */
    .nsQuery = nsQuery,                                 /* 73 */
    .nsRelease = nsRelease,                             /* 74 */
    .kvCreate = kvCreate,                               /* 75 */
    .kvFree = kvFree,                                   /* 76 */
    .kvRemove = kvRemove,                               /* 77 */
    .kvSet = kvSet,                                     /* 78 */
    .kvGet = kvGet,                                     /* 79 */
    .kvForEach = kvForEach,                             /* 80 */
    .kvParse = kvParse,                                 /* 81 */
    .kvCount = kvCount,                                 /* 82 */
    .b64Encode = b64Encode,                             /* 83 */
    .b64Decode = b64Decode,                             /* 84 */
    .utf8ToUtf16 = utf8ToUtf16,                         /* 85 */
    .utf16ToUtf8 = utf16ToUtf8,                         /* 86 */
    .utf8Lower = utf8Lower,                             /* 87 */
    .utf8Upper = utf8Upper,                             /* 88 */
    .utf8Trim = utf8Trim,                               /* 89 */
    .rndBytes = rndBytes,                               /* 90 */
    .secretEncrypt = secretEncrypt,                     /* 91 */
    .secretDecrypt = secretDecrypt,                     /* 92 */
    .pwdDigest = pwdDigest,                             /* 93 */
    .epRun = epRun,                                     /* 94 */
    .epClose = epClose,                                 /* 95 */
    .epPid = epPid,                                     /* 96 */
    .epRead = epRead,                                   /* 97 */
    .epWrite = epWrite,                                 /* 98 */
    .epFreeArgs = epFreeArgs,                           /* 99 */
    .epAddArg = epAddArg,                               /* 100 */
    .saslPrep = saslPrep,                               /* 101 */
    .msgIdCreate = msgIdCreate,                         /* 102 */
    .saslMechList = saslMechList,                       /* 103 */
    .saslCreate = saslCreate,                           /* 104 */
    .saslDestroy = saslDestroy,                         /* 105 */
    .saslStep = saslStep,                               /* 106 */
    .saslSetValue = saslSetValue,                       /* 107 */
    .saslSetUser = saslSetUser,                         /* 108 */
    .saslGet = saslGet,                                 /* 109 */
};
