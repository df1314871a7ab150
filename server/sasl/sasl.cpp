// server/sasl/sasl -- the SASL exchange (create, step, destroy) and the mechanism table:
// LOGIN, APOP, PLAIN, CRAM-MD5, DIGEST-MD5 (RFC 2831, qop "auth", md5-sess),
// EXTERNAL, SCRAM-SHA-256 (RFC 7677) and SCRAM-SHA-1 (RFC 5802), plus SASLprep on
// ICU. No locks: an exchange is used by one thread at a time, the table and the ICU
// profile are read-only once made.
#include "server/sasl/sasl.h"

#include <strings.h>
#include <unicode/usprep.h>
#include <unicode/ustring.h>

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "common/base/kv.h"
#include "common/crypto/base64.h"
#include "common/crypto/crypto.h"
#include "server/ident/msgid.h"

// The exchange record: modules only hold the pointer. state is the mechanism's,
// stateSize bytes zeroed at creation and followed by 3 zero bytes.
struct SaslExchange {
    // The mask given to saslCreate, kept whole: beside the mechanism bits it carries SASL_BASE64,
    // which saslStep tests for incoming responses and setChallenge for outgoing challenges.
    uint32_t flags;
    const SaslMech* mech;
    // Held by pointer, not copied, and still read in saslDestroy, so the callback table has to
    // outlive the exchange.
    const SaslCallbacks* callbacks;
    void* userData;
    // Set by saslSetValue and handed back by saslGet. The exchange does not own it, and
    // saslDestroy leaves it alone; a module that allocates it can release it in onDestroy.
    void* value;
    char* user; // owned, terminated, or none
    // Allocated bytes of challenge, the NUL included, while challengeLength leaves the NUL out.
    // saslDestroy wipes by this figure, so it must change together with the pointer.
    size_t challengeCapacity;
    size_t challengeLength;
    char* challenge; // always terminated once made
    bool ended;      // the mechanism reached its outcome; a later step is an error
    bool succeeded;  // onSuccess has run
    // Raw zeroed storage: no constructor or destructor runs on it. A state type must therefore be
    // valid when all its bytes are zero, or be set up and torn down by the mechanism's init and
    // cleanup.
    alignas(std::max_align_t) unsigned char state[];
};

using MechStep = int (*)(SaslExchange* exchange, const char* response, size_t length);

struct SaslMech {
    char name[25]; // first: modules read the name through the record pointer
    // Bytes that saslCreate adds behind the exchange record and saslDestroy wipes; 0 for
    // mechanisms that read their progress from the exchange itself.
    uint32_t stateSize;
    int (*init)(SaslExchange* exchange); // 0 aborts the creation
    // Runs from saslDestroy, after the module's onDestroy. It is not called when init failed, so
    // an init that returns 0 must leave nothing allocated.
    void (*cleanup)(SaslExchange* exchange);
    // Gets the response already decoded from base64. A null response means that none was sent,
    // which the steps tell apart from an empty one.
    MechStep step;
};

namespace {

// With a 32-bit int this is 1610612730. setChallenge then needs 4 * ((1610612730 + 2) / 3) + 1 =
// 2147483641 bytes, just under INT_MAX, so the casts to int in this file hold for lengths up to
// this limit.
constexpr size_t kResponseMax = (INT_MAX / 4) * 3 - 3; // its base64 form still fits an int
constexpr int kScramIterations = 4096;
constexpr size_t kScramSaltSize = 16;
constexpr size_t kScramNonceBytes = 18; // 24 base64 characters

// Typed view of the trailing state bytes. T must be the type whose size the mechanism's table
// entry gives as stateSize; nothing checks this at run time.
template <typename T>
T* stateOf(SaslExchange* ex) {
    return reinterpret_cast<T*>(ex->state);
}

// A secret on the stack, wiped when it goes out of scope.
template <size_t N>
struct SecretArray {
    unsigned char data[N];
    SecretArray() = default;
    SecretArray(const SecretArray&) = delete;
    SecretArray& operator=(const SecretArray&) = delete;
    ~SecretArray() { cryptoWipe(data, N); }
    char* chars() { return reinterpret_cast<char*>(data); }
};

// A std::string that holds a secret: wiped before it is freed or reused.
struct SecretString {
    std::string text;
    SecretString() = default;
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    ~SecretString() { wipe(); }
    void wipe() {
        // The wipe has to come before clear(), which sets the size to 0 and would leave no length
        // to wipe by.
        cryptoWipe(text.data(), text.size());
        text.clear();
    }
};

// ---- challenge and user ---------------------------------------------------------

bool growChallenge(SaslExchange* ex, size_t need) {
    // The buffer is kept from step to step and only grows; need includes the terminating NUL.
    if (need <= ex->challengeCapacity) return true;
    // The result goes into a separate pointer because a failed realloc leaves the old block
    // allocated. The exchange still owns that block, and its capacity still matches.
    auto* grown = static_cast<char*>(std::realloc(ex->challenge, need));
    if (!grown) return false;
    ex->challenge = grown;
    ex->challengeCapacity = need;
    return true;
}

// Stores the challenge, raw or base64 encoded as the exchange wants.
bool setChallenge(SaslExchange* ex, const void* data, size_t length) {
    // Keeps the int casts and the size computation below from overflowing.
    if (length > kResponseMax) return false;
    if (ex->flags & SASL_BASE64) {
        // Four characters for every started group of three bytes, plus the NUL. "Username:" has 9
        // bytes: (9 + 2) / 3 = 3 groups, 12 characters, need 13.
        const size_t need = 4 * ((length + 2) / 3) + 1;
        if (!growChallenge(ex, need)) return false;
        int n = b64Encode(static_cast<int>(length), data ? data : "", static_cast<int>(need),
                          ex->challenge);
        if (n < 0) return false;
        ex->challengeLength = static_cast<size_t>(n);
    } else {
        if (!growChallenge(ex, length + 1)) return false;
        if (length) std::memcpy(ex->challenge, data, length);
        ex->challenge[length] = '\0';
        ex->challengeLength = length;
    }
    return true;
}

// Takes a view so that literals and strings need no separate length. The view may be empty, and an
// empty challenge is valid: it asks the client to speak.
bool setChallenge(SaslExchange* ex, std::string_view text) {
    return setChallenge(ex, text.data(), text.size());
}

// The copy is made before the old name is freed, so a failed allocation keeps the old name and
// text may even point into it. A pointer obtained earlier through SASL_GET_USER is no longer valid
// after a successful call.
bool setUser(SaslExchange* ex, const char* text, size_t length) {
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) return false;
    if (length) std::memcpy(copy, text, length);
    copy[length] = '\0';
    std::free(ex->user);
    ex->user = copy;
    return true;
}

// SASLprep of a user name with unassigned code points allowed, as the callbacks
// receive it. false when the name is refused.
bool prepUser(std::string_view name, std::string& out) {
    // Printable ASCII maps to itself under SASLprep, so the common case needs no ICU.
    bool ascii = true;
    // One byte outside 0x20 to 0x7e, such as a control character or any byte of a multi-byte UTF-8
    // character, sends the whole name through ICU. If the ICU profile cannot be opened, such names
    // are refused while plain ASCII names still work.
    for (unsigned char c : name)
        if (c < 0x20 || c > 0x7e) ascii = false;
    if (ascii) {
        out.assign(name);
        return true;
    }
    if (name.size() > INT_MAX) return false;
    int n = 0;
    char* prepped = saslPrep(static_cast<int>(name.size()), name.data(), 1, &n);
    if (!prepped) return false;
    out.assign(prepped, static_cast<size_t>(n));
    // saslPrep returns a malloc block that belongs to its caller.
    std::free(prepped);
    return true;
}

// getSecret for a prepared user name into secret. Returns the secret's length, or
// minus the result code for the step: 4 no callback or no secret, 1 a negative
// callback result, 3 a secret longer than the buffer.
long fetchSecret(SaslExchange* ex, const std::string& user, SecretArray<SASL_SECRET_MAX>& secret) {
    const SaslCallbacks* cb = ex->callbacks;
    if (!cb->getSecret) return -SASL_RC_IMPOSSIBLE;
    // The callback sees the prepared name, not the bytes the client sent, and must return the
    // secret's length. The result is checked before use because the callers build a view of that
    // many bytes over the buffer.
    int n = cb->getSecret(ex, static_cast<int>(user.size()), user.c_str(), SASL_SECRET_MAX,
                          secret.chars());
    if (n < 0) return -SASL_RC_ERROR;
    if (n == 0) return -SASL_RC_IMPOSSIBLE;
    if (n > SASL_SECRET_MAX) return -SASL_RC_FAILED;
    return n;
}

// A final outcome: the exchange accepts no more steps.
int finish(SaslExchange* ex, int result) {
    // saslStep refuses an ended exchange before it reaches the mechanism. Steps that return
    // SASL_RC_ERROR without coming here, for example when memory for the user name runs out, leave
    // the exchange open. DIGEST-MD5 and SCRAM also skip it on success, since an acknowledging step
    // may follow.
    ex->ended = true;
    return result;
}

bool equalText(std::string_view a, std::string_view b) {
    // The sizes are compared first because cryptoEqual takes one length for both sides and would
    // otherwise read past the shorter text.
    return a.size() == b.size() && cryptoEqual(a.size(), a.data(), b.data());
}

// ---- LOGIN, PLAIN, EXTERNAL -------------------------------------------------------

int checkPassword(SaslExchange* ex, std::string_view password, std::string_view authzid,
                  bool haveAuthzid) {
    // Shared end of LOGIN and PLAIN. The caller must have stored the prepared name with setUser,
    // since the name passed to the module is read from the exchange. Whatever the callback
    // answers, the exchange ends here.
    const SaslCallbacks* cb = ex->callbacks;
    if (!cb->checkPassword) return finish(ex, SASL_RC_IMPOSSIBLE);
    const std::string_view user(ex->user ? ex->user : "");
    // The password is a view into the response and need not be terminated, so the callback has to
    // go by the length. A null authzid pointer means the mechanism has none (LOGIN); PLAIN with an
    // empty one passes a valid pointer and length 0.
    int ok = cb->checkPassword(ex, static_cast<int>(user.size()), user.data(),
                               static_cast<int>(password.size()), password.data(),
                               haveAuthzid ? static_cast<int>(authzid.size()) : 0,
                               haveAuthzid ? authzid.data() : nullptr);
    return finish(ex, ok ? SASL_RC_SUCCESS : SASL_RC_FAILED);
}

// Keeps no state of its own: whether ex->user is set tells which half of the dialogue is running.
// A name stored earlier through saslSetUser therefore makes the first response count as the
// password.
int loginStep(SaslExchange* ex, const char* response, size_t length) {
    if (!ex->user) {
        // Without an initial response the client is prompted. With one, the response is taken as
        // the name at once and the next prompt asks for the password.
        if (!response) return setChallenge(ex, "Username:") ? SASL_RC_CONTINUE : SASL_RC_ERROR;
        std::string user;
        if (!prepUser(std::string_view(response, length), user)) return finish(ex, SASL_RC_ERROR);
        if (!setUser(ex, user.data(), user.size())) return SASL_RC_ERROR;
        return setChallenge(ex, "Password:") ? SASL_RC_CONTINUE : SASL_RC_ERROR;
    }
    return checkPassword(ex, std::string_view(response ? response : "", length), {}, false);
}

// Splits authzid NUL authcid NUL password. For "\0ann\0pw" first is 0 and second is 4, so authzid
// is empty, authcid is the 3 bytes from index 1 and the password starts at index 5.
int plainStep(SaslExchange* ex, const char* response, size_t length) {
    if (!response) return setChallenge(ex, "") ? SASL_RC_CONTINUE : SASL_RC_ERROR;
    const std::string_view all(response, length);
    const size_t first = all.find('\0');
    if (first == std::string_view::npos) return finish(ex, SASL_RC_FAILED);
    const size_t second = all.find('\0', first + 1);
    if (second == std::string_view::npos) return finish(ex, SASL_RC_FAILED);
    const std::string_view authzid = all.substr(0, first);
    const std::string_view authcid = all.substr(first + 1, second - first - 1);
    std::string_view password = all.substr(second + 1);
    // Clients may send the string terminator along, so trailing NULs are dropped: "pw\0\0" becomes
    // "pw". A password of NULs alone ends up empty and is refused below.
    while (!password.empty() && password.back() == '\0')
        password.remove_suffix(1);
    if (authcid.empty()) return finish(ex, SASL_RC_FAILED);
    std::string user;
    if (!prepUser(authcid, user)) return finish(ex, SASL_RC_ERROR);
    // The name is stored before the password is looked at, so the module can still read it through
    // SASL_GET_USER when the login is refused for an empty password.
    if (!setUser(ex, user.data(), user.size())) return SASL_RC_ERROR;
    if (password.empty()) return finish(ex, SASL_RC_FAILED);
    return checkPassword(ex, password, authzid, true);
}

int externalStep(SaslExchange* ex, const char* response, size_t length) {
    const SaslCallbacks* cb = ex->callbacks;
    if (!cb->checkExternal) return finish(ex, SASL_RC_IMPOSSIBLE);
    if (!response) return setChallenge(ex, "") ? SASL_RC_CONTINUE : SASL_RC_ERROR;
    // The identity goes to the module as received: no SASLprep, no copy into ex->user, and
    // possibly empty. The module judges it and can name the user itself with saslSetUser.
    int ok = cb->checkExternal(ex, static_cast<int>(length), response);
    return finish(ex, ok ? SASL_RC_SUCCESS : SASL_RC_FAILED);
}

// ---- CRAM-MD5 and APOP ----------------------------------------------------------

// The challenge both send: a message identifier with the realm as its domain and 64
// random bits in front, "<16 hex figures.YYMMDDhhmmss.CCCC@realm>", so that neither
// a restart within the second nor another server of the realm repeats it.
struct ChallengeState {
    // Kept in raw form until cleanup, because the client's digest covers this text and not the
    // base64 form that may have been sent.
    char* text; // owned, terminated
    size_t length;
    // Separate from text, since saslTestInject can put a text in place before anything has been
    // sent. It turns true only after setChallenge has succeeded.
    bool sent;
};

void challengeCleanup(SaslExchange* ex) {
    ChallengeState* st = stateOf<ChallengeState>(ex);
    std::free(st->text);
    st->text = nullptr;
}

bool makeChallenge(SaslExchange* ex) {
    ChallengeState* st = stateOf<ChallengeState>(ex);
    // An existing text is reused: either it was injected or an earlier call made it and then
    // failed to store the challenge.
    if (!st->text) {
        constexpr size_t kLimit = 1024, kPrefix = 1 + 16 + 1;
        char id[kLimit - kPrefix];
        const char* realm = ex->callbacks->realm;
        int n = msgIdCreate(realm && realm[0] ? realm : nullptr, sizeof id, id);
        unsigned char random[8];
        // At least 2 characters are needed because the identifier's own "<" is skipped below and
        // something must remain after it.
        if (n < 2 || !rndBytes(sizeof random, random)) return false;
        auto* text = static_cast<char*>(std::malloc(kPrefix + static_cast<size_t>(n)));
        if (!text) return false;
        text[0] = '<';
        cryptoHex(sizeof random, random, text + 1);
        // Index 17 follows the "<" at 0 and the 16 hex figures at 1 to 16.
        text[17] = '.';
        // Copying n bytes from id + 1 takes the n - 1 characters after the "<" and the NUL. With n
        // = 30 the text has 18 + 30 - 1 = 47 characters in a block of 48 bytes.
        std::memcpy(text + kPrefix, id + 1, static_cast<size_t>(n)); // with the NUL
        st->text = text;
        st->length = kPrefix + static_cast<size_t>(n) - 1;
    }
    if (!setChallenge(ex, st->text, st->length)) return false;
    st->sent = true;
    return true;
}

// The second step of both: "user SP digest" split at the last space (user names may
// hold spaces, the lower-case hex digest does not). Sets the user, fetches the
// secret and compares the digest made by expected() with the one received.
template <typename Expected>
int digestResponse(SaslExchange* ex, const char* response, size_t length, Expected expected) {
    // expected() receives the raw challenge, the secret and room for 16 bytes, and returns false
    // when the hash fails. The caller must have sent the challenge first, since its text is read
    // from the state.
    const std::string_view all(response ? response : "", length);
    // For "ann lee 0123..." the last space separates the name "ann lee" from the digest. A space
    // at index 0 would mean an empty name and is refused.
    const size_t space = all.rfind(' ');
    if (space == std::string_view::npos || space == 0) return finish(ex, SASL_RC_FAILED);
    std::string user;
    if (!prepUser(all.substr(0, space), user)) return finish(ex, SASL_RC_BAD_USER);
    if (!setUser(ex, user.data(), user.size())) return SASL_RC_ERROR;
    SecretArray<SASL_SECRET_MAX> secret;
    long n = fetchSecret(ex, user, secret);
    // fetchSecret returns result codes negated, so the sign is turned back here.
    if (n < 0) return finish(ex, static_cast<int>(-n));
    const std::string_view digest = all.substr(space + 1);
    // Must come before the comparison, which reads exactly 32 characters from the received digest.
    if (digest.size() != 2 * CRYPTO_MD5_SIZE) return finish(ex, SASL_RC_FAILED);
    SecretArray<CRYPTO_MD5_SIZE> mac;
    const ChallengeState* st = stateOf<ChallengeState>(ex);
    if (!expected(std::string_view(st->text, st->length),
                  std::string_view(secret.chars(), static_cast<size_t>(n)), mac.data))
        return finish(ex, SASL_RC_ERROR);
    char hex[2 * CRYPTO_MD5_SIZE + 1];
    cryptoHex(CRYPTO_MD5_SIZE, mac.data, hex);
    const bool ok = cryptoEqual(2 * CRYPTO_MD5_SIZE, hex, digest.data());
    cryptoWipe(hex, sizeof hex);
    return finish(ex, ok ? SASL_RC_SUCCESS : SASL_RC_FAILED);
}

int cramStep(SaslExchange* ex, const char* response, size_t length) {
    // Tested before the challenge goes out, because without a secret callback no response could be
    // checked. APOP makes the same test only on its second step and sends its challenge
    // regardless.
    if (!ex->callbacks->getSecret) return finish(ex, SASL_RC_IMPOSSIBLE);
    if (!stateOf<ChallengeState>(ex)->sent) {
        // The server speaks first in CRAM-MD5. The exchange is not ended by this, so a following
        // call without a response still gets the challenge.
        if (response) return SASL_RC_UNEXPECTED;
        return makeChallenge(ex) ? SASL_RC_CONTINUE : SASL_RC_ERROR;
    }
    return digestResponse(
        ex, response, length,
        [](std::string_view challenge, std::string_view secret, unsigned char* out) {
            // The secret is the HMAC key and the challenge is the message.
            return cryptoHmacMd5(secret.size(), secret.data(), challenge.size(), challenge.data(),
                                 out) == 1;
        });
}

int apopStep(SaslExchange* ex, const char* response, size_t length) {
    if (!stateOf<ChallengeState>(ex)->sent) // a response here is ignored
        return makeChallenge(ex) ? SASL_RC_CONTINUE : SASL_RC_ERROR;
    if (!ex->callbacks->getSecret) return finish(ex, SASL_RC_IMPOSSIBLE);
    return digestResponse(
        ex, response, length,
        [](std::string_view challenge, std::string_view secret, unsigned char* out) {
            // APOP hashes the challenge directly followed by the secret, with nothing between
            // them; the order of the two parts matters.
            const CryptoPart parts[] = {{challenge.data(), challenge.size()},
                                        {secret.data(), secret.size()}};
            return cryptoDigest(CRYPTO_MD5, 2, parts, out) == 1;
        });
}

// ---- DIGEST-MD5 -----------------------------------------------------------------

constexpr size_t kNonceLength = 28;
// Bounds an injected nonce; a generated one takes kNonceLength characters.
constexpr size_t kNonceMax = 64;

struct DigestState {
    int step; // 0 challenge, 1 response, 2 acknowledgement, 3 ended
    // 0 means that no nonce has been made or injected yet. The nonce has no terminator, so this
    // length is needed wherever it is read.
    uint32_t nonceLength;
    char nonce[kNonceMax];
};

// The directives of a response, by name; count tells repeats apart.
enum Directive {
    // The values index kDirectiveNames as well as the value and count arrays, so a new directive
    // goes in the same position in the enumeration and in the name table, before D_COUNT.
    D_USERNAME,
    D_REALM,
    D_NONCE,
    D_CNONCE,
    D_NC,
    D_QOP,
    D_DIGEST_URI,
    D_CHARSET,
    D_RESPONSE,
    D_AUTHZID,
    D_COUNT
};
const char* const kDirectiveNames[D_COUNT] = {"username", "realm",  "nonce",      "cnonce",
                                              "nc",       "qop",    "digest-uri", "charset",
                                              "response", "authzid"};

struct Directives {
    // Holds the first occurrence of a directive; repeats raise only the count. A directive that is
    // absent and one with an empty value both read as empty here, and the count tells them apart.
    std::string value[D_COUNT];
    int count[D_COUNT] = {};
};

// Callback of kvForEach, with the Directives record as user. Names match without regard to case,
// and directives not in the table are ignored.
int collectDirective(int nameLength, const char* name, const char* value, void* user) {
    auto* d = static_cast<Directives*>(user);
    for (int i = 0; i < D_COUNT; ++i) {
        // The name comes with its own length, so equal lengths are required first; otherwise a
        // prefix such as "n" would match "nonce".
        if (std::strlen(kDirectiveNames[i]) == static_cast<size_t>(nameLength) &&
            strncasecmp(kDirectiveNames[i], name, static_cast<size_t>(nameLength)) == 0) {
            if (d->count[i]++ == 0) d->value[i] = value ? value : "";
            break;
        }
    }
    return 0;
}

struct KvListDeleter {
    void operator()(KvList* list) const { kvFree(list); }
};

bool parseDirectives(std::string_view response, Directives& d) {
    // The text is passed to kvParse as a C string, which would end at an embedded NUL and hide
    // whatever follows it.
    if (response.find('\0') != std::string_view::npos) return false;
    const std::string text(response);
    std::unique_ptr<KvList, KvListDeleter> list(kvCreate());
    if (!list || !kvParse(list.get(), 0, text.c_str(), '=', ',', "\"\"\\")) return false;
    kvForEach(list.get(), collectDirective, &d);
    return true;
}

bool equalNoCase(std::string_view a, const char* b) {
    return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// 1 to 8 hexadecimal figures whose value is 1.
bool ncIsOne(std::string_view nc) {
    // "1" and "00000001" both pass. Eight figures are at most 0xFFFFFFFF, which fits an unsigned
    // long of 32 bits. digestValue hashes the fixed text "00000001", whichever spelling was
    // received.
    if (nc.empty() || nc.size() > 8) return false;
    unsigned long value = 0;
    for (char c : nc) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        value = value * 16 + static_cast<unsigned long>(
                                 std::isdigit(static_cast<unsigned char>(c))
                                     ? c - '0'
                                     : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    return value == 1;
}

// ISO 8859-1 bytes of a UTF-8 text when every character is below U+0100; false
// (out untouched) otherwise, or when the text is not well-formed UTF-8.
bool utf8ToLatin1(std::string_view in, std::string& out) {
    std::string result;
    result.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            // The lead bytes 0xC2 and 0xC3 cover exactly U+0080 to U+00FF. For C3 A9: (0xC3 &
            // 0x1F) << 6 is 0xC0, joined with 0x29 gives 0xE9. Any other byte above 0x7F means a
            // character out of range or a malformed text.
            result.push_back(static_cast<char>(c));
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < in.size() &&
                   (static_cast<unsigned char>(in[i + 1]) & 0xC0) == 0x80) {
            result.push_back(static_cast<char>(((c & 0x1F) << 6) |
                                               (static_cast<unsigned char>(in[i + 1]) & 0x3F)));
            ++i;
        } else {
            // The text may be a password, so the part converted so far is wiped before it is given
            // up.
            cryptoWipe(result.data(), result.size());
            return false;
        }
    }
    out.swap(result);
    return true;
}

std::string latin1ToUtf8(std::string_view in) {
    std::string out;
    for (unsigned char c : in) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // The reverse of utf8ToLatin1: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
            // Every byte has a two-byte form at most, so this conversion cannot fail for lack of a
            // mapping.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The value a hash takes of a text: its ISO 8859-1 form with charset=utf-8 when
// every character allows it (RFC 2831 2.1.2.1), the received bytes otherwise.
void hashForm(std::string_view received, bool utf8, SecretString& out) {
    if (!utf8 || !utf8ToLatin1(received, out.text)) out.text.assign(received);
}

bool md5Hex(std::initializer_list<std::string_view> runs, char* hex) {
    // Room for 8 runs with no check on the count. digestValue passes 2 and 7; a longer list needs
    // a larger array. hex must hold 33 bytes.
    CryptoPart parts[8];
    int count = 0;
    for (std::string_view run : runs)
        parts[count++] = {run.data(), run.size()};
    unsigned char digest[CRYPTO_MD5_SIZE];
    if (!cryptoDigest(CRYPTO_MD5, count, parts, digest)) return false;
    cryptoHex(sizeof digest, digest, hex);
    cryptoWipe(digest, sizeof digest);
    return true;
}

// hex(MD5(hex(MD5(A1)) ":" nonce ":00000001:" cnonce ":auth:" hex(MD5(A2)))) with A2
// = prefix digest-uri ("AUTHENTICATE:" for the response, ":" for the proof).
bool digestValue(const char* a1Hex, std::string_view nonce, std::string_view cnonce,
                 std::string_view a2Prefix, std::string_view uri, char* out) {
    char a2Hex[2 * CRYPTO_MD5_SIZE + 1];
    // A2 is hashed and turned into hex first, because the outer hash takes the 32 hex characters
    // and not the 16 raw bytes.
    if (!md5Hex({a2Prefix, uri}, a2Hex)) return false;
    return md5Hex({std::string_view(a1Hex, 2 * CRYPTO_MD5_SIZE), ":", nonce, ":00000001:", cnonce,
                   ":auth:", std::string_view(a2Hex, 2 * CRYPTO_MD5_SIZE)},
                  out);
}

bool makeNonce(DigestState* st) {
    // Also true when an earlier step made the nonce but could not store the challenge; the retry
    // then sends the same one.
    if (st->nonceLength) return true; // injected
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    unsigned char random[kNonceLength];
    if (!rndBytes(sizeof random, random)) return false;
    for (size_t i = 0; i < kNonceLength; ++i) {
        // The byte as a signed 8-bit value widened to 32 unsigned bits, modulo 28.
        const auto wide =
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(random[i])));
        // A byte of 0xFF becomes -1, widened 4294967295, and modulo 28 that is 3, giving "3".
        // Results run from 0 to 27, so the nonce consists of figures and the letters a to r and
        // needs no escaping inside the quoted directive.
        st->nonce[i] = alphabet[wide % 28];
    }
    st->nonceLength = kNonceLength;
    return true;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // The quote and the backslash get a backslash in front, so a realm of a"b is sent as
        // "a\"b" and cannot end the quoted string early.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

int digestChallenge(SaslExchange* ex, DigestState* st) {
    if (!makeNonce(st)) return SASL_RC_ERROR;
    const char* realm = ex->callbacks->realm;
    // An unset or empty realm is announced as "tavelin". The nonce goes in without quoted(), since
    // it is put between the quotes here.
    std::string text = "realm=" + quoted(realm && realm[0] ? realm : "tavelin") + ",nonce=\"" +
                       std::string(st->nonce, st->nonceLength) +
                       "\",qop=\"auth\",algorithm=md5-sess";
    if (!setChallenge(ex, text)) return SASL_RC_ERROR;
    // Advanced only once the challenge is stored; after a failure the step stays 0 and can be
    // repeated.
    st->step = 1;
    return SASL_RC_CONTINUE;
}

// hex(MD5(A1)) with A1 = H ":" nonce ":" cnonce [":" authzid] and H = MD5(user ":"
// realm ":" password), into out (33 bytes). 0, or SASL_RC_ERROR.
int digestA1(std::string_view user, std::string_view realm, std::string_view password,
             const std::string* v, bool authzid, char* out) {
    // The names passed in are already in the form to be hashed; v is the value array of
    // Directives, indexed by Directive. The inner hash H enters A1 as 16 raw bytes, unlike the hex
    // forms used in digestValue.
    const CryptoPart hParts[] = {{user.data(), user.size()},
                                 {":", 1},
                                 {realm.data(), realm.size()},
                                 {":", 1},
                                 {password.data(), password.size()}};
    SecretArray<CRYPTO_MD5_SIZE> h, a1;
    if (!cryptoDigest(CRYPTO_MD5, 5, hParts, h.data)) return SASL_RC_ERROR;
    const CryptoPart a1Parts[] = {{h.data, CRYPTO_MD5_SIZE},
                                  {":", 1},
                                  {v[D_NONCE].data(), v[D_NONCE].size()},
                                  {":", 1},
                                  {v[D_CNONCE].data(), v[D_CNONCE].size()},
                                  {":", 1},
                                  {v[D_AUTHZID].data(), v[D_AUTHZID].size()}};
    // With an authzid the last two parts, its colon and its value, are included; without one the
    // count of 5 leaves both out.
    if (!cryptoDigest(CRYPTO_MD5, authzid ? 7 : 5, a1Parts, a1.data)) return SASL_RC_ERROR;
    cryptoHex(CRYPTO_MD5_SIZE, a1.data, out);
    return 0;
}

// Checks a response and, when it matches, stores the server's proof. It returns plain result codes
// and does not end the exchange; digestStep does that for any result but success.
int digestCheck(SaslExchange* ex, DigestState* st, const Directives& d) {
    const std::string* v = d.value;
    // A repeated directive would leave open which value was meant, so repeats are refused. Only
    // charset may occur again, and its first value counts.
    for (int i = 0; i < D_COUNT; ++i)
        if (i != D_CHARSET && d.count[i] > 1) return SASL_RC_FAILED;
    const bool utf8 = d.count[D_CHARSET] > 0;
    if (utf8 && !equalNoCase(v[D_CHARSET], "utf-8")) return SASL_RC_FAILED;
    if (d.count[D_QOP] && !equalNoCase(v[D_QOP], "auth")) return SASL_RC_FAILED;
    if (d.count[D_AUTHZID] && v[D_AUTHZID].empty()) return SASL_RC_FAILED;
    // The realm is not among the required ones: when it is missing it enters the hash as an empty
    // text.
    for (int required : {D_USERNAME, D_NONCE, D_CNONCE, D_NC, D_DIGEST_URI, D_RESPONSE})
        if (v[required].empty()) return SASL_RC_FAILED;
    if (!ncIsOne(v[D_NC]) || v[D_RESPONSE].size() != 2 * CRYPTO_MD5_SIZE) return SASL_RC_FAILED;
    // Ties the response to the challenge of this exchange: a response computed for another nonce
    // fails here, before any secret is fetched.
    if (!equalText(v[D_NONCE], std::string_view(st->nonce, st->nonceLength))) return SASL_RC_FAILED;

    // Without charset=utf-8 the name arrives in ISO 8859-1 and is converted, since prepUser
    // expects UTF-8. setUser stores this form before SASLprep, while the callback receives the
    // prepared one.
    const std::string name = utf8 ? v[D_USERNAME] : latin1ToUtf8(v[D_USERNAME]);
    if (!setUser(ex, name.data(), name.size())) return SASL_RC_ERROR;
    std::string user;
    if (!prepUser(name, user)) return SASL_RC_BAD_USER;
    SecretArray<SASL_SECRET_MAX> secret;
    long n = fetchSecret(ex, user, secret);
    if (n < 0) return static_cast<int>(-n);

    SecretString password;
    // The password is tried in ISO 8859-1 whatever the charset directive says. If a character does
    // not fit, the bytes from the callback are hashed as they are.
    if (!utf8ToLatin1(std::string_view(secret.chars(), static_cast<size_t>(n)), password.text))
        password.text.assign(secret.chars(), static_cast<size_t>(n));
    // The name and realm enter H in their ISO 8859-1 form with charset=utf-8 (RFC
    // 2831 2.1.2.1), but some clients (GNU SASL) hash them as sent: when the two
    // forms differ, either is accepted. Both need the password.
    SecretString userForm, realmForm;
    hashForm(v[D_USERNAME], utf8, userForm);
    hashForm(v[D_REALM], utf8, realmForm);
    SecretArray<2 * CRYPTO_MD5_SIZE + 1> a1Hex;
    bool match = false;
    // Round 0 uses the converted forms, round 1 the received bytes. For the name C3 A9 with
    // charset=utf-8 these are E9 and C3 A9. When both forms are the same the second round is
    // skipped. a1Hex keeps the value of the round that matched, which the proof below needs.
    for (int form = 0; form < 2 && !match; ++form) {
        const std::string_view user = form == 0 ? std::string_view(userForm.text) : v[D_USERNAME];
        const std::string_view realm = form == 0 ? std::string_view(realmForm.text) : v[D_REALM];
        if (form == 1 && user == userForm.text && realm == realmForm.text) break;
        int rc = digestA1(user, realm, password.text, v, d.count[D_AUTHZID] > 0, a1Hex.chars());
        if (rc) return rc;
        char expected[2 * CRYPTO_MD5_SIZE + 1];
        if (!digestValue(a1Hex.chars(), v[D_NONCE], v[D_CNONCE], "AUTHENTICATE:", v[D_DIGEST_URI],
                         expected))
            return SASL_RC_ERROR;
        match = cryptoEqual(2 * CRYPTO_MD5_SIZE, expected, v[D_RESPONSE].data());
    }
    password.wipe();
    if (!match) return SASL_RC_FAILED;

    char proof[2 * CRYPTO_MD5_SIZE + 1];
    // The proof uses the same A1 but an A2 without the "AUTHENTICATE" word, so it differs from the
    // client's response and shows the client that the server knows the secret too.
    if (!digestValue(a1Hex.chars(), v[D_NONCE], v[D_CNONCE], ":", v[D_DIGEST_URI], proof))
        return SASL_RC_ERROR;
    if (!setChallenge(ex, "rspauth=" + std::string(proof, 2 * CRYPTO_MD5_SIZE)))
        return SASL_RC_ERROR;
    // Success is reported already now, with rspauth as the challenge. Step 2 stays open for the
    // client's empty answer to it.
    st->step = 2;
    return SASL_RC_SUCCESS;
}

int digestStep(SaslExchange* ex, const char* response, size_t length) {
    DigestState* st = stateOf<DigestState>(ex);
    switch (st->step) {
    case 0:
        // The server speaks first here. The exchange stays at step 0, so a call without a response
        // can still start it.
        if (response) return SASL_RC_UNEXPECTED;
        return digestChallenge(ex, st);
    case 1: {
        st->step = 3; // whatever comes of it, this is the only try
        Directives d;
        int result = SASL_RC_FAILED;
        if (!parseDirectives(std::string_view(response ? response : "", length), d))
            result = SASL_RC_FAILED;
        else
            result = digestCheck(ex, st, d);
        // The module may name the account in its log, whatever the outcome.
        if (!ex->user && d.count[D_USERNAME])
            setUser(ex, d.value[D_USERNAME].data(), d.value[D_USERNAME].size());
        // digestCheck returns failures without calling finish, so the exchange is ended here.
        if (result != SASL_RC_SUCCESS) ex->ended = true;
        return result;
    }
    case 2:
        st->step = 3;
        // The client's acknowledgement is not examined. Success is returned a second time, and
        // saslStep makes sure that onSuccess does not run again.
        return finish(ex, setChallenge(ex, "") ? SASL_RC_SUCCESS : SASL_RC_ERROR);
    default:
        return finish(ex, SASL_RC_ERROR);
    }
}

// ---- SCRAM-SHA-256 and SCRAM-SHA-1 ----------------------------------------------

// Kept between the steps of one exchange; keys are wiped on cleanup.
struct ScramData {
    int stage = 0; // 0 client-first, 1 client-final, 2 acknowledgement
    // Up to and including its last comma, for example "n,,". The client has to repeat it in base64
    // as "c=" in its final message, here "c=biws".
    std::string gs2Header;
    // This and serverFirst are kept byte for byte, because both signatures cover the exact texts
    // that were exchanged.
    std::string clientFirstBare;
    std::string serverFirst;
    std::string nonce; // the client's and the server's
    // Empty means that a random value is made; the same holds for injectedSalt.
    std::string injectedNonce;
    std::string injectedSalt;
    // Sized for the largest digest. Only the first cryptoHashSize bytes are used: 20 with SHA-1
    // and 32 with SHA-256.
    unsigned char storedKey[CRYPTO_DIGEST_MAX] = {};
    unsigned char serverKey[CRYPTO_DIGEST_MAX] = {};
    ~ScramData() {
        cryptoWipe(storedKey, sizeof storedKey);
        cryptoWipe(serverKey, sizeof serverKey);
    }
};

struct ScramState {
    // Only a pointer lives in the state bytes, because ScramData holds strings, which need a
    // constructor and a destructor.
    ScramData* data;
};

int scramInit(SaslExchange* ex) {
    // The nothrow form turns a failed allocation into a null pointer; the 0 returned below then
    // makes saslCreate give up.
    stateOf<ScramState>(ex)->data = new (std::nothrow) ScramData;
    return stateOf<ScramState>(ex)->data != nullptr;
}

void scramCleanup(SaslExchange* ex) {
    // The destructor of ScramData wipes the keys.
    delete stateOf<ScramState>(ex)->data;
    stateOf<ScramState>(ex)->data = nullptr;
}

// The value of a saslname: "=2C" is ",", "=3D" is "="; any other "=" is an error.
bool decodeSaslName(std::string_view in, std::string& out) {
    // Example: "a=2Cb=3Dc" becomes "a,b=c". The escapes must be in upper case, so "=2c" is
    // refused, as is an escape cut short by the end of the text.
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '=') {
            out.push_back(in[i]);
        } else if (in.substr(i, 3) == "=2C") {
            out.push_back(',');
            // Together with the loop's own increment this passes the three characters of the
            // escape.
            i += 2;
        } else if (in.substr(i, 3) == "=3D") {
            out.push_back('=');
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

// The next attribute "x=value" of a comma-separated message from at; false at the
// end or for a malformed one.
bool nextAttribute(std::string_view message, size_t& at, char& name, std::string_view& value) {
    if (at > message.size()) return false;
    size_t end = message.find(',', at);
    if (end == std::string_view::npos) end = message.size();
    std::string_view item = message.substr(at, end - at);
    // Points behind the comma, or one past the size after the last attribute, which makes the next
    // call return false. For "n=ann,r=abc" at goes from 0 to 6 to 12, and 12 is beyond the size of
    // 11. The value may be empty and is a view into message.
    at = end + 1;
    if (item.size() < 2 || item[1] != '=') return false;
    name = item[0];
    value = item.substr(2);
    return true;
}

bool base64Of(const void* data, size_t length, std::string& out) {
    // The first call, without a buffer, asks only for the length. The second writes into a string
    // with one byte more for the NUL, which is then taken off again.
    int n = b64Encode(static_cast<int>(length), data, 0, nullptr);
    if (n < 0) return false;
    out.assign(static_cast<size_t>(n) + 1, '\0');
    b64Encode(static_cast<int>(length), data, n + 1, out.data());
    out.pop_back();
    return true;
}

bool hmacOf(CryptoHash hash, const unsigned char* key, size_t keyLength, std::string_view text,
            unsigned char* out) {
    const CryptoPart part = {text.data(), text.size()};
    return cryptoHmac(hash, keyLength, key, 1, &part, out) == 1;
}

int scramFirst(SaslExchange* ex, ScramData* sd, CryptoHash hash, std::string_view message) {
    // gs2-header: "n" or "y" (no channel binding: there is no -PLUS variant here),
    // then an optional "a=" authorization identity.
    if (message.size() < 3 || (message[0] != 'n' && message[0] != 'y') || message[1] != ',')
        return finish(ex, SASL_RC_FAILED);
    // For "n,a=bob,n=ann,r=x" this is 7: the authzid part is "a=bob", the header "n,a=bob," and
    // the rest "n=ann,r=x". For "n,,n=ann,r=x" it is 2 and the authzid part is empty.
    const size_t headerEnd = message.find(',', 2);
    if (headerEnd == std::string_view::npos) return finish(ex, SASL_RC_FAILED);
    const std::string_view authzidPart = message.substr(2, headerEnd - 2);
    std::string authzid;
    if (!authzidPart.empty() &&
        (authzidPart.substr(0, 2) != "a=" || !decodeSaslName(authzidPart.substr(2), authzid) ||
         authzid.empty()))
        return finish(ex, SASL_RC_FAILED);
    sd->gs2Header.assign(message.substr(0, headerEnd + 1));
    const std::string_view bare = message.substr(headerEnd + 1);
    sd->clientFirstBare.assign(bare);

    size_t at = 0;
    char name;
    std::string_view value, cnonce;
    std::string received;
    // The order is fixed, name first and nonce second, so an attribute in front of "n=" is
    // refused. Attributes after the nonce are not read, but as part of clientFirstBare they still
    // enter the signatures.
    if (!nextAttribute(bare, at, name, value) || name != 'n' || !decodeSaslName(value, received) ||
        received.empty())
        return finish(ex, SASL_RC_FAILED);
    if (!nextAttribute(bare, at, name, cnonce) || name != 'r' || cnonce.empty())
        return finish(ex, SASL_RC_FAILED);
    // The nonce goes back to the client inside a comma-separated message, so it has to be
    // printable without spaces; a comma cannot occur, since nextAttribute splits there.
    for (unsigned char c : cnonce)
        if (c < 0x21 || c > 0x7e) return finish(ex, SASL_RC_FAILED);

    std::string user;
    if (!prepUser(received, user)) return finish(ex, SASL_RC_BAD_USER);
    if (!setUser(ex, user.data(), user.size())) return SASL_RC_ERROR;
    // The exchange cannot ask the module whether the user may act as someone else.
    if (!authzid.empty() && authzid != user && authzid != received)
        return finish(ex, SASL_RC_FAILED);

    SecretArray<SASL_SECRET_MAX> secret;
    long n = fetchSecret(ex, user, secret);
    if (n < 0) return finish(ex, static_cast<int>(-n));
    // Normalize(password): SASLprep as a query, the bytes as they are when it fails.
    SecretString password;
    int preppedLength = 0;
    // The preparation also returns a malloc block, which holds a password and is therefore wiped
    // before it is freed.
    if (char* prepped = saslPrep(static_cast<int>(n), secret.chars(), 1, &preppedLength)) {
        if (preppedLength > 0) password.text.assign(prepped, static_cast<size_t>(preppedLength));
        cryptoWipe(prepped, static_cast<size_t>(preppedLength));
        std::free(prepped);
    }
    // Covers a failed preparation and also one that leaves nothing, as when all characters of the
    // password are mapped away.
    if (password.text.empty()) password.text.assign(secret.chars(), static_cast<size_t>(n));

    unsigned char salt[kScramSaltSize];
    std::string_view saltBytes(reinterpret_cast<const char*>(salt), sizeof salt);
    // saltBytes already views the salt array, whose bytes are filled only by the random call
    // below; an injected salt redirects the view instead.
    if (!sd->injectedSalt.empty())
        saltBytes = sd->injectedSalt;
    else if (!rndBytes(sizeof salt, salt))
        return finish(ex, SASL_RC_ERROR);
    std::string snonce = sd->injectedNonce;
    if (snonce.empty()) {
        unsigned char random[kScramNonceBytes];
        if (!rndBytes(sizeof random, random) || !base64Of(random, sizeof random, snonce))
            return finish(ex, SASL_RC_ERROR);
    }

    const size_t size = static_cast<size_t>(cryptoHashSize(hash));
    SecretArray<CRYPTO_DIGEST_MAX> salted, clientKey;
    // The salted password yields the client key and the server key. Only the server key and the
    // hash of the client key stay in ScramData for the final step; the salted password and the
    // client key are wiped on return.
    if (!cryptoPbkdf2(hash, password.text.size(), password.text.data(), saltBytes.size(),
                      saltBytes.data(), kScramIterations, size, salted.data) ||
        !hmacOf(hash, salted.data, size, "Client Key", clientKey.data) ||
        !hmacOf(hash, salted.data, size, "Server Key", sd->serverKey)) {
        return finish(ex, SASL_RC_ERROR);
    }
    const CryptoPart keyPart = {clientKey.data, size};
    if (!cryptoDigest(hash, 1, &keyPart, sd->storedKey)) return finish(ex, SASL_RC_ERROR);

    std::string saltText;
    if (!base64Of(saltBytes.data(), saltBytes.size(), saltText)) return finish(ex, SASL_RC_ERROR);
    // The client must send back this joined nonce unchanged, which ties its final message to this
    // exchange.
    sd->nonce.assign(cnonce);
    sd->nonce += snonce;
    sd->serverFirst =
        "r=" + sd->nonce + ",s=" + saltText + ",i=" + std::to_string(kScramIterations);
    if (!setChallenge(ex, sd->serverFirst)) return finish(ex, SASL_RC_ERROR);
    // Set last, so the final message is accepted only when all the values it is checked against
    // are in place.
    sd->stage = 1;
    return SASL_RC_CONTINUE;
}

int scramFinal(SaslExchange* ex, ScramData* sd, CryptoHash hash, std::string_view message) {
    const size_t size = static_cast<size_t>(cryptoHashSize(hash));
    // The proof is the last attribute; the message without it enters AuthMessage.
    const size_t proofAt = message.rfind(",p=");
    if (proofAt == std::string_view::npos) return finish(ex, SASL_RC_FAILED);
    // For "c=biws,r=xy,p=abc" this is "c=biws,r=xy". It is signed as received, including any
    // further attributes after the nonce, which are not interpreted.
    const std::string_view withoutProof = message.substr(0, proofAt);
    const std::string_view proofText = message.substr(proofAt + 3);

    size_t at = 0;
    char name;
    std::string_view value;
    std::string binding;
    // The stored header is encoded and the texts compared, so nothing from the client has to be
    // decoded. A client that sent "y,," at first and "n,," now fails here.
    if (!nextAttribute(withoutProof, at, name, value) || name != 'c' ||
        !base64Of(sd->gs2Header.data(), sd->gs2Header.size(), binding) || value != binding)
        return finish(ex, SASL_RC_FAILED);
    if (!nextAttribute(withoutProof, at, name, value) || name != 'r' ||
        !equalText(value, sd->nonce))
        return finish(ex, SASL_RC_FAILED);

    unsigned char proof[CRYPTO_DIGEST_MAX];
    // The size limit comes first, and the decoded length must be exactly that of the hash, since
    // the XOR below reads size bytes of proof.
    if (proofText.size() > 2 * CRYPTO_DIGEST_MAX ||
        b64Decode(static_cast<int>(proofText.size()), proofText.data(), sizeof proof, proof) !=
            static_cast<int>(size))
        return finish(ex, SASL_RC_FAILED);

    const std::string authMessage =
        sd->clientFirstBare + "," + sd->serverFirst + "," + std::string(withoutProof);
    SecretArray<CRYPTO_DIGEST_MAX> signature, clientKey, stored;
    if (!hmacOf(hash, sd->storedKey, size, authMessage, signature.data))
        return finish(ex, SASL_RC_ERROR);
    // The client sent its key XORed with the signature, so a second XOR with the same signature
    // gives the key back. Hashing that key must yield storedKey; a wrong password or an altered
    // message gives another value.
    for (size_t i = 0; i < size; ++i)
        clientKey.data[i] = proof[i] ^ signature.data[i];
    const CryptoPart keyPart = {clientKey.data, size};
    if (!cryptoDigest(hash, 1, &keyPart, stored.data)) return finish(ex, SASL_RC_ERROR);
    if (!cryptoEqual(size, stored.data, sd->storedKey)) return finish(ex, SASL_RC_FAILED);

    // The array is used again, now for the server's signature over the same text. The client can
    // check it to see that the server knows the keys.
    if (!hmacOf(hash, sd->serverKey, size, authMessage, signature.data))
        return finish(ex, SASL_RC_ERROR);
    std::string verifier;
    if (!base64Of(signature.data, size, verifier) || !setChallenge(ex, "v=" + verifier))
        return finish(ex, SASL_RC_ERROR);
    sd->stage = 2;
    return SASL_RC_SUCCESS;
}

int scramStep(SaslExchange* ex, const char* response, size_t length, CryptoHash hash) {
    ScramData* sd = stateOf<ScramState>(ex)->data;
    const std::string_view message(response ? response : "", length);
    switch (sd->stage) {
    case 0:
        // The client speaks first; without an initial response it is asked to.
        if (!response) return setChallenge(ex, "") ? SASL_RC_CONTINUE : SASL_RC_ERROR;
        return scramFirst(ex, sd, hash, message);
    case 1:
        return scramFinal(ex, sd, hash, message);
    default:
        // The client's answer to the verifier is not examined; this only closes the exchange with
        // an empty challenge.
        return finish(ex, setChallenge(ex, "") ? SASL_RC_SUCCESS : SASL_RC_ERROR);
    }
}

int scramSha256Step(SaslExchange* ex, const char* response, size_t length) {
    return scramStep(ex, response, length, CRYPTO_SHA256);
}
int scramSha1Step(SaslExchange* ex, const char* response, size_t length) {
    return scramStep(ex, response, length, CRYPTO_SHA1);
}

// ---- the table ------------------------------------------------------------------

const SaslMech kMechs[] = {
    {"LOGIN", 0, nullptr, nullptr, loginStep},
    {"APOP", sizeof(ChallengeState), nullptr, challengeCleanup, apopStep},
    {"PLAIN", 0, nullptr, nullptr, plainStep},
    {"CRAM-MD5", sizeof(ChallengeState), nullptr, challengeCleanup, cramStep},
    {"DIGEST-MD5", sizeof(DigestState), nullptr, nullptr, digestStep},
    {"EXTERNAL", 0, nullptr, nullptr, externalStep},
    {"SCRAM-SHA-256", sizeof(ScramState), scramInit, scramCleanup, scramSha256Step},
    {"SCRAM-SHA-1", sizeof(ScramState), scramInit, scramCleanup, scramSha1Step},
};
// The position in the table is the mechanism's bit in the mask: entry i is selected by 1u << i in
// saslCreate and saslMechList. New entries belong at the end.
constexpr size_t kMechCount = sizeof kMechs / sizeof kMechs[0];
static_assert(SASL_SCRAM_SHA_256 == 1u << 6 && SASL_SCRAM_SHA_1 == 1u << 7,
              "mask bits follow the table order");
static_assert(offsetof(SaslMech, name) == 0, "modules read the name through the record");

const UStringPrepProfile* saslPrepProfile() {
    // Opened on first use; the language makes the initialisation of a local static run once even
    // with several threads. A failure is kept too, and saslPrep then returns null for every text.
    static const UStringPrepProfile* profile = [] {
        UErrorCode status = U_ZERO_ERROR;
        UStringPrepProfile* p = usprep_openByType(USPREP_RFC4013_SASLPREP, &status);
        return U_SUCCESS(status) ? p : nullptr;
    }();
    return profile;
}

} // namespace

extern "C" SaslExchange* saslCreate(const SaslCallbacks* callbacks, int nameLength,
                                    const char* name, uint32_t mask, void* userData) {
    if (!callbacks || nameLength < -1) return nullptr;
    size_t n = !name ? 0 : nameLength < 0 ? std::strlen(name) : static_cast<size_t>(nameLength);
    const SaslMech* mech = nullptr;
    // Without a name the first entry allowed by the mask wins, so the table order decides: a mask
    // with LOGIN and PLAIN gives LOGIN. A given name is matched without regard to case, and only
    // among the allowed entries.
    for (size_t i = 0; i < kMechCount && !mech; ++i) {
        if (!(mask & (1u << i))) continue;
        if (n == 0 ||
            (std::strlen(kMechs[i].name) == n && strncasecmp(kMechs[i].name, name, n) == 0))
            mech = &kMechs[i];
    }
    if (!mech) return nullptr;
    // The zeroed block is the starting state the mechanisms rely on: no user, no challenge, step 0
    // and nothing sent.
    void* block = std::calloc(1, sizeof(SaslExchange) + mech->stateSize + 3);
    if (!block) return nullptr;
    auto* ex = static_cast<SaslExchange*>(block);
    ex->flags = mask;
    ex->mech = mech;
    ex->callbacks = callbacks;
    ex->userData = userData;
    if (mech->init && !mech->init(ex)) {
        // Only the block itself is freed: neither cleanup nor onDestroy runs for an exchange that
        // was not handed out.
        std::free(ex);
        return nullptr;
    }
    return ex;
}

extern "C" int saslStep(SaslExchange* ex, int responseLength, const char* response,
                        int* challengeLength, const char** challenge) {
    if (!ex || ex->ended || responseLength < -1) return SASL_RC_ERROR;
    size_t length = !response            ? 0
                    : responseLength < 0 ? std::strlen(response)
                                         : static_cast<size_t>(responseLength);
    if (length > kResponseMax) return SASL_RC_ERROR;

    SecretString decoded; // a response may carry a password
    if ((ex->flags & SASL_BASE64) && response) {
        // A single "=" stands for an empty response, which could not be told from a missing one if
        // nothing at all were sent.
        if (length == 1 && response[0] == '=') {
            length = 0;
        } else {
            decoded.text.resize(length / 4 * 3);
            int n = b64Decode(static_cast<int>(length), response,
                              static_cast<int>(decoded.text.size()), decoded.text.data());
            // The mechanism has not run and nothing in the exchange has changed, so the caller can
            // repeat the step with a valid response.
            if (n < 0) return SASL_RC_BAD_BASE64;
            response = decoded.text.data();
            length = static_cast<size_t>(n);
        }
        // Keeps the response non-null, so that the mechanism sees an empty answer and not a
        // missing one.
        if (length == 0) response = "";
    }

    // Clears the previous challenge, so a mechanism that sets none, such as PLAIN on success, does
    // not return an old one.
    ex->challengeLength = 0;
    if (ex->challenge) ex->challenge[0] = '\0';
    int result = ex->mech->step(ex, response, length);
    // For all other results the caller's two variables stay as they were.
    if (result == SASL_RC_CONTINUE || result == SASL_RC_SUCCESS) {
        if (!ex->challenge && !setChallenge(ex, "")) return SASL_RC_ERROR;
        if (challengeLength) *challengeLength = static_cast<int>(ex->challengeLength);
        // Points into the exchange: valid until the next step, which clears or moves the buffer,
        // or until saslDestroy.
        if (challenge) *challenge = ex->challenge;
    }
    // DIGEST-MD5 and SCRAM can return success twice, once with the server's proof and once for the
    // acknowledgement, but the module is told only the first time.
    if (result == SASL_RC_SUCCESS && !ex->succeeded) {
        ex->succeeded = true;
        if (ex->callbacks->onSuccess) ex->callbacks->onSuccess(ex);
    }
    return result;
}

extern "C" void saslDestroy(SaslExchange* ex) {
    if (!ex) return;
    // Comes first, while the user, the value and the mechanism's state still exist and saslGet
    // works on the exchange.
    if (ex->callbacks->onDestroy) ex->callbacks->onDestroy(ex);
    if (ex->mech->cleanup) ex->mech->cleanup(ex);
    std::free(ex->user);
    cryptoWipe(ex->challenge, ex->challengeCapacity);
    std::free(ex->challenge);
    // Wipes what the state bytes still hold after cleanup, such as the nonce of DIGEST-MD5.
    cryptoWipe(ex->state, ex->mech->stateSize);
    std::free(ex);
}

extern "C" void saslSetValue(SaslExchange* ex, void* value) {
    if (ex) ex->value = value;
}

extern "C" void* saslGet(SaslExchange* ex, int which) {
    if (!ex) return nullptr;
    switch (which) {
    case SASL_GET_VALUE:
        return ex->value;
    case SASL_GET_USER:
        return ex->user;
    case SASL_GET_MECH:
        // The record begins with the name, so the pointer can be read as a C string. The cast only
        // fits the return type: the table is constant and must not be written through it.
        return const_cast<SaslMech*>(ex->mech);
    case SASL_GET_USER_DATA:
        return ex->userData;
    default:
        return nullptr;
    }
}

extern "C" int saslSetUser(SaslExchange* ex, int length, const char* text) {
    if (!ex || length < -1) return 0;
    size_t n = !text ? 0 : length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    // The name is stored as given, without SASLprep. A null text stores an empty name, which is
    // still a name to loginStep.
    return setUser(ex, text ? text : "", n) ? 1 : 0;
}

extern "C" int saslMechList(uint32_t mask, int separator, int size, char* buffer) {
    // full counts the complete list and is the result, whatever the buffer holds; a call without a
    // buffer gives the size needed less the NUL. For LOGIN and PLAIN it is 11: a buffer of 12
    // takes "LOGIN PLAIN", one of 8 only "LOGIN", and both calls return 11.
    size_t full = 0, written = 0;
    bool writing = buffer && size >= 1;
    if (writing) buffer[0] = '\0';
    for (size_t i = 0; i < kMechCount; ++i) {
        if (!(mask & (1u << i))) continue;
        const size_t nameLength = std::strlen(kMechs[i].name);
        const size_t sep = full ? 1 : 0;
        // Only whole names are written, and none after the first that does not fit.
        if (writing && written + sep + nameLength + 1 <= static_cast<size_t>(size)) {
            if (sep) buffer[written++] = static_cast<char>(separator);
            std::memcpy(buffer + written, kMechs[i].name, nameLength + 1);
            written += nameLength;
        } else {
            // Switched off for good, so that a shorter name further on cannot slip in behind a
            // gap.
            writing = false;
        }
        full += sep + nameLength;
    }
    return static_cast<int>(full);
}

extern "C" char* saslPrep(int length, const char* text, int allowUnassigned, int* outLength) {
    if (outLength) *outLength = 0;
    const UStringPrepProfile* profile = saslPrepProfile();
    if (!text || length < -1 || !profile) return nullptr;
    // Through UTF-16, as ICU's stringprep works on it.
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    // Measures only. ICU reports an overflow because there is no buffer, which is expected here;
    // other failures, such as malformed UTF-8, end the call.
    u_strFromUTF8(nullptr, 0, &units, text, length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return nullptr;
    std::u16string source(static_cast<size_t>(units), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(source.data()), units + 1, nullptr, text, length,
                  &status);
    if (U_FAILURE(status)) return nullptr;

    const int32_t options = allowUnassigned ? USPREP_ALLOW_UNASSIGNED : USPREP_DEFAULT;
    // A first guess that spares most texts a second run. When it is too small, ICU returns the
    // length it needs and the call is repeated with exactly that.
    std::u16string prepared(source.size() * 3 + 16, u'\0');
    status = U_ZERO_ERROR;
    int32_t n = usprep_prepare(profile, reinterpret_cast<const UChar*>(source.data()), units,
                               reinterpret_cast<UChar*>(prepared.data()),
                               static_cast<int32_t>(prepared.size()), options, nullptr, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        prepared.assign(static_cast<size_t>(n) + 1, u'\0');
        status = U_ZERO_ERROR;
        n = usprep_prepare(profile, reinterpret_cast<const UChar*>(source.data()), units,
                           reinterpret_cast<UChar*>(prepared.data()),
                           static_cast<int32_t>(prepared.size()), options, nullptr, &status);
    }
    // Must wait until here, since the repeated call above still reads the source.
    cryptoWipe(source.data(), source.size() * sizeof(char16_t)); // it may be a password
    if (U_FAILURE(status)) {
        cryptoWipe(prepared.data(), prepared.size() * sizeof(char16_t));
        return nullptr;
    }

    int32_t bytes = 0;
    status = U_ZERO_ERROR;
    // Again a measuring call, followed by the real one into a block with room for the NUL.
    u_strToUTF8(nullptr, 0, &bytes, reinterpret_cast<const UChar*>(prepared.data()), n, &status);
    char* out = nullptr;
    if (status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status)) {
        out = static_cast<char*>(std::malloc(static_cast<size_t>(bytes) + 1));
        status = U_ZERO_ERROR;
        if (out)
            u_strToUTF8(out, bytes + 1, nullptr, reinterpret_cast<const UChar*>(prepared.data()), n,
                        &status);
        if (out && U_FAILURE(status)) {
            std::free(out);
            out = nullptr;
        }
    }
    cryptoWipe(prepared.data(), prepared.size() * sizeof(char16_t));
    // The length leaves out the NUL. The block belongs to the caller, who releases it with free.
    if (out && outLength) *outLength = bytes;
    return out;
}

extern "C" int saslTestInject(SaslExchange* ex, int part, int length, const void* value) {
    if (!ex || !value || length < 0) return 0;
    const auto n = static_cast<size_t>(length);
    const char* text = static_cast<const char*>(value);
    const SaslMech* mech = ex->mech;
    // The kind of state is recognised by the mechanism's functions. Values have to be injected
    // before the first step, since the challenge is built from them.
    if (mech->step == cramStep || mech->step == apopStep) {
        ChallengeState* st = stateOf<ChallengeState>(ex);
        // These two take one part, the whole challenge text, and only while none exists, so a text
        // already made is not replaced.
        if (part != 0 || st->text) return 0;
        st->text = static_cast<char*>(std::malloc(n + 1));
        if (!st->text) return 0;
        std::memcpy(st->text, text, n);
        st->text[n] = '\0';
        st->length = n;
        return 1;
    }
    if (mech->step == digestStep) {
        DigestState* st = stateOf<DigestState>(ex);
        // A length of 0 is refused because it would mean "no nonce yet" to makeNonce.
        if (part != 0 || n == 0 || n > kNonceMax) return 0;
        std::memcpy(st->nonce, text, n);
        st->nonceLength = static_cast<uint32_t>(n);
        return 1;
    }
    if (mech->init == scramInit) {
        ScramData* sd = stateOf<ScramState>(ex)->data;
        // Part 0 is the server's share of the nonce and part 1 the raw salt, not its base64 form.
        // An empty value brings back the random one.
        if (part == 0)
            sd->injectedNonce.assign(text, n);
        else if (part == 1)
            sd->injectedSalt.assign(text, n);
        else
            return 0;
        return 1;
    }
    return 0;
}
