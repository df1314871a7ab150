/* webadmin/site/dispatch -- page dispatch: the fixed page table, the page-handler contract
 * (PageCall), the request's way from its path to a handler and back out as XML, as
 * HTML rendered through the stylesheet (webadmin/render) or as the handler's own
 * response, the refusal of cross-site requests that would change state, and the
 * operations every page uses: its session, its TVP connection, its log lines, and the
 * connection and logon to a management server.
 *
 * appDispatch (declared in webadmin/core/app.h) and everything here run on FastCGI worker
 * threads, one request per thread; the page table is constant. Handlers hold no lock
 * while they run. */
#ifndef TAVELIN_WEBADMIN_DISPATCH_H
#define TAVELIN_WEBADMIN_DISPATCH_H

#include <libxml/tree.h>

#include <string>

#include "webadmin/tvp/tvp.h"

struct Request;
struct Session;
struct ServerEntry;
struct PageCall;

/* Output kinds of a page. */
enum { PAGE_OUT_NONE = 0, PAGE_OUT_XML = 1, PAGE_OUT_HTML = 2 };

/* A page handler: adds its content under the call's root element (when the page has
 * one) and returns nonzero to have the document sent by the row's kind; zero when it
 * wrote the response itself (a redirect, a text page, a download) or sends nothing.
 * It may open the session once (pageOpenSession); the dispatcher releases it. */
typedef int (*PageHandler)(PageCall* pc);

/* One row of the page table. */
struct PageEntry {
    const char* name; /* the last part of the request path */
    const char* root; /* root element of the result document, or none */
    int output;       /* PAGE_OUT_... */
    PageHandler handler;
};

/* One handler call. */
struct PageCall {
    const PageEntry* entry = nullptr;
    Request* request = nullptr;
    xmlDocPtr doc = nullptr;   /* the result document (version "1.0"), none without a root */
    xmlNodePtr root = nullptr; /* its root element: uri-ext ".tw" and lang set */
    Session* session = nullptr;
    bool sessionOpened = false;
    std::string lang; /* the language chosen for the request */
};

/* The page table in its lookup order (17 rows), for tests. */
const PageEntry* pageTable(int* count);

/* Opens (or, with conn, creates) the call's session the first time it is asked for and
 * keeps it in the call; a second call gives none and changes nothing. When another
 * request of the same browser kept the session busy too long, the request is answered
 * with "503 Service Unavailable" and none comes back. With conn, the session owns it
 * from now on (closed when none is returned). */
Session* pageOpenSession(PageCall* pc, TvpConn* conn);
/* The TVP connection of the call's session, or none. */
TvpConn* pageTvp(PageCall* pc);

/* Whether a request that changes state came from another site: its Sec-Fetch-Site
 * says "cross-site" or "same-site", or its Origin is not the request's own scheme and
 * host (the port compared when HTTP_HOST carries one). Such requests are refused;
 * requests without either header (tools speaking FastCGI themselves) pass. */
bool pageCrossSite(const Request* request);
/* Answers a refused cross-site request: "403 Forbidden", "Cross-site request refused". */
void pageRefuseCrossSite(Request* request);

/* Formats a message, removes trailing white space, makes every control character
 * visible (\n, \xHH: a client's text can never forge a log line), and writes it to the
 * log facility "TAVWEB.APP" at the level and to the web server's error stream
 * (FastCGI STDERR). Request thread. */
void appLog(Request* request, unsigned level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* Connects to the management server of entry (none, or an entry without an address:
 * the request's TAVELIN_TVP endpoint) with a time-out of 19 s, checks its certificate
 * unless the entry says no-check-cert, and logs on. TVP_SUCCESS with *out a new
 * connection for the caller; otherwise *out is none and the failure is logged (an
 * authentication failure at level 3, connection failures at level 2 with the detail,
 * other codes at level 1). No endpoint at all: TVP_E_NOHOST without a log line. The
 * password is never logged. Request thread. */
int appTvpConnect(Request* request, const ServerEntry* entry, const char* user,
                  const char* password, TvpConn** out);

/* The handlers of the pages not built yet answer with this: the page in the
 * application's layout, its menu and the notification "not-available". */
int pageNotAvailable(PageCall* pc);

#endif
