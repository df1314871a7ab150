/* webadmin/fcgi/request -- CGI variables into a Request, the body spooled through
 * webadmin/form, the method decision, and the response writers. Each request is
 * private to its worker; the IDNA converter of cookie domains is shared under the
 * request-layer lock. */
#include "webadmin/fcgi/request.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>

#include <unicode/uidna.h>

#include "common/base/kv.h"
#include "common/base/system.h"
#include "common/base/uri.h"
#include "common/log/log.h"
#include "webadmin/core/app.h"

namespace {

// Passed with a level to logPrintf for the two messages in this file: the spool file that cannot
// be created and the form that was cut.
LogFacility reqFacility = {"TAVWEB.SRV", -1};

constexpr char kTextPagePrefix[] = "Tavelin management application:\r\n";
// The literal without its closing NUL. reqTextPage adds this to the length of the text for
// Content-Length and writes the same number of bytes, so both stay in step when the prefix
// changes.
constexpr size_t kTextPagePrefixLength = sizeof kTextPagePrefix - 1; /* 33 */

std::mutex g_lock; /* the request-layer lock: guards g_idna */
// Opened by the first asciiDomain call that needs it and kept for later ones; reqDone closes it.
// Touch it with g_lock held.
UIDNA* g_idna = nullptr;

// Null means that reqRun calls appDispatch. It is read without g_lock, so it has to be set while
// no worker runs a request.
void (*g_dispatcher)(Request*) = nullptr;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    return s;
}

// True for CR, LF or NUL. The explicit length of 3 keeps the NUL in the search set, since a view
// built from the bare literal would end before it. The header writers refuse such text: a line
// break would start another header line, or end the headers early.
bool hasLineBreak(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

/* ---- parameters ---------------------------------------------------------------- */

enum {
    P_QUERY_STRING,
    P_HTTP_COOKIE,
    P_REQUEST_METHOD,
    P_REQUEST_SCHEME,
    P_CONTENT_LENGTH,
    P_CONTENT_TYPE,
    P_PATH_INFO,
    P_REQUEST_URI,
    P_HTTP_ACCEPT_LANGUAGE,
    P_TAVELIN_TVP,
    P_HTTP_ORIGIN,
    P_HTTP_HOST,
    P_HTTP_SEC_FETCH_SITE,
};
/* The CGI variables read, matched ignoring case. Every request brings some 25
 * variables; comparing lengths first keeps this out of the profile. */
struct ParamName {
    const char* name;
    size_t length;
    int id;
};
// One argument yields the name as text, its length without the NUL and the matching P_ constant,
// so the three cannot drift apart. A new variable needs an enum entry, a PARAM entry and a case in
// takeParam.
#define PARAM(n)                                                                                   \
    { #n, sizeof #n - 1, P_##n }
constexpr ParamName kParamNames[] = {
    PARAM(QUERY_STRING),         PARAM(HTTP_COOKIE),  PARAM(REQUEST_METHOD), PARAM(REQUEST_SCHEME),
    PARAM(CONTENT_LENGTH),       PARAM(CONTENT_TYPE), PARAM(PATH_INFO),      PARAM(REQUEST_URI),
    PARAM(HTTP_ACCEPT_LANGUAGE), PARAM(TAVELIN_TVP),  PARAM(HTTP_ORIGIN),    PARAM(HTTP_HOST),
    PARAM(HTTP_SEC_FETCH_SITE),
};
#undef PARAM

// Gives the P_ constant of a variable, or -1 for an unknown or empty name. The length test comes
// before name[0] is read.
int paramId(int length, const char* name) {
    if (length <= 0) return -1;
    // Clearing bit 0x20 turns "q" (0x71) into "Q" (0x51). The table names are in upper case, so
    // one character comparison rules out most candidates before strncasecmp runs.
    const char first = static_cast<char>(name[0] & ~0x20); /* ASCII upper case */
    for (const ParamName& p : kParamNames)
        if (p.length == static_cast<size_t>(length) && p.name[0] == first &&
            strncasecmp(p.name, name, p.length) == 0)
            return p.id;
    return -1;
}

// The order matters: takeParam stores the position in this list plus one, and reqRun compares it
// with the REQ_ constants. GET gives 1, HEAD 2, POST 3 and OPTIONS 7, so a word added here must go
// where its constant expects it.
constexpr char kMethods[] = "GET HEAD POST PUT DELETE CONNECT OPTIONS TRACE";

// Splits at "&" first and decodes afterwards, so an encoded "%26" or "%3D" stays part of its name
// or value. "a=1&b" stores "a" with "1" and "b" with an empty value.
void parseQuery(Request* r, std::string_view q) {
    if (!q.empty() && r->query == nullptr) r->query = kvCreate();
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view item = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        // The first "=" divides the item, so "a=b=c" is the name "a" with the value "b=c". Without
        // one, eq is npos and the whole item becomes the name.
        size_t eq = item.find('=');
        std::string name, value;
        formDecodeLenient(item.substr(0, eq), &name);
        if (eq != std::string_view::npos) formDecodeLenient(item.substr(eq + 1), &value);
        // Lengths are passed along because a decoded "%00" puts a NUL inside the text.
        kvSet(r->query, 0, static_cast<int>(name.size()), name.data(),
              static_cast<int>(value.size()), value.data());
    }
}

// Sets urlEncoded or multipart, which decide in reqRun whether and how the body is spooled. Any
// other type leaves both unset, and the body is then not read here.
void parseContentType(Request* r, std::string_view value) {
    size_t end = value.find_first_of("; \t\r\n");
    std::string_view type = value.substr(0, end);
    int which = wordIndex(-1, "application/x-www-form-urlencoded multipart/form-data",
                          static_cast<int>(type.size()), type.data());
    if (which == 0) {
        r->urlEncoded = true;
    } else if (which == 1 && !r->boundary && end != std::string_view::npos) {
        KvList* params = kvCreate();
        // The rest starts at the separator itself: for "multipart/form-data; boundary=abc" end is
        // 19 and the rest is "; boundary=abc".
        std::string rest(value.substr(end));
        if (params != nullptr && kvParse(params, 0, rest.c_str(), '=', ';', "\"")) {
            const char* b = kvGet(params, "boundary");
            size_t n = b != nullptr ? strlen(b) : 0;
            /* RFC 2046: 1 to 70 characters. An empty one would make the delimiter a
             * bare CR LF "--", which data holds anywhere. */
            if (n >= 1 && n <= 70) {
                r->boundary.emplace(b, n);
                // Set together with the boundary and nowhere else, so reqRun may dereference the
                // boundary whenever multipart is true.
                r->multipart = true;
            }
        }
        kvFree(params);
    }
}

// State of one pass over the variables, handed to takeParam through its user pointer.
struct ParamWalk {
    Request* request;
    // Needed beside languageCount, because a first header without any language leaves the count at
    // 0 and a second one must still be ignored.
    bool haveLanguages = false;
};

// Called by kvForEach for each variable; it returns 0 every time so that the walk goes on. Path,
// URI, endpoint, origin, host and fetch site keep the first value that came, while method and
// scheme take the last.
int takeParam(int nameLength, const char* name, const char* value, void* user) {
    int id = paramId(nameLength, name);
    if (id < 0) return 0; /* most variables are not read */
    auto* walk = static_cast<ParamWalk*>(user);
    Request* r = walk->request;
    std::string_view v =
        skipBlanks(value != nullptr ? std::string_view(value) : std::string_view());
    switch (id) {
    case P_QUERY_STRING:
        parseQuery(r, v);
        break;
    case P_HTTP_COOKIE: {
        if (r->cookies == nullptr) r->cookies = kvCreate();
        std::string text(v);
        kvParse(r->cookies, 0, text.c_str(), '=', ';', "\"");
        break;
    }
    case P_REQUEST_METHOD:
        r->methodName.emplace(v);
        // A word that is not in the list is expected to give -1 and so method 0, which reqRun
        // answers with 405. The name is kept as text for that answer.
        r->method = wordIndex(-1, kMethods, static_cast<int>(v.size()), v.data()) + 1;
        break;
    case P_REQUEST_SCHEME:
        // Exact and case-sensitive. reqSetCookie depends on this flag for "Secure" and
        // "SameSite=None".
        r->secure = v == "https";
        break;
    case P_CONTENT_LENGTH:
        // strtoull would accept a sign and turn "-1" into the largest number, so the text must
        // begin with a figure; otherwise the length stays as it was. A number too large for 64
        // bits becomes the maximum, which reqRun refuses with 413.
        if (!v.empty() && v[0] >= '0' && v[0] <= '9') {
            std::string text(v);
            r->contentLength = strtoull(text.c_str(), nullptr, 10); /* too large: the maximum */
        }
        break;
    case P_CONTENT_TYPE:
        parseContentType(r, v);
        break;
    case P_PATH_INFO:
        if (!r->path) r->path.emplace(v);
        break;
    case P_REQUEST_URI:
        if (!r->uri) r->uri.emplace(v);
        break;
    case P_HTTP_ACCEPT_LANGUAGE:
        if (!walk->haveLanguages) {
            walk->haveLanguages = true;
            r->languageCount = reqParseLanguages(v, r->languages, kReqLanguagesMax);
        }
        break;
    case P_TAVELIN_TVP:
        if (!r->endpoint) r->endpoint.emplace(v);
        break;
    case P_HTTP_ORIGIN:
        if (!r->origin) r->origin.emplace(v);
        break;
    case P_HTTP_HOST:
        if (!r->host) r->host.emplace(v);
        break;
    case P_HTTP_SEC_FETCH_SITE:
        if (!r->fetchSite) r->fetchSite.emplace(v);
        break;
    default:
        break;
    }
    return 0;
}

/* A weight of Accept-Language: figures with an optional fraction; bad text is 0. */
double parseWeight(std::string_view s) {
    double value = 0, scale = 1;
    bool fraction = false;
    for (char c : s) {
        if (c == '.' && !fraction) {
            fraction = true;
        } else if (c >= '0' && c <= '9') {
            if (fraction) {
                // Each figure after the point counts a tenth of the one before: "0.75" adds 7 *
                // 0.1 and then 5 * 0.01. A second point or any other character ends the number,
                // and what was read so far is the result.
                scale /= 10;
                value += (c - '0') * scale;
            } else {
                value = value * 10 + (c - '0');
            }
        } else {
            break;
        }
    }
    return value;
}

// Adapts fcgiReadStdin to FormReadFn; user must be the FcgiRequest that reqRun passes to the spool
// functions.
int readBody(void* user, void* buffer, size_t length) {
    return fcgiReadStdin(static_cast<FcgiRequest*>(user), buffer, length);
}

/* ---- response -------------------------------------------------------------------- */

bool canAddHeader(const Request* r) { return !r->complete && !r->headersSent; }

// Adds one line and its CR LF, or nothing at all. If memory runs out between the two, the buffer
// is cut back to its old length, so no half line can run into the next header.
bool appendHeader(Request* r, std::string_view line) {
    if (hasLineBreak(line)) return false;
    uint32_t before = r->header.length;
    if (sbAppend(&r->header, static_cast<int>(line.size()), line.data()) &&
        sbAppend(&r->header, 2, "\r\n"))
        return true;
    r->header.length = before;
    if (r->header.text != nullptr) r->header.text[before] = '\0';
    return false;
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* "%a, %d %b %Y %H:%M:%S GMT" in English, whatever the locale. */
std::string httpDate(time_t t) {
    // gmtime_r fills this local struct, where gmtime would share one buffer between the worker
    // threads. An empty result means the time cannot be expressed as a date.
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr) return {};
    char text[64];
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
             tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    return text;
}

/* The ASCII form of a cookie domain, or none. */
std::optional<std::string> asciiDomain(const char* domain) {
    // Held for the whole conversion, so reqDone cannot close the converter while it is in use.
    std::lock_guard<std::mutex> guard(g_lock);
    UErrorCode status = U_ZERO_ERROR;
    if (g_idna == nullptr) {
        g_idna = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_UNICODE, &status);
        if (U_FAILURE(status)) {
            // Left null after a failure, so the next cookie with a domain tries to open it again.
            g_idna = nullptr;
            return std::nullopt;
        }
    }
    char out[256];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    int32_t n = uidna_nameToASCII_UTF8(g_idna, domain, -1, out, sizeof out, &info, &status);
    // ICU reports a bad name in info.errors and not in status, so both are tested. A result that
    // fills the buffer exactly is merely a warning in status and has no closing NUL; the length
    // test refuses it.
    if (U_FAILURE(status) || info.errors != 0 || n <= 0 || n >= static_cast<int32_t>(sizeof out))
        return std::nullopt;
    return std::string(out, static_cast<size_t>(n));
}

} // namespace

// The status line must come first in the buffer: reqSetStatus replaces the text behind "Status: "
// in whatever line stands there.
Request::Request() { sbAppend(&header, -1, "Status: 200 OK\r\n"); }

Request::~Request() {
    kvFree(query);
    kvFree(cookies);
    sbFree(&header);
}

// Nothing to prepare, as asciiDomain opens the converter on first use.
int reqInit(void) { return 1; }

void reqDone(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_idna != nullptr) uidna_close(g_idna);
    // Back to null, so a later asciiDomain call opens a new converter and does not use the closed
    // one.
    g_idna = nullptr;
}

void reqSetDispatcher(void (*dispatcher)(Request*)) { g_dispatcher = dispatcher; }

// Fills languages with the tags by falling weight and returns their number. "de;q=0.5,en,fr;q=0.8"
// gives en (1), fr (0.8), de (0.5). The array must have room for max entries, or for
// kReqLanguagesMax if that is less.
int reqParseLanguages(std::string_view header, std::string* languages, int max) {
    int count = 0;
    double weights[kReqLanguagesMax];
    if (max > kReqLanguagesMax) max = kReqLanguagesMax;
    int items = 0;
    // Stops after max non-empty items in header order, so a heavier language further on is not
    // considered. This also keeps count within both arrays.
    while (!header.empty() && items < max) {
        size_t comma = header.find(',');
        std::string_view item = skipBlanks(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        if (item.empty()) continue;
        ++items;
        std::string_view tag = item;
        double weight = 1;
        if (item.size() >= 4) {
            // Searches backwards for the last ";q=", starting where its three characters still
            // fit. The index is unsigned: after 0 it wraps to the largest value, i + 1 becomes 0
            // and the loop ends. In "en;q=0.8" it runs from 5 down to 2, which leaves the tag
            // "en".
            for (size_t i = item.size() - 3; i + 1 > 0; --i) {
                if (item[i] == ';' && item[i + 1] == 'q' && item[i + 2] == '=') {
                    tag = item.substr(0, i);
                    weight = parseWeight(item.substr(i + 3));
                    break;
                }
            }
        }
        while (!tag.empty() && isBlank(tag.back()))
            tag.remove_suffix(1);
        int at = count;
        // Insertion sort from the end. The strict comparison stops at an equal weight, so
        // languages of the same weight keep the order of the header.
        while (at > 0 && weights[at - 1] < weight)
            --at;
        for (int i = count; i > at; --i) {
            languages[i] = std::move(languages[i - 1]);
            weights[i] = weights[i - 1];
        }
        languages[at].assign(tag);
        weights[at] = weight;
        ++count;
    }
    return count;
}

// Without a FastCGI request r keeps the values it was built with. An allocation failure in
// takeParam comes out of here as an exception, which reqRun catches.
void reqParseParams(Request* r, FcgiRequest* fcgi) {
    r->fcgi = fcgi;
    ParamWalk walk{r};
    if (fcgi != nullptr) kvForEach(fcgi->params, takeParam, &walk);
}

// Handles one request from its variables to the end of the answer: parse, spool a form body if
// there is one, then answer by method. The Request lives on this stack, so a page must not keep a
// pointer to it or to its form.
void reqRun(FcgiRequest* fcgi) {
    Request request;
    Request* r = &request;
    try {
        reqParseParams(r, fcgi);
    } catch (...) {
        reqTextPage(r, "500 Internal Server Error", nullptr);
        return;
    }
    // Decided before the body is read, so a method that gets 405 or the OPTIONS answer does not
    // cause any spooling.
    bool dispatched = r->method == REQ_GET || r->method == REQ_HEAD || r->method == REQ_POST;
    if (dispatched && (r->urlEncoded || r->multipart) && r->contentLength > 0) {
        // Checked against the announced length before a spool file is created. Exactly 1 GiB (1 <<
        // 30) still passes.
        if (r->contentLength > kFormBodyMax) {
            reqTextPage(r, "413 Payload Too Large", nullptr);
            return;
        }
        auto store = std::make_unique<FormStore>();
        int ok = formOpen(store.get());
        if (!ok) {
            char text[160];
            // errno from formOpen is turned into text before another call can change it. ok stays
            // 0, so the request ends with the 500 page below.
            sysErrorText(errno, sizeof text, text);
            logPrintf(&reqFacility, 1, "Cannot create a file for the request body in %s, %s",
                      tempDir(), text);
        } else if (r->multipart) {
            ok = formSpoolMultipart(store.get(), readBody, fcgi, r->contentLength, *r->boundary);
        } else {
            ok = formSpoolUrlEncoded(store.get(), readBody, fcgi, r->contentLength);
        }
        // Tested before ok, because an abort in the middle of the body may also look like a read
        // failure, and then no error page should be written.
        if (fcgi != nullptr && fcgi->aborted) return; /* nobody waits for an answer */
        if (!ok) {
            /* Running the page as an empty form would report a change that was never
             * made. */
            reqTextPage(r, "500 Internal Server Error", nullptr);
            return;
        }
        if (store->truncated)
            logPrintf(&reqFacility, 2, "A form with more than %zu variables was cut (%s)",
                      kFormVarsMax, r->uri ? r->uri->c_str() : "");
        // The page reads its values from the spool file, so the store moves into the request and
        // lives as long as it does.
        r->form = std::move(store);
    }
    if (r->method == REQ_OPTIONS) {
        reqHeader(r, "Allow: OPTIONS,HEAD,GET,POST");
        reqHeader(r, "Content-Length: 0");
        // Writing no data still sends the headers; without this call the two lines above would
        // stay in the buffer.
        reqWrite(r, 0, nullptr);
    } else if (dispatched) {
        (g_dispatcher != nullptr ? g_dispatcher : appDispatch)(r);
        /* A page that wrote nothing still gets its headers: an empty answer. */
        if (!r->headersSent && !r->complete) reqWrite(r, 0, nullptr);
    } else {
        StrBuf text{};
        sbFormat(&text, "The requested method %s is not allowed for this URL.",
                 r->methodName ? r->methodName->c_str() : "");
        // If the text could not be formatted, an empty string is passed. A null would make
        // reqTextPage repeat the words of the status.
        reqTextPage(r, "405 Method Not Allowed", text.text != nullptr ? text.text : "");
        sbFree(&text);
    }
    r->complete = true;
}

const char* reqQuery(const Request* r, const char* name) {
    return r != nullptr ? kvGet(r->query, name) : nullptr;
}

namespace {
// What findCookie looks for and what it found. The separate found flag tells a cookie without a
// value from one that is missing.
struct CookieSearch {
    const char* name;
    size_t length;
    const char* value;
    bool found;
};
int findCookie(int nameLength, const char* name, const char* value, void* user) {
    auto* s = static_cast<CookieSearch*>(user);
    // The lengths are compared first, so memcmp stays inside both names and "sess" does not match
    // "sessid".
    if (static_cast<size_t>(nameLength) != s->length || memcmp(name, s->name, s->length) != 0)
        return 0;
    s->value = value;
    s->found = true;
    return KV_STOP;
}
} // namespace

// Returns the decoded value as a new text that the caller frees, or null when the cookie is
// missing or memory runs out. The text ends at the first NUL, so a value with "%00" is cut there.
char* reqGetCookie(const Request* r, const char* name) {
    if (r == nullptr || name == nullptr) return nullptr;
    /* Cookie names are exact: "sessid" is not "SESSID". */
    CookieSearch s{name, strlen(name), nullptr, false};
    kvForEach(r->cookies, findCookie, &s);
    if (!s.found) return nullptr;
    std::string value;
    if (!formDecodeLenient(s.value != nullptr ? s.value : "", &value)) return nullptr;
    return strdup(value.c_str());
}

// Takes three figures, a blank and any words, such as "404 Not Found". A refused status leaves the
// buffer as it was, and so does a call after the headers went out.
int reqSetStatus(Request* r, const char* status) {
    if (r == nullptr || status == nullptr || !canAddHeader(r)) return 0;
    std::string_view s(status);
    if (s.size() < 4 || !(s[0] >= '0' && s[0] <= '9') || !(s[1] >= '0' && s[1] <= '9') ||
        !(s[2] >= '0' && s[2] <= '9') || s[3] != ' ')
        return 0;
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    if (hasLineBreak(s)) return 0;
    /* The first line is "Status: " and the status: its text is replaced in place. */
    StrBuf& h = r->header;
    const char* crlf = h.text != nullptr
                           ? static_cast<const char*>(memFind(h.text, h.length, "\r\n", 2))
                           : nullptr;
    if (crlf == nullptr || crlf - h.text < 8) return 0;
    // The length of the present status text; 8 is the length of "Status: ". With "Status: 200 OK"
    // the CR LF is found at 14, so old is 6.
    size_t old = static_cast<size_t>(crlf - h.text) - 8;
    if (s.size() > old && !sbGrow(&h, static_cast<uint32_t>(s.size() - old))) return 0;
    // Taken after sbGrow, which may move the buffer; a pointer from before, such as crlf, must not
    // be used from here on.
    char* at = h.text + 8;
    // Moves everything behind the old status, with the closing NUL (the + 1). Going from "200 OK"
    // to "404 Not Found" in a 16-byte buffer moves 3 bytes from at + 6 to at + 13, and the length
    // becomes 23. The areas can overlap, hence memmove.
    memmove(at + s.size(), at + old, h.length - 8 - old + 1);
    memcpy(at, s.data(), s.size());
    h.length = static_cast<uint32_t>(h.length - old + s.size());
    return 1;
}

int reqHeader(Request* r, const char* line) {
    if (r == nullptr || line == nullptr || !canAddHeader(r)) return 0;
    // A status goes to reqSetStatus, which replaces the first line; appended here it would be a
    // second "Status:" line.
    if (strncasecmp(line, "Status:", 7) == 0) {
        const char* s = line + 7;
        while (isBlank(*s))
            ++s;
        return reqSetStatus(r, s);
    }
    return appendHeader(r, line);
}

int reqHeaderF(Request* r, const char* format, ...) {
    if (r == nullptr || format == nullptr || !canAddHeader(r)) return 0;
    /* Formatted straight into the header buffer, then checked; cut back on failure. */
    uint32_t before = r->header.length;
    va_list args;
    va_start(args, format);
    int ok = sbVFormat(&r->header, format, args);
    va_end(args);
    // Views just what was formatted now, since the lines before it end in CR LF and would fail the
    // check. The pointer is read after the formatting, which may have moved the buffer.
    std::string_view line(r->header.text + before, r->header.length - before);
    ok = ok && !hasLineBreak(line) && sbAppend(&r->header, 2, "\r\n");
    if (!ok) {
        r->header.length = before;
        r->header.text[before] = '\0';
    }
    return ok;
}

// Builds the whole line first and adds it in one step, so a failure leaves no part of a cookie in
// the headers. The value and path are encoded, the name is not; a line break in it makes
// appendHeader refuse the line.
int reqSetCookie(Request* r, const char* name, const char* value, time_t time, const char* path,
                 const char* domain, unsigned flags) {
    if (r == nullptr || name == nullptr || !canAddHeader(r)) return 0;
    try {
        std::string line = "Set-Cookie: ";
        line += name;
        line += '=';
        if (value != nullptr) {
            char* encoded = uriEncodeDup(-1, value, 0);
            if (encoded == nullptr) return 0;
            line += encoded;
            free(encoded);
        }
        // 0 makes a session cookie, with neither attribute. With REQ_COOKIE_MAXAGE time counts
        // seconds from now, and a negative one becomes 0, which deletes the cookie; otherwise it
        // is the moment of expiry.
        if (time != 0) {
            if (flags & REQ_COOKIE_MAXAGE) {
                line += "; Max-Age=" + std::to_string(time < 0 ? 0 : static_cast<long long>(time));
            } else {
                std::string date = httpDate(time);
                if (date.empty()) return 0;
                line += "; Expires=" + date;
            }
        }
        if (path != nullptr && *path != '\0') {
            char* encoded = uriEncodeDup(-1, path, 1);
            if (encoded == nullptr) return 0;
            line += "; Path=";
            line += encoded;
            free(encoded);
        }
        if (domain != nullptr && *domain != '\0') {
            // A domain that cannot be converted is left out and the cookie is still set; browsers
            // then return it to the host that set it and to no other.
            if (std::optional<std::string> ascii = asciiDomain(domain))
                line += "; Domain=" + *ascii;
        }
        // REQ_COOKIE_NONE also serves as the mask of the SameSite bits: the masked value is
        // compared with STRICT, LAX and NONE itself. If none of them matches, no SameSite is
        // written.
        unsigned sameSite = flags & REQ_COOKIE_NONE;
        // Browsers refuse "SameSite=None" without "Secure", so NONE brings "Secure" along on
        // https; on plain http both are left out.
        if (r->secure &&
            ((flags & (REQ_COOKIE_SECURE | REQ_COOKIE_PARTITIONED)) || sameSite == REQ_COOKIE_NONE))
            line += "; Secure";
        if (flags & REQ_COOKIE_HTTPONLY) line += "; HttpOnly";
        if (flags & REQ_COOKIE_PARTITIONED) line += "; Partitioned";
        if (sameSite == REQ_COOKIE_STRICT)
            line += "; SameSite=Strict";
        else if (sameSite == REQ_COOKIE_LAX)
            line += "; SameSite=Lax";
        else if (sameSite == REQ_COOKIE_NONE && r->secure)
            line += "; SameSite=None";
        return appendHeader(r, line);
    } catch (...) {
        return 0;
    }
}

// The first call sends the headers ahead of the data, even with length 0. Later calls send data
// alone, and after complete is set nothing more is written.
int reqWrite(Request* r, size_t length, const void* data) {
    if (r == nullptr || r->complete) return 0;
    if (!r->headersSent) {
        // From here on canAddHeader is false, so the header functions refuse further lines.
        r->headersSent = true;
        // The empty line that ends the headers.
        if (!sbAppend(&r->header, 2, "\r\n")) return 0;
        int ok = fcgiWrite(r->fcgi, 0, static_cast<int>(r->header.length), r->header.text);
        r->header.length = 0;
        r->header.text[0] = '\0';
        if (!ok) return 0;
    }
    const auto* p = static_cast<const char*>(data);
    while (length > 0) {
        // fcgiWrite takes its length as an int, so large data goes out in pieces of at most 1 GiB.
        size_t n = std::min<size_t>(length, 1u << 30);
        if (!fcgiWrite(r->fcgi, 0, static_cast<int>(n), p)) return 0;
        p += n;
        length -= n;
    }
    return 1;
}

int reqTextPage(Request* r, const char* status, const char* text) {
    if (r == nullptr || !canAddHeader(r)) return 0;
    if (status == nullptr || *status == '\0') status = "200 OK";
    // Without a text the words of the status are shown: "500 Internal Server Error" gives
    // "Internal Server Error", 21 bytes, and a Content-Length of 33 + 21 = 54. An empty text is
    // kept empty.
    if (text == nullptr) text = strlen(status) > 4 ? status + 4 : "";
    // Drops all headers collected so far, cookies included. The default status line is put back
    // first because reqSetStatus needs a line to replace.
    r->header.length = 0;
    if (!sbAppend(&r->header, -1, "Status: 200 OK\r\n") || !reqSetStatus(r, status) ||
        !reqHeader(r, "Content-Type: text/plain") ||
        !reqHeaderF(r, "Content-Length: %zu", kTextPagePrefixLength + strlen(text)))
        return 0;
    int ok = reqWrite(r, kTextPagePrefixLength, kTextPagePrefix) && reqWrite(r, strlen(text), text);
    // Ends the answer, so reqRun adds nothing when a page handler finished with this function.
    r->complete = true;
    return ok;
}

int reqRedirect(Request* r, const char* location) {
    if (r == nullptr || !canAddHeader(r)) return 0;
    // Without a location the browser is sent to the URI of this request, or to "/" if none came.
    // That URI passes through the slash check below as well.
    std::string_view target = location != nullptr && *location != '\0' ? std::string_view(location)
                              : r->uri                                 ? std::string_view(*r->uri)
                                                                       : std::string_view("/");
    /* "//host/x" (and "/\host/x", which browsers read the same way) would lead to
     * another site: a run of slashes at the start becomes one. */
    std::string local;
    if (target.size() >= 2 && target[0] == '/' && (target[1] == '/' || target[1] == '\\')) {
        size_t i = 0;
        while (i < target.size() && (target[i] == '/' || target[i] == '\\'))
            ++i;
        local = "/" + std::string(target.substr(i));
        // target now points into local, which is declared outside the block so that it lives until
        // the line is built.
        target = local;
    }
    // 303 makes the browser fetch the target with GET, so reloading the page after a POST does not
    // send the form again. The line break test comes first, so a bad target does not change the
    // status.
    if (hasLineBreak(target) || !reqSetStatus(r, "303 See Other")) return 0;
    std::string line = "Location: " + std::string(target);
    if (!appendHeader(r, line) || !reqHeader(r, "Content-Length: 0")) return 0;
    int ok = reqWrite(r, 0, nullptr);
    r->complete = true;
    return ok;
}
