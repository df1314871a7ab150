/* webadmin/pages/logon -- logon.tw: the list of management servers a user may choose,
 * the logon (a new web session holding the authenticated TVP connection), the answer
 * to a failed one (never sooner than 3 s), and "?logout". Request threads. */
#include <string.h>

#include <string>
#include <vector>

#include "common/base/system.h"
#include "common/crypto/crypto.h"
#include "webadmin/core/webcfg.h"
#include "webadmin/fcgi/request.h"
#include "webadmin/fcgi/server.h"
#include "webadmin/pages/page.h"
#include "webadmin/pages/pages.h"
#include "webadmin/site/dispatch.h"
#include "webadmin/site/sess.h"

namespace {

constexpr uint32_t kFailHold = 3000; /* ms */
constexpr unsigned kServerCookieAge = 8640000;

struct ServerChoice {
    std::string caption;
    const ServerEntry* entry; /* none: the request's own endpoint ("Local") */
};

/* A form value (cut at limit), or none when the form has no such variable; *cut (when
 * given) tells whether the value was longer than limit. */
std::optional<std::string> formValue(const Request* r, const char* name, size_t limit,
                                     bool* cut = nullptr) {
    if (r->form == nullptr) return std::nullopt;
    const FormVar* var = reqFindVar(r->form.get(), nullptr, name);
    if (var == nullptr) return std::nullopt;
    StrBuf buffer{};
    int code = reqReadVar(r->form.get(), var, limit, &buffer);
    std::optional<std::string> out;
    if (code == 0 || code == 3)
        out.emplace(buffer.text != nullptr ? buffer.text : "", buffer.length);
    if (cut != nullptr) *cut = code == 3;
    if (buffer.text != nullptr) cryptoWipe(buffer.text, buffer.capacity);
    sbFree(&buffer);
    return out;
}

std::string trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n\v\f");
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(a, b - a + 1);
}

const char* failureMessage(int code) {
    switch (code) {
    case TVP_E_NOHOST:
        return "host-not-found";
    case TVP_E_CONNECT:
    case TVP_E_LOST:
        return "unable-to-connect";
    case TVP_E_NOSTARTTLS:
    case TVP_E_TLS:
    case TVP_E_CERT:
        return "insecure-tvp";
    case TVP_E_REFUSED:
        return "failed";
    }
    return "error";
}

int logout(PageCall* pc) {
    Request* r = pc->request;
    /* A link from another site must not end the session. */
    if (pageCrossSite(r)) {
        pageRefuseCrossSite(r);
        return 0;
    }
    Session* s = pageOpenSession(pc, nullptr);
    if (r->complete) return 0;
    if (s != nullptr) sessDestroy(s, r);
    reqRedirect(r, "logon.tw");
    return 0;
}

} // namespace

int logonPage(PageCall* pc) {
    Request* r = pc->request;
    if (reqQuery(r, "logout") != nullptr) return logout(pc);

    const WebConfig* config = webCfg();
    bool haveEndpoint = r->endpoint && !r->endpoint->empty();
    std::vector<ServerChoice> servers;
    bool local = false;
    if (config != nullptr) {
        for (const ServerEntry& s : config->servers) {
            if (s.address) {
                servers.push_back({s.caption, &s});
            } else if (haveEndpoint) {
                servers.push_back({s.caption, &s});
                local = true;
            }
        }
    }
    if (!local && haveEndpoint) servers.insert(servers.begin(), {"Local", nullptr});
    if (servers.empty()) {
        reqTextPage(r, "500 Internal server error",
                    "Configuration error. No TVP servers specified.");
        return 0;
    }

    std::string selected;
    std::optional<std::string> username;
    if (r->method != REQ_POST) {
        if (char* cookie = reqGetCookie(r, "server")) {
            selected = cookie;
            free(cookie);
        }
    } else {
        std::optional<std::string> server = formValue(r, "server", 1024);
        bool nameCut = false, passwordCut = false;
        username = formValue(r, "username", 256, &nameCut);
        std::optional<std::string> password = formValue(r, "password", 256, &passwordCut);
        selected = server.value_or("");
        const ServerChoice* target = nullptr;
        if (!selected.empty()) {
            for (const ServerChoice& c : servers)
                if (c.caption == selected) target = &c;
            if (target == nullptr)
                appLog(r, 4, "Unknown Tavelin server requested: %s", selected.c_str());
        } else {
            target = &servers.front();
        }
        if (target != nullptr) {
            /* Every try may be held (below); with half the workers held already, the
             * password is not tried, and the other pages keep their workers. */
            SrvHold hold;
            if (!hold.taken) {
                appLog(r, 2, "Too many failed logons are being held: logon refused for now");
                reqTextPage(r, "503 Service Unavailable",
                            "Too many logons at this moment, please try again shortly");
                return 0;
            }
            uint32_t started = sysMillis();
            std::string name = trimmed(username.value_or(""));
            int code = TVP_E_REFUSED;
            TvpConn* conn = nullptr;
            /* A value cut to its limit is never tried: its prefix is not what was
             * typed, and no account has a longer name or password. */
            if (!name.empty() && password && !password->empty() && !nameCut && !passwordCut)
                code = appTvpConnect(r, target->entry, name.c_str(), password->c_str(), &conn);
            if (password) cryptoWipe(password->data(), password->size());
            if (code == TVP_SUCCESS) {
                /* The new session; whatever session the browser brought is gone. */
                if (pageOpenSession(pc, conn) == nullptr) {
                    if (r->complete) return 0;
                    code = TVP_E_NOMEM;
                } else {
                    reqSetCookie(r, "server", selected.c_str(), kServerCookieAge, nullptr, nullptr,
                                 REQ_COOKIE_STRICT | REQ_COOKIE_MAXAGE);
                    reqSetCookie(r, "apply", "deleted", 1, nullptr, nullptr, 0);
                    reqRedirect(r, "profile.tw");
                    return 0;
                }
            }
            if (code == TVP_E_REFUSED) {
                /* Wrong names and passwords are answered late, so that guessing is
                 * slow; a stopping server ends the wait and answers nothing. */
                uint32_t spent = sysMillis() - started;
                if (spent < kFailHold && !srvPause(kFailHold - spent)) return 0;
            }
            pageNotify(pc, PAGE_WARNING, failureMessage(code));
        }
    }

    if (!r->secure) pageNotify(pc, PAGE_WARNING, "insecure");
    if (username) pageTextChild(pc->root, "username", *username);
    if (servers.size() > 1) {
        xmlNodePtr list = xmlNewChild(pc->root, nullptr, BAD_CAST "servers", nullptr);
        for (const ServerChoice& c : servers) {
            xmlNodePtr item = xmlCDataChild(list, "item", -1, c.caption.c_str());
            if (item != nullptr && c.caption == selected)
                xmlSetProp(item, BAD_CAST "selected", BAD_CAST "1");
        }
    }
    return 1;
}
