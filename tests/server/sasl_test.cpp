// Tests of the SASL exchanges: every mechanism against its RFC vector (RFC 2195
// CRAM-MD5, RFC 1939 APOP, RFC 2831 DIGEST-MD5, RFC 4616 PLAIN, RFC 5802 and 7677
// SCRAM), its malformed and refused responses, the base64 mode, the lifecycle
// callbacks, the mechanism list and SASLprep (RFC 4013 examples). Expected digests
// were computed by hand with Python's hashlib, not by the code under test.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "server/sasl/sasl.h"

namespace {

using std::string;

// The fixed accounts every exchange of these tests knows.
const std::map<string, string> kAccounts = {
    {"tim", "tanstaaftanstaaf"},
    {"mrose", "tanstaaf"},
    {"chris", "secret"},
    {"user", "pencil"},
    {"j\xc3\xbcrgen", "p\xc3\xa4ssw\xc3\xb6rd"},
    {"two words", "pw two"},
    {"long", string(1025, 'x')},
    {"max", string(1024, 'y')},
};

// What the callbacks saw, reached through the exchange's user data.
struct Seen {
    // These are counters rather than flags, so a test can tell a callback that ran once from one
    // that ran twice or not at all. The strings keep the last call only, and some are shared: user
    // is written by checkPassword and getSecret, authzid by checkPassword and checkExternal.
    int passwordChecks = 0, secretLookups = 0, externalChecks = 0, successes = 0, destroys = 0;
    string user, password, authzid;
    bool authzidGiven = false;
};

// The cast holds because the exchanges whose callbacks run here are created with a Seen as their
// user data. An exchange created with another pointer must not use these callbacks.
Seen& seen(SaslExchange* ex) { return *static_cast<Seen*>(saslGet(ex, SASL_GET_USER_DATA)); }

// Records the call, then answers 1 for a known account with exactly this password and 0 otherwise,
// so an unknown user and a wrong password look the same to the exchange. The strings are taken by
// their lengths, not by a terminator.
int checkPassword(SaslExchange* ex, int userLength, const char* user, int passwordLength,
                  const char* password, int authzidLength, const char* authzid) {
    Seen& s = seen(ex);
    s.passwordChecks++;
    s.user.assign(user, static_cast<size_t>(userLength));
    s.password.assign(password, static_cast<size_t>(passwordLength));
    // Null and empty are kept apart: PLAIN passes an empty authzid when the client sent none,
    // LOGIN passes null, and both would read as "" in authzid alone.
    s.authzidGiven = authzid != nullptr;
    // A null authzid must come with length 0, because that many bytes are read from the empty
    // literal put in its place.
    s.authzid.assign(authzid ? authzid : "", static_cast<size_t>(authzidLength));
    auto it = kAccounts.find(s.user);
    return it != kAccounts.end() && it->second == s.password;
}

// Copies at most size bytes but returns the full length of the secret, so a result above size
// tells the caller that it did not fit. With a size of 1024, "long" fills the buffer and returns
// 1025, while "max" returns 1024 and fits exactly. No terminator is written.
int getSecret(SaslExchange* ex, int userLength, const char* user, int size, char* buffer) {
    Seen& s = seen(ex);
    s.secretLookups++;
    s.user.assign(user, static_cast<size_t>(userLength));
    // "broken" is no account, so this test has to come before the lookup, which would answer 0 (no
    // secret) instead of -1 (error). The exchanges report the two differently: SASL_RC_IMPOSSIBLE
    // and SASL_RC_ERROR.
    if (s.user == "broken") return -1;
    auto it = kAccounts.find(s.user);
    if (it == kAccounts.end()) return 0;
    std::memcpy(buffer, it->second.data(), std::min(it->second.size(), static_cast<size_t>(size)));
    return static_cast<int>(it->second.size());
}

// Accepts an empty authzid, meaning that the client asks for no particular identity, and "admin";
// anything else is refused.
int checkExternal(SaslExchange* ex, int authzidLength, const char* authzid) {
    Seen& s = seen(ex);
    s.externalChecks++;
    s.authzid.assign(authzid, static_cast<size_t>(authzidLength));
    return s.authzid.empty() || s.authzid == "admin";
}

void onSuccess(SaslExchange* ex) { seen(ex).successes++; }
void onDestroy(SaslExchange* ex) { seen(ex).destroys++; }

// The first member is the realm. It shows up in the DIGEST-MD5 challenge and after the "@" of a
// generated CRAM-MD5 challenge, and the RFC 2831 digests hold only for this value.
const SaslCallbacks kAll = {"elwood.innosoft.com", checkPassword, getSecret,
                            checkExternal,         onSuccess,     onDestroy};
// A table without any callback still creates an exchange, which then fails with SASL_RC_IMPOSSIBLE
// where it needs one. A null table pointer is a different case: no exchange is created at all.
const SaslCallbacks kNone = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// One exchange with its record of callbacks.
class Exchange {
public:
    // The default mask allows all eight mechanisms but leaves base64 mode off, so tests that don't
    // pass a mask exchange raw text.
    Exchange(const char* mech, uint32_t mask = 0xFF, const SaslCallbacks* cb = &kAll)
        : ex_(saslCreate(cb, -1, mech, mask, &seen_)) {}
    // onDestroy writes to seen_ during this call. That works because a destructor's body runs
    // before the members are destroyed.
    ~Exchange() { saslDestroy(ex_); }
    // A copy would destroy the same handle twice, and the exchange's user data would still point
    // at the seen_ of the first object.
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    SaslExchange* get() const { return ex_; }
    Seen& seen() { return seen_; }
    // Fixes a value that would otherwise be random: part 0 is the whole challenge (CRAM-MD5, APOP)
    // or the server's nonce (DIGEST-MD5, SCRAM), part 1 the SCRAM salt. Call it before the step
    // that builds the challenge. A failed ASSERT leaves only this function, not the calling test.
    void inject(int part, const string& value) {
        ASSERT_EQ(1, saslTestInject(ex_, part, static_cast<int>(value.size()), value.data()));
    }
    // A step with a response (none when absent); the challenge lands in challenge.
    int step(const string* response) {
        // Start values no good step leaves behind when it returns a challenge: if text is set,
        // length must have been set too.
        int length = -7;
        const char* text = nullptr;
        // No response is a null pointer with length 0, an empty response is a non-null pointer
        // with length 0. The mechanisms may treat them differently, so start() and step("") are
        // not interchangeable.
        int rc = saslStep(ex_, response ? static_cast<int>(response->size()) : 0,
                          response ? response->data() : nullptr, &length, &text);
        challenge = text ? string(text, static_cast<size_t>(length)) : "<none>";
        if (text) {
            EXPECT_EQ('\0', text[length]) << "challenge not terminated";
        }
        return rc;
    }
    int step(const string& response) { return step(&response); }
    // Begins an exchange in which the client sent no initial response, so that the server speaks
    // first.
    int start() { return step(nullptr); }
    string user() const {
        auto* u = static_cast<const char*>(saslGet(ex_, SASL_GET_USER));
        return u ? u : "<none>";
    }

    // Overwritten by each step, so it has to be checked before the next one.
    string challenge;

private:
    // Must stay declared before ex_: members are built in this order, and the constructor hands
    // the address of seen_ to saslCreate.
    Seen seen_;
    SaslExchange* ex_;
};

// A string of length 1, because a NUL inside a literal would end the text when it is converted
// from const char*. Adding this string keeps the bytes after it.
const string kNul(1, '\0');

// ---- creation and the mechanism table ----------------------------------------------

TEST(SaslCreate, PicksTheMechanism) {
    // A length of -1 takes the name up to its NUL, a positive one cuts it ("CRAM-MD5xyz" with 8 is
    // CRAM-MD5), and -2 is refused. A null name or length 0 leaves the choice to the mask, even if
    // a name is given: "CRAM-MD5" with length 0 and SASL_LOGIN yields LOGIN.
    struct Case {
        const char* name;
        int length;
        // The mask also limits named mechanisms, so CRAM-MD5 with SASL_PLAIN alone gives no
        // exchange. If the mask has to choose among several, the one that comes first in the
        // mechanism list wins, as PLAIN does over CRAM-MD5. SASL_BASE64 is a mode and selects
        // nothing by itself.
        uint32_t mask;
        const char* want; // none: no exchange
    } cases[] = {
        {"cram-md5", -1, 0xFF, "CRAM-MD5"},
        {nullptr, -1, SASL_PLAIN, "PLAIN"},
        {nullptr, -1, SASL_PLAIN | SASL_CRAM_MD5, "PLAIN"},
        {"", 0, SASL_DIGEST_MD5 | SASL_EXTERNAL, "DIGEST-MD5"},
        {"CRAM-MD5", 0, SASL_LOGIN, "LOGIN"},
        {"CRAM-MD5xyz", 8, 0xFF, "CRAM-MD5"},
        {"CRAM-MD5", -1, SASL_PLAIN, nullptr},
        {"CRAM", -1, 0xFF, nullptr},
        {"scram-sha-256", -1, SASL_SCRAM_SHA_256, "SCRAM-SHA-256"},
        {"SCRAM-SHA-1", -1, 0xFF, "SCRAM-SHA-1"},
        {"PLAIN", -1, SASL_BASE64 | SASL_PLAIN, "PLAIN"},
        {nullptr, -1, SASL_BASE64, nullptr},
        {"PLAIN", -2, 0xFF, nullptr},
    };
    for (const auto& c : cases) {
        Seen s;
        SaslExchange* ex = saslCreate(&kAll, c.length, c.name, c.mask, &s);
        if (!c.want) {
            EXPECT_EQ(nullptr, ex) << (c.name ? c.name : "(none)");
        } else {
            ASSERT_NE(nullptr, ex) << (c.name ? c.name : "(none)");
            // The exchange reports the table's spelling, not the caller's: "cram-md5" comes back
            // as "CRAM-MD5".
            EXPECT_STREQ(c.want, static_cast<const char*>(saslGet(ex, SASL_GET_MECH)));
        }
        // For the refused rows ex is null here, which saslDestroy has to accept. For the others s
        // must still be alive, since onDestroy writes to it.
        saslDestroy(ex);
    }
    EXPECT_EQ(nullptr, saslCreate(nullptr, -1, "PLAIN", 0xFF, nullptr)) << "no callbacks";
}

TEST(SaslCreate, ValueUserAndDestroy) {
    Seen s;
    SaslExchange* ex = saslCreate(&kAll, -1, "PLAIN", 0xFF, &s);
    ASSERT_NE(nullptr, ex);
    int value = 0;
    EXPECT_EQ(nullptr, saslGet(ex, SASL_GET_VALUE));
    saslSetValue(ex, &value);
    // The value is an opaque pointer: the same address comes back, and it is held separately from
    // the user data given at creation.
    EXPECT_EQ(&value, saslGet(ex, SASL_GET_VALUE));
    EXPECT_EQ(&s, saslGet(ex, SASL_GET_USER_DATA));
    EXPECT_EQ(nullptr, saslGet(ex, SASL_GET_USER));
    // 4 is a selector without a meaning, and is answered with null like an unset item.
    EXPECT_EQ(nullptr, saslGet(ex, 4));
    // The length wins over the terminator, so only "tim" is stored.
    EXPECT_EQ(1, saslSetUser(ex, 3, "tim and more"));
    EXPECT_STREQ("tim", static_cast<const char*>(saslGet(ex, SASL_GET_USER)));
    // A null name with length -1 sets an empty user, which differs from the null returned before
    // any user was set.
    EXPECT_EQ(1, saslSetUser(ex, -1, nullptr));
    EXPECT_STREQ("", static_cast<const char*>(saslGet(ex, SASL_GET_USER)));
    EXPECT_EQ(0, saslSetUser(ex, -2, "x"));
    EXPECT_EQ(0, saslSetUser(nullptr, -1, "x"));
    saslDestroy(ex);
    // s lives on the test's stack, so it can still be read after the exchange is gone.
    EXPECT_EQ(1, s.destroys);
    saslDestroy(nullptr);
    EXPECT_EQ(nullptr, saslGet(nullptr, SASL_GET_USER));
    EXPECT_EQ(SASL_RC_ERROR, saslStep(nullptr, 0, nullptr, nullptr, nullptr));
}

// The return value is the length of the complete list without its terminator, whatever the buffer
// holds; the text written is cut at whole names. "CRAM-MD5 DIGEST-MD5" needs 8 + 1 + 10 = 19
// characters, so size 20 takes it all, size 19 leaves room for 18 and keeps the first name, and
// size 8 cannot hold even that name with its NUL.
TEST(SaslMechList, JoinsAndCuts) {
    struct Case {
        uint32_t mask;
        int separator, size;
        int want;
        const char* text;
    } cases[] = {
        {24, ' ', 64, 19, "CRAM-MD5 DIGEST-MD5"},
        {24, ' ', 20, 19, "CRAM-MD5 DIGEST-MD5"},
        {24, ' ', 19, 19, "CRAM-MD5"},
        {24, ' ', 9, 19, "CRAM-MD5"},
        {24, ' ', 8, 19, ""},
        {24 | SASL_BASE64, ',', 64, 19, "CRAM-MD5,DIGEST-MD5"},
        {0x3F, ' ', 128, 45, "LOGIN APOP PLAIN CRAM-MD5 DIGEST-MD5 EXTERNAL"},
        {0xC0, ' ', 128, 25, "SCRAM-SHA-256 SCRAM-SHA-1"},
        {SASL_PLAIN | SASL_EXTERNAL, ' ', 12, 14, "PLAIN"},
        {0, ' ', 8, 0, ""},
    };
    for (const auto& c : cases) {
        char buffer[128];
        // The filler makes a missing terminator visible, as stray x's after the list. It matters
        // most for the rows that expect an empty text.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(c.want, saslMechList(c.mask, c.separator, c.size, buffer)) << c.text;
        EXPECT_STREQ(c.text, buffer);
    }
    // With size 0 nothing is written, so a null buffer is allowed and a caller can learn how much
    // room to provide.
    EXPECT_EQ(19, saslMechList(24, ' ', 0, nullptr)) << "measuring only";
}

// ---- PLAIN, LOGIN, EXTERNAL ----------------------------------------------------------

TEST(SaslPlain, Responses) {
    // A PLAIN message is authzid NUL authcid NUL password. NULs at the end are dropped from the
    // password, so one made of NULs alone counts as empty and is refused without a call to
    // checkPassword.
    struct Case {
        const char* name;
        string response;
        int want;
        // The user is set once the name has been read and prepared, before the password is looked
        // at. That is why the "empty password" row still ends with "tim" although nothing was
        // checked, while a message that cannot be split leaves no user.
        const char* user;     // the exchange's user afterwards
        const char* password; // what checkPassword saw; none: not called
        const char* authzid;
    } cases[] = {
        {"RFC 4616 without authzid", kNul + "tim" + kNul + "tanstaaftanstaaf", SASL_RC_SUCCESS,
         "tim", "tanstaaftanstaaf", ""},
        {"RFC 4616 with authzid (wrong password)", "Ursel" + kNul + "Kurt" + kNul + "xipj3plmq",
         SASL_RC_FAILED, "Kurt", "xipj3plmq", "Ursel"},
        {"trailing NULs removed", kNul + "tim" + kNul + "tanstaaftanstaaf" + kNul + kNul,
         SASL_RC_SUCCESS, "tim", "tanstaaftanstaaf", ""},
        {"wrong password", kNul + "tim" + kNul + "wrong", SASL_RC_FAILED, "tim", "wrong", ""},
        {"one NUL only", kNul + "tim", SASL_RC_FAILED, "<none>", nullptr, nullptr},
        {"no NUL", "timtanstaaf", SASL_RC_FAILED, "<none>", nullptr, nullptr},
        {"empty response", "", SASL_RC_FAILED, "<none>", nullptr, nullptr},
        {"empty authcid", "admin" + kNul + kNul + "pw", SASL_RC_FAILED, "<none>", nullptr, nullptr},
        {"empty password", kNul + "tim" + kNul, SASL_RC_FAILED, "tim", nullptr, nullptr},
        {"password of NULs", kNul + "tim" + kNul + kNul + kNul, SASL_RC_FAILED, "tim", nullptr,
         nullptr},
        {"SASLprep maps the name", kNul + "t\xc2\xadim" + kNul + "tanstaaftanstaaf",
         SASL_RC_SUCCESS, "tim", "tanstaaftanstaaf", ""},
        {"prohibited character in the name", kNul + "t\x07im" + kNul + "x", SASL_RC_ERROR, "<none>",
         nullptr, nullptr},
    };
    for (const auto& c : cases) {
        Exchange ex("PLAIN");
        EXPECT_EQ(c.want, ex.step(c.response)) << c.name;
        EXPECT_EQ(c.user, ex.user()) << c.name;
        // Rows without a password expect the exchange to refuse by itself; asking the callback
        // there would be an error even if it said no.
        if (c.password) {
            EXPECT_EQ(1, ex.seen().passwordChecks) << c.name;
            EXPECT_EQ(c.password, ex.seen().password) << c.name;
            EXPECT_EQ(c.authzid, ex.seen().authzid) << c.name;
            // PLAIN has a place for the authzid, so the callback receives a non-null pointer even
            // when the client left it empty.
            EXPECT_TRUE(ex.seen().authzidGiven) << c.name;
        } else {
            EXPECT_EQ(0, ex.seen().passwordChecks) << c.name;
        }
        EXPECT_EQ(c.want == SASL_RC_SUCCESS ? 1 : 0, ex.seen().successes) << c.name;
        // PLAIN is decided by one response. Even a message that was just accepted gets
        // SASL_RC_ERROR when sent again.
        EXPECT_EQ(SASL_RC_ERROR, ex.step(c.response)) << c.name << ": a step after the end";
    }
}

TEST(SaslPlain, ChallengeFirstAndMissingCallback) {
    Exchange ex("PLAIN");
    // PLAIN has nothing to say first, so without an initial response the server sends an empty
    // challenge to ask for the message.
    EXPECT_EQ(SASL_RC_CONTINUE, ex.start());
    EXPECT_EQ("", ex.challenge);
    EXPECT_EQ(SASL_RC_SUCCESS, ex.step(kNul + "tim" + kNul + "tanstaaftanstaaf"));

    // The message itself is good; only the missing checkPassword makes the result
    // SASL_RC_IMPOSSIBLE instead of SASL_RC_SUCCESS.
    Exchange none("PLAIN", 0xFF, &kNone);
    EXPECT_EQ(SASL_RC_IMPOSSIBLE, none.step(kNul + "tim" + kNul + "tanstaaftanstaaf"));
}

TEST(SaslLogin, Dialogue) {
    Exchange ex("LOGIN", SASL_LOGIN | SASL_BASE64);
    EXPECT_EQ(SASL_RC_CONTINUE, ex.start());
    EXPECT_EQ("VXNlcm5hbWU6", ex.challenge);
    EXPECT_EQ(SASL_RC_CONTINUE, ex.step("dGlt")); // tim
    EXPECT_EQ("UGFzc3dvcmQ6", ex.challenge);
    // The name is already known after the first answer, before any password was checked, so a set
    // user is no sign of success.
    EXPECT_EQ("tim", ex.user());
    EXPECT_EQ(SASL_RC_SUCCESS, ex.step("dGFuc3RhYWZ0YW5zdGFhZg==")); // tanstaaftanstaaf
    // LOGIN carries no authzid, so checkPassword gets null here. The success count below shows
    // that the callback did run.
    EXPECT_FALSE(ex.seen().authzidGiven);
    EXPECT_EQ(1, ex.seen().successes);
    EXPECT_EQ(SASL_RC_ERROR, ex.step("dGlt"));
}

// Unlike PLAIN, LOGIN passes an empty name or password on to checkPassword and leaves the refusal
// to it. Only a name that cannot be prepared ends the exchange early, which is why that row has a
// single response.
TEST(SaslLogin, Responses) {
    struct Case {
        const char* name;
        std::vector<string> responses; // the first is the initial response
        int want;
        const char* checkedUser; // none: checkPassword not called
    } cases[] = {
        {"initial response is the user name", {"tim", "tanstaaftanstaaf"}, SASL_RC_SUCCESS, "tim"},
        {"wrong password", {"tim", "tanstaaf"}, SASL_RC_FAILED, "tim"},
        {"empty password reaches the check", {"tim", ""}, SASL_RC_FAILED, "tim"},
        {"empty user name reaches the check", {"", "x"}, SASL_RC_FAILED, ""},
        {"refused user name", {"bad\x7fname"}, SASL_RC_ERROR, nullptr},
    };
    for (const auto& c : cases) {
        Exchange ex("LOGIN");
        // Holds the result of the last response only. The steps before it are not checked here;
        // Dialogue covers them.
        int rc = -9;
        for (const string& r : c.responses)
            rc = ex.step(r);
        EXPECT_EQ(c.want, rc) << c.name;
        if (c.checkedUser) {
            EXPECT_EQ(c.checkedUser, ex.seen().user) << c.name;
        } else {
            EXPECT_EQ(0, ex.seen().passwordChecks) << c.name;
        }
    }
}

// The client's response is its authzid and nothing more; whether it may use that identity is up to
// checkExternal. The response may come first or follow an empty challenge.
TEST(SaslExternal, Responses) {
    {
        Exchange ex("EXTERNAL");
        EXPECT_EQ(SASL_RC_CONTINUE, ex.start());
        EXPECT_EQ("", ex.challenge);
        EXPECT_EQ(SASL_RC_SUCCESS, ex.step(""));
        EXPECT_EQ(1, ex.seen().externalChecks);
        EXPECT_EQ("", ex.seen().authzid);
    }
    {
        Exchange ex("EXTERNAL");
        EXPECT_EQ(SASL_RC_SUCCESS, ex.step("admin"));
    }
    {
        Exchange ex("EXTERNAL");
        EXPECT_EQ(SASL_RC_FAILED, ex.step("root"));
        EXPECT_EQ(0, ex.seen().successes);
    }
    {
        // In base64 mode an empty text cannot be told from a missing response on the wire, so a
        // lone "=" stands for it and reaches checkExternal as an empty authzid.
        Exchange ex("EXTERNAL", SASL_EXTERNAL | SASL_BASE64);
        EXPECT_EQ(SASL_RC_SUCCESS, ex.step("=")) << "\"=\" is the empty response";
        EXPECT_EQ("", ex.seen().authzid);
    }
    {
        Exchange ex("EXTERNAL", 0xFF, &kNone);
        // EXTERNAL looks for its callback at the very first step, even without a response, whereas
        // APOP finds out at its second.
        EXPECT_EQ(SASL_RC_IMPOSSIBLE, ex.start());
    }
}

// ---- CRAM-MD5 and APOP ---------------------------------------------------------------

const char kCramChallenge[] = "<1896.697170952@postoffice.reston.mci.net>";
// The APOP digest is MD5 over this text followed by the secret, so the expected digests below hold
// for this challenge alone.
const char kApopChallenge[] = "<1896.697170952@dbc.mtview.ca.us>";

// The response is the name, a space and HMAC-MD5 of the challenge as 32 lower-case hex figures,
// compared exactly. The split is at the last space, because a name may contain spaces and the
// digest cannot.
TEST(SaslCramMd5, Responses) {
    struct Case {
        const char* name;
        string response;
        // The results of getSecret lead to different codes: 0 gives SASL_RC_IMPOSSIBLE, -1 gives
        // SASL_RC_ERROR, and 1025, more than an exchange takes, gives SASL_RC_FAILED. "max" fails
        // too, but because this digest was made with another secret.
        int want;
        const char* user;
    } cases[] = {
        {"RFC 2195", "tim b913a602c7eda7a495b4e6e7334d3890", SASL_RC_SUCCESS, "tim"},
        {"upper-case hex", "tim B913A602C7EDA7A495B4E6E7334D3890", SASL_RC_FAILED, "tim"},
        {"wrong digest", "tim b913a602c7eda7a495b4e6e7334d3891", SASL_RC_FAILED, "tim"},
        {"short digest", "tim b913a602c7eda7a495b4e6e7334d389", SASL_RC_FAILED, "tim"},
        {"long digest", "tim b913a602c7eda7a495b4e6e7334d38900", SASL_RC_FAILED, "tim"},
        {"user name with a space, split at the last", "two words 8c639c939ff0806c5a57cbe3a2c4469f",
         SASL_RC_SUCCESS, "two words"},
        {"no space", "timb913a602c7eda7a495b4e6e7334d3890", SASL_RC_FAILED, "<none>"},
        {"space first", " b913a602c7eda7a495b4e6e7334d3890", SASL_RC_FAILED, "<none>"},
        {"empty response", "", SASL_RC_FAILED, "<none>"},
        {"no secret", "nobody b913a602c7eda7a495b4e6e7334d3890", SASL_RC_IMPOSSIBLE, "nobody"},
        {"getSecret error", "broken b913a602c7eda7a495b4e6e7334d3890", SASL_RC_ERROR, "broken"},
        {"secret over 1024 bytes", "long b913a602c7eda7a495b4e6e7334d3890", SASL_RC_FAILED, "long"},
        {"secret of 1024 bytes is read", "max b913a602c7eda7a495b4e6e7334d3890", SASL_RC_FAILED,
         "max"},
        {"name refused by SASLprep", "t\x01m b913a602c7eda7a495b4e6e7334d3890", SASL_RC_BAD_USER,
         "<none>"},
    };
    for (const auto& c : cases) {
        Exchange ex("CRAM-MD5");
        // Has to precede start(), which sends the challenge. Against a generated one no fixed
        // digest could match.
        ex.inject(0, kCramChallenge);
        ASSERT_EQ(SASL_RC_CONTINUE, ex.start()) << c.name;
        EXPECT_EQ(kCramChallenge, ex.challenge);
        EXPECT_EQ(c.want, ex.step(c.response)) << c.name;
        // The name is kept even when the digest is wrong or the secret is missing; it stays unset
        // only if the response has no usable name.
        EXPECT_EQ(c.user, ex.user()) << c.name;
        EXPECT_EQ(SASL_RC_ERROR, ex.step(c.response)) << c.name << ": a step after the end";
    }
}

TEST(SaslCramMd5, ChallengeIsFreshAndRandom) {
    // "<" 16 random hex figures "." the identifier's date, time and counter "@realm>".
    const std::regex form(R"(<[0-9a-f]{16}\.\d{12}\.[0-9A-F]{4}@elwood\.innosoft\.com>)");
    std::set<string> challenges;
    for (int i = 0; i < 4; ++i) {
        Exchange ex("CRAM-MD5", SASL_CRAM_MD5);
        ASSERT_EQ(SASL_RC_CONTINUE, ex.start());
        EXPECT_TRUE(std::regex_match(ex.challenge, form)) << ex.challenge;
        // Takes "<" and the 16 random figures, 17 characters in all. The rest of the identifier
        // contains a counter and could differ by itself, which would hide a repeated random part.
        challenges.insert(ex.challenge.substr(0, 17));
    }
    EXPECT_EQ(4u, challenges.size()) << "random parts repeat";

    // getSecret stays in this table because CRAM-MD5 does not start without it. Only the realm is
    // missing, and the challenge must still end in "@", some name and ">".
    const SaslCallbacks noRealm = {nullptr, nullptr, getSecret, nullptr, nullptr, nullptr};
    Exchange ex("CRAM-MD5", SASL_CRAM_MD5, &noRealm);
    ASSERT_EQ(SASL_RC_CONTINUE, ex.start());
    EXPECT_EQ('>', ex.challenge.back());
    EXPECT_NE(string::npos, ex.challenge.find('@'));
}

TEST(SaslCramMd5, WrongStepsAndMissingCallback) {
    {
        Exchange ex("CRAM-MD5");
        // A CRAM-MD5 response answers a challenge, so one sent before any challenge is refused
        // however well it is formed.
        EXPECT_EQ(SASL_RC_UNEXPECTED, ex.step("tim b913a602c7eda7a495b4e6e7334d3890"));
    }
    {
        Exchange ex("CRAM-MD5", 0xFF, &kNone);
        EXPECT_EQ(SASL_RC_IMPOSSIBLE, ex.start());
    }
    {
        Exchange ex("CRAM-MD5", SASL_CRAM_MD5 | SASL_BASE64);
        ex.inject(0, kCramChallenge);
        ASSERT_EQ(SASL_RC_CONTINUE, ex.start());
        EXPECT_EQ("PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+", ex.challenge);
        // Bad base64 does not end the exchange, unlike a wrong digest: after a trailing newline
        // and a stray "*" are refused, the correct text still succeeds against the same challenge.
        EXPECT_EQ(SASL_RC_BAD_BASE64,
                  ex.step("dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\n"));
        EXPECT_EQ(SASL_RC_BAD_BASE64, ex.step("dGltIGI5MTNh*jAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw"));
        EXPECT_EQ(SASL_RC_SUCCESS, ex.step("dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw"));
    }
}

TEST(SaslApop, Responses) {
    {
        Exchange ex("APOP");
        ex.inject(0, kApopChallenge);
        // APOP sends its challenge whatever comes first, where CRAM-MD5 answers
        // SASL_RC_UNEXPECTED.
        EXPECT_EQ(SASL_RC_CONTINUE, ex.step("ignored")) << "a first response is ignored";
        EXPECT_EQ(kApopChallenge, ex.challenge);
        EXPECT_EQ(SASL_RC_SUCCESS, ex.step("mrose c4c9334bac560ecc979e58001b3e22fb"));
        EXPECT_EQ("mrose", ex.user());
        EXPECT_EQ(1, ex.seen().successes);
    }
    // "tim" has a secret, so his row fails on the digest; "nobody" has none and gets
    // SASL_RC_IMPOSSIBLE. As with CRAM-MD5, the hex figures must be lower case and complete.
    struct Case {
        const char* name;
        string response;
        int want;
    } cases[] = {
        {"upper-case hex", "mrose C4C9334BAC560ECC979E58001B3E22FB", SASL_RC_FAILED},
        {"31 figures", "mrose c4c9334bac560ecc979e58001b3e22f", SASL_RC_FAILED},
        {"wrong user", "tim c4c9334bac560ecc979e58001b3e22fb", SASL_RC_FAILED},
        {"no secret", "nobody c4c9334bac560ecc979e58001b3e22fb", SASL_RC_IMPOSSIBLE},
    };
    for (const auto& c : cases) {
        Exchange ex("APOP");
        ex.inject(0, kApopChallenge);
        ASSERT_EQ(SASL_RC_CONTINUE, ex.start());
        EXPECT_EQ(c.want, ex.step(c.response)) << c.name;
    }
    Exchange ex("APOP", 0xFF, &kNone);
    EXPECT_EQ(SASL_RC_CONTINUE, ex.start()) << "getSecret is only needed at the second step";
    EXPECT_EQ(SASL_RC_IMPOSSIBLE, ex.step("mrose c4c9334bac560ecc979e58001b3e22fb"));
}

// ---- DIGEST-MD5 ------------------------------------------------------------------------

const char kDigestNonce[] = "OA6MG9tEQGm2hh";

// The RFC 2831 IMAP example with its directives replaceable one by one.
string digestResponse(const std::map<string, string>& change = {}) {
    // The response digest covers the name, realm, nonce, nc, cnonce, qop and digest-uri as listed
    // here. A test that changes one of them and still expects success has to replace "response" as
    // well, unless the change is only in the spelling.
    std::vector<std::pair<string, string>> d = {
        {"charset", "utf-8"},
        {"username", "\"chris\""},
        {"realm", "\"elwood.innosoft.com\""},
        {"nonce", "\"OA6MG9tEQGm2hh\""},
        {"nc", "00000001"},
        {"cnonce", "\"OA6MHXh6VqTrRk\""},
        {"digest-uri", "\"imap/elwood.innosoft.com\""},
        {"response", "d388dad90d4bbd760a152321f2143af7"},
        {"qop", "auth"},
    };
    string text;
    for (auto& [name, value] : d) {
        auto it = change.find(name);
        if (it != change.end()) {
            // "<drop>" leaves the directive out altogether, which is not the same as sending it
            // with an empty value.
            if (it->second == "<drop>") continue;
            value = it->second;
        }
        // The comma goes before a directive and only if something precedes it, so dropping the
        // first one leaves no stray comma at the front.
        text += (text.empty() ? "" : ",") + name + "=" + value;
    }
    // A key starting with "+" is appended instead of replacing anything, so a directive can be
    // sent twice or an unknown one added: {"+maxbuf", "65536"} yields ",maxbuf=65536" at the end.
    // The loop above ignores these keys, since no listed name starts with "+".
    for (const auto& [name, value] : change)
        if (name.rfind("+", 0) == 0) text += "," + name.substr(1) + "=" + value;
    return text;
}

// A good DIGEST-MD5 exchange returns SASL_RC_SUCCESS twice: first with rspauth, which proves to
// the client that the server knows the secret, then for the client's empty acknowledgement. Only
// after that is the exchange over.
TEST(SaslDigestMd5, Rfc2831Example) {
    Exchange ex("DIGEST-MD5");
    ex.inject(0, kDigestNonce);
    ASSERT_EQ(SASL_RC_CONTINUE, ex.start());
    EXPECT_EQ("realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\","
              "algorithm=md5-sess",
              ex.challenge);
    EXPECT_EQ(SASL_RC_SUCCESS, ex.step(digestResponse()));
    EXPECT_EQ("rspauth=ea40f60335c427b5527b84dbabcdfffd", ex.challenge);
    EXPECT_EQ("chris", ex.user());
    EXPECT_EQ(1, ex.seen().successes);
    EXPECT_EQ(SASL_RC_SUCCESS, ex.step("")) << "the client's acknowledgement";
    EXPECT_EQ("", ex.challenge);
    EXPECT_EQ(1, ex.seen().successes) << "onSuccess runs once per exchange";
    EXPECT_EQ(SASL_RC_ERROR, ex.step(""));
}

// Each row changes the good response and leaves the rest alone. nc=1 succeeds with the digest made
// over 00000001, so nc is read as a number and hashed in its eight-figure form; a missing qop is
// likewise treated as auth. charset may be repeated, but a second realm, username or response is
// refused.
TEST(SaslDigestMd5, Responses) {
    struct Case {
        const char* name;
        // An authzid or a missing realm changes the hashed text, so these rows bring their own
        // response digest. With the digest of the plain example they would fail for the wrong
        // reason.
        std::map<string, string> change;
        int want;
    } cases[] = {
        {"charset sent twice", {{"+charset", "utf-8"}}, SASL_RC_SUCCESS},
        {"charset in capitals", {{"charset", "UTF-8"}}, SASL_RC_SUCCESS},
        {"without qop", {{"qop", "<drop>"}}, SASL_RC_SUCCESS},
        {"blanks around directives", {{"nc", " 00000001 "}}, SASL_RC_SUCCESS},
        {"nc written as 1 reads as 1", {{"nc", "1"}}, SASL_RC_SUCCESS},
        {"nc 2 (reuse)", {{"nc", "00000002"}}, SASL_RC_FAILED},
        {"nc not hexadecimal", {{"nc", "0000000g"}}, SASL_RC_FAILED},
        {"realm twice", {{"+realm", "\"elwood.innosoft.com\""}}, SASL_RC_FAILED},
        {"username twice", {{"+username", "\"chris\""}}, SASL_RC_FAILED},
        {"response twice", {{"+response", "d388dad90d4bbd760a152321f2143af7"}}, SASL_RC_FAILED},
        {"qop auth-int", {{"qop", "auth-int"}}, SASL_RC_FAILED},
        {"qop auth-conf", {{"qop", "auth-conf"}}, SASL_RC_FAILED},
        {"other charset", {{"charset", "iso-8859-1"}}, SASL_RC_FAILED},
        {"wrong nonce", {{"nonce", "\"OA6MG9tEQGm2hH\""}}, SASL_RC_FAILED},
        {"no nonce", {{"nonce", "<drop>"}}, SASL_RC_FAILED},
        {"no cnonce", {{"cnonce", "<drop>"}}, SASL_RC_FAILED},
        {"no nc", {{"nc", "<drop>"}}, SASL_RC_FAILED},
        {"no digest-uri", {{"digest-uri", "<drop>"}}, SASL_RC_FAILED},
        {"empty username", {{"username", "\"\""}}, SASL_RC_FAILED},
        {"upper-case response", {{"response", "D388DAD90D4BBD760A152321F2143AF7"}}, SASL_RC_FAILED},
        {"short response", {{"response", "d388dad90d4bbd760a152321f2143af"}}, SASL_RC_FAILED},
        {"wrong response", {{"response", "d388dad90d4bbd760a152321f2143af8"}}, SASL_RC_FAILED},
        {"other digest-uri", {{"digest-uri", "\"smtp/elwood.innosoft.com\""}}, SASL_RC_FAILED},
        {"empty authzid", {{"+authzid", "\"\""}}, SASL_RC_FAILED},
        {"authzid enters A1",
         {{"+authzid", "\"admin\""}, {"response", "23e90c577367d8f917efa6ba0cb7eebc"}},
         SASL_RC_SUCCESS},
        {"no realm hashes an empty one",
         {{"realm", "<drop>"}, {"response", "695dcc815019923b9d438fd28c641aa9"}},
         SASL_RC_SUCCESS},
        {"unknown user", {{"username", "\"nobody\""}}, SASL_RC_IMPOSSIBLE},
        {"getSecret error", {{"username", "\"broken\""}}, SASL_RC_ERROR},
        {"user refused by SASLprep", {{"username", "\"ch\x07ris\""}}, SASL_RC_BAD_USER},
        {"unknown directives are ignored", {{"+maxbuf", "65536"}}, SASL_RC_SUCCESS},
    };
    for (const auto& c : cases) {
        Exchange ex("DIGEST-MD5");
        ex.inject(0, kDigestNonce);
        ASSERT_EQ(SASL_RC_CONTINUE, ex.start());
        EXPECT_EQ(c.want, ex.step(digestResponse(c.change))) << c.name;
        EXPECT_EQ(c.want == SASL_RC_SUCCESS ? 1 : 0, ex.seen().successes) << c.name;
        if (c.want != SASL_RC_SUCCESS) {
            // The unchanged response would have succeeded at first, so this shows that a failure
            // closes the exchange and the nonce cannot be tried again.
            EXPECT_EQ(SASL_RC_ERROR, ex.step(digestResponse())) << c.name << ": only one try";
        }
    }
}

// An unsupported qop fails the response, yet the name has been stored by then, so a caller can
// still tell who tried.
TEST(SaslDigestMd5, UserNamedEvenOnFailure) {
    Exchange ex("DIGEST-MD5");
    ex.inject(0, kDigestNonce);
    ASSERT_EQ(SASL_RC_CONTINUE, ex.start());
    EXPECT_EQ(SASL_RC_FAILED, ex.step(digestResponse({{"qop", "auth-int"}})));
    EXPECT_EQ("chris", ex.user());
}

TEST(SaslDigestMd5, Latin1Forms) {
    // User "jürgen" with the password "pässwörd" (stored as UTF-8). The password
    // enters H in ISO 8859-1; the name in ISO 8859-1 too (RFC 2831, whether sent in
    // UTF-8 with charset=utf-8 or in ISO 8859-1 without it), or as sent in UTF-8 (how
    // GNU SASL hashes it). The module always sees the name in UTF-8.
    struct Case {
        const char* name;
        std::map<string, string> change;
        int want;
        // The server's proof is hashed from the same form of the name that matched the client's
        // digest. The first two rows therefore share one rspauth, and the third, hashed as UTF-8,
        // has another; a refused response has none to compare.
        const char* rspauth;
    } cases[] = {
        {"UTF-8 name hashed in ISO 8859-1",
         {{"username", "\"j\xc3\xbcrgen\""}, {"response", "02e8970905053dfa45bd007a54378386"}},
         SASL_RC_SUCCESS,
         "rspauth=d2d975f49ddc11f1accded482e25f4df"},
        {"ISO 8859-1 name",
         {{"username", "\"j\xfcrgen\""},
          {"charset", "<drop>"},
          {"response", "02e8970905053dfa45bd007a54378386"}},
         SASL_RC_SUCCESS,
         "rspauth=d2d975f49ddc11f1accded482e25f4df"},
        {"UTF-8 name hashed as sent",
         {{"username", "\"j\xc3\xbcrgen\""}, {"response", "8d92135d647fa62927e85d450dc2c1f7"}},
         SASL_RC_SUCCESS,
         "rspauth=299b9a54853fe237febd299da3d39f3f"},
        {"password hashed in UTF-8 is wrong",
         {{"username", "\"j\xc3\xbcrgen\""}, {"response", "41e2385ed94d2fc7c500bf7cbb5e08b9"}},
         SASL_RC_FAILED,
         nullptr},
    };
    for (const auto& c : cases) {
        Exchange ex("DIGEST-MD5");
        ex.inject(0, kDigestNonce);
        ASSERT_EQ(SASL_RC_CONTINUE, ex.start());
        EXPECT_EQ(c.want, ex.step(digestResponse(c.change))) << c.name;
        if (c.rspauth) {
            EXPECT_EQ(c.rspauth, ex.challenge) << c.name;
        }
        EXPECT_EQ("j\xc3\xbcrgen", ex.user()) << c.name;
        // The lookup key has to be UTF-8 whichever form was sent or hashed. The single byte fc of
        // the second row would not match the account, which is stored as c3 bc.
        EXPECT_EQ("j\xc3\xbcrgen", ex.seen().user) << c.name;
    }
}

TEST(SaslDigestMd5, WrongStepsAndNonce) {
    {
        Exchange ex("DIGEST-MD5");
        EXPECT_EQ(SASL_RC_UNEXPECTED, ex.step(digestResponse()));
    }
    {
        Exchange ex("DIGEST-MD5", 0xFF, &kNone);
        // DIGEST-MD5 sends its challenge without getSecret and misses it only when a response has
        // to be verified. With no realm in the table the challenge names "tavelin".
        ex.inject(0, kDigestNonce);
        ASSERT_EQ(SASL_RC_CONTINUE, ex.start());
        EXPECT_EQ(0u, ex.challenge.find("realm=\"tavelin\",")) << ex.challenge;
        EXPECT_EQ(SASL_RC_IMPOSSIBLE, ex.step(digestResponse()));
    }
    // A made nonce: 28 characters of 0-9 and a-r.
    const std::regex form(R"(realm="elwood\.innosoft\.com",nonce="[0-9a-r]{28}",qop="auth",)"
                          R"(algorithm=md5-sess)");
    std::set<string> nonces;
    for (int i = 0; i < 3; ++i) {
        Exchange ex("DIGEST-MD5");
        ASSERT_EQ(SASL_RC_CONTINUE, ex.start());
        EXPECT_TRUE(std::regex_match(ex.challenge, form)) << ex.challenge;
        // The whole challenge goes into the set, but only the nonce can vary in it, so three
        // entries mean three different nonces.
        nonces.insert(ex.challenge);
        EXPECT_EQ(SASL_RC_FAILED, ex.step(digestResponse())) << "the example's nonce is not ours";
    }
    EXPECT_EQ(3u, nonces.size());
}

// ---- SCRAM ---------------------------------------------------------------------------

struct ScramVector {
    // One complete exchange as the RFC gives it. The server's messages depend on the injected
    // nonce and salt, so the members of a vector belong together.
    const char* mech;
    const char* clientFirst;
    // Only the server's share. The nonce in the later messages is the client's r= value with this
    // appended.
    const char* serverNonce;
    // The raw bytes, as they enter the key derivation; serverFirst carries them in base64 after
    // s=. The 16 bytes of the first vector become 24 characters with "==", the 12 of the second 16
    // without padding.
    string salt;
    const char* serverFirst;
    const char* clientFinal;
    const char* serverFinal;
};

const ScramVector kScram256 = {
    "SCRAM-SHA-256",
    "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
    "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0",
    "\x5b\x6d\x99\x68\x9d\x12\x35\x8e\xec\xa0\x4b\x14\x12\x36\xfa\x81",
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
    "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=",
};
const ScramVector kScram1 = {
    "SCRAM-SHA-1",
    "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL",
    "3rfcNHYJY1ZVvWVs7j",
    "\x41\x25\xc2\x47\xe4\x3a\xb1\xe9\x3c\x6d\xff\x76",
    "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
    "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
    "v=rmF9pqV8S7suAoZWja4dJRkFsKQ=",
};

TEST(SaslScram, RfcVectors) {
    for (const ScramVector* v : {&kScram256, &kScram1}) {
        Exchange ex(v->mech);
        // Both values are needed before the first response, because the server's first message,
        // built in that step, contains the nonce and the salt.
        ex.inject(0, v->serverNonce);
        ex.inject(1, v->salt);
        EXPECT_EQ(SASL_RC_CONTINUE, ex.step(string(v->clientFirst))) << v->mech;
        EXPECT_EQ(v->serverFirst, ex.challenge);
        EXPECT_EQ("user", ex.user());
        EXPECT_EQ(SASL_RC_SUCCESS, ex.step(string(v->clientFinal))) << v->mech;
        EXPECT_EQ(v->serverFinal, ex.challenge);
        // As in DIGEST-MD5, the server's last message comes with success already, and the client's
        // empty answer is accepted once more without a second onSuccess.
        EXPECT_EQ(SASL_RC_SUCCESS, ex.step("")) << v->mech << ": acknowledgement";
        EXPECT_EQ("", ex.challenge);
        EXPECT_EQ(1, ex.seen().successes);
        EXPECT_EQ(SASL_RC_ERROR, ex.step(""));
    }
}

// The first message is refused for its form with SASL_RC_FAILED, for a user without a secret with
// SASL_RC_IMPOSSIBLE. The escaped comma shows the difference: "=2C" is decoded, the name becomes
// "two,words", and only then is no account found, while "us=er" fails as a bad escape. An authzid
// passes only if it equals the user.
TEST(SaslScram, ClientFirstMessages) {
    struct Case {
        const char* name;
        string clientFirst;
        int want;
    } cases[] = {
        {"channel binding asked for", "p=tls-unique,,n=user,r=abc", SASL_RC_FAILED},
        {"client could bind", "y,,n=user,r=abc", SASL_RC_CONTINUE},
        {"authzid of the user", "n,a=user,n=user,r=abc", SASL_RC_CONTINUE},
        {"authzid of someone else", "n,a=admin,n=user,r=abc", SASL_RC_FAILED},
        {"mandatory extension", "n,,m=ext,n=user,r=abc", SASL_RC_FAILED},
        {"no nonce", "n,,n=user", SASL_RC_FAILED},
        {"empty nonce", "n,,n=user,r=", SASL_RC_FAILED},
        {"empty user", "n,,n=,r=abc", SASL_RC_FAILED},
        {"bad escape in the name", "n,,n=us=er,r=abc", SASL_RC_FAILED},
        {"escaped comma", "n,,n=two=2Cwords,r=abc", SASL_RC_IMPOSSIBLE},
        {"no gs2 header", "n=user,r=abc", SASL_RC_FAILED},
        {"unknown user", "n,,n=nobody,r=abc", SASL_RC_IMPOSSIBLE},
        {"refused name", "n,,n=us\x07r,r=abc", SASL_RC_BAD_USER},
    };
    for (const auto& c : cases) {
        Exchange ex("SCRAM-SHA-256");
        EXPECT_EQ(c.want, ex.step(c.clientFirst)) << c.name;
    }
}

// The rows with a nonce and a binding differ from the good message in one part each. "dHzb" is
// valid base64 but decodes to 3 bytes where SHA-256 needs 32, so the length is checked as well as
// the content.
TEST(SaslScram, ClientFinalMessages) {
    const string good = kScram256.clientFinal;
    struct Case {
        const char* name;
        string clientFinal;
    } cases[] = {
        {"wrong proof", "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                        "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVM="},
        {"proof not base64", "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                             "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ"},
        {"short proof", "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzb"},
        {"other nonce", "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k1,"
                        "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ="},
        {"other binding", "c=eSws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                          "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ="},
        {"no proof", "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        Exchange ex("SCRAM-SHA-256");
        ex.inject(0, kScram256.serverNonce);
        ex.inject(1, kScram256.salt);
        ASSERT_EQ(SASL_RC_CONTINUE, ex.step(string(kScram256.clientFirst)));
        EXPECT_EQ(SASL_RC_FAILED, ex.step(c.clientFinal)) << c.name;
        EXPECT_EQ(0, ex.seen().successes) << c.name;
        // The good message would have completed this exchange before, so the first failure alone
        // must be what ends it.
        EXPECT_EQ(SASL_RC_ERROR, ex.step(good)) << c.name << ": only one try";
    }
}

TEST(SaslScram, RandomSaltAndNonceAndBase64Mode) {
    // The server's share of the nonce follows the client's "abc" as 24 base64 characters, which is
    // 18 bytes. The salt's 22 characters and "==" are 16 bytes.
    const std::regex form(R"(r=abc[A-Za-z0-9+/]{24},s=[A-Za-z0-9+/]{22}==,i=4096)");
    std::set<string> seenFirst;
    for (int i = 0; i < 2; ++i) {
        Exchange ex("SCRAM-SHA-256");
        EXPECT_EQ(SASL_RC_CONTINUE, ex.start()) << "no initial response: an empty challenge";
        EXPECT_EQ("", ex.challenge);
        ASSERT_EQ(SASL_RC_CONTINUE, ex.step("n,,n=user,r=abc"));
        EXPECT_TRUE(std::regex_match(ex.challenge, form)) << ex.challenge;
        seenFirst.insert(ex.challenge);
    }
    EXPECT_EQ(2u, seenFirst.size());

    Exchange ex("SCRAM-SHA-1", SASL_SCRAM_SHA_1 | SASL_BASE64);
    ex.inject(0, kScram1.serverNonce);
    ex.inject(1, kScram1.salt);
    // base64 of the RFC 5802 client-first and client-final messages.
    ASSERT_EQ(SASL_RC_CONTINUE, ex.step("biwsbj11c2VyLHI9ZnlrbytkMmxiYkZnT05Sdjlxa3hkYXdM"));
    // Base64 mode encodes the message as a whole, so the salt, already base64 inside the message,
    // is encoded a second time.
    EXPECT_EQ("cj1meWtvK2QybGJiRmdPTlJ2OXFreGRhd0wzcmZjTkhZSlkxWlZ2V1ZzN2oscz1RU1hDUitRNnNlazhi"
              "ZjkyLGk9NDA5Ng==",
              ex.challenge);
    EXPECT_EQ(SASL_RC_SUCCESS,
              ex.step("Yz1iaXdzLHI9ZnlrbytkMmxiYkZnT05Sdjlxa3hkYXdMM3JmY05IWUpZMVpWdldWczdqLHA9djBY"
                      "OHYzQnoyVDBDSkdiSlF5RjBYK0hJNFRzPQ=="));
    EXPECT_EQ("dj1ybUY5cHFWOFM3c3VBb1pXamE0ZEpSa0ZzS1E9", ex.challenge);
}

// ---- the exchange ----------------------------------------------------------------------

TEST(SaslStep, OversizedResponseIsRefused) {
    // With a 32-bit int the first length comes to 1,610,612,731 while a single character exists,
    // so the refusal has to come before the response is copied or decoded. The outputs are null in
    // both calls.
    Exchange ex("PLAIN");
    const char tiny[] = "x";
    // Refused on its length alone; the bytes behind it are never read.
    EXPECT_EQ(SASL_RC_ERROR, saslStep(ex.get(), (INT_MAX / 4) * 3 - 2, tiny, nullptr, nullptr));
    EXPECT_EQ(SASL_RC_ERROR, saslStep(ex.get(), -2, tiny, nullptr, nullptr));
}

// ---- SASLprep ------------------------------------------------------------------------------

TEST(SaslPrep, Rfc4013Examples) {
    struct Case {
        const char* name;
        // Some literals are split after a hex escape because the escape would take in following
        // hex digits: in "\xa0" "b" the b would otherwise become part of the number.
        const char* in;
        // U+0221 has no character in Unicode 3.2, the version behind SASLprep. The same input is
        // let through unchanged with 1 and refused with 0.
        int allowUnassigned;
        // The bidirectional row is refused because a text with a right-to-left letter must also
        // end in one, and this ends in the digit 1. An empty input is not a refusal: it gives an
        // empty string, not null.
        const char* want; // none: refused
    } cases[] = {
        {"soft hyphen mapped to nothing",
         "I\xc2\xad"
         "X",
         1, "IX"},
        {"no transformation", "user", 1, "user"},
        {"case preserved", "USER", 1, "USER"},
        {"output is NFKC (ordinal a)", "\xc2\xaa", 1, "a"},
        {"output is NFKC (Roman nine)", "\xe2\x85\xa8", 1, "IX"},
        {"non-ASCII space mapped to space",
         "a\xc2\xa0"
         "b",
         1, "a b"},
        {"prohibited character", "\x07", 1, nullptr},
        {"bidirectional check",
         "\xd8\xa7"
         "1",
         1, nullptr},
        {"unassigned allowed", "\xc8\xa1", 1, "\xc8\xa1"},
        {"unassigned refused", "\xc8\xa1", 0, nullptr},
        {"ill-formed UTF-8", "\xc3", 1, nullptr},
        {"empty", "", 1, ""},
    };
    for (const auto& c : cases) {
        // A start value that is no possible length, so the checks below show that saslPrep sets it
        // in both cases, to 0 when it refuses.
        int n = -5;
        char* out = saslPrep(-1, c.in, c.allowUnassigned, &n);
        if (!c.want) {
            EXPECT_EQ(nullptr, out) << c.name;
            EXPECT_EQ(0, n) << c.name;
        } else {
            ASSERT_NE(nullptr, out) << c.name;
            EXPECT_STREQ(c.want, out) << c.name;
            // The length counts bytes, not characters: the single character of "\xc8\xa1" gives 2.
            EXPECT_EQ(static_cast<int>(std::strlen(c.want)), n) << c.name;
        }
        // The result is allocated with malloc and belongs to the caller. After a refusal out is
        // null, which free accepts.
        std::free(out);
    }
    int n = 0;
    // A length of 2 stops before "YZ", so the input need not be terminated where the text ends.
    char* out = saslPrep(2, "IXYZ", 1, &n);
    EXPECT_STREQ("IX", out);
    std::free(out);
    EXPECT_EQ(nullptr, saslPrep(-1, nullptr, 1, &n));
}

} // namespace
