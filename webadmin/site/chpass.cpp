/* webadmin/site/chpass -- the change-password endpoints and template expansion. Request
 * threads; nothing shared. */
#include "webadmin/site/chpass.h"

#include <string.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/base/kv.h"
#include "common/base/system.h"
#include "common/crypto/crypto.h"
#include "webadmin/core/webcfg.h"
#include "webadmin/fcgi/request.h"
#include "webadmin/fcgi/server.h"
#include "webadmin/site/dispatch.h"
#include "webadmin/tvp/tvp.h"

namespace {

/* A text that wipes itself: passwords pass through these. */
struct Secret {
    std::string text;
    // Runs on each way out of a function, so early returns need no wiping of their own.
    ~Secret() { cryptoWipe(text.data(), text.size()); }
};

/* One value of the request: 1 read, 0 missing or empty, -1 longer than the limit. */
int readValue(Request* r, bool post, const std::string& name, Secret* out) {
    if (post) {
        const FormVar* var = reqFindVar(r->form.get(), nullptr, name.c_str());
        if (var == nullptr) return 0;
        StrBuf buffer{};
        int code = reqReadVar(r->form.get(), var, kChpassValueMax, &buffer);
        if (code == 0 && buffer.text != nullptr) out->text.assign(buffer.text, buffer.length);
        // The whole capacity is wiped, not just the length, and before sbFree, because the memory
        // cannot be reached afterwards. This is done for a failed read too, which may have left
        // part of a password.
        if (buffer.text != nullptr) cryptoWipe(buffer.text, buffer.capacity);
        sbFree(&buffer);
        if (code == 3) return -1;
        if (code != 0) return 0;
    } else {
        const char* value = reqQuery(r, name.c_str());
        if (value == nullptr) return 0;
        // The length is checked before the copy, so a value over the limit never reaches the
        // Secret. The limit itself is still allowed.
        if (strlen(value) > kChpassValueMax) return -1;
        out->text = value;
    }
    // An empty value counts as missing, so an empty new password is not sent to the server.
    return out->text.empty() ? 0 : 1;
}

void answer(Request* r, const ChangePasswordResult& result, const std::string& text) {
    // The status is replaced only if the configuration has one for this result. It and the headers
    // must come before reqWrite.
    if (result.status) reqSetStatus(r, result.status->c_str());
    reqHeader(r, "Content-Type: text/plain");
    reqHeaderF(r, "Content-Length: %zu", text.size());
    reqWrite(r, text.size(), text.data());
    r->complete = true;
}

struct OkReply {
    std::string code, text;
};

std::optional<std::string> resolveReply(void* context, bool numbered, std::string_view name) {
    auto* reply = static_cast<OkReply*>(context);
    // The reply has only named values. For numbers and unknown names nothing is returned, and
    // appTemplateExpand then drops the placeholder.
    if (numbered) return std::nullopt;
    if (name == "code") return reply->code;
    if (name == "text") return reply->text;
    return std::nullopt;
}

/* The rest of an OK line: "(" code ")" and a quoted text, when it has that shape. */
OkReply readOkLine(TvpConn* conn) {
    // Each early return gives back what was found so far, so a line of another shape yields empty
    // texts and not an error: the password is already changed by then. From (X1) "Done" come the
    // code X1 and the text Done.
    OkReply reply;
    TvpToken t;
    if (tvpNextToken(conn, &t) != TVP_SUCCESS || t.type != TVP_TOK_OPEN) return reply;
    TvpToken code, close, text;
    if (tvpNextToken(conn, &code) != TVP_SUCCESS || code.type == TVP_TOK_EOL) return reply;
    std::string c(code.text, code.length);
    if (tvpNextToken(conn, &close) != TVP_SUCCESS || close.type != TVP_TOK_CLOSE) return reply;
    if (tvpNextToken(conn, &text) != TVP_SUCCESS || text.type != TVP_TOK_STRING) return reply;
    // A code of more than 16 bytes is left out, while the text after it is still used.
    if (c.size() <= 16) reply.code = c;
    reply.text.assign(text.text, text.length);
    return reply;
}

// "%" is allowed only as the first character: "%user" is a name, "us%er" is not.
bool nameStart(UChar32 c) { return c == '_' || c == '%' || u_isalpha(c); }
bool nameChar(UChar32 c) { return c == '_' || u_isalnum(c); }

} // namespace

void appChangePassword(Request* r, const ServerEntry& server) {
    // Taken before any other work, so the time spent on connecting counts towards the delay after
    // a wrong password.
    uint32_t started = sysMillis();
    const ChangePasswordSpec& spec = *server.changePassword;
    // Without a fixed server address the endpoint of the request must name one; the later choice
    // of endpoint relies on this check.
    if (!server.address && (!r->endpoint || r->endpoint->empty())) {
        reqTextPage(r, "404 Not found", "The requested page does not exist");
        return;
    }
    if (spec.httpsOnly && !r->secure) {
        reqTextPage(r, "403 Forbidden", "You must use a secure connection.");
        return;
    }
    bool post = spec.method == 1;
    std::string varUser = spec.varUser.value_or("user");
    std::string varCur = spec.varCurPass.value_or("curpass");
    std::string varNew = spec.varNewPass.value_or("newpass");
    // A name configured as empty is treated like one not configured, since no request variable
    // could be found under it.
    if (varUser.empty()) varUser = "user";
    if (varCur.empty()) varCur = "curpass";
    if (varNew.empty()) varNew = "newpass";
    Secret user, current, fresh;
    /* A value that does not fit is refused, never cut: a cut password would be set as
     * an unknown prefix of the one the user chose. */
    if ((post && r->method != REQ_POST) || readValue(r, post, varUser, &user) != 1 ||
        readValue(r, post, varCur, &current) != 1 || readValue(r, post, varNew, &fresh) != 1) {
        reqTextPage(r, "400 Bad Request", "Not enough data passed.");
        return;
    }
    const char* endpoint = server.address ? server.address->c_str() : r->endpoint->c_str();
    /* As at the logon page: with half the workers held after failures, the password
     * is not tried. */
    SrvHold hold;
    if (!hold.taken) {
        appLog(r, 2, "Too many failed logons are being held: password change refused for now");
        reqTextPage(r, "503 Service Unavailable",
                    "Too many logons at this moment, please try again shortly");
        return;
    }
    TvpConn* conn = nullptr;
    int code = appTvpConnect(r, &server, user.text.c_str(), current.text.c_str(), &conn);
    if (code == TVP_E_REFUSED) {
        /* As at the logon page: a wrong password is answered late, so that guessing
         * through this endpoint is no faster. */
        uint32_t spent = sysMillis() - started;
        // Only the remainder is waited: if a third of kChpassFailHold has passed, two thirds are
        // left. The subtraction is unsigned and stays right when the clock wraps, and the first
        // test keeps the remainder from going below zero.
        if (spent < kChpassFailHold && !srvPause(kChpassFailHold - spent)) return;
        answer(r, spec.results[CPW_AUTHFAIL],
               spec.results[CPW_AUTHFAIL].body.value_or("Authentication failed"));
        return;
    }
    if (code != TVP_SUCCESS) {
        reqTextPage(r, "500 Internal server error", "Failed to connect to the TVP server.");
        return;
    }
    TvpCmd* cmd = tvpCmdCompile(-1, "SET USER ? PASSWORD ?");
    int status = -1;
    // The steps stop at the first failure, so no argument is set on a null command. The new
    // password travels as a borrowed literal and fresh outlives the command, which is freed right
    // after the send.
    bool failed = cmd == nullptr ||
                  tvpCmdSetArg(cmd, 0, TVP_ARG_QUOTED, -1, user.text.c_str()) != 0 ||
                  tvpCmdSetArg(cmd, 1, TVP_ARG_LITERAL | TVP_ARG_BORROWED,
                               static_cast<int>(fresh.text.size()), fresh.text.data()) != 0 ||
                  tvpCmdSend(conn, cmd) != TVP_SUCCESS;
    tvpCmdFree(cmd);
    // Untagged lines can come before the final status and are passed over. Only a tagged status or
    // a failed read ends the loop.
    while (!failed) {
        if (tvpReadStatus(conn, &status) != TVP_SUCCESS) {
            failed = true;
            break;
        }
        if (status != TVP_UNTAGGED) break;
    }
    if (failed || (status != TVP_OK && status != TVP_NO)) {
        tvpClose(conn);
        reqTextPage(r, "500 Internal server error", nullptr);
        return;
    }
    if (status == TVP_NO) {
        tvpClose(conn);
        appLog(r, 4, "Failed to change password for user %s on server %s", user.text.c_str(),
               endpoint);
        answer(r, spec.results[CPW_BADPSWD],
               spec.results[CPW_BADPSWD].body.value_or("Bad new password"));
        return;
    }
    // The rest of the line has to be read before tvpClose. The reply holds its own copies, so it
    // can be used after the connection is gone.
    OkReply reply = readOkLine(conn);
    tvpClose(conn);
    appLog(r, 3, "The password for user %s on server %s has been changed", user.text.c_str(),
           endpoint);
    std::string text;
    if (spec.results[CPW_SUCCESS].body)
        text = appTemplateExpand(*spec.results[CPW_SUCCESS].body, resolveReply, &reply);
    // Covers a missing body as well as a template that expands to nothing, such as "${text}" when
    // the server sent no text.
    if (text.empty()) text = "ok";
    answer(r, spec.results[CPW_SUCCESS], text);
}

std::string appTemplateExpand(std::string_view text, TemplateResolver resolver, void* context,
                              size_t limit) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find("${", i);
        if (open == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, open - i));
        size_t close = text.find('}', open + 2);
        std::string_view inner = close == std::string_view::npos
                                     ? std::string_view()
                                     : text.substr(open + 2, close - open - 2);
        // Empty braces and a missing "}" both leave inner empty, so neither flag is set and the
        // "${" is kept as text.
        bool numbered = !inner.empty(), named = !inner.empty();
        for (char c : inner)
            if (c < '0' || c > '9') numbered = false;
        if (!numbered && named) {
            int32_t at = 0, n = static_cast<int32_t>(inner.size());
            bool first = true, underscoresOnly = true;
            while (at < n && named) {
                UChar32 c;
                U8_NEXT(reinterpret_cast<const uint8_t*>(inner.data()), at, n, c);
                // U8_NEXT gives a negative value for malformed UTF-8, which rules the name out
                // before the character tests.
                if (c < 0 || !(first ? nameStart(c) : nameChar(c))) named = false;
                if (c != '_') underscoresOnly = false;
                first = false;
            }
            // "${_}" and "${__}" are plain text, while "${_a}" is a name.
            if (underscoresOnly) named = false;
        }
        if (close == std::string_view::npos || (!numbered && !named)) {
            /* Not a placeholder: "${" stays, and the text goes on after it. */
            out.append("${");
            // Only the two opening bytes are passed, so a placeholder inside the rejected part is
            // still found: "${${code}" gives "${" followed by the value of code.
            i = open + 2;
            continue;
        }
        // The value goes to the output and is not scanned again, so a "${" in a server's text is
        // not expanded. Without a resolver or a value the placeholder disappears.
        if (resolver != nullptr)
            if (std::optional<std::string> value = resolver(context, numbered, inner))
                out += *value;
        i = close + 1;
    }
    if (limit != 0 && out.size() > limit) {
        // A cut inside a UTF-8 character moves back to its first byte. With a limit of 2, an "a"
        // followed by a two-byte letter has a continuation byte at index 2, so the cut goes to 1
        // and only "a" remains. A limit of 0 means none.
        size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return out;
}
