/* webadmin/pages/profile -- profile.tw: the logged-on user's own settings and vCard,
 * the own password and card. Request threads. */
#include <string.h>

#include <optional>
#include <string>

#include "common/crypto/crypto.h"
#include "webadmin/fcgi/request.h"
#include "webadmin/pages/page.h"
#include "webadmin/pages/pages.h"
#include "webadmin/pages/vcard.h"
#include "webadmin/site/dispatch.h"
#include "webadmin/site/sess.h"

namespace {

constexpr size_t kPasswordMax = 256;

/* A password of the form: 1 read (maybe empty), 0 longer than the limit. */
int readPassword(const Request* r, const char* name, std::string* out) {
    out->clear();
    if (r->form == nullptr) return 1;
    const FormVar* var = reqFindVar(r->form.get(), nullptr, name);
    if (var == nullptr) return 1;
    StrBuf buffer{};
    int code = reqReadVar(r->form.get(), var, kPasswordMax, &buffer);
    if (code == 0 && buffer.text != nullptr) out->assign(buffer.text, buffer.length);
    if (buffer.text != nullptr) cryptoWipe(buffer.text, buffer.capacity);
    sbFree(&buffer);
    return code == 3 ? 0 : 1;
}

struct Secret {
    std::string text;
    ~Secret() { cryptoWipe(text.data(), text.size()); }
};

/* The POST: the card, then the password. true when the response is complete (the
 * redirect after a change), false to show the page. */
bool save(PageCall* pc, const std::string& user) {
    int card = vcardSave(pc, user.c_str());
    if (card == VCARD_FAILED || card == VCARD_REFUSED) return false;
    Secret password, again;
    if (!readPassword(pc->request, "password", &password.text) ||
        !readPassword(pc->request, "password2", &again.text)) {
        /* A password cut to the limit would be set as an unknown prefix. */
        pageNotify(pc, PAGE_WARNING, "pswd-too-long");
        return false;
    }
    if (password.text.empty()) {
        pageSavedRedirect(pc);
        return true;
    }
    if (password.text != again.text) {
        pageNotify(pc, PAGE_WARNING, "pswd-mismatched");
        return false;
    }
    TvpCmd* cmd = tvpCmdCompile(-1, "SET USER ? PASSWORD ?");
    if (cmd == nullptr || pageSetNameArg(cmd, 0, user.c_str()) != 0 ||
        tvpCmdSetArg(cmd, 1, TVP_ARG_QUOTED | TVP_ARG_BORROWED,
                     static_cast<int>(password.text.size()), password.text.data()) != 0) {
        tvpCmdFree(cmd);
        return false;
    }
    if (pageRun(pc, cmd, "SET USER ? PASSWORD", nullptr) != 0) return false;
    /* "OK (CODE) ..." carries a notice for the page after the redirect. */
    TvpConn* conn = pageTvp(pc);
    TvpToken t, code;
    if (tvpNextToken(conn, &t) == TVP_SUCCESS && t.type == TVP_TOK_OPEN &&
        tvpNextToken(conn, &code) == TVP_SUCCESS && code.type == TVP_TOK_ATOM && code.length <= 117)
        sessSetStr(pc->session, "msg-id", -1,
                   ("TVP-CODE:" + std::string(code.text, code.length)).c_str());
    pageSavedRedirect(pc);
    return true;
}

} // namespace

int profilePage(PageCall* pc) {
    Request* r = pc->request;
    Session* session = pageOpenSession(pc, nullptr);
    if (r->complete) return 0;
    TvpConn* conn = pageTvp(pc);
    if (session == nullptr || conn == nullptr || tvpUser(conn) == nullptr) {
        reqRedirect(r, "logon.tw");
        return 0;
    }
    std::string user = tvpUser(conn);
    if (r->method == REQ_POST && save(pc, user)) return 0;

    if (pageSavedCheck(pc)) {
        if (const char* msg = sessGetStr(session, "msg-id")) {
            std::string id = msg;
            pageNotify(pc, PAGE_INFORMATION, id.c_str());
            sessDelete(session, "msg-id");
        }
    }
    xmlNodePtr part = pageMenu(pc, "profile");
    if (part == nullptr) return 0;
    xmlNewChild(part, nullptr, BAD_CAST "common", nullptr);
    if (userView(pc, part, 0, user.c_str())) return 1;
    reqRedirect(r, "logon.tw");
    return 0;
}
