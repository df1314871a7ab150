/* webadmin/fcgi/request -- the request and response model: the CGI variables of a
 * FastCGI request turned into a Request (query, cookies, method, accepted
 * languages, a form body spooled by webadmin/form), the decision by method, and the
 * response operations (status, header lines, cookies, body, text pages, redirects).
 *
 * A Request lives on the stack of the worker that serves it and is private to it.
 * The only shared object is the IDNA converter for cookie domains, guarded by the
 * request-layer lock (reqInit/reqDone, main thread, around the server's life). */
#ifndef TAVELIN_WEBADMIN_REQUEST_H
#define TAVELIN_WEBADMIN_REQUEST_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/text.h"
#include "webadmin/fcgi/fcgi.h"
#include "webadmin/fcgi/form.h"

/* Methods: position in "GET HEAD POST PUT DELETE CONNECT OPTIONS TRACE" plus one. */
enum {
    REQ_UNKNOWN = 0,
    REQ_GET = 1,
    REQ_HEAD = 2,
    REQ_POST = 3,
    REQ_PUT = 4,
    REQ_DELETE = 5,
    REQ_CONNECT = 6,
    REQ_OPTIONS = 7,
    REQ_TRACE = 8,
};

constexpr int kReqLanguagesMax = 32;

/* Flags of reqSetCookie. */
enum : unsigned {
    REQ_COOKIE_SECURE = 0x01,
    REQ_COOKIE_HTTPONLY = 0x02,
    REQ_COOKIE_PARTITIONED = 0x04,
    REQ_COOKIE_STRICT = 0x08, /* SameSite=Strict */
    REQ_COOKIE_LAX = 0x10,    /* SameSite=Lax */
    REQ_COOKIE_NONE = 0x18,   /* SameSite=None (over a secure request only) */
    REQ_COOKIE_MAXAGE = 0x20, /* the time is a Max-Age in seconds, not a date */
};

struct Request {
    FcgiRequest* fcgi = nullptr;
    int method = REQ_UNKNOWN;
    bool secure = false; /* REQUEST_SCHEME is "https" */
    bool urlEncoded = false;
    bool multipart = false;
    bool complete = false; /* the response is complete: nothing more is written */
    bool headersSent = false;

    /* Decoded query variables in order (a name without "=" has no value), and the raw
     * (still encoded) cookies; none while the request has none. */
    KvList* query = nullptr;
    KvList* cookies = nullptr;
    uint64_t contentLength = 0;
    std::optional<std::string> boundary;
    std::optional<std::string> methodName; /* REQUEST_METHOD as sent */
    std::optional<std::string> path;       /* PATH_INFO */
    std::optional<std::string> uri;        /* REQUEST_URI */
    std::optional<std::string> endpoint;   /* TAVELIN_TVP */
    /* Where the request came from, for the dispatcher's cross-site checks. */
    std::optional<std::string> origin;       /* HTTP_ORIGIN */
    std::optional<std::string> host;         /* HTTP_HOST */
    std::optional<std::string> fetchSite;    /* HTTP_SEC_FETCH_SITE */
    std::string languages[kReqLanguagesMax]; /* accepted languages, best first */
    int languageCount = 0;
    std::unique_ptr<FormStore> form; /* none without a stored form body */
    /* Header lines until they are sent; starts as "Status: 200 OK\r\n". */
    StrBuf header{};

    Request();
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
};

/* The request layer's shared state (the lock of the IDNA converter): 1/0. Main
 * thread, before the FastCGI server starts and after it stopped. */
int reqInit(void);
void reqDone(void);

/* Runs a complete request: builds the Request from the CGI variables, spools a form
 * body, answers OPTIONS and methods other than GET, HEAD and POST itself and hands
 * the rest to the dispatcher (appDispatch). Worker thread; the FcgiHandler of the
 * FastCGI server. */
void reqRun(FcgiRequest* fcgi);

/* Test seam: the dispatcher that reqRun hands pages to (none: appDispatch). */
void reqSetDispatcher(void (*dispatcher)(Request* request));

/* Fills the Request from the CGI variables of fcgi (no body is read): the first
 * step of reqRun, apart for tests and fuzzing. */
void reqParseParams(Request* request, FcgiRequest* fcgi);

/* Parses an Accept-Language value into languages (best first, equal weights in
 * their order, at most kReqLanguagesMax); returns the count. */
int reqParseLanguages(std::string_view header, std::string* languages, int max);

/* The value of a query variable (decoded; "" when it had none), or none. */
const char* reqQuery(const Request* request, const char* name);

/* The first cookie of exactly this name, decoded (percent escapes, "+" as blank), as
 * a new malloc text; none when there is no such cookie or memory runs out. */
char* reqGetCookie(const Request* request, const char* name);

/* Response. Every call fails (0) once the response is complete; the header calls
 * also once the headers were sent. A line or value with CR, LF or NUL makes a
 * header call fail without adding anything. */

/* The status line "NNN text": three figures and a blank first; trailing blanks go. */
int reqSetStatus(Request* request, const char* status);
/* A header line: "Status:" lines set the status, others are appended. */
int reqHeader(Request* request, const char* line);
/* A header line from the formatter of common/text (sbVFormat). */
int reqHeaderF(Request* request, const char* format, ...);
/* A Set-Cookie line: the value percent-encoded (none: empty); time 0 means a session
 * cookie, else an absolute expiry time, or with REQ_COOKIE_MAXAGE a Max-Age in
 * seconds; path and domain when not empty (the domain in its ASCII form; left out
 * when it has none). Secure, HttpOnly, Partitioned and SameSite follow the flags. */
int reqSetCookie(Request* request, const char* name, const char* value, time_t time,
                 const char* path, const char* domain, unsigned flags);
/* Body data: the first call sends the header lines first. 1/0 (the writes). */
int reqWrite(Request* request, size_t length, const void* data);
/* A complete text/plain response: status "200 OK" when none or empty; text the
 * status's reason when none. Header lines added before are dropped. */
int reqTextPage(Request* request, const char* status, const char* text);
/* A complete "303 See Other" response to location (none or empty: the request's
 * URI). A location that starts with "//" is made local ("/..."), so it never leads
 * to another site. */
int reqRedirect(Request* request, const char* location);

#endif
