// common/base/kv -- ordered name-value lists with case-insensitive names, and the parser
// of delimited name-value texts. No locks: the owner of a list serialises access.
#include "common/base/kv.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One heap block per pair: the links, then name and value, each terminated. link
// points at the field that points at this pair (the list's first or the previous
// pair's next), so a pair unlinks itself without a walk.
struct KvPair {
    KvPair* next;
    KvPair** link;
    size_t nameLength;
    size_t valueLength;
    // Name and value share the block with the links, so one free releases the pair and ends every
    // pointer into it.
    char data[]; // name NUL value NUL

    const char* name() const { return data; }
    const char* value() const { return data + nameLength + 1; }
};

} // namespace

struct KvList {
    KvPair* first;
    // In an empty list this points into the KvList itself, so the structure must stay at its
    // address and cannot be copied bytewise.
    KvPair** lastNext; // the last pair's next, or &first when empty
    uint32_t count;
};

namespace {

// Folds ASCII letters only, so comparisons do not depend on the locale and bytes above 127 must
// match exactly.
unsigned char asciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool sameName(const KvPair* pair, size_t length, const char* name) {
    if (pair->nameLength != length) return false;
    for (size_t i = 0; i < length; ++i)
        if (asciiLower(static_cast<unsigned char>(pair->data[i])) !=
            asciiLower(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// Walks from the front, so among pairs with equal names the first one is found.
KvPair* findName(const KvList* list, size_t length, const char* name) {
    for (KvPair* p = list->first; p; p = p->next)
        if (sameName(p, length, name)) return p;
    return nullptr;
}

// New unlinked pair whose value is value1 followed by value2.
KvPair* makePair(size_t nameLength, const char* name, size_t length1, const char* value1,
                 size_t length2, const char* value2) {
    size_t valueLength = length1 + length2;
    // The 2 is for the two terminators: name "Host" with value "a" needs 4 + 1 + 2 = 7 bytes after
    // the fixed part.
    KvPair* pair = static_cast<KvPair*>(std::malloc(sizeof(KvPair) + nameLength + valueLength + 2));
    if (!pair) return nullptr;
    pair->next = nullptr;
    pair->link = nullptr;
    pair->nameLength = nameLength;
    pair->valueLength = valueLength;
    char* d = pair->data;
    // A length of zero may come with a null pointer, which memcpy must not be given.
    if (nameLength) std::memcpy(d, name, nameLength);
    d[nameLength] = '\0';
    d += nameLength + 1;
    if (length1) std::memcpy(d, value1, length1);
    if (length2) std::memcpy(d + length1, value2, length2);
    d[valueLength] = '\0';
    return pair;
}

// Writing through at->link updates either the previous pair's next or the list's first, so the
// front needs no case of its own. lastNext stays as it is, because at still follows the new pair.
void linkBefore(KvList* list, KvPair* at, KvPair* pair) {
    pair->next = at;
    pair->link = at->link;
    *at->link = pair;
    at->link = &pair->next;
    ++list->count;
}

void linkAfter(KvList* list, KvPair* at, KvPair* pair) {
    pair->next = at->next;
    pair->link = &at->next;
    if (at->next)
        at->next->link = &pair->next;
    else
        list->lastNext = &pair->next;
    at->next = pair;
    ++list->count;
}

// In an empty list lastNext points at first, so the same store also sets the head.
void linkLast(KvList* list, KvPair* pair) {
    pair->next = nullptr;
    pair->link = list->lastNext;
    *list->lastNext = pair;
    list->lastNext = &pair->next;
    ++list->count;
}

void linkFirst(KvList* list, KvPair* pair) {
    if (list->first)
        linkBefore(list, list->first, pair);
    else
        linkLast(list, pair);
}

// Takes the pair out without freeing it; the callers do that. When the last pair goes, lastNext
// falls back to the field that pointed at it, which is first if the list is now empty.
void unlink(KvList* list, KvPair* pair) {
    *pair->link = pair->next;
    if (pair->next)
        pair->next->link = pair->link;
    else
        list->lastNext = pair->link;
    --list->count;
}

// The name is read again for each pair, so it must not lie in a pair that is freed here while
// others are still to be compared. kvSet passes the name of its new, still unlinked pair for this
// reason.
int removeName(KvList* list, size_t length, const char* name) {
    int removed = 0;
    KvPair* p = list->first;
    while (p) {
        KvPair* next = p->next;
        if (sameName(p, length, name)) {
            unlink(list, p);
            std::free(p);
            ++removed;
        }
        p = next;
    }
    return removed;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

struct Quote {
    char open;
    char close;
    char escape; // '\0': none
    bool hasEscape;
};

// Finds the group of the quote set that opens with c.
bool findQuote(const char* quotes, char c, Quote* quote) {
    // The set consists of groups of three characters: opening, closing, escape. Rejecting NUL
    // keeps the end of the text from being taken for a quote.
    if (!quotes || c == '\0') return false;
    size_t n = std::strlen(quotes);
    for (size_t i = 0; i < n; i += 3) {
        if (quotes[i] != c) continue;
        // A group cut short by the end of the set counts as filled with blanks, so a set of just
        // one double quote means text closed by the same character, with no escape.
        char close = i + 1 < n ? quotes[i + 1] : ' ';
        char escape = i + 2 < n ? quotes[i + 2] : ' ';
        quote->open = c;
        if (close == ' ') {
            quote->close = c;
            quote->hasEscape = false;
        } else {
            quote->close = close;
            quote->hasEscape = escape != ' ';
        }
        quote->escape = escape;
        return true;
    }
    return false;
}

} // namespace

extern "C" KvList* kvCreate(void) {
    KvList* list = static_cast<KvList*>(std::malloc(sizeof(KvList)));
    if (!list) return nullptr;
    list->first = nullptr;
    list->lastNext = &list->first;
    list->count = 0;
    return list;
}

extern "C" void kvFree(KvList* list) {
    if (!list) return;
    KvPair* p = list->first;
    while (p) {
        KvPair* next = p->next;
        std::free(p);
        p = next;
    }
    std::free(list);
}

// Returns the number of pairs removed. A negative length means that the name is terminated.
extern "C" int kvRemove(KvList* list, int nameLength, const char* name) {
    if (!list || !name) return 0;
    size_t length = nameLength < 0 ? std::strlen(name) : static_cast<size_t>(nameLength);
    return removeName(list, length, name);
}

// Returns 1 when the pair was stored and 0 when the list is null, memory runs out, or KV_ADD_NEW
// meets an existing name. Negative lengths stand for terminated strings.
extern "C" int kvSet(KvList* list, unsigned flags, int nameLength, const char* name,
                     int valueLength, const char* value) {
    if (!list) return 0;
    size_t nLength = !name            ? 0
                     : nameLength < 0 ? std::strlen(name)
                                      : static_cast<size_t>(nameLength);
    // A missing or empty name stores nothing, yet counts as success.
    if (nLength == 0) return 1;
    size_t vLength = !value            ? 0
                     : valueLength < 0 ? std::strlen(value)
                                       : static_cast<size_t>(valueLength);

    if (flags & KV_REMOVE_ALL) {
        // Name and value may lie in pairs about to be freed (a value from kvGet, a
        // name from kvForEach): copy them first and remove by the copy. Nothing of
        // the name is left to find afterwards, so the pair goes to the end or front.
        KvPair* pair = makePair(nLength, name, vLength, value, 0, nullptr);
        // Nothing has been removed at this point, so a failed allocation leaves the list as it
        // was.
        if (!pair) return 0;
        removeName(list, nLength, pair->name());
        if (flags & KV_FRONT)
            linkFirst(list, pair);
        else
            linkLast(list, pair);
        return 1;
    }

    // Without one of these flags no search takes place, and the pair is added at the end or front
    // even if the name exists already.
    KvPair* found = nullptr;
    if (flags & (KV_ADD_NEW | KV_INSERT_AFTER | KV_INSERT_BEFORE | KV_REPLACE))
        found = findName(list, nLength, name);
    if (found && (flags & KV_ADD_NEW)) return 0;

    // The test is for the whole mask, so a flag that has only some of its bits does not lead here.
    if (found && (flags & KV_APPEND_VALUE) == KV_APPEND_VALUE) {
        // Joins old and new value, "a" and ",b" to "a,b", in a new block while the old one still
        // exists, so the added text may itself come from the old pair. The name takes the spelling
        // of this call.
        KvPair* pair = makePair(nLength, name, found->valueLength, found->value(), vLength, value);
        if (!pair) return 0;
        linkBefore(list, found, pair);
        unlink(list, found);
        std::free(found);
        return 1;
    }
    KvPair* pair = makePair(nLength, name, vLength, value, 0, nullptr);
    if (!pair) return 0;
    if (!found) {
        if (flags & KV_FRONT)
            linkFirst(list, pair);
        else
            linkLast(list, pair);
    } else if (flags & KV_REPLACE) {
        // Linking the new pair before the old one is removed keeps its place in the list. Only the
        // first match is replaced; later pairs of that name remain.
        linkBefore(list, found, pair);
        unlink(list, found);
        std::free(found);
    } else if (flags & KV_INSERT_BEFORE) {
        linkBefore(list, found, pair);
    } else {
        linkAfter(list, found, pair);
    }
    return 1;
}

// The result points into the pair and holds only until that pair is removed or replaced. An empty
// value gives an empty string, and null means that the name is absent.
extern "C" const char* kvGet(const KvList* list, const char* name) {
    if (!list || !name) return nullptr;
    const KvPair* pair = findName(list, std::strlen(name), name);
    return pair ? pair->value() : nullptr;
}

// Returns 0 if the function stopped the walk, otherwise 1. An empty value reaches the function as
// null, unlike the result of kvGet.
extern "C" int kvForEach(KvList* list, KvForEachFn function, void* user) {
    if (!list || !function) return 1;
    KvPair* p = list->first;
    while (p) {
        // Read before the call, so the current pair may be freed afterwards. The function must not
        // remove the following pair itself; it asks for deletion through its result.
        KvPair* next = p->next;
        int result = function(static_cast<int>(p->nameLength), p->name(),
                              p->valueLength ? p->value() : nullptr, user);
        // Deletion is handled before the stop, so a result can ask for both.
        if (result & KV_DELETE) {
            unlink(list, p);
            std::free(p);
        }
        if (result & KV_STOP) return 0;
        p = next;
    }
    return 1;
}

namespace {

// With '=' and ';' as separators and a double quote in the quote set, the text a=1; b = "x;y"
// gives a the value 1 and b the value x;y.
int parsePairs(KvList* list, unsigned flags, const char* text, int nameSeparator, int pairSeparator,
               const char* quotes) {
    if (!text) return 1;
    const char nameSep = static_cast<char>(nameSeparator);
    const char pairSep = static_cast<char>(pairSeparator);
    const char* p = text;
    std::string value;
    for (;;) {
        // Skips repeated separators too, so ";;" makes no empty pairs.
        while (*p && (isSpace(*p) || *p == pairSep))
            ++p;
        if (!*p) return 1;

        const char* name = p;
        // A name may end at the pair separator as well: in "flag;x=1" flag is stored with an empty
        // value.
        while (*p && *p != nameSep && *p != pairSep)
            ++p;
        const char* nameEnd = p;
        while (nameEnd > name && isSpace(nameEnd[-1]))
            --nameEnd;

        value.clear();
        // The second test matters when the name separator is NUL: it keeps p from stepping past
        // the end of the text.
        if (*p == nameSep && *p) {
            ++p;
            while (*p && isSpace(*p))
                ++p;
            Quote quote;
            if (findQuote(quotes, *p, &quote)) {
                ++p;
                // Blanks and pair separators inside quotes are kept as they are. If the closing
                // character never comes, the value takes the rest of the text.
                while (*p && *p != quote.close) {
                    // The escape only makes an escape or closing character literal;
                    // before anything else it stands for itself.
                    if (quote.hasEscape && *p == quote.escape &&
                        (p[1] == quote.escape || (p[1] == quote.close && p[1])))
                        ++p;
                    value.push_back(*p++);
                }
                if (*p) ++p; // the closing character
            } else {
                const char* start = p;
                while (*p && *p != pairSep)
                    ++p;
                const char* end = p;
                while (end > start && isSpace(end[-1]))
                    --end;
                value.assign(start, end);
            }
        }
        // A value without a name, as in "=5", has been read past by now and is dropped.
        if (nameEnd > name) {
            if (value.size() > 0x7fffffff || nameEnd - name > 0x7fffffff) return 0;
            // A refusal by kvSet ends the parse, and the pairs stored before it stay in the list.
            // With KV_ADD_NEW a repeated name is such a refusal.
            if (!kvSet(list, flags, static_cast<int>(nameEnd - name), name,
                       static_cast<int>(value.size()), value.data()))
                return 0;
        }
    }
}

} // namespace

extern "C" int kvParse(KvList* list, unsigned flags, const char* text, int nameSeparator,
                       int pairSeparator, const char* quotes) {
    if (!list) return 0;
    // Growing the std::string may throw, and an exception must not pass into callers written in C.
    try {
        return parsePairs(list, flags, text, nameSeparator, pairSeparator, quotes);
    } catch (...) { // no memory for a value
        return 0;
    }
}

extern "C" uint32_t kvCount(const KvList* list) { return list ? list->count : 0; }
