/* webadmin/pages/vcard -- vCards on pages: the view, the save (built from the form and
 * merged into the stored card) and the download. Request threads; nothing shared. */
#include "webadmin/pages/vcard.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "common/base/text.h"
#include "common/base/uri.h"
#include "webadmin/fcgi/request.h"
#include "webadmin/pages/page.h"
#include "webadmin/pages/pages.h"

// The index of a name here is its F_ number below and its place in the array that vcardBuild
// takes. vcardSave reads the posted fields in this order, so a name moved or added here needs the
// same change in the enum and in kVcardFields.
const char* const kVcardFormFields[kVcardFields] = {
    "N-family", "N-given",  "N-mid",    "N-pref",   "N-suff", "FN",    "ORG",  "ORG-dep",
    "TEL-home", "TEL-work", "TEL-cell", "NICKNAME", "TITLE",  "EMAIL", "NOTE",
};

namespace {

enum {
    F_NFAMILY,
    F_NGIVEN,
    F_NMID,
    F_NPREF,
    F_NSUFF,
    F_FN,
    F_ORG,
    F_ORGDEP,
    F_TELHOME,
    F_TELWORK,
    F_TELCELL,
    F_NICKNAME,
    F_TITLE,
    F_EMAIL,
    F_NOTE
};

// listCard works with the places of the words in this list: N is 0, ORG 1, TEL 2 and EMAIL 6. A
// word put in before one of these shifts the numbers it compares with.
const char kShownNames[] = "N ORG TEL FN NICKNAME TITLE EMAIL NOTE";
const char kTelKinds[] = "HOME WORK CELL";

bool empty(const char* s) { return s == nullptr || *s == '\0'; }

/* The telephone kind a TEL line is shown as (the first of its TYPE values that is one
 * of HOME, WORK, CELL), lower case; "" when none. */
std::string telKind(const VCardProp* p) {
    const char* type = vcParam(p, "TYPE");
    if (type == nullptr) return {};
    std::string_view list(type);
    // The values are tried from the left and the first known kind wins: "VOICE,WORK,CELL" gives
    // "work". After the last item find() returns npos and the loop ends there.
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        if (wordIndex(-1, kTelKinds, static_cast<int>(item.size()), item.data()) >= 0) {
            std::string kind;
            // Blanks and capitals are taken out so that the result equals the tel text of a Slot
            // and completes a form name such as "TEL-home" in listCard.
            for (char c : item)
                if (c != ' ' && c != '\t')
                    kind += static_cast<char>(tolower(static_cast<unsigned char>(c)));
            return kind;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return {};
}

/* Whether an EMAIL line is the one the form shows (not the one with PREF=1). */
bool shownEmail(const VCardProp* p) {
    const char* pref = vcParam(p, "PREF");
    // A line without PREF counts as shown. The EMAIL line of vcardBuild has none, so vcardMerge
    // finds it in the built card.
    return pref == nullptr || strcmp(pref, "1") != 0;
}

/* The slots the form manages, each the first line of its kind. */
struct Slot {
    const char* name; /* property name */
    const char* tel;  /* telephone kind, or none */
};
// vcardMerge walks this table over both cards. The 15 form fields make ten slots, because the five
// name parts share one N line and the organisation shares one ORG line with its department, and a
// line is replaced as a whole.
const Slot kSlots[] = {
    {"FN", nullptr},    {"N", nullptr},    {"ORG", nullptr},      {"TEL", "home"},
    {"TEL", "work"},    {"TEL", "cell"},   {"NICKNAME", nullptr}, {"TITLE", nullptr},
    {"EMAIL", nullptr}, {"NOTE", nullptr},
};

// A TEL line of no known kind and an EMAIL line with PREF=1 match no slot, and this is what keeps
// vcardMerge from replacing or removing them.
bool inSlot(const VCardProp* p, const Slot& slot) {
    if (strcasecmp(p->name, slot.name) != 0) return false;
    if (slot.tel != nullptr) return telKind(p) == slot.tel;
    if (strcasecmp(slot.name, "EMAIL") == 0) return shownEmail(p);
    return true;
}

// Takes the lowest index, so of two work telephones the second one is left alone by vcardMerge.
// The index holds only until a line is removed from the card.
int findSlot(const VCard* card, const Slot& slot) {
    for (int i = 0; i < card->count; ++i)
        if (inSlot(&card->props[i], slot)) return i;
    return -1;
}

/* A value with nothing in it: none, or only the separators of empty components. */
bool blankValue(const char* raw) {
    if (raw == nullptr) return true;
    for (const char* p = raw; *p; ++p)
        if (*p != ';') return false;
    return true;
}

// Output callback of vcWrite. The append can throw when memory runs out; the exception is caught
// here so that it does not pass through the writer, and the 0 reports the failure instead.
int appendOut(size_t length, const char* bytes, void* context) {
    try {
        static_cast<std::string*>(context)->append(bytes, length);
        return 1;
    } catch (...) {
        return 0;
    }
}

// Both the stored and the merged card are written through here, so vcardSave compares two texts
// made by the same writer and not the bytes the server sent.
bool cardText(const VCard* card, std::string* out) {
    out->clear();
    return vcWrite(card, appendOut, out) == VC_OK;
}

struct Literal {
    std::string data;
    bool tooBig = false;
};

// Gets the announced size before the data, so a card over kVcardMax is turned down before memory
// is reserved for it. A 0 from here stops the read, which fetchCard sees as TVP_E_ABORTED.
int literalSize(void* context, uint64_t size) {
    auto* l = static_cast<Literal*>(context);
    if (size > kVcardMax) {
        l->tooBig = true;
        return 0;
    }
    try {
        l->data.reserve(static_cast<size_t>(size));
    } catch (...) {
        return 0;
    }
    return 1;
}

int literalData(void* context, const char* data, size_t length) {
    try {
        static_cast<Literal*>(context)->data.append(data, length);
        return 1;
    } catch (...) {
        return 0;
    }
}

/* The stored card of address. */
enum { STORED_CARD, STORED_NONE, STORED_BROKEN, STORED_FAILED };
struct Stored {
    // The state starts as a failure, so the early returns of fetchCard need not set it. The card
    // starts zeroed and can be freed even if nothing was parsed into it.
    int state = STORED_FAILED;
    VCard card{};
    std::string refusal; /* the server's text when it has none */
    ~Stored() { vcFree(&card); }
};

/* The stored card of address: "VCARD ?" sent here, or queued before (queued). */
void fetchCard(PageCall* pc, const char* address, Stored* out, bool queued) {
    TvpConn* conn = pageTvp(pc);
    int status;
    // With queued set the command is not sent again and only its reply is read. A second send
    // would leave one reply too many on the connection for the next command.
    if ((!queued && pageSendQuoted(pc, "VCARD ?", address) != TVP_SUCCESS) ||
        pageFinalStatus(conn, &status) != TVP_SUCCESS)
        return;
    if (status != TVP_OK) {
        out->refusal = pageNoText(conn);
        out->state = STORED_NONE;
        return;
    }
    Literal literal;
    int code = tvpReadLiteral(conn, literalSize, literalData, &literal);
    // The flag separates a reply that simply holds no literal from a lost connection. The latter
    // falls through to the last check and stays STORED_FAILED, so a save does not take it for an
    // address without a card and overwrite one.
    if (code == TVP_E_PROTOCOL && !(tvpFlags(conn) & TVP_FLAG_IOERROR)) {
        out->state = STORED_NONE; /* OK without a card */
        return;
    }
    if (code == TVP_E_ABORTED) {
        appLog(pc->request, 2, "The vCard of %s is larger than %zu bytes", address, kVcardMax);
        out->state = STORED_BROKEN;
        return;
    }
    if (code != TVP_SUCCESS) return;
    // The card is parsed only after the whole literal is in memory. On a parse error the state is
    // STORED_BROKEN, which vcardView shows read-only and vcardSave refuses to overwrite.
    int parsed = vcParseText(&out->card, literal.data.size(), literal.data.data());
    if (parsed != VC_OK)
        appLog(pc->request, 2, "The vCard of %s cannot be read (%d)", address, parsed);
    out->state = parsed == VC_OK ? STORED_CARD : STORED_BROKEN;
}

void addProp(xmlNodePtr vcard, const char* name, const char* text) {
    // A missing text still gives an element, with empty content, so the page has a prop for each
    // part of a name.
    xmlNodePtr p = xmlCDataChild(vcard, "prop", -1, text != nullptr ? text : "");
    if (p != nullptr) xmlSetProp(p, BAD_CAST "name", BAD_CAST name);
}

void listCard(xmlNodePtr vcard, const VCard* card) {
    for (int i = 0; i < card->count; ++i) {
        const VCardProp* p = &card->props[i];
        if (p->value == nullptr) continue;
        int word = wordIndex(-1, kShownNames, -1, p->name);
        if (word < 0) continue;
        std::string telName;
        if (word == 2) {
            std::string kind = telKind(p);
            // Telephones of another kind have no field on the form and are left out here;
            // vcardMerge keeps them in the stored card.
            if (kind.empty()) continue;
            telName = "TEL-" + kind;
        }
        if (word == 6 && !shownEmail(p)) continue;
        VcValues v;
        // N and ORG are split into their components, the other properties are read as plain text.
        // A line whose values cannot be had is skipped and the rest of the card is still listed.
        if (!vcValues(p, word <= 1, &v)) continue;
        // A line may have fewer components than the form has fields: an ORG with only a name gives
        // null for text(1), which addProp turns into an empty ORG-dep.
        auto text = [&](int i) { return i < v.count ? v.texts[i] : nullptr; };
        if (word == 0) {
            const char* names[] = {"N-family", "N-given", "N-mid", "N-pref", "N-suff"};
            for (int k = 0; k < 5; ++k)
                addProp(vcard, names[k], text(k));
        } else if (word == 1) {
            addProp(vcard, "ORG", text(0));
            addProp(vcard, "ORG-dep", text(1));
        } else if (word == 2) {
            addProp(vcard, telName.c_str(), text(0));
        } else {
            addProp(vcard, p->name, text(0));
        }
        // The texts belong to v, so they are freed only after the last addProp has used them.
        vcValuesFree(&v);
    }
}

/* A field of the form: 1 read (maybe empty), 0 longer than the limit. */
int readField(const Request* r, const char* name, std::string* out) {
    out->clear();
    const FormVar* var = reqFindVar(r->form.get(), nullptr, name);
    // A field that was not posted reads as empty, and an empty field removes its line in
    // vcardMerge. A form must therefore post all the fields it was given, not just the changed
    // ones.
    if (var == nullptr) return 1;
    StrBuf buffer{};
    int code = reqReadVar(r->form.get(), var, kVcardFieldMax, &buffer);
    if (code == 0 && buffer.text != nullptr) out->assign(buffer.text, buffer.length);
    sbFree(&buffer);
    return code == 3 ? 0 : 1;
}

struct Download {
    Request* request;
    bool headers = false;
    bool ok = true;
};

int downloadSize(void* context, uint64_t size) {
    auto* d = static_cast<Download*>(context);
    // Once this is set vcardPage no longer answers with an error page, since the response is
    // already that of the card.
    d->headers = true;
    return reqHeaderF(d->request, "Content-Length: %llu", static_cast<unsigned long long>(size));
}

int downloadData(void* context, const char* data, size_t length) {
    auto* d = static_cast<Download*>(context);
    if (!d->ok) return 1; /* the browser went away: read the rest and drop it */
    d->ok = reqWrite(d->request, length, data) != 0;
    // A failed write is kept in ok and not returned, so that the literal is read to its end and
    // the connection is not left in the middle of a reply.
    return 1;
}

/* The domain of an address (after its last "@"), or "". */
std::string_view domainOf(std::string_view address) {
    size_t at = address.rfind('@');
    return at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
}

} // namespace

int vcardBuild(VCard* card, const char* address, int count, const char* const* fields) {
    if (count != kVcardFields || fields == nullptr) return VCARD_NONAME;
    // Null and "" are made the same here, so the code below tests for one kind of empty field.
    auto field = [&](int i) -> const char* { return empty(fields[i]) ? nullptr : fields[i]; };
    std::string fn;
    // The first name found in this order becomes FN: with no FN field, "Ann" and "Lee" give "Ann
    // Lee", "Lee" alone gives "Lee", and a form with no names falls back to the nickname and then
    // the address.
    if (field(F_FN)) {
        fn = field(F_FN);
    } else if (field(F_NGIVEN) && field(F_NFAMILY)) {
        fn = std::string(field(F_NGIVEN)) + " " + field(F_NFAMILY);
        // Two fields of up to 1024 bytes and a space could make 2049 bytes, so the joined name is
        // held below the limit of a single field.
        if (fn.size() > 1023) fn.resize(1023);
    } else if (field(F_NGIVEN) || field(F_NFAMILY)) {
        fn = field(F_NGIVEN) ? field(F_NGIVEN) : field(F_NFAMILY);
    } else if (field(F_NICKNAME)) {
        fn = field(F_NICKNAME);
    } else if (!empty(address)) {
        fn = address;
    } else {
        return VCARD_NONAME;
    }
    // Also takes the null of a failed vcAddText, so one check after each line covers both the line
    // and its parameter.
    auto charset = [](VCardProp* p, const char* text) {
        return p != nullptr && (isAscii(-1, text) || vcSetParam(p, "CHARSET", "UTF-8") == VC_OK);
    };
    VCardProp* p = vcAddText(card, "FN", -1, fn.c_str());
    if (!charset(p, fn.c_str())) return VCARD_NOMEM;
    const char* n[] = {field(F_NFAMILY), field(F_NGIVEN), field(F_NMID), field(F_NPREF),
                       field(F_NSUFF)};
    // Lines are added for empty fields too. vcardMerge needs the blank line to know that the user
    // cleared the field; without it the old value would stay.
    p = vcAddStruct(card, "N", 5, n);
    if (p == nullptr || vcSetParam(p, "CHARSET", "UTF-8") != VC_OK) return VCARD_NOMEM;
    const char* org[] = {field(F_ORG), field(F_ORGDEP)};
    // The second component is written only when there is a department, so an organisation alone
    // does not end in an empty part.
    p = vcAddStruct(card, "ORG", field(F_ORGDEP) ? 2 : 1, org);
    if (p == nullptr || vcSetParam(p, "CHARSET", "UTF-8") != VC_OK) return VCARD_NOMEM;
    const struct {
        int field;
        const char* type;
    } tels[] = {{F_TELHOME, "home"}, {F_TELWORK, "work"}, {F_TELCELL, "cell"}};
    for (const auto& t : tels) {
        p = vcAddText(card, "TEL", -1, field(t.field));
        // The TYPE is what telKind reads later: without it vcardMerge would match the line to no
        // slot and drop the number the user typed.
        if (p == nullptr || vcSetParam(p, "TYPE", t.type) != VC_OK) return VCARD_NOMEM;
    }
    const struct {
        int field;
        const char* name;
    } texts[] = {
        {F_NICKNAME, "NICKNAME"}, {F_TITLE, "TITLE"}, {F_EMAIL, "EMAIL"}, {F_NOTE, "NOTE"}};
    for (const auto& t : texts) {
        p = vcAddText(card, t.name, -1, field(t.field));
        if (!charset(p, field(t.field) ? field(t.field) : "")) return VCARD_NOMEM;
    }
    return VCARD_BUILT;
}

int vcardMerge(VCard* stored, const VCard* built) {
    // Both cards are searched anew for each slot, because a removal in an earlier round can shift
    // the lines behind it.
    for (const Slot& slot : kSlots) {
        int b = findSlot(built, slot);
        if (b < 0) continue;
        const VCardProp* from = &built->props[b];
        int at = findSlot(stored, slot);
        // FN is exempt, so the merge never removes the display name; the others go when their
        // value is blank, for example an N of ";;;;".
        bool blank = blankValue(from->value) && strcmp(slot.name, "FN") != 0;
        if (at >= 0) {
            if (blank)
                vcRemove(stored, at);
            else if (!vcSetRaw(&stored->props[at], from->value))
                return 0;
        } else if (!blank && vcAppendCopy(stored, from) == nullptr) {
            return 0;
        }
    }
    return 1;
}

int vcardView(PageCall* pc, xmlNodePtr parent, int editable, const char* address,
              bool queued) {
    Stored stored;
    fetchCard(pc, address, &stored, queued);
    if (stored.state == STORED_FAILED) return 0;
    xmlNodePtr vcard = xmlNewChild(parent, nullptr, BAD_CAST "vcard", nullptr);
    if (vcard == nullptr) return 0;
    if (stored.state == STORED_BROKEN) {
        // Saving is closed off in the page as well, in line with vcardSave, which refuses such a
        // card. One over the size limit was not parsed at all, so it lists no fields.
        editable = 0;
        pageNotify(pc, PAGE_WARNING, "vcard-unreadable");
    }
    if (!editable) xmlSetProp(vcard, BAD_CAST "read-only", BAD_CAST "1");
    if (stored.state == STORED_NONE) {
        appLog(pc->request, 2, "VCARD, server error reply: %s", stored.refusal.c_str());
        // Having no card is not a failure: the empty vcard element is returned without read-only
        // when editable is set, so a first card can be entered.
        return 1;
    }
    listCard(vcard, &stored.card);
    return 1;
}

int vcardQueue(PageCall* pc, const char* address) {
    return pageQueueQuoted(pc, "VCARD ?", address);
}

int vcardSave(PageCall* pc, const char* address) {
    Request* r = pc->request;
    if (r->form == nullptr || reqFindVar(r->form.get(), nullptr, "N-family") == nullptr)
        return VCARD_NOFORM;
    std::string values[kVcardFields];
    const char* fields[kVcardFields];
    for (int i = 0; i < kVcardFields; ++i) {
        // All fields are read before the server is asked, so a value that is too long ends the
        // save without a command being sent.
        if (!readField(r, kVcardFormFields[i], &values[i])) {
            /* Cutting or dropping what the user typed would lose it without a word. */
            pageNotify(pc, PAGE_WARNING, "value-too-long");
            return VCARD_REFUSED;
        }
        if (i == F_NOTE) {
            /* A note keeps its line breaks; only its ends are trimmed (vcEscape). */
        } else {
            size_t n;
            // Works in place and gives the new length in n; the string is then cut to it, before
            // its pointer is taken.
            squeezeSpaces(values[i].data(), &n);
            values[i].resize(n);
        }
        // The pointers lead into values, which must stay unchanged until vcardBuild has run.
        fields[i] = values[i].c_str();
    }
    Stored stored;
    fetchCard(pc, address, &stored, false);
    if (stored.state == STORED_FAILED) return VCARD_FAILED;
    if (stored.state == STORED_BROKEN) {
        pageNotify(pc, PAGE_WARNING, "vcard-unreadable");
        return VCARD_REFUSED;
    }
    VCard built{};
    int b = vcardBuild(&built, address, kVcardFields, fields);
    std::string before, after;
    bool ok = b == VCARD_BUILT;
    if (ok && stored.state == STORED_CARD) {
        // The order matters: the text before must be taken first, because vcardMerge changes the
        // stored card itself. If the merge stops halfway, nothing of it is sent.
        ok = cardText(&stored.card, &before) && vcardMerge(&stored.card, &built) &&
             cardText(&stored.card, &after);
    } else if (ok) {
        // Without a stored card there is nothing to keep, so the built card is sent as it is.
        ok = cardText(&built, &after);
    }
    vcFree(&built);
    if (!ok) return VCARD_FAILED;
    if (stored.state == STORED_CARD && before == after) return VCARD_SAVED; /* nothing changed */
    TvpCmd* cmd = tvpCmdCompile(-1, "VCARD ? ?");
    if (cmd == nullptr || tvpCmdSetArg(cmd, 0, TVP_ARG_QUOTED, -1, address) != 0 ||
        tvpCmdSetArg(cmd, 1, TVP_ARG_LITERAL | TVP_ARG_BORROWED, static_cast<int>(after.size()),
                     after.data()) != 0) {
        tvpCmdFree(cmd);
        return VCARD_FAILED;
    }
    return pageRun(pc, cmd, "VCARD", nullptr);
}

std::string vcardFileName(const char* address) {
    std::string_view a = address != nullptr ? address : "";
    // Without an "@" find() gives npos and the whole address is taken.
    std::string_view local = a.substr(0, a.find('@'));
    std::string out;
    // Works byte by byte, so a name such as "a b+c" becomes "a_b_c" and a quote or line break
    // cannot get into the header. An address that starts with "@" leaves nothing and gives
    // "vcard".
    for (unsigned char c : local)
        out += isalnum(c) || c == '.' || c == '-' || c == '_' ? static_cast<char>(c) : '_';
    return out.empty() ? "vcard" : out;
}

int vcardPage(PageCall* pc) {
    Request* r = pc->request;
    pageOpenSession(pc, nullptr);
    if (r->complete) return 0;
    TvpConn* conn = pageTvp(pc);
    if (conn == nullptr) {
        appLog(r, 2, "Cannot start session");
        reqTextPage(r, "404 Not found", "Cannot start session");
        return 0;
    }
    const char* own = tvpUser(conn);
    const char* o = reqQuery(r, "o");
    // The query names the address to read; without it the user's own card is served.
    std::string address = !empty(o) ? o : own != nullptr ? own : "";
    if (address.empty()) {
        reqTextPage(r, "500 Internal server error", nullptr);
        return 0;
    }
    /* A user reads the own card, an operator those of the own domain; the server
     * decides the same again. */
    unsigned level = tvpFlags(conn) & TVP_LEVEL_MASK;
    std::string_view self = own != nullptr ? own : "";
    // Level 3 may read any address, level 2 those whose domain equals its own, and everyone the
    // own address. Case is ignored in both comparisons, and the views are copied because
    // strcasecmp needs a closing zero.
    bool allowed = level == 3 ||
                   (level == 2 && strcasecmp(std::string(domainOf(address)).c_str(),
                                             std::string(domainOf(self)).c_str()) == 0) ||
                   strcasecmp(address.c_str(), std::string(self).c_str()) == 0;
    if (!allowed) {
        appLog(r, 3, "The vCard of %s is not for %s", address.c_str(), std::string(self).c_str());
        reqTextPage(r, "404 Not found", "Not enough privileges");
        return 0;
    }
    int status;
    int code = pageSendQuoted(pc, "VCARD ?", address.c_str());
    if (code == TVP_SUCCESS) code = pageFinalStatus(conn, &status);
    if (code != TVP_SUCCESS) {
        reqTextPage(r, "500 Internal server error", nullptr);
        return 0;
    }
    if (status != TVP_OK) {
        std::string text = pageNoText(conn);
        appLog(r, 2, "VCARD, server error reply: %s", text.c_str());
        reqTextPage(r, "404 Not found", text.c_str());
        return 0;
    }
    std::string name = vcardFileName(address.c_str());
    std::string_view local = std::string_view(address).substr(0, address.find('@'));
    Download d{r};
    // These headers have to be set before the literal is read, since its first bytes are written
    // straight to the browser. The plain file name is for clients that do not know filename*,
    // which carries the real name percent-encoded.
    if (!reqHeader(r, "Content-Type: text/x-vcard; charset=utf-8;") ||
        !reqHeaderF(r,
                    "Content-Disposition: attachment; filename=\"%s.vcf\"; filename*=UTF-8''%s.vcf",
                    name.c_str(), uriPercentEncode(local, "-._~").c_str()) ||
        !reqHeader(r, "X-Content-Type-Options: nosniff")) {
        reqTextPage(r, "500 Internal server error", nullptr);
        return 0;
    }
    // The card is passed on piece by piece and not held in memory, so kVcardMax does not limit a
    // download.
    code = tvpReadLiteral(conn, downloadSize, downloadData, &d);
    if (code != TVP_SUCCESS && !d.headers) {
        reqTextPage(r, "500 Internal server error", nullptr);
        return 0;
    }
    if (!r->headersSent) reqWrite(r, 0, nullptr); /* an empty card */
    r->complete = true;
    return 0;
}
