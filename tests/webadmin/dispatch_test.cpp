// Unit tests of webadmin/dispatch, render and chpass: the page table, the cross-site
// rule, template expansion, the shape of language tags and encode-uri.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "webadmin/fcgi/request.h"
#include "webadmin/site/chpass.h"
#include "webadmin/site/dispatch.h"
#include "webadmin/site/render.h"

namespace {

// Checks the rules that decide how a web request is routed and how its output text is built. The
// page table and the cross-site rule are tested without running a page handler, the latter on a
// Request filled in by hand. Template expansion gets its values through the resolve callback,
// which stands between the expander and the data. Language tags and encode-uri are plain functions
// of their input. No state passes from one test to the next.
TEST(Dispatch, PageTableInItsOrder) {
    struct Row {
        const char* name;
        const char* root;
        int output;
    } want[] = {
        {"logon.tw", "logon", PAGE_OUT_HTML},    {"profile.tw", "ui", PAGE_OUT_HTML},
        {"domain.tw", "ui", PAGE_OUT_HTML},      {"user.tw", "ui", PAGE_OUT_HTML},
        {"vcard.tw", nullptr, PAGE_OUT_NONE},    {"subst.tw", "ui", PAGE_OUT_HTML},
        {"pubkey.tw", nullptr, PAGE_OUT_NONE},   {"spam.tw", "ui", PAGE_OUT_HTML},
        {"ab.tw", "ui", PAGE_OUT_HTML},          {"abdomain.tw", "ui", PAGE_OUT_HTML},
        {"banip.tw", "ui", PAGE_OUT_HTML},       {"log.tw", "ui", PAGE_OUT_HTML},
        {"dynamic-log.tw", "log", PAGE_OUT_XML}, {"", nullptr, PAGE_OUT_NONE},
        {"index", nullptr, PAGE_OUT_NONE},       {"index.html", nullptr, PAGE_OUT_NONE},
        {"index.tw", nullptr, PAGE_OUT_NONE},
    };
    int count = 0;
    const PageEntry* table = pageTable(&count);
    // The loop indexes want by the table's own count, so a longer table would read past the 17
    // expected rows if the test went on here.
    ASSERT_EQ(count, 17);
    for (int i = 0; i < count; ++i) {
        EXPECT_STREQ(table[i].name, want[i].name) << i;
        // A null root is compared as "-", so it matches another null but differs from a name such
        // as "ui".
        EXPECT_STREQ(table[i].root ? table[i].root : "-", want[i].root ? want[i].root : "-") << i;
        EXPECT_EQ(table[i].output, want[i].output) << i;
        EXPECT_NE(table[i].handler, nullptr) << i;
    }
}

TEST(Dispatch, CrossSiteRule) {
    struct Case {
        bool secure;
        const char* host;
        const char* origin;
        const char* fetchSite;
        bool crossSite;
    } cases[] = {
        {false, "web.example", nullptr, nullptr, false},
        {false, "web.example", nullptr, "same-origin", false},
        {false, "web.example", nullptr, "none", false},
        {false, "web.example", nullptr, "cross-site", true},
        {false, "web.example", nullptr, "Same-Site", true},
        {false, "web.example", "http://web.example", nullptr, false},
        {false, "web.example:8080", "http://WEB.example:8080", "same-origin", false},
        {false, "web.example", "https://web.example", nullptr, true},
        {true, "web.example", "https://web.example", nullptr, false},
        {false, "web.example:80", "http://web.example:81", nullptr, true},
        {false, "web.example:80", "http://web.example", nullptr, false},
        {false, "web.example", "http://web.example:8080", nullptr, false}, // no port to compare
        {true, "web.example:8443", "https://web.example", nullptr, true},
        {false, "[::1]:8080", "http://[::1]:8080", nullptr, false},
        {false, "web.example", "http://web.example.evil", nullptr, true},
        {false, "web.example", "http://", nullptr, true},
        {false, "web.example", "http://evil.example", "same-origin", true},
        {false, "web.example", "null", nullptr, true},
        {false, nullptr, "http://web.example", nullptr, true},
    };
    for (const Case& c : cases) {
        Request r;
        r.secure = c.secure;
        // A null column leaves the field as a new Request has it, which is how an absent header is
        // tested.
        if (c.host) r.host = c.host;
        if (c.origin) r.origin = c.origin;
        if (c.fetchSite) r.fetchSite = c.fetchSite;
        EXPECT_EQ(pageCrossSite(&r), c.crossSite)
            << (c.origin ? c.origin : "-") << " " << (c.fetchSite ? c.fetchSite : "-");
    }
}

// The expander passes the name without "${" and "}", and sets numbered for names such as "1".
// Returning no value makes the placeholder expand to nothing, so "${1}${2}" becomes "one".
std::optional<std::string> resolve(void*, bool numbered, std::string_view name) {
    if (numbered) return name == "1" ? std::optional<std::string>("one") : std::nullopt;
    if (name == "code") return std::string("DONE");
    if (name == "text") return std::string("the text");
    // The brackets show exactly which name arrived, so a UTF-8 name that was cut or changed would
    // be noticed.
    if (name == "grüße" || name == "%x" || name == "a_1") return "[" + std::string(name) + "]";
    return std::nullopt;
}

// A malformed placeholder stays as text, while a well-formed but unknown one disappears. In
// "${${code}}" only the inner one is well formed, which gives "${DONE}". A limit of 0 means no
// limit, and other limits count bytes without splitting a UTF-8 character: 3 keeps one two-byte
// character of two. Once something does not fit, the output ends, so with limit 1 no "D" follows
// the dropped character.
TEST(TemplateExpand, Table) {
    struct Case {
        const char* text;
        size_t limit;
        const char* want;
    } cases[] = {
        {"changed ${code}: ${text}", 0, "changed DONE: the text"},
        {"${1}${2}", 0, "one"},
        {"${unknown}|", 0, "|"},
        {"${grüße} ${%x} ${a_1}", 0, "[grüße] [%x] [a_1]"},
        {"${_}", 0, "${_}"},
        {"${__}", 0, "${__}"},
        {"${}", 0, "${}"},
        {"${1a}", 0, "${1a}"},
        {"${a-b}", 0, "${a-b}"},
        {"${code", 0, "${code"},
        {"$${code}", 0, "$DONE"},
        {"$ {code}", 0, "$ {code}"},
        {"${${code}}", 0, "${DONE}"},
        {"plain", 0, "plain"},
        {"", 0, ""},
        {"${text}", 5, "the t"},
        {"\xc3\xa4\xc3\xa4", 3, "\xc3\xa4"},
        {"\xc3\xa4${code}", 1, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(appTemplateExpand(c.text, resolve, nullptr, c.limit), c.want) << c.text;
    EXPECT_EQ(appTemplateExpand("a${code}b", nullptr, nullptr), "ab");
}

// The first part takes letters only, up to 8 of them, while later parts may hold digits. The last
// two rows test the whole length: 16 bytes pass and 17 do not, though each part is short.
TEST(Render, LanguageTagShapes) {
    struct Case {
        const char* tag;
        bool valid;
    } cases[] = {
        {"en", true},
        {"de", true},
        {"pt-BR", true},
        {"zh-Hant-TW", true},
        {"sr-Latn-RS", true},
        {"abcdefgh", true},
        {"en-12345678", true},
        {"", false},
        {"abcdefghi", false},
        {"en-", false},
        {"-en", false},
        {"en--us", false},
        {"1en", false},
        {"en_US", false},
        {"../x", false},
        {"en us", false},
        {"<b>", false},
        {"a-b-c-d-e-f-g-hh", true},
        {"a-b-c-d-e-f-g-hhh", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(renderLanguageTagValid(c.tag), c.valid) << c.tag;
}

TEST(Render, EncodeUri) {
    struct Case {
        std::string text;
        const char* want;
        bool valid;
    } cases[] = {
        {"a b&\xc3\xa9", "a%20b%26%C3%A9", true},
        {"-_.!~*'()", "-_.!~*'()", true},
        {"/?#=+%", "%2F%3F%23%3D%2B%25", true},
        {"", "", true},
        {"\xff", "", false},
        {"\xc3", "", false},
    };
    for (const Case& c : cases) {
        // Empty text and malformed UTF-8 both return an empty string, so only this flag tells them
        // apart. Starting at false makes the valid rows fail if the call does not set it.
        bool valid = false;
        EXPECT_EQ(renderEncodeUri(c.text, &valid), c.want) << c.text;
        EXPECT_EQ(valid, c.valid) << c.text;
    }
}

} // namespace
