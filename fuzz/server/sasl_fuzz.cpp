// SASL exchanges fed with any responses. The first byte picks the mechanism (low three
// bits, table order), base64 mode (bit 3) and whether the first part is an initial
// response (bit 4); the rest is split into the client's responses at lines "====".
// What the server would make at random is fixed (the RFC example challenge, nonce and
// salt), so inputs can reach success. Checked: results are the documented codes; a
// challenge is terminated at its length and is valid base64 in base64 mode; success
// needs the password (or, for EXTERNAL, an accepted identity); onSuccess runs at most
// once; an exchange that reached its end answers every later step with 1; onDestroy
// runs once.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/base64.h"
#include "fuzz/fuzz.h"
#include "server/sasl/sasl.h"

namespace {

struct Seen {
    int successes = 0, destroys = 0;
    bool credentialsGood = false; // the right password was given or its secret served
};

Seen& seen(SaslExchange* ex) { return *static_cast<Seen*>(saslGet(ex, SASL_GET_USER_DATA)); }

const std::string_view kUsers[] = {"tim", "user", "chris", "mrose"};
const std::string_view kPasswords[] = {"tanstaaftanstaaf", "pencil", "secret", "tanstaaf"};

int findUser(int length, const char* user) {
    for (int i = 0; i < 4; ++i)
        if (std::string_view(user, static_cast<size_t>(length)) == kUsers[i]) return i;
    return -1;
}

int checkPassword(SaslExchange* ex, int userLength, const char* user, int passwordLength,
                  const char* password, int, const char*) {
    int i = findUser(userLength, user);
    bool ok =
        i >= 0 && std::string_view(password, static_cast<size_t>(passwordLength)) == kPasswords[i];
    if (ok) seen(ex).credentialsGood = true;
    return ok;
}

int getSecret(SaslExchange* ex, int userLength, const char* user, int size, char* buffer) {
    int i = findUser(userLength, user);
    if (i < 0) return userLength == 6 ? -1 : 0; // some names fail, others have no secret
    FUZZ_CHECK(size >= static_cast<int>(kPasswords[i].size()), "getSecret buffer too small");
    std::memcpy(buffer, kPasswords[i].data(), kPasswords[i].size());
    seen(ex).credentialsGood = true;
    return static_cast<int>(kPasswords[i].size());
}

int checkExternal(SaslExchange* ex, int length, const char* authzid) {
    bool ok = std::string_view(authzid, static_cast<size_t>(length)) == "admin";
    if (ok) seen(ex).credentialsGood = true;
    return ok;
}

void onSuccess(SaslExchange* ex) { seen(ex).successes++; }
void onDestroy(SaslExchange* ex) { seen(ex).destroys++; }

const SaslCallbacks kCallbacks = {"elwood.innosoft.com", checkPassword, getSecret,
                                  checkExternal,         onSuccess,     onDestroy};

const std::string kSalt("\x5b\x6d\x99\x68\x9d\x12\x35\x8e\xec\xa0\x4b\x14\x12\x36\xfa\x81", 16);

void inject(SaslExchange* ex, uint32_t bit) {
    auto put = [ex](int part, std::string_view value) {
        saslTestInject(ex, part, static_cast<int>(value.size()), value.data());
    };
    if (bit == SASL_CRAM_MD5) put(0, "<1896.697170952@postoffice.reston.mci.net>");
    if (bit == SASL_APOP) put(0, "<1896.697170952@dbc.mtview.ca.us>");
    if (bit == SASL_DIGEST_MD5) put(0, "OA6MG9tEQGm2hh");
    if (bit == SASL_SCRAM_SHA_256 || bit == SASL_SCRAM_SHA_1) {
        put(0, "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0");
        put(1, kSalt);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    const uint32_t bit = 1u << (control & 7);
    const bool base64 = control & 8;
    const bool initial = control & 16;
    std::vector<std::string_view> parts =
        fuzzParts(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 16);

    Seen s;
    SaslExchange* ex = saslCreate(&kCallbacks, 0, nullptr, bit | (base64 ? SASL_BASE64 : 0), &s);
    FUZZ_CHECK(ex, "saslCreate");
    inject(ex, bit);

    // The steps: without an initial response the first has none; then every part.
    std::vector<const std::string_view*> steps;
    if (!initial) steps.push_back(nullptr);
    for (const std::string_view& part : parts)
        steps.push_back(&part);

    bool ended = false;
    for (const std::string_view* response : steps) {
        int length = -7;
        const char* challenge = nullptr;
        const int rc = saslStep(ex, response ? static_cast<int>(response->size()) : 0,
                                response ? response->data() : nullptr, &length, &challenge);
        FUZZ_CHECK(rc >= -1 && rc <= 6, "result " + std::to_string(rc));
        if (ended)
            FUZZ_CHECK(rc == SASL_RC_ERROR, "a step after the end gave " + std::to_string(rc));
        if (rc == SASL_RC_CONTINUE || rc == SASL_RC_SUCCESS) {
            FUZZ_CHECK(challenge && length >= 0 && challenge[length] == '\0',
                       "challenge not terminated at its length");
            if (base64)
                FUZZ_CHECK(b64Decode(length, challenge, 0, nullptr) >= 0,
                           "challenge is not base64: " + fuzzShow(challenge));
        }
        if (rc == SASL_RC_SUCCESS) FUZZ_CHECK(s.credentialsGood, "success without the password");
        if (rc == SASL_RC_FAILED || rc == SASL_RC_IMPOSSIBLE || rc == SASL_RC_BAD_USER ||
            (rc == SASL_RC_SUCCESS && length == 0))
            ended = true;
        FUZZ_CHECK(s.successes <= 1, "onSuccess ran twice");
    }
    saslDestroy(ex);
    FUZZ_CHECK(s.destroys == 1, "onDestroy did not run once");
    return 0;
}
