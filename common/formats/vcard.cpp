/* common/formats/vcard -- the vCard model: reading (unfolding, splitting content lines),
 * writing vCard 4.0 with folded lines, escaping and looking up values. No state, no
 * locks; a card belongs to the thread that uses it. */
#include "common/formats/vcard.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace {

// This is the most one call of the read callback is asked for. Lines may span chunks, because
// Unfolder keeps its state between feeds.
constexpr size_t kReadChunk = 16384;
// Counted in bytes without the CR LF. The blank that starts a continuation line counts as one of
// them.
constexpr int kLineWidth = 75;

// A fixed set of six ASCII bytes, so the result depends on no locale and bytes of a multi-byte
// UTF-8 character, negative where char is signed, never match.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// The sizes are compared first, because a view need not end in a NUL and strncasecmp must stay
// inside both.
bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

/* A malloc copy, or none when memory runs out. */
char* dup(std::string_view s) {
    char* p = static_cast<char*>(malloc(s.size() + 1));
    if (p == nullptr) return nullptr;
    memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

// Frees what the property owns but not the slot itself, which is part of the card's array or a
// local. Zeroing it leaves null pointers, so freeing the same slot again does nothing.
void freeProp(VCardProp* p) {
    free(p->group);
    free(p->name);
    for (int i = 0; i < p->paramCount; ++i) {
        free(p->params[i].name);
        free(p->params[i].value);
    }
    free(p->params);
    free(p->value);
    memset(p, 0, sizeof *p);
}

/* A new empty property at the end of the card, its name in upper case; none when
 * memory runs out. */
VCardProp* appendProp(VCard* card, std::string_view name) {
    // Growing may move the array, which makes every VCardProp pointer handed out earlier invalid.
    if (card->count == card->capacity) {
        int capacity = card->capacity + 4;
        // The result goes to a local first: when realloc fails the old block still belongs to the
        // card and stays reachable.
        auto* props = static_cast<VCardProp*>(realloc(card->props, sizeof(VCardProp) * capacity));
        if (props == nullptr) return nullptr;
        card->props = props;
        card->capacity = capacity;
    }
    VCardProp* p = &card->props[card->count];
    // The slot may hold stale bytes, either fresh from realloc or left behind by vcRemove, so it
    // is cleared before any pointer in it is used.
    memset(p, 0, sizeof *p);
    p->name = dup(name);
    if (p->name == nullptr) return nullptr;
    // The cast is needed because toupper is undefined for negative values other than EOF, which
    // bytes above 127 are where char is signed.
    for (char* c = p->name; *c; ++c)
        *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    // Counted only once the name exists, so a failure above leaves the card with its old
    // properties and every counted property has a name.
    card->count++;
    return p;
}

/* Appends ","-separated more to the value of the parameter at index. */
int extendParam(VCardProp* p, int index, std::string_view more) {
    // The stored value is never null, since vcSetParam stores no empty parameter. The joined text
    // is complete before the old block is freed, so on VC_E_NOMEM the parameter keeps its old
    // value.
    std::string value = p->params[index].value;
    value += ',';
    value += more;
    char* v = dup(value);
    if (v == nullptr) return VC_E_NOMEM;
    free(p->params[index].value);
    p->params[index].value = v;
    return VC_OK;
}

// A linear search that returns the index or -1. An index holds only until the next vcSetParam,
// which closes gaps and appends at the end.
int findParam(const VCardProp* p, std::string_view name) {
    for (int i = 0; i < p->paramCount; ++i)
        if (equalNoCase(p->params[i].name, name)) return i;
    return -1;
}

/* A bare parameter item (no "="): after a "," it continues the parameter before it,
 * otherwise it is a TYPE value. */
int bareItem(VCardProp* p, std::string_view item, int lastParam) {
    // Empty items, as in "TEL;:" or "TYPE=work,,voice", are skipped without an error.
    if (item.empty()) return VC_OK;
    if (lastParam >= 0) return extendParam(p, lastParam, item);
    // Several bare items gather in one list: "TEL;HOME;VOICE:" first sets TYPE to "HOME", then
    // finds it here and makes it "HOME,VOICE". Calling vcSetParam for the second would replace the
    // first.
    int type = findParam(p, "TYPE");
    if (type >= 0) return extendParam(p, type, item);
    std::string value(item);
    return vcSetParam(p, "TYPE", value.c_str());
}

struct LineResult {
    int code = VC_OK;
    bool end = false; /* END:VCARD */
};

/* Parses one logical line into the card. */
LineResult parseLine(VCard* card, std::string_view line) {
    LineResult r;
    size_t i = 0;
    while (i < line.size() && isSpace(line[i]))
        ++i;
    // A line of nothing but white space is no error. This also covers the flush at the end of the
    // input when no line is pending.
    if (i == line.size()) return r;
    size_t nameStart = i;
    std::string_view group;
    bool haveGroup = false;
    size_t j = i;
    // Looks for the ";" or ":" that ends the name, noting a "." on the way. For
    // "item1.TEL;TYPE=home:123" the group becomes "item1", nameStart moves behind the dot and j
    // stops at the ";".
    for (; j < line.size(); ++j) {
        char c = line[j];
        if (c == '.') {
            group = trim(line.substr(nameStart, j - nameStart));
            haveGroup = true;
            nameStart = j + 1;
        } else if (c == ';' || c == ':') {
            break;
        }
    }
    if (j == line.size()) {
        r.code = VC_E_SYNTAX;
        return r;
    }
    std::string_view name = trim(line.substr(nameStart, j - nameStart));
    if (name.empty()) {
        r.code = VC_E_SYNTAX;
        return r;
    }
    /* The parameters and the value are read into a property that is kept only when
     * the whole line reads. */
    VCardProp prop{};
    // Every early return after this point goes through here, so that the parameters gathered in
    // prop are released.
    auto fail = [&](int code) {
        freeProp(&prop);
        r.code = code;
        return r;
    };
    size_t k = j;
    // Each round reads one item starting at p and leaves its separator in sep and that separator's
    // index in e. In "TEL;TYPE=work,voice,PREF=1:55" the items are "TYPE=work", the bare "voice",
    // which makes TYPE "work,voice", and "PREF=1", whose ":" ends the loop.
    if (line[k] == ';') {
        size_t p = k + 1;
        int lastParam = -1; /* the parameter a ","-item continues */
        for (;;) {
            size_t e = p;
            while (e < line.size() && line[e] != '=' && line[e] != ',' && line[e] != ';' &&
                   line[e] != ':')
                ++e;
            // A line that runs out here has no ":" behind its parameters, so it has no value part.
            if (e == line.size()) return fail(VC_E_SYNTAX);
            std::string_view pname = trim(line.substr(p, e - p));
            char sep;
            if (line[e] == '=') {
                size_t v = e + 1;
                while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
                    ++v;
                std::string value;
                // Between quotes the separators ":", ";", "," and "=" are plain text. There is no
                // escape for a quote inside, so the next one closes the value.
                if (v < line.size() && line[v] == '"') {
                    size_t close = line.find('"', v + 1);
                    if (close == std::string_view::npos) return fail(VC_E_SYNTAX);
                    value.assign(line.substr(v + 1, close - v - 1));
                    v = close + 1;
                    while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
                        ++v;
                    // Only a separator may follow the closing quote, apart from blanks and tabs.
                    // Passing this check also guarantees that line[v] can be read as sep below.
                    if (v == line.size() || (line[v] != ',' && line[v] != ';' && line[v] != ':'))
                        return fail(VC_E_SYNTAX);
                } else {
                    size_t end = v;
                    while (end < line.size() && line[end] != ',' && line[end] != ';' &&
                           line[end] != ':')
                        ++end;
                    if (end == line.size()) return fail(VC_E_SYNTAX);
                    value.assign(line.substr(v, end - v));
                    v = end;
                }
                // vcSetParam takes NUL-terminated texts, which views into the line are not. It
                // also rejects an empty name, so "TEL;=x:1" is a syntax error.
                std::string n(pname);
                int code = vcSetParam(&prop, n.c_str(), value.c_str());
                if (code != VC_OK) return fail(code);
                // The index is looked up again because vcSetParam may have removed an earlier
                // parameter of that name and moved the others. It is -1 after an empty value such
                // as "X=", which stores nothing, so a following ","-item then goes to TYPE.
                lastParam = findParam(&prop, pname);
                sep = line[v];
                e = v;
            } else {
                sep = line[e];
                int code = bareItem(&prop, pname, lastParam);
                if (code != VC_OK) return fail(code);
            }
            if (sep == ':') {
                k = e;
                break;
            }
            // A ";" ends the list of the parameter before it; after a "," lastParam stays, so
            // further bare items extend the same one.
            if (sep == ';') lastParam = -1;
            p = e + 1;
        }
    }
    // Both ways here leave k on the ":". White space is removed at the front of the value only; at
    // its end it is kept as read.
    std::string_view value = line.substr(k + 1);
    while (!value.empty() && isSpace(value.front()))
        value.remove_prefix(1);
    // These lines are checked before the limit on properties, so they don't count towards it. An
    // END with another value than VCARD is dropped without ending the card.
    if (equalNoCase(name, "BEGIN") || equalNoCase(name, "VERSION") || equalNoCase(name, "END")) {
        r.end = equalNoCase(name, "END") && equalNoCase(trim(value), "VCARD");
        freeProp(&prop);
        return r;
    }
    if (card->count >= VC_PROPS_MAX) return fail(VC_E_SYNTAX);
    VCardProp* out = appendProp(card, name);
    if (out == nullptr) return fail(VC_E_NOMEM);
    // The parameter array changes owner without a copy. Clearing it in prop keeps a later fail()
    // from freeing what the card now holds.
    out->params = prop.params;
    out->paramCount = prop.paramCount;
    prop.params = nullptr;
    prop.paramCount = 0;
    if (haveGroup && !group.empty() && (out->group = dup(group)) == nullptr)
        return fail(VC_E_NOMEM);
    if (!value.empty() && (out->value = dup(value)) == nullptr) return fail(VC_E_NOMEM);
    return r;
}

/* Collects physical lines into logical ones and parses them. */
struct Unfolder {
    VCard* card = nullptr;
    std::string line;
    bool atLineStart = false;
    bool ended = false;

    // The text is cleared whatever the result, and ended is set once END:VCARD was parsed, which
    // stops feed and vcParse.
    int flush() {
        LineResult r = parseLine(card, line);
        line.clear();
        if (r.end) ended = true;
        return r.code;
    }

    int feed(const char* data, size_t length) {
        for (size_t i = 0; i < length && !ended; ++i) {
            char c = data[i];
            // Dropped before the line-start check, so CR LF and a bare LF work alike and no stored
            // text can hold a NUL that would cut it short.
            if (c == '\r' || c == '\0') continue;
            if (c == '\n') {
                // Only noted here. Several line ends in a row leave the flag set, so empty lines
                // vanish without a flush.
                atLineStart = true;
                continue;
            }
            if (atLineStart) {
                atLineStart = false;
                // Just the one blank or tab of the fold is dropped: "NOTE:ab", LF, " cd" gives
                // "NOTE:abcd", and a second blank would stay as text.
                if (c == ' ' || c == '\t') continue;
                int code = flush();
                if (code != VC_OK) return code;
                if (ended) break;
            }
            // The limit applies to the unfolded line and is tested before the byte is added, so
            // exactly VC_LINE_MAX bytes still pass.
            if (line.size() >= VC_LINE_MAX) return VC_E_SYNTAX;
            line += c;
        }
        return VC_OK;
    }
};

struct TextSource {
    const char* text;
    size_t left;
};

// Hands out the next piece and advances the source. Once nothing is left it returns 0, which
// vcParse takes as the end.
int readText(void* context, char* buffer, size_t size) {
    auto* s = static_cast<TextSource*>(context);
    size_t n = s->left < size ? s->left : size;
    memcpy(buffer, s->text, n);
    s->text += n;
    s->left -= n;
    return static_cast<int>(n);
}

// An empty text counts as written and does not reach the callback.
bool writeAll(VcWriteFn write, void* context, std::string_view s) {
    return s.empty() || write(s.size(), s.data(), context) != 0;
}

/* Whether a parameter value must be written in double quotes to read back as it is:
 * unquoted, white space after "=" is skipped and the items of a "," list are trimmed,
 * and empty ones dropped. */
bool needsQuotes(std::string_view value) {
    if (value.find_first_of(":;=\"") != std::string_view::npos) return true;
    if (!value.empty() && (value.front() == ' ' || value.front() == '\t')) return true;
    if (value.find(',') == std::string_view::npos) return false;
    // Checks each item of the list: "work,voice" passes unquoted, while "a, b" and "a,,b" need
    // quotes because the reader would turn both into "a,b".
    for (size_t start = 0;;) {
        size_t comma = value.find(',', start);
        std::string_view item =
            value.substr(start, comma == std::string_view::npos ? comma : comma - start);
        if (item.empty() || trim(item).size() != item.size()) return true;
        if (comma == std::string_view::npos) return false;
        start = comma + 1;
    }
}

/* The unescaped text up to the end or the first separator that is not escaped; *rest
 * behind the separator or none at the end. */
std::string unescape(const char* p, int separator, const char** rest) {
    *rest = nullptr;
    std::string out;
    while (*p != '\0') {
        if (*p == '\\') {
            // Stops at a lone backslash at the end; stepping on by two would jump over the NUL.
            if (p[1] == '\0') break;
            if (p[1] == 'n' || p[1] == 'N')
                out += "\r\n";
            else
                out += p[1];
            p += 2;
            continue;
        }
        if (separator != 0 && *p == static_cast<char>(separator)) {
            *rest = p + 1;
            break;
        }
        out += *p++;
    }
    return out;
}

} // namespace

int vcParse(VCard* card, VcReadFn read, void* context) {
    if (card == nullptr || read == nullptr) return VC_E_IO;
    // std::string and new may throw, and no exception may leave these C functions, so running out
    // of memory becomes a code here.
    try {
        Unfolder u;
        u.card = card;
        /* Not zeroed: the source fills what it returns, and zeroing 16 KB cost more
         * than parsing a whole card. */
        std::unique_ptr<char[]> chunk(new char[kReadChunk]);
        for (;;) {
            int n = read(context, chunk.get(), kReadChunk);
            if (n < 0) return VC_E_IO;
            if (n == 0) break;
            int code = u.feed(chunk.get(), static_cast<size_t>(n));
            if (code != VC_OK) return code;
            if (u.ended) return VC_OK;
        }
        // Parses the last line, which no following line has pushed out. Input without END:VCARD,
        // even empty input, is therefore accepted if its lines read.
        return u.flush();
    } catch (const std::bad_alloc&) {
        return VC_E_NOMEM;
    }
}

int vcParseText(VCard* card, size_t length, const char* text) {
    // A missing text becomes an empty source, whatever length says.
    TextSource source{text != nullptr ? text : "", text != nullptr ? length : 0};
    return vcParse(card, readText, &source);
}

int vcFold(VcWriteFn write, void* context, int column, size_t length, const char* text) {
    size_t pos = 0;
    while (pos < length) {
        // Folding happens only when more text is waiting, so a line of exactly 75 bytes gets no
        // empty continuation. After this step room is at least 1.
        if (column >= kLineWidth) {
            if (!write(3, "\r\n ", context)) return -1;
            column = 1;
        }
        size_t room = static_cast<size_t>(kLineWidth - column);
        size_t n = length - pos < room ? length - pos : room;
        if (pos + n < length) {
            /* The next piece would start inside a character: end this one before it. */
            size_t m = n;
            // UTF-8 continuation bytes have the form 10xxxxxx. Stepping back until text[pos + m]
            // is none of them puts the cut before a whole character: if a two-byte character
            // starts at byte 74 of a fresh line, m goes from 75 to 74.
            while (m > 0 && (static_cast<unsigned char>(text[pos + m]) & 0xC0) == 0x80)
                --m;
            if (m > 0) {
                n = m;
            } else if (column > 1) {
                column = kLineWidth; /* fold first, the character fits the next line */
                continue;
            }
        }
        if (!write(n, text + pos, context)) return -1;
        pos += n;
        column += static_cast<int>(n);
    }
    return column;
}

int vcWrite(const VCard* card, VcWriteFn write, void* context) {
    if (write == nullptr) return VC_E_IO;
    try {
        if (!writeAll(write, context, "BEGIN:VCARD\r\nVERSION:4.0\r\n")) return VC_E_IO;
        std::string line;
        // A null card writes the frame lines alone.
        for (int i = 0; card != nullptr && i < card->count; ++i) {
            const VCardProp& p = card->props[i];
            line.clear();
            if (p.group != nullptr) {
                line += p.group;
                line += '.';
            }
            line += p.name;
            for (int k = 0; k < p.paramCount; ++k) {
                // The first parameter follows a ";" and the others a ",". The reader tells them
                // from further items of a list by their "=", which is why needsQuotes asks for
                // quotes when a value holds one.
                line += k == 0 ? ';' : ',';
                line += p.params[k].name;
                line += '=';
                std::string_view value = p.params[k].value;
                if (needsQuotes(value)) {
                    line += '"';
                    // A double quote can't be written inside quotes, since the reader would end
                    // the value there.
                    for (char c : value)
                        if (c != '"') line += c;
                    line += '"';
                } else {
                    line += value;
                }
            }
            line += ':';
            if (p.value != nullptr) line += p.value;
            // The line is built whole and folded from column 0, so group, name and parameters
            // count towards the width and may be folded too.
            if (vcFold(write, context, 0, line.size(), line.data()) < 0) return VC_E_IO;
            if (!writeAll(write, context, "\r\n")) return VC_E_IO;
        }
        return writeAll(write, context, "END:VCARD\r\n") ? VC_OK : VC_E_IO;
    } catch (const std::bad_alloc&) {
        return VC_E_NOMEM;
    }
}

VCardProp* vcFind(const VCard* card, const char* group, const char* name, int* index) {
    if (card == nullptr || index == nullptr) return nullptr;
    // Starting behind *index lets a caller loop with the same variable; anything below -1 starts
    // at the first property. When nothing matches, *index is left unchanged.
    for (int i = *index + 1 < 0 ? 0 : *index + 1; i < card->count; ++i) {
        const VCardProp& p = card->props[i];
        if (group != nullptr) {
            if (*group == '\0' ? p.group != nullptr
                               : p.group == nullptr || strcasecmp(p.group, group) != 0)
                continue;
        }
        if (name != nullptr && strcasecmp(p.name, name) != 0) continue;
        *index = i;
        return &card->props[i];
    }
    return nullptr;
}

const char* vcParam(const VCardProp* prop, const char* name) {
    if (prop == nullptr || name == nullptr) return nullptr;
    int i = findParam(prop, name);
    return i >= 0 ? prop->params[i].value : nullptr;
}

// An empty or null value thus removes the parameter. Setting an existing name moves it to the end,
// and a name that a line gives twice keeps its last value.
int vcSetParam(VCardProp* prop, const char* name, const char* value) {
    if (prop == nullptr || name == nullptr) return VC_E_SYNTAX;
    std::string_view n = trim(name);
    if (n.empty()) return VC_E_SYNTAX;
    int kept = 0;
    for (int i = 0; i < prop->paramCount; ++i) {
        if (equalNoCase(prop->params[i].name, n)) {
            free(prop->params[i].name);
            free(prop->params[i].value);
        } else {
            // Closes the gaps in place: the kept entries move forward with their pointers, so
            // nothing is copied or freed twice.
            prop->params[kept++] = prop->params[i];
        }
    }
    // Set before anything is allocated, so a failure below leaves a consistent property, though
    // the old parameter of that name is already gone.
    prop->paramCount = kept;
    if (value == nullptr || *value == '\0') return VC_OK;
    auto* params = static_cast<VCardParam*>(realloc(prop->params, sizeof(VCardParam) * (kept + 1)));
    if (params == nullptr) return VC_E_NOMEM;
    prop->params = params;
    char* pn = dup(n);
    char* pv = dup(value);
    if (pn == nullptr || pv == nullptr) {
        free(pn);
        free(pv);
        return VC_E_NOMEM;
    }
    params[kept] = VCardParam{pn, pv};
    prop->paramCount = kept + 1;
    return VC_OK;
}

int vcSetRaw(VCardProp* prop, const char* raw) {
    if (prop == nullptr) return 0;
    char* v = nullptr;
    // The copy is made before the old value is freed, so on failure the value is unchanged, and
    // raw may point into the old value.
    if (raw != nullptr && *raw != '\0' && (v = dup(raw)) == nullptr) return 0;
    free(prop->value);
    prop->value = v;
    return 1;
}

char* vcUnescape(const char* text, int separator, const char** rest) {
    const char* after = nullptr;
    if (rest != nullptr) *rest = nullptr;
    if (text == nullptr) return nullptr;
    try {
        std::string out = unescape(text, separator, &after);
        // Set even when the text is empty and null is returned, so a caller can walk past empty
        // components and stop when *rest is null.
        if (rest != nullptr) *rest = after;
        return out.empty() ? nullptr : dup(out);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// An empty value still gives one component, a null text, and "a;" gives two, "a" and null. On
// failure out is emptied, so nothing is left to free.
int vcValues(const VCardProp* prop, int split, VcValues* out) {
    if (out == nullptr) return 0;
    memset(out, 0, sizeof *out);
    if (prop == nullptr) return 0;
    try {
        const char* p = prop->value != nullptr ? prop->value : "";
        for (;;) {
            const char* rest = nullptr;
            std::string text = unescape(p, split ? ';' : 0, &rest);
            char* copy = nullptr;
            if (!text.empty() && (copy = dup(text)) == nullptr) {
                vcValuesFree(out);
                return 0;
            }
            // Counted only after its copy succeeded, so vcValuesFree sees exactly the texts that
            // were set.
            out->texts[out->count++] = copy;
            // Tested before the next round, so the index never passes the array; a ninth component
            // is not read.
            if (rest == nullptr || out->count == VC_VALUES_MAX) break;
            p = rest;
        }
        return 1;
    } catch (const std::bad_alloc&) {
        vcValuesFree(out);
        return 0;
    }
}

void vcValuesFree(VcValues* values) {
    if (values == nullptr) return;
    for (int i = 0; i < values->count; ++i)
        free(values->texts[i]);
    memset(values, 0, sizeof *values);
}

char* vcEscape(int length, const char* text, const char* extra) {
    try {
        std::string_view s = text == nullptr ? std::string_view()
                             : length < 0    ? std::string_view(text)
                                             : std::string_view(text, static_cast<size_t>(length));
        s = trim(s);
        std::string out;
        out.reserve(s.size() + 8);
        for (char c : s) {
            // CR LF and a bare LF both come out as a single "\n" escape, so a line break in the
            // text can't end the content line.
            if (c == '\r') continue;
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\\' || c == ',' ||
                       (extra != nullptr && c != '\0' && strchr(extra, c))) {
                out += '\\';
                out += c;
            } else {
                out += c;
            }
        }
        return dup(out);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

VCardProp* vcAddText(VCard* card, const char* name, int length, const char* text) {
    if (card == nullptr || name == nullptr) return nullptr;
    // Escaped before the property is appended, so running out of memory here leaves the card
    // untouched.
    char* value = vcEscape(length, text, nullptr);
    if (value == nullptr) return nullptr;
    VCardProp* p = appendProp(card, name);
    if (p == nullptr) {
        free(value);
        return nullptr;
    }
    // Keeps the rule that an empty value is stored as null, not as "".
    if (*value == '\0') {
        free(value);
        value = nullptr;
    }
    p->value = value;
    return p;
}

VCardProp* vcAddStruct(VCard* card, const char* name, int count, const char* const* texts) {
    if (card == nullptr || name == nullptr || count < 0) return nullptr;
    try {
        std::string value;
        for (int i = 0; i < count; ++i) {
            if (i > 0) value += ';';
            // Escaping ";" inside a component keeps it apart from the joining ones: "Doe", "A;B"
            // and a null text give "Doe;A\;B;", which vcValues with split 1 takes apart again.
            char* e = vcEscape(-1, texts != nullptr ? texts[i] : nullptr, ";");
            if (e == nullptr) return nullptr;
            value += e;
            free(e);
        }
        VCardProp* p = appendProp(card, name);
        if (p == nullptr) return nullptr;
        if (!value.empty() && (p->value = dup(value)) == nullptr) {
            // The property just appended is the last one, so removing it puts the list back as it
            // was.
            vcRemove(card, card->count - 1);
            return nullptr;
        }
        return p;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

VCardProp* vcAppendCopy(VCard* card, const VCardProp* prop) {
    if (card == nullptr || prop == nullptr) return nullptr;
    VCardProp* p = appendProp(card, prop->name);
    if (p == nullptr) return nullptr;
    bool ok = (prop->group == nullptr || (p->group = dup(prop->group)) != nullptr) &&
              (prop->value == nullptr || (p->value = dup(prop->value)) != nullptr);
    // Copied one by one through vcSetParam, which gives each parameter its own blocks and keeps
    // the order, as the names differ.
    for (int i = 0; ok && i < prop->paramCount; ++i)
        ok = vcSetParam(p, prop->params[i].name, prop->params[i].value) == VC_OK;
    if (!ok) {
        vcRemove(card, card->count - 1);
        return nullptr;
    }
    return p;
}

void vcRemove(VCard* card, int index) {
    if (card == nullptr || index < 0 || index >= card->count) return;
    freeProp(&card->props[index]);
    // The later properties move with their pointers. The old last slot still holds a copy of them,
    // but it lies behind count and appendProp clears it before use.
    memmove(&card->props[index], &card->props[index + 1],
            sizeof(VCardProp) * static_cast<size_t>(card->count - index - 1));
    card->count--;
}

void vcFree(VCard* card) {
    if (card == nullptr) return;
    for (int i = 0; i < card->count; ++i)
        freeProp(&card->props[i]);
    free(card->props);
    // Clears the count and capacity with the pointer, so a second vcFree does nothing and
    // appendProp starts with a new array.
    memset(card, 0, sizeof *card);
}
