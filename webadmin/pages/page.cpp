/* webadmin/pages/page -- the helpers all management pages share: menu, notifications,
 * running commands, the saved notice, search and paging, text for result documents
 * and the listing of a user's settings. Request threads; the apply counter is atomic. */
#include "webadmin/pages/page.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include <unicode/utf8.h>

#include "common/base/text.h"
#include "webadmin/fcgi/request.h"
#include "webadmin/pages/vcard.h"
#include "webadmin/site/sess.h"

namespace {

// Each save takes the next value, so the first token of a process is 1. Tokens need not be secret
// or lasting: pageSavedCheck only compares the cookie with the copy kept in the same session.
std::atomic<unsigned> g_applyCounter{0};

constexpr char kReplacement[] = "\xEF\xBF\xBD"; /* U+FFFD */

// The gap between the second and third range keeps out the surrogates, and the end at 0xFFFD keeps
// out U+FFFE and U+FFFF. NUL is not allowed either, which pageSetProp relies on.
bool allowedInXml(UChar32 c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The list is fixed here, so unlike isspace it does not change with the locale and takes negative
// char values without harm.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string tokenText(const TvpToken* t) { return std::string(t->text, t->length); }

/* The level words of tvpFlags 1 to 3. */
const char* levelWord(unsigned level) {
    // Any other level, 0 included, gives none, and pageMenu then leaves the "level" attribute out.
    switch (level) {
    case 1:
        return "user";
    case 2:
        return "oper";
    case 3:
        return "admin";
    }
    return nullptr;
}

bool readToken(TvpConn* conn, TvpToken* t) { return tvpNextToken(conn, t) == TVP_SUCCESS; }

/* A decimal 64-bit number, the whole text. */
bool parseNumber(const TvpToken* t, uint64_t* out) {
    // The largest 64-bit number, 18446744073709551615, has 20 digits. Longer texts are refused
    // even when the extra digits are leading zeros.
    if (t->length == 0 || t->length > 20) return false;
    uint64_t v = 0;
    for (uint32_t i = 0; i < t->length; ++i) {
        char c = t->text[i];
        if (c < '0' || c > '9') return false;
        uint64_t next = v * 10 + static_cast<unsigned>(c - '0');
        // Dividing back detects a wrapped product. For 18446744073709551616, v is
        // 1844674407370955161 before the last digit, next wraps to 0, and 0 / 10 is not v.
        if (next / 10 != v) return false;
        v = next;
    }
    *out = v;
    return true;
}

/* The settings lines of "SET USER ?" and their elements. */
enum { UV_FLAGS, UV_LIMIT, UV_USED, UV_COPYTO, UV_DEPTHMAX, UV_LOGINTIME };
// The order must match the UV_ values above, because the index wordIndex finds here is used
// directly in the switch of userViewLine.
constexpr char kUserViewWords[] = "FLAGS LIMIT USED COPYTO DEPTHMAX LOGINTIME";

/* One untagged line of the settings; its first token (an atom) is in hand. */
void userViewLine(TvpConn* conn, xmlNodePtr parent, const TvpToken* first, int* editable) {
    // An unknown word or a line without a value adds nothing and is no error, so the listing in
    // userView goes on with the next line.
    int word = wordIndex(-1, kUserViewWords, static_cast<int>(first->length), first->text);
    TvpToken t;
    if (word < 0 || !readToken(conn, &t)) return;
    switch (word) {
    case UV_FLAGS: {
        if (t.type != TVP_TOK_STRING) return;
        xmlNodePtr flags = xmlNewChild(parent, nullptr, BAD_CAST "flags", nullptr);
        if (flags == nullptr) return;
        // The copy stays alive for the whole loop, since cursor and start point into it.
        std::string text = tokenText(&t);
        int remaining = static_cast<int>(text.size());
        const char* cursor = text.c_str();
        const char* start;
        int length;
        while (wordNext(&remaining, &cursor, &length, &start)) {
            pageTextChild(flags, "flag", std::string_view(start, static_cast<size_t>(length)));
            // This only ever raises 0 to 1. A nonzero value from the caller stays, and one
            // matching flag is enough. userView hands the result to vcardView, so the settings
            // have to be read before the card is shown.
            if (*editable == 0 && wordIndex(-1, "OPER ADMIN VCEDIT", length, start) >= 0)
                *editable = 1;
        }
        break;
    }
    case UV_LIMIT:
    case UV_USED: {
        uint64_t bytes;
        // A value that is not a plain number leaves the element out altogether, rather than
        // showing a wrong or empty size.
        if (t.type != TVP_TOK_ATOM || !parseNumber(&t, &bytes)) return;
        char text[1024];
        formatSize(bytes, sizeof text, text);
        xmlNodePtr e = pageTextChild(parent, word == UV_LIMIT ? "limit" : "used", text);
        /* The exact figure too: a form can show it without the rounding of the text. */
        if (e != nullptr) pageSetProp(e, "bytes", std::to_string(bytes));
        break;
    }
    case UV_COPYTO:
    case UV_DEPTHMAX: {
        // A token of another type still gives the element, with empty text. A value longer than
        // 1023 bytes is cut, and if the cut splits a UTF-8 character, pageTextChild replaces the
        // broken rest.
        char text[1024] = "";
        if (t.type == TVP_TOK_ATOM || t.type == TVP_TOK_STRING) tokenCopy(&t, sizeof text, text);
        pageTextChild(parent, word == UV_COPYTO ? "copy-to" : "depth-max", text);
        break;
    }
    case UV_LOGINTIME:
        if (t.type == TVP_TOK_STRING) xmlTokenChild(parent, "login-time", &t);
        break;
    }
}

} // namespace

/* ---- text ---- */

std::string pageXmlText(std::string_view text) {
    std::string out;
    // Only a first guess at the size: a replacement takes three bytes, so a text with one control
    // character, such as "a", 0x01, "b", grows from 3 bytes to 5.
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = 0, n = static_cast<int32_t>(text.size());
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past the character, or past the ill-formed bytes with c negative. The
        // loop therefore always advances, and start to i is exactly what a valid character
        // occupies.
        U8_NEXT(s, i, n, c);
        if (c < 0 || !allowedInXml(c))
            out += kReplacement;
        else
            out.append(text.data() + start, static_cast<size_t>(i - start));
    }
    return out;
}

// The text is added as a node of its own, because the content argument of xmlNewChild would have
// "&" read as the start of an entity. A null parent gives null, so calls can be chained without a
// check between. When adding the text fails, the empty element stays in the tree although none is
// returned.
xmlNodePtr pageTextChild(xmlNodePtr parent, const char* name, std::string_view text) {
    if (parent == nullptr) return nullptr;
    xmlNodePtr e = xmlNewChild(parent, nullptr, BAD_CAST name, nullptr);
    if (e == nullptr) return nullptr;
    std::string safe = pageXmlText(text);
    if (!safe.empty()) {
        xmlNodePtr t = xmlNewTextLen(BAD_CAST safe.data(), static_cast<int>(safe.size()));
        if (t == nullptr || xmlAddChild(e, t) == nullptr) {
            xmlFreeNode(t);
            return nullptr;
        }
    }
    return e;
}

int pageSetProp(xmlNodePtr element, const char* name, std::string_view text) {
    if (element == nullptr) return 0;
    // A NUL inside the text has become U+FFFD by now, so c_str() cannot end the value early.
    std::string safe = pageXmlText(text);
    return xmlSetProp(element, BAD_CAST name, BAD_CAST safe.c_str()) != nullptr;
}

xmlNodePtr xmlTokenChild(xmlNodePtr parent, const char* name, const TvpToken* token) {
    return pageTextChild(parent, name, std::string_view(token->text, token->length));
}

int xmlTokenProp(xmlNodePtr element, const char* name, const TvpToken* token) {
    return pageSetProp(element, name, std::string_view(token->text, token->length));
}

xmlNodePtr xmlCDataChild(xmlNodePtr parent, const char* name, int length, const char* text) {
    if (parent == nullptr) return nullptr;
    xmlNodePtr e = xmlNewChild(parent, nullptr, BAD_CAST name, nullptr);
    if (e == nullptr) return nullptr;
    std::string safe;
    // With no text, safe stays empty and an empty CDATA section is still added, so the element has
    // the same shape either way.
    if (text != nullptr)
        safe = pageXmlText(length < 0 ? std::string_view(text)
                                      : std::string_view(text, static_cast<size_t>(length)));
    xmlNodePtr c =
        xmlNewCDataBlock(parent->doc, BAD_CAST safe.data(), static_cast<int>(safe.size()));
    if (c == nullptr || xmlAddChild(e, c) == nullptr) {
        xmlFreeNode(c);
        return nullptr;
    }
    return e;
}

char* tokenCopy(const TvpToken* token, size_t size, char* buffer) {
    // With no room even for the terminator the buffer is left untouched; this also keeps size - 1
    // below from wrapping.
    if (size == 0) return buffer;
    size_t n = token->length < size - 1 ? token->length : size - 1;
    memcpy(buffer, token->text, n);
    buffer[n] = '\0';
    return buffer;
}

// Writing in place works because out never passes in: a blank is written only after at least one
// was skipped. For "  a \t b " the result is "a b" with length 3.
char* squeezeSpaces(char* text, size_t* lengthOut) {
    const char* in = text;
    char* out = text;
    while (isBlank(*in))
        ++in;
    bool blank = false;
    for (; *in != '\0'; ++in) {
        if (isBlank(*in)) {
            blank = true;
            continue;
        }
        // The blank is held back until another word follows, which is how white space at the end
        // disappears.
        if (blank) *out++ = ' ';
        blank = false;
        *out++ = *in;
    }
    *out = '\0';
    if (lengthOut != nullptr) *lengthOut = static_cast<size_t>(out - text);
    return text;
}

/* ---- page parts ---- */

xmlNodePtr pageMenu(PageCall* pc, const char* current) {
    // Without a connection the "common" menu is left out, but the "part" element is still made and
    // returned.
    TvpConn* conn = pageTvp(pc);
    if (conn != nullptr) {
        xmlNodePtr common = xmlNewChild(pc->root, nullptr, BAD_CAST "common", nullptr);
        const char* name = tvpUser(conn);
        xmlNodePtr user = pageTextChild(common, "user", name != nullptr ? name : "");
        if (user == nullptr) return nullptr;
        unsigned level = tvpFlags(conn) & TVP_LEVEL_MASK;
        if (const char* word = levelWord(level)) xmlSetProp(user, BAD_CAST "level", BAD_CAST word);
        auto item = [&](const char* word) {
            xmlNodePtr part = xmlNewTextChild(common, nullptr, BAD_CAST "part", BAD_CAST word);
            if (part != nullptr && strcmp(word, current) == 0)
                xmlSetProp(part, BAD_CAST "current", BAD_CAST "1");
        };
        item("profile");
        // Level 2 gets profile, domain, ab and log; level 3 also gets spam and banip. Everyone
        // else gets profile and ab. Items tied to a module appear only when the server reports it.
        if (level == 2 || level == 3) {
            item("domain");
            if (level == 3 && tvpHasModule(conn, -1, "SPAMCHK")) item("spam");
            if (tvpHasModule(conn, -1, "AB")) item("ab");
            if (level == 3 && tvpHasModule(conn, -1, "BanIP")) item("banip");
            item("log");
        } else if (tvpHasModule(conn, -1, "AB")) {
            item("ab");
        }
    }
    // This "part" is a child of the root and holds the page's output, unlike the menu entries of
    // the same name under "common".
    xmlNodePtr part = xmlNewChild(pc->root, nullptr, BAD_CAST "part", nullptr);
    if (part == nullptr || !pageSetProp(part, "name", current)) return nullptr;
    return part;
}

xmlNodePtr pageNotify(PageCall* pc, int type, const char* msgId) {
    if (type != PAGE_WARNING && type != PAGE_INFORMATION) return nullptr;
    xmlNodePtr n = xmlNewChild(pc->root, nullptr, BAD_CAST "notification", nullptr);
    if (n == nullptr) return nullptr;
    if (msgId != nullptr) pageSetProp(n, "msg-id", msgId);
    xmlSetProp(n, BAD_CAST "type", BAD_CAST(type == PAGE_WARNING ? "warning" : "information"));
    return n;
}

// The status must have been read already, and nothing after it. For (X 1) "no", the code X becomes
// the msg-id, the 1 is skipped, and "no" becomes the content.
int pageReplyNotify(PageCall* pc, const char* logPrefix) {
    TvpConn* conn = pageTvp(pc);
    TvpToken t;
    if (conn == nullptr || !readToken(conn, &t)) return 0;
    std::string msgId;
    if (t.type == TVP_TOK_OPEN) {
        TvpToken code;
        if (!readToken(conn, &code)) return 0;
        // Empty parentheses give no msg-id; the text is read from the token after them.
        if (code.type == TVP_TOK_CLOSE) {
            if (!readToken(conn, &t)) return 0;
        } else {
            // A longer code is dropped, not cut, and the warning then appears without a msg-id.
            if (code.type == TVP_TOK_ATOM && code.length <= 117)
                msgId = "TVP-CODE:" + tokenText(&code);
            t = code;
            while (t.type != TVP_TOK_EOL) {
                // The bracket is noted before the next read, so on leaving the loop t is already
                // the token after it.
                bool close = t.type == TVP_TOK_CLOSE;
                if (!readToken(conn, &t)) return 0;
                if (close) break;
            }
        }
    }
    xmlNodePtr n = pageNotify(pc, PAGE_WARNING, msgId.empty() ? nullptr : msgId.c_str());
    if (n == nullptr) return 0;
    // Any other token, or the end of the line, still leaves the warning, but without content and
    // without a log entry.
    if (t.type == TVP_TOK_STRING) {
        std::string safe = pageXmlText(std::string_view(t.text, t.length));
        xmlNodeAddContentLen(n, BAD_CAST safe.data(), static_cast<int>(safe.size()));
        appLog(pc->request, 2, "%s, server error reply: %.*s", logPrefix,
               static_cast<int>(t.length), t.text);
    }
    return 1;
}

int pageRun(PageCall* pc, TvpCmd* cmd, const char* logPrefix, const char* extraMsgId) {
    TvpConn* conn = pageTvp(pc);
    int code = conn != nullptr ? tvpCmdSend(conn, cmd) : TVP_E_LOST;
    // The command is freed before its result is examined, so callers must not free it after this
    // call on any path.
    tvpCmdFree(cmd);
    if (code == TVP_E_INVALID) {
        /* A value the command cannot carry (a line break in a text): the user's input,
         * not the connection, is at fault. */
        pageNotify(pc, PAGE_WARNING, "invalid-value");
        return 2;
    }
    if (code != TVP_SUCCESS) return 1;
    int status;
    if (pageFinalStatus(conn, &status) != TVP_SUCCESS) return 1;
    if (status == TVP_OK) return 0;
    if (!pageReplyNotify(pc, logPrefix)) return 1;
    if (extraMsgId != nullptr && pageNotify(pc, PAGE_WARNING, extraMsgId) == nullptr) return 1;
    return 2;
}

std::string pageNoText(TvpConn* conn) {
    TvpToken t;
    if (!readToken(conn, &t)) return {};
    std::string code;
    if (t.type == TVP_TOK_OPEN) {
        bool first = true;
        while (readToken(conn, &t) && t.type != TVP_TOK_EOL) {
            if (t.type == TVP_TOK_CLOSE) {
                // A failed read is turned into the end of the line, so the code found so far is
                // returned.
                if (!readToken(conn, &t)) t.type = TVP_TOK_EOL;
                break;
            }
            if (first && t.type == TVP_TOK_ATOM) code = tokenText(&t);
            first = false;
        }
    }
    // A literal of more than 4096 bytes is not used as the text; the code is returned instead.
    if (t.type == TVP_TOK_STRING || t.type == TVP_TOK_ATOM ||
        (t.type == TVP_TOK_LITERAL && t.length <= 4096))
        return tokenText(&t);
    return code;
}

int pageSetNameArg(TvpCmd* cmd, int index, const char* name) {
    if (name == nullptr) return 2;
    int kind = tvpIsAtom(strlen(name), name) ? TVP_ARG_RAW : TVP_ARG_QUOTED;
    return tvpCmdSetArg(cmd, index, kind, -1, name);
}

// Cookie and session get the same token before the redirect is answered, so that pageSavedCheck
// can match them on the next request.
int pageSavedRedirect(PageCall* pc) {
    unsigned token = ++g_applyCounter;
    std::string text = std::to_string(token);
    reqSetCookie(pc->request, "apply", text.c_str(), 0, nullptr, nullptr, REQ_COOKIE_HTTPONLY);
    sessSetInt(pc->session, "apply", token);
    return reqRedirect(pc->request, nullptr);
}

int pageSavedCheck(PageCall* pc) {
    char* cookie = reqGetCookie(pc->request, "apply");
    if (cookie == nullptr) return 0;
    uint32_t stored = 0;
    char* end = nullptr;
    unsigned long value = strtoul(cookie, &end, 10);
    // strtoul alone would accept leading blanks and a sign, hence the test of the first character.
    // The value "deleted", set below, fails here too.
    bool number = end != cookie && *end == '\0' && cookie[0] >= '0' && cookie[0] <= '9';
    free(cookie);
    // On a mismatch neither the cookie nor the session value is touched.
    if (!number || !sessGetInt(pc->session, "apply", &stored) || stored != value) return 0;
    pageNotify(pc, PAGE_INFORMATION, "saved");
    reqSetCookie(pc->request, "apply", "deleted", 1, nullptr, nullptr, 0);
    sessDelete(pc->session, "apply");
    return 1;
}

void pageSearchSpec(const Request* request, SearchSpec* spec) {
    *spec = SearchSpec{};
    const char* p = reqQuery(request, "p");
    // Figures at the start are enough: "12x" gives page 12, while "-3" leaves page 0.
    if (p != nullptr && *p >= '0' && *p <= '9')
        spec->page = static_cast<unsigned>(strtoul(p, nullptr, 10));
    const char* ss = reqQuery(request, "ss");
    const char* st = reqQuery(request, "st");
    // A search needs both variables, otherwise all its fields keep their defaults. The length test
    // also matters for strchr, which would find the terminator of an empty st.
    if (ss == nullptr || *ss == '\0' || st == nullptr || strlen(st) != 1 ||
        strchr("sec", *st) == nullptr)
        return;
    spec->text = ss;
    spec->letter = *st;
    spec->word = *st == 's' ? "START" : *st == 'e' ? "END" : "CONTAIN";
}

int pageReadList(PageCall* pc, const char* logPrefix, int (*line)(PageCall* pc, void* context),
                 void* context, bool* more) {
    TvpConn* conn = pageTvp(pc);
    *more = false;
    unsigned lines = 0;
    for (;;) {
        int status;
        if (conn == nullptr || tvpReadStatus(conn, &status) != TVP_SUCCESS) return 1;
        if (status == TVP_OK) return 0;
        if (status != TVP_UNTAGGED) return pageReplyNotify(pc, logPrefix) ? 2 : 1;
        if (++lines > kListPageSize) {
            *more = true;
            return 0;
        }
        if (!line(pc, context)) return 1;
    }
}

namespace {

// The shared body of the two functions below, which differ only in send. Any earlier failure skips
// sending, and its code is returned.
int quotedCommand(PageCall* pc, const char* command, const char* value,
                  int (*send)(TvpConn*, TvpCmd*)) {
    TvpConn* conn = pageTvp(pc);
    TvpCmd* cmd = tvpCmdCompile(-1, command);
    int code = conn == nullptr  ? TVP_E_LOST
               : cmd == nullptr ? TVP_E_NOMEM
                                : tvpCmdSetArg(cmd, 0, TVP_ARG_QUOTED, -1, value);
    if (code == TVP_SUCCESS) code = send(conn, cmd);
    tvpCmdFree(cmd);
    return code;
}

} // namespace

int pageSendQuoted(PageCall* pc, const char* command, const char* value) {
    return quotedCommand(pc, command, value, tvpCmdSend);
}

int pageQueueQuoted(PageCall* pc, const char* command, const char* value) {
    return quotedCommand(pc, command, value, tvpCmdQueue);
}

// *status counts only when the result is TVP_SUCCESS. A read failure ends the loop as well, so a
// lost connection cannot keep it running.
int pageFinalStatus(TvpConn* conn, int* status) {
    int code;
    do {
        code = tvpReadStatus(conn, status);
    } while (code == TVP_SUCCESS && *status == TVP_UNTAGGED);
    return code;
}

int userView(PageCall* pc, xmlNodePtr parent, int editable, const char* userName) {
    TvpConn* conn = pageTvp(pc);
    /* The settings and the card are asked for in one write (one wake-up of the server
     * instead of two, one round trip less): the card's reply is read after the
     * settings', or dropped by the next command when the settings were refused. */
    if (conn == nullptr || tvpDrain(conn) != TVP_SUCCESS ||
        pageQueueQuoted(pc, "SET USER ?", userName) != TVP_SUCCESS)
        return 0;
    // A failure to queue the card does not stop the settings; vcardView is told through
    // cardQueued.
    bool cardQueued = vcardQueue(pc, userName) == TVP_SUCCESS;
    for (;;) {
        int status;
        if (tvpReadStatus(conn, &status) != TVP_SUCCESS) return 0;
        if (status == TVP_OK) break;
        // A refusal whose warning could be added returns 1: the page is shown with that warning
        // and without the card.
        if (status != TVP_UNTAGGED) return pageReplyNotify(pc, "SET USER ?");
        TvpToken first;
        if (readToken(conn, &first) && first.type == TVP_TOK_ATOM)
            userViewLine(conn, parent, &first, &editable);
    }
    return vcardView(pc, parent, editable, userName, cardQueued);
}
