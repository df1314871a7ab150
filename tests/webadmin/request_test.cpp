// tests/webadmin/request_test -- the request model: CGI variables into a Request, the
// method decision and spooled forms through reqRun in memory, and the response
// writers (status, header lines, cookies, text pages, redirects).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../common/fcgitest.h"
#include "common/base/kv.h"
#include "webadmin/fcgi/request.h"

namespace {

using namespace fcgitest;
namespace fs = std::filesystem;

// Spool files go to a directory of this test program (the temporary directory is
// read once per process, so this runs before any test).
const fs::path g_tmp = [] {
    std::string pattern = (fs::temp_directory_path() / "tavreq-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern afterwards holds the name of the
    // directory that was made. Without that directory the spool tests mean nothing, hence the
    // abort.
    if (mkdtemp(pattern.data()) == nullptr) abort();
    setenv("TMP", pattern.c_str(), 1);
    return fs::path(pattern);
}();
using Params = std::vector<std::pair<std::string, std::string>>;

// A Request built from CGI variables, with a connection in memory behind it.
struct Built {
    // The request is parsed against conn.request, so the connection is declared first: it is built
    // before the request and destroyed after it.
    MemoryConn conn{""};
    Request request;

    explicit Built(const Params& items = {}) {
        conn.request.params = kvCreate();
        // Lengths are passed explicitly and the pairs go in as listed, repeats included, because
        // some tests hand over the same variable twice to see which one counts.
        for (const auto& [n, v] : items)
            kvSet(conn.request.params, 0, static_cast<int>(n.size()), n.data(),
                  static_cast<int>(v.size()), v.data());
        // No begin record passes through the parser here, so the id that the written records carry
        // is set by hand.
        conn.request.activeId = 1;
        reqParseParams(&request, &conn.request);
    }
    ~Built() {
        // The list was made by hand in the constructor and is freed by hand. Clearing the pointer
        // keeps the destruction of conn, which follows this body, from meeting a freed list.
        kvFree(conn.request.params);
        conn.request.params = nullptr;
    }
    // What was written: the STDOUT bytes (records are flushed at the end of a request,
    // so the buffered ones are read here directly).
    std::string out() const { return stdoutOf(parse(conn.output + conn.request.out)); }
};

// Flattens the query into "name=value" strings in list order. The callback captures nothing, so
// the vector travels through the user pointer. A null value prints as empty, so "b" and "b=" look
// alike here.
std::vector<std::string> queryPairs(const Request& r) {
    std::vector<std::string> out;
    kvForEach(
        r.query,
        [](int n, const char* name, const char* value, void* user) {
            static_cast<std::vector<std::string>*>(user)->push_back(std::string(name, n) + "=" +
                                                                    (value ? value : ""));
            // Zero lets the walk continue; the tests rely on seeing the whole list.
            return 0;
        },
        &out);
    return out;
}

TEST(RequestParams, QueryMethodSchemeLength) {
    Built b({{"QUERY_STRING", "a=1&b&c=%41&&d=x+y%2"},
             {"REQUEST_METHOD", "  post"},
             {"REQUEST_SCHEME", "https"},
             {"CONTENT_LENGTH", "12"},
             {"PATH_INFO", "/first.tw"},
             {"PATH_INFO", "/second.tw"},
             {"TAVELIN_TVP", "ssl://mail:4000"},
             {"HTTP_SEC_FETCH_SITE", "same-origin"}});
    // Traced through the query string: "b" without a sign gets an empty value, %41 becomes A, the
    // empty piece between the two & gives no pair, + becomes a space, and the cut-off escape %2
    // stays as written.
    EXPECT_EQ((std::vector<std::string>{"a=1", "b=", "c=A", "d=x y%2"}), queryPairs(b.request));
    EXPECT_STREQ("A", reqQuery(&b.request, "c"));
    // The variable was "  post": leading blanks and letter case do not matter for the method.
    EXPECT_EQ(REQ_POST, b.request.method);
    EXPECT_TRUE(b.request.secure);
    EXPECT_EQ(12u, b.request.contentLength);
    // PATH_INFO was given twice; the first value stands and the later one is ignored.
    EXPECT_EQ("/first.tw", *b.request.path);
    EXPECT_EQ("ssl://mail:4000", *b.request.endpoint);
    EXPECT_EQ("same-origin", *b.request.fetchSite);

    struct {
        const char* method;
        int want;
    } methods[] = {{"GET", REQ_GET},         {"head", REQ_HEAD},   {"DELETE", REQ_DELETE},
                   {"OPTIONS", REQ_OPTIONS}, {"TRACE", REQ_TRACE}, {"PATCH", REQ_UNKNOWN},
                   {"", REQ_UNKNOWN}};
    for (const auto& m : methods) {
        // Each round also carries a scheme in capitals and a length that is no number, so these
        // two checks repeat beside every method.
        Built x(
            {{"REQUEST_METHOD", m.method}, {"REQUEST_SCHEME", "HTTPS"}, {"CONTENT_LENGTH", "x1"}});
        EXPECT_EQ(m.want, x.request.method) << m.method;
        EXPECT_FALSE(x.request.secure) << "only exactly https";
        // "x1" does not start with a digit and counts as no length at all, not as an error.
        EXPECT_EQ(0u, x.request.contentLength);
    }
}

TEST(RequestParams, ContentTypes) {
    // The expected outcome per header. A multipart type counts only with a usable boundary: an
    // empty or missing one leaves both flags false. The two long rows mark the limit, with 70
    // characters accepted and 71 refused.
    struct Case {
        const char* type;
        bool urlEncoded, multipart;
        const char* boundary;
    } cases[] = {
        {"application/x-www-form-urlencoded", true, false, nullptr},
        {"Application/X-WWW-Form-Urlencoded; charset=UTF-8", true, false, nullptr},
        {"multipart/form-data; boundary=----abc", false, true, "----abc"},
        {"multipart/form-data;boundary=\"quoted b\"", false, true, "quoted b"},
        {"multipart/form-data; boundary=", false, false, nullptr},
        {"multipart/form-data", false, false, nullptr},
        {"multipart/form-data; boundary="
         "0123456789012345678901234567890123456789012345678901234567890123456789",
         false, true, "0123456789012345678901234567890123456789012345678901234567890123456789"},
        {"multipart/form-data; boundary="
         "01234567890123456789012345678901234567890123456789012345678901234567890",
         false, false, nullptr},
        {"text/plain", false, false, nullptr},
    };
    for (const auto& t : cases) {
        Built b(Params{{"CONTENT_TYPE", t.type}});
        EXPECT_EQ(t.urlEncoded, b.request.urlEncoded) << t.type;
        EXPECT_EQ(t.multipart, b.request.multipart) << t.type;
        // A null boundary in the table demands that the optional is unset, which is stricter than
        // being empty. value_or gives a readable failure when a boundary is missing.
        if (t.boundary)
            EXPECT_EQ(t.boundary, b.request.boundary.value_or("<none>")) << t.type;
        else
            EXPECT_FALSE(b.request.boundary) << t.type;
    }
}

TEST(RequestParams, AcceptLanguage) {
    // The wanted order is by falling weight, with ties in header order. In the first row en-GB has
    // no q and counts as 1, en follows with 0.8, then de and fr, both 0.5, as they were written.
    // Empty items are skipped, and an entry with q=0 is kept but comes last.
    struct Case {
        const char* header;
        std::vector<std::string> want;
    } cases[] = {
        {"de;q=0.5, en-GB, en;q=0.8, fr;q=0.5", {"en-GB", "en", "de", "fr"}},
        {" , ,da ,en-gb;q=0.8,en;q=0.7", {"da", "en-gb", "en"}},
        {"*;q=0, x", {"x", "*"}},
        {"fr;q=1.0, de;q=1", {"fr", "de"}},
        {"", {}},
    };
    for (const auto& t : cases) {
        std::string got[kReqLanguagesMax];
        // The caller owns the array and passes its size; the result is the number of slots filled,
        // so only got[0] to got[n-1] are compared.
        int n = reqParseLanguages(t.header, got, kReqLanguagesMax);
        EXPECT_EQ(t.want, std::vector<std::string>(got, got + n)) << t.header;
    }
    std::string many;
    // Forty tags, l0 to l39, overrun the 32 slots. With equal weights they stay in header order,
    // so the last slot, index 31, holds l31. The second header with "xx" must not change this.
    for (int i = 0; i < 40; ++i)
        many += "l" + std::to_string(i) + ",";
    Built b({{"HTTP_ACCEPT_LANGUAGE", many}, {"HTTP_ACCEPT_LANGUAGE", "xx"}});
    EXPECT_EQ(32, b.request.languageCount);
    EXPECT_EQ("l31", b.request.languages[31]);
}

TEST(RequestCookies, ExactNamesDecoded) {
    Built b({{"HTTP_COOKIE", "sessid=lower; SESSID=a%20b+c; q=\"x;y\"; e=; bad=%zz"},
             {"HTTP_COOKIE", "SESSID=second"}});
    // Names match by exact case, so SESSID and sessid are two cookies. Both %20 and + decode to a
    // space, quotes protect the semicolon in "x;y", the broken escape %zz stays as it is, and
    // SESSID from the second header does not replace the first.
    struct {
        const char* name;
        const char* want;
    } cases[] = {{"SESSID", "a b c"}, {"sessid", "lower"}, {"q", "x;y"},
                 {"e", ""},           {"bad", "%zz"},      {"missing", nullptr}};
    for (const auto& t : cases) {
        char* got = reqGetCookie(&b.request, t.name);
        if (t.want == nullptr) {
            EXPECT_EQ(nullptr, got) << t.name;
        } else {
            ASSERT_NE(nullptr, got) << t.name;
            EXPECT_STREQ(t.want, got) << t.name;
        }
        // The caller owns the returned string. For the missing cookie this is free(nullptr), which
        // does nothing.
        free(got);
    }
}

TEST(RequestResponse, StatusAndHeaderLines) {
    Built b;
    Request& r = b.request;
    // A status needs exactly three digits and then a space. The three refused forms have two
    // digits, four digits and no space.
    EXPECT_EQ(0, reqSetStatus(&r, "20 OK"));
    EXPECT_EQ(0, reqSetStatus(&r, "2000 OK"));
    EXPECT_EQ(0, reqSetStatus(&r, "200OK"));
    EXPECT_EQ(1, reqSetStatus(&r, "404 Not Found  \t"));
    // A header line named Status replaces the status instead of adding a line, so the 404 set just
    // before does not appear in the output.
    EXPECT_EQ(1, reqHeader(&r, "Status:   302 Found"));
    EXPECT_EQ(1, reqHeader(&r, "X-One: 1"));
    EXPECT_EQ(0, reqHeader(&r, "X-Two: 2\r\nSet-Cookie: evil=1"));
    // The check must look at the formatted line: the format string is harmless by itself, and the
    // line break arrives with the argument.
    EXPECT_EQ(0, reqHeaderF(&r, "Content-Disposition: attachment; filename=%s.vcf", "a\nb"));
    // The length 3 covers the NUL between a and b. Such a line is refused just like one with a
    // line break.
    EXPECT_EQ(0, reqHeaderF(&r, "X-Nul: %.*s", 3, "a\0b"));
    EXPECT_EQ(1, reqHeaderF(&r, "X-Count: %u", 7u));
    EXPECT_EQ(0, reqSetCookie(&r, "n\r\nX: 1", "v", 0, nullptr, nullptr, 0));
    // The first body write sends the status and headers ahead of the body, so a header added after
    // this point can no longer take effect.
    EXPECT_EQ(1, reqWrite(&r, 4, "body"));
    EXPECT_EQ(0, reqHeader(&r, "X-Late: 1")) << "headers were sent";
    // Only the accepted lines appear, in the order they were added; a refused line leaves no part
    // of itself behind.
    EXPECT_EQ("Status: 302 Found\r\nX-One: 1\r\nX-Count: 7\r\n\r\nbody", b.out());
}

TEST(RequestResponse, Cookies) {
    const time_t when = 1797724800; // 2026-12-20 00:00:00 UTC, a Sunday
    // One cookie per row. The time is a number of seconds with REQ_COOKIE_MAXAGE and otherwise a
    // moment for Expires, with 0 giving neither. A path has its doubled slash collapsed and its
    // space encoded, a domain is turned into its ASCII form, and an unusable domain is left out
    // while the cookie is still set.
    struct Case {
        bool secure;
        const char* value;
        time_t time;
        const char* path;
        const char* domain;
        unsigned flags;
        const char* want;
    } cases[] = {
        {false, "a b&c", 0, nullptr, nullptr, 0, "Set-Cookie: SID=a+b%26c"},
        {false, nullptr, 0, "", "", 0, "Set-Cookie: SID="},
        {false, "v", 3600, nullptr, nullptr, REQ_COOKIE_MAXAGE, "Set-Cookie: SID=v; Max-Age=3600"},
        {false, "v", when, "/web admin//x", nullptr, 0,
         "Set-Cookie: SID=v; Expires=Sun, 20 Dec 2026 00:00:00 GMT; Path=/web+admin/x"},
        {false, "v", 0, nullptr,
         "B\xc3\xbc"
         "cher.example",
         0, "Set-Cookie: SID=v; Domain=xn--bcher-kva.example"},
        {false, "v", 0, nullptr, "bad..name", 0, "Set-Cookie: SID=v"},
        {false, "v", 0, nullptr, nullptr, 0x18, "Set-Cookie: SID=v"},
        {true, "v", 0, nullptr, nullptr, 0x18, "Set-Cookie: SID=v; Secure; SameSite=None"},
        {false, "v", 0, nullptr, nullptr, REQ_COOKIE_SECURE | REQ_COOKIE_HTTPONLY | REQ_COOKIE_LAX,
         "Set-Cookie: SID=v; HttpOnly; SameSite=Lax"},
        {true, "v", 0, nullptr, nullptr,
         REQ_COOKIE_SECURE | REQ_COOKIE_HTTPONLY | REQ_COOKIE_STRICT,
         "Set-Cookie: SID=v; Secure; HttpOnly; SameSite=Strict"},
        {true, "v", 0, nullptr, nullptr, REQ_COOKIE_PARTITIONED,
         "Set-Cookie: SID=v; Secure; Partitioned"},
    };
    for (const auto& t : cases) {
        // The scheme decides about Secure: over http the flag is dropped, and SameSite=None, which
        // browsers accept only together with Secure, is dropped with it.
        Built b(Params{{"REQUEST_SCHEME", t.secure ? "https" : "http"}});
        ASSERT_EQ(1, reqSetCookie(&b.request, "SID", t.value, t.time, t.path, t.domain, t.flags));
        // A write of zero bytes is enough to send the headers, so the output ends right after the
        // blank line.
        reqWrite(&b.request, 0, nullptr);
        EXPECT_EQ(std::string("Status: 200 OK\r\n") + t.want + "\r\n\r\n", b.out()) << t.want;
    }
}

TEST(RequestResponse, TextPagesAndRedirects) {
    {
        Built b;
        reqHeader(&b.request, "X-Dropped: 1");
        // Null arguments select the status 200 OK and the text OK. The header set before is thrown
        // away. The length 35 is the 33 bytes of the title line with its line break plus 2 for OK.
        ASSERT_EQ(1, reqTextPage(&b.request, nullptr, nullptr));
        EXPECT_EQ("Status: 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 35\r\n\r\n"
                  "Tavelin management application:\r\nOK",
                  b.out());
        EXPECT_EQ(0, reqWrite(&b.request, 1, "x")) << "the response is complete";
        EXPECT_EQ(0, reqRedirect(&b.request, "/x"));
    }
    // A null or empty location falls back to REQUEST_URI. A leading run of slashes and backslashes
    // shrinks to one slash, so "//evil.example/x" becomes the local path "/evil.example/x" and not
    // another host. A full https address passes unchanged.
    struct Case {
        const char* location;
        const char* uri;
        const char* want;
    } redirects[] = {
        {"/logon.tw?x=1", "/u", "/logon.tw?x=1"},
        {nullptr, "/profile.tw", "/profile.tw"},
        {"", "//evil.example/x", "/evil.example/x"},
        {"/\\evil.example", "/u", "/evil.example"},
        {"///x", "/u", "/x"},
        {"https://mail.example/", "/u", "https://mail.example/"},
    };
    for (const auto& t : redirects) {
        Built b(Params{{"REQUEST_URI", t.uri}});
        // Unlike the header before a text page, a cookie set before a redirect is kept; it stands
        // ahead of Location.
        reqSetCookie(&b.request, "SID", "v", 0, nullptr, nullptr, 0);
        ASSERT_EQ(1, reqRedirect(&b.request, t.location)) << t.want;
        EXPECT_EQ(std::string("Status: 303 See Other\r\nSet-Cookie: SID=v\r\nLocation: ") + t.want +
                      "\r\nContent-Length: 0\r\n\r\n",
                  b.out());
    }
    Built b;
    EXPECT_EQ(0, reqRedirect(&b.request, "/x\r\nSet-Cookie: a=b"));
}

// reqRun end to end in memory, with a dispatcher of the test.
std::string g_seen;
// Records what reqRun handed over in g_seen, since a plain function has no other way to report to
// the test. Without a form only the method number is noted.
void echoDispatcher(Request* r) {
    g_seen = "method=" + std::to_string(r->method);
    if (r->form)
        for (const FormVar& v : r->form->vars) {
            // Returns an allocated copy of the value that must be freed here; null shows up as "?"
            // in g_seen.
            char* value = reqGetVar(r->form.get(), &v, 1000);
            g_seen += " " + v.name + "=" + (value ? value : "?");
            free(value);
        }
    reqTextPage(r, "200 OK", "dispatched");
}

struct Ran {
    std::string out;
    std::vector<int> ends;
};

Ran run(const Params& items, const std::string& body = "") {
    // Clearing first lets an empty g_seen afterwards prove that the dispatcher was not called in
    // this run.
    g_seen.clear();
    reqSetDispatcher(echoDispatcher);
    MemoryConn c(request(1, items, body));
    fcgiServe(&c.request, reqRun);
    reqSetDispatcher(nullptr);
    auto records = c.records();
    return {stdoutOf(records), endStatuses(records)};
}

TEST(RequestRun, ByMethod) {
    Ran options = run({{"REQUEST_METHOD", "OPTIONS"}});
    // reqRun answers OPTIONS by itself, so the dispatcher must not have seen the request.
    EXPECT_EQ("Status: 200 OK\r\nAllow: OPTIONS,HEAD,GET,POST\r\nContent-Length: 0\r\n\r\n",
              options.out);
    EXPECT_EQ("", g_seen);

    Ran del = run({{"REQUEST_METHOD", "DELETE"}});
    std::string text = "The requested method DELETE is not allowed for this URL.";
    EXPECT_EQ("Status: 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: " +
                  std::to_string(33 + text.size()) + "\r\n\r\nTavelin management application:\r\n" +
                  text,
              del.out);
    Ran none = run({});
    EXPECT_NE(std::string::npos,
              none.out.find("The requested method  is not allowed for this URL."));

    for (const char* m : {"GET", "HEAD", "POST"}) {
        Ran r = run({{"REQUEST_METHOD", m}});
        EXPECT_NE(std::string::npos, r.out.find("dispatched")) << m;
        // Exactly one end record with status 0 is expected, so a request that ended twice would
        // fail as well.
        EXPECT_EQ(std::vector<int>{0}, r.ends);
    }
}

TEST(RequestRun, FormBodies) {
    const Params urlencoded = {{"REQUEST_METHOD", "POST"},
                               {"CONTENT_TYPE", "application/x-www-form-urlencoded"}};
    // The parameters are taken by value, so the shared list stays without a length for the run
    // that needs none.
    auto with = [](Params p, const std::string& length) {
        p.push_back({"CONTENT_LENGTH", length});
        return p;
    };
    run(with(urlencoded, "11"), "user=a&pw=b");
    EXPECT_EQ("method=3 user=a pw=b", g_seen);
    // Six bytes are just "user=a"; the rest of the body is sent but must not reach the form.
    run(with(urlencoded, "6"), "user=a&pw=b");
    EXPECT_EQ("method=3 user=a", g_seen) << "no more than the declared length";
    run(urlencoded, "user=a");
    EXPECT_EQ("method=3", g_seen) << "without a length nothing is spooled";

    // One more than 1073741824, which is 1 GiB. Only three bytes are sent, so the refusal has to
    // come from the declared length.
    Ran big = run(with(urlencoded, "1073741825"), "a=1");
    EXPECT_EQ("", g_seen) << "the page does not run";
    EXPECT_EQ(0u, big.out.find("Status: 413 Payload Too Large\r\n")) << big.out;

    // A body that cannot be stored is not run as an empty form.
    fs::rename(g_tmp, g_tmp.string() + ".away");
    Ran failed = run(with(urlencoded, "11"), "user=a&pw=b");
    fs::rename(g_tmp.string() + ".away", g_tmp);
    EXPECT_EQ("", g_seen) << "the page does not run";
    EXPECT_EQ(0u, failed.out.find("Status: 500 Internal Server Error\r\n")) << failed.out;
    // The failure is told to the browser through the page status; the FastCGI request itself still
    // ends normally with 0.
    EXPECT_EQ(std::vector<int>{0}, failed.ends);

    const std::string body =
        "--b1\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n"
        "data\r\n--b1--\r\n";
    run({{"REQUEST_METHOD", "POST"},
         {"CONTENT_TYPE", "multipart/form-data; boundary=b1"},
         {"CONTENT_LENGTH", std::to_string(body.size())}},
        body);
    // The content of the file part comes back through the same call as an ordinary field.
    EXPECT_EQ("method=3 f=data", g_seen);
}

} // namespace
