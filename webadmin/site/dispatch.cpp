/* webadmin/site/dispatch -- the page table, appDispatch, the cross-site refusal, and the
 * operations pages share (session, TVP connection, log lines, connecting to a
 * management server). Request threads only; the table is constant, nothing is locked
 * here. */
#include "webadmin/site/dispatch.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <libxml/xmlsave.h>

#include "common/log/log.h"
#include "webadmin/core/app.h"
#include "webadmin/core/webcfg.h"
#include "webadmin/fcgi/request.h"
#include "webadmin/pages/page.h"
#include "webadmin/pages/pages.h"
#include "webadmin/site/chpass.h"
#include "webadmin/site/render.h"
#include "webadmin/site/sess.h"

namespace {

int redirectToLogon(PageCall* pc) {
    reqRedirect(pc->request, "logon.tw");
    return 0;
}

/* The page table, in its lookup order. */
const PageEntry kPages[] = {
    {"logon.tw", "logon", PAGE_OUT_HTML, logonPage},
    {"profile.tw", "ui", PAGE_OUT_HTML, profilePage},
    {"domain.tw", "ui", PAGE_OUT_HTML, pageNotAvailable},
    {"user.tw", "ui", PAGE_OUT_HTML, pageNotAvailable},
    {"vcard.tw", nullptr, PAGE_OUT_NONE, vcardPage},
    {"subst.tw", "ui", PAGE_OUT_HTML, pageNotAvailable},
    {"pubkey.tw", nullptr, PAGE_OUT_NONE, pageNotAvailable},
    {"spam.tw", "ui", PAGE_OUT_HTML, pageNotAvailable},
    {"ab.tw", "ui", PAGE_OUT_HTML, pageNotAvailable},
    {"abdomain.tw", "ui", PAGE_OUT_HTML, pageNotAvailable},
    {"banip.tw", "ui", PAGE_OUT_HTML, pageNotAvailable},
    {"log.tw", "ui", PAGE_OUT_HTML, pageNotAvailable},
    {"dynamic-log.tw", "log", PAGE_OUT_XML, pageNotAvailable},
    {"", nullptr, PAGE_OUT_NONE, redirectToLogon},
    {"index", nullptr, PAGE_OUT_NONE, redirectToLogon},
    {"index.html", nullptr, PAGE_OUT_NONE, redirectToLogon},
    {"index.tw", nullptr, PAGE_OUT_NONE, redirectToLogon},
};
constexpr int kPageCount = sizeof kPages / sizeof kPages[0];
static_assert(kPageCount == 17, "the page table has 17 rows");

const PageEntry* findPage(const std::string& name) {
    for (const PageEntry& e : kPages)
        if (name == e.name) return &e;
    return nullptr;
}

/* The server whose change-password endpoint the name selects. */
const ServerEntry* findChangePassword(const std::string& name) {
    const WebConfig* config = webCfg();
    if (config == nullptr) return nullptr;
    for (const ServerEntry& s : config->servers)
        if (s.changePassword && s.changePassword->doc == name) return &s;
    return nullptr;
}

bool stopping(const Request* r) {
    return r->fcgi != nullptr && r->fcgi->serverState != nullptr &&
           r->fcgi->serverState->load() != FCGI_SERVER_RUNNING;
}

/* A request must never end without an answer (the web server would report a broken
 * upstream): what wrote nothing gets a text page. */
void answerIfSilent(Request* r) {
    if (r->headersSent || r->complete) return;
    if (stopping(r))
        reqTextPage(r, "503 Service Unavailable", nullptr);
    else
        reqTextPage(r, "500 Internal server error", nullptr);
}

/* A POST that only switches the language: its form holds "lang" alone. */
bool languageOnly(const Request* r) {
    return r->method == REQ_POST && r->form != nullptr && r->form->vars.size() == 1 &&
           r->form->vars[0].name == "lang";
}

bool sendDocument(Request* r, const char* type, const std::string& charset, const char* data,
                  size_t length) {
    return reqHeaderF(r, "Content-Type: %s; charset=%s", type, charset.c_str()) &&
           reqHeader(r, "Cache-Control: no-store") &&
           reqHeaderF(r, "Content-Length: %zu", length) && reqWrite(r, length, data);
}

void sendXml(Request* r, xmlDocPtr doc) {
    xmlChar* bytes = nullptr;
    int length = 0;
    xmlDocDumpMemoryEnc(doc, &bytes, &length, "UTF-8");
    if (bytes == nullptr || length < 0) {
        xmlFree(bytes);
        appLog(r, 1, "Could not build result data");
        reqTextPage(r, "500 Internal server error", nullptr);
        return;
    }
    sendDocument(r, "text/xml", "UTF-8", reinterpret_cast<const char*>(bytes),
                 static_cast<size_t>(length));
    xmlFree(bytes);
}

void sendHtml(Request* r, xmlDocPtr doc) {
    std::string html, encoding;
    if (!renderHtml(r, doc, &html, &encoding)) {
        reqTextPage(r, "500 Internal server error", nullptr);
        return;
    }
    sendDocument(r, "text/html", encoding, html.data(), html.size());
}

struct DocHolder {
    xmlDocPtr doc = nullptr;
    ~DocHolder() {
        if (doc != nullptr) xmlFreeDoc(doc);
    }
};

} // namespace

const PageEntry* pageTable(int* count) {
    if (count != nullptr) *count = kPageCount;
    return kPages;
}

void appDispatch(Request* r) {
    try {
        if (!r->path) {
            reqTextPage(r, "404 Not found", "The requested page does not exist");
            return;
        }
        std::string name = *r->path;
        size_t slash = name.rfind('/');
        if (slash != std::string::npos) name.erase(0, slash + 1);
        bool forceXml = false;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) {
            name.replace(name.size() - 4, 4, ".tw");
            forceXml = true;
        }
        const PageEntry* entry = findPage(name);
        if (entry == nullptr) {
            if (const ServerEntry* server = findChangePassword(name))
                appChangePassword(r, *server);
            else
                reqTextPage(r, "404 Not found", "The requested page does not exist");
            answerIfSilent(r);
            return;
        }
        /* Every POST to a page changes something (or logs on): none from another site. */
        if (r->method == REQ_POST && pageCrossSite(r)) {
            pageRefuseCrossSite(r);
            return;
        }
        PageCall pc;
        pc.entry = entry;
        pc.request = r;
        DocHolder holder;
        if (entry->root != nullptr) {
            pc.doc = holder.doc = xmlNewDoc(BAD_CAST "1.0");
            pc.root = pc.doc != nullptr
                          ? xmlNewDocNode(pc.doc, nullptr, BAD_CAST entry->root, nullptr)
                          : nullptr;
            if (pc.root == nullptr) {
                reqTextPage(r, "500 Internal server error", nullptr);
                return;
            }
            xmlDocSetRootElement(pc.doc, pc.root);
            pc.lang = renderLanguage(r);
            if (!xmlSetProp(pc.root, BAD_CAST "uri-ext", BAD_CAST ".tw") ||
                !xmlSetProp(pc.root, BAD_CAST "lang", BAD_CAST pc.lang.c_str())) {
                reqTextPage(r, "500 Internal server error", nullptr);
                return;
            }
            /* Switching the language is a post of its own: the page is then fetched
             * again in the new language (the handler never sees the post). */
            if (languageOnly(r)) {
                reqRedirect(r, nullptr);
                return;
            }
        }
        int rendered = entry->handler(&pc);
        sessRelease(pc.session);
        pc.session = nullptr;
        if (rendered == 0 || r->complete || entry->output == PAGE_OUT_NONE || pc.doc == nullptr) {
            answerIfSilent(r);
            return;
        }
        if (forceXml || entry->output == PAGE_OUT_XML)
            sendXml(r, pc.doc);
        else
            sendHtml(r, pc.doc);
        answerIfSilent(r);
    } catch (...) {
        /* Out of memory somewhere in a page. */
        answerIfSilent(r);
    }
}

Session* pageOpenSession(PageCall* pc, TvpConn* conn) {
    if (pc->sessionOpened) {
        tvpClose(conn);
        return nullptr;
    }
    pc->sessionOpened = true;
    int result = SESS_NONE;
    pc->session = sessOpen(pc->request, conn, &result);
    if (pc->session == nullptr && result == SESS_BUSY)
        reqTextPage(pc->request, "503 Service Unavailable",
                    "Another request of this session takes too long");
    return pc->session;
}

TvpConn* pageTvp(PageCall* pc) { return sessTvp(pc->session); }

namespace {

/* "host[:port]" into its host (lower case) and port ("" when none). */
void splitHost(std::string_view text, std::string* host, std::string* port) {
    size_t colon = text.rfind(':');
    size_t bracket = text.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        *port = std::string(text.substr(colon + 1));
        text = text.substr(0, colon);
    } else {
        port->clear();
    }
    host->clear();
    for (char c : text)
        *host += static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

/* Whether Origin names the request's own scheme and host. Web servers may pass the
 * host without its port (Debian's nginx passes $host): the port is compared only when
 * the host carries one; a page on another port of the same host is a "same-site"
 * request, which Sec-Fetch-Site already refuses. */
bool sameOrigin(const Request* r) {
    std::string_view origin = *r->origin;
    std::string_view scheme = r->secure ? "https://" : "http://";
    if (origin.size() <= scheme.size() ||
        strncasecmp(origin.data(), scheme.data(), scheme.size()) != 0)
        return false;
    std::string oHost, oPort, host, port;
    splitHost(origin.substr(scheme.size()), &oHost, &oPort);
    if (!r->host) return false;
    splitHost(*r->host, &host, &port);
    if (host.empty() || oHost != host) return false;
    if (port.empty()) return true;
    if (oPort.empty()) oPort = r->secure ? "443" : "80";
    return oPort == port;
}

} // namespace

bool pageCrossSite(const Request* r) {
    if (r->fetchSite && (strcasecmp(r->fetchSite->c_str(), "cross-site") == 0 ||
                         strcasecmp(r->fetchSite->c_str(), "same-site") == 0))
        return true;
    return r->origin && !sameOrigin(r);
}

void pageRefuseCrossSite(Request* r) {
    appLog(r, 2, "Cross-site request refused: %s (origin %s, fetch site %s)",
           r->uri ? r->uri->c_str() : "", r->origin ? r->origin->c_str() : "none",
           r->fetchSite ? r->fetchSite->c_str() : "none");
    reqTextPage(r, "403 Forbidden", "Cross-site request refused");
}

void appLog(Request* r, unsigned level, const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r' ||
                     text[n - 1] == '\n' || text[n - 1] == '\v' || text[n - 1] == '\f'))
        --n;
    std::string line;
    try {
        line = logEscaped(std::string_view(text, n));
    } catch (...) {
        return;
    }
    logText(&appPageFacility, level, line.c_str());
    if (r != nullptr && r->fcgi != nullptr)
        fcgiWrite(r->fcgi, 1, static_cast<int>(line.size()), line.data());
}

int appTvpConnect(Request* r, const ServerEntry* entry, const char* user, const char* password,
                  TvpConn** out) {
    *out = nullptr;
    const char* endpoint = nullptr;
    if (entry != nullptr && entry->address)
        endpoint = entry->address->c_str();
    else if (r->endpoint && !r->endpoint->empty())
        endpoint = r->endpoint->c_str();
    if (endpoint == nullptr) return TVP_E_NOHOST;
    char detail[1024] = "";
    TvpConn* conn = nullptr;
    int code = tvpConnect(&conn, endpoint, entry == nullptr || !entry->noCheckCert, 19000,
                          sizeof detail, detail);
    if (code == TVP_SUCCESS) {
        code = tvpLogin(conn, user, password);
        if (code != TVP_SUCCESS) {
            tvpClose(conn);
            conn = nullptr;
            detail[0] = '\0';
        }
    }
    if (code == TVP_SUCCESS) {
        *out = conn;
        return code;
    }
    if (code == TVP_E_REFUSED)
        appLog(r, 3, "Authentication of user %s on server %s failed.", user, endpoint);
    else if (code >= TVP_E_INVALID && code <= TVP_E_PROTOCOL)
        appLog(r, 2, "Server %s: %s.%s%s", endpoint, tvpErrorText(code), *detail ? " " : "",
               detail);
    else
        appLog(r, 1, "Internal error (%u) %s", static_cast<unsigned>(code), detail);
    return code;
}

int pageNotAvailable(PageCall* pc) {
    if (pc->doc == nullptr) {
        reqTextPage(pc->request, "404 Not found", "This page is not available yet");
        return 0;
    }
    pageOpenSession(pc, nullptr);
    if (pc->request->complete) return 0;
    if (pageTvp(pc) == nullptr) return redirectToLogon(pc);
    std::string word = pc->entry->name;
    word.erase(word.find('.'));
    if (word == "user" || word == "subst") word = "domain";
    if (word == "abdomain") word = "ab";
    if (pageMenu(pc, word.c_str()) == nullptr) return 0;
    pageNotify(pc, 0, "not-available");
    return 1;
}
