/* webadmin/site/htmlout -- writes HTML result documents into strings, byte for byte as
 * the XML library's HTML serialiser does without indenting. No state, no lock. See
 * htmlout.h. */
#include "webadmin/site/htmlout.h"

#include <stdint.h>
#include <string.h>

#include <string_view>

#include <libxml/HTMLtree.h>
#include <libxml/parserInternals.h>
#include <libxslt/imports.h>

#include "common/base/uri.h"

namespace {

/* A name in ASCII lower case, for the case-insensitive comparisons of element and
 * attribute names that HTML has; longer names than any word compared become "". */
struct Lowered {
    char text[16];
    size_t length = 0;
    explicit Lowered(const xmlChar* name) {
        const char* n = name != nullptr ? reinterpret_cast<const char*>(name) : "";
        for (; n[length] != '\0'; ++length) {
            if (length == sizeof text) {
                length = 0;
                return;
            }
            char c = n[length];
            text[length] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    bool is(std::string_view word) const {
        return word.size() == length && memcmp(word.data(), text, length) == 0;
    }
};

/* What the rules need to know of a name. */
enum NameKind : unsigned {
    kEmpty = 1,      /* an element without end tag */
    kLi = 2,         /* li: no end tag when it is empty */
    kRawText = 4,    /* script, style: their texts are written as they are */
    kBoolean = 8,    /* an attribute written as its name alone */
    kUri = 16,       /* href, action, src: URL-escaped values */
    kName = 32,      /* name: URL-escaped on an a element */
    kAnchor = 64,    /* a */
};

unsigned classify(const xmlChar* name) {
    Lowered lowered(name);
    /* The words of each rule by length, so that a name is compared with few of them. */
    static const struct {
        std::string_view word;
        unsigned kind;
    } words[] = {
        {"a", kAnchor},          {"br", kEmpty},          {"hr", kEmpty},
        {"li", kLi},             {"col", kEmpty},         {"img", kEmpty},
        {"src", kUri},           {"area", kEmpty},        {"base", kEmpty},
        {"link", kEmpty},        {"meta", kEmpty},        {"href", kUri},
        {"name", kName},         {"frame", kEmpty},       {"input", kEmpty},
        {"param", kEmpty},       {"style", kRawText},     {"defer", kBoolean},
        {"ismap", kBoolean},     {"script", kRawText},    {"action", kUri},
        {"nohref", kBoolean},    {"nowrap", kBoolean},    {"checked", kBoolean},
        {"compact", kBoolean},   {"declare", kBoolean},   {"isindex", kEmpty},
        {"noshade", kBoolean},   {"basefont", kEmpty},    {"disabled", kBoolean},
        {"multiple", kBoolean},  {"noresize", kBoolean},  {"readonly", kBoolean},
        {"selected", kBoolean},
    };
    unsigned kind = 0;
    for (const auto& w : words) {
        if (w.word.size() > lowered.length) break;
        if (lowered.is(w.word)) kind |= w.kind;
    }
    return kind;
}

/* The kinds of the names of one document, by the name's address: most names of a
 * result tree come from the transformation's dictionary, so that the same addresses
 * come back (on a profile page three look-ups in four); a miss classifies again. */
class NameKinds {
public:
    unsigned of(const xmlChar* name) {
        uintptr_t bits = reinterpret_cast<uintptr_t>(name);
        size_t slot = ((bits >> 4) ^ (bits >> 12)) % kSlots;
        if (names_[slot] != name || name == nullptr) {
            names_[slot] = name;
            kinds_[slot] = classify(name);
        }
        return kinds_[slot];
    }

private:
    static constexpr size_t kSlots = 251;
    const xmlChar* names_[kSlots] = {};
    unsigned kinds_[kSlots] = {};
};

/* Bytes that stop a run of text copied as it stands: < > & and the control characters
 * but tab, line feed and carriage return (those are dropped). */
struct Specials {
    bool stop[256];
    constexpr Specials() : stop() {
        for (int c = 0; c < 0x20; ++c)
            stop[c] = c != '\t' && c != '\n' && c != '\r';
        stop[static_cast<unsigned char>('<')] = true;
        stop[static_cast<unsigned char>('>')] = true;
        stop[static_cast<unsigned char>('&')] = true;
    }
};
constexpr Specials kSpecials;

/* Appends text escaped as the library does for HTML: < > & as entities, other bytes
 * from 0x20 up (UTF-8 included) and tab, line feed and carriage return as they are,
 * the other control characters left out. In attribute values (attr) a server-side
 * include "<!--...-->" and an HTML 4 script macro "&{...}" stay as they are. */
void appendEscaped(std::string& out, const char* s, bool attr) {
    for (;;) {
        const char* run = s;
        while (!kSpecials.stop[static_cast<unsigned char>(*s)])
            ++s;
        out.append(run, static_cast<size_t>(s - run));
        switch (*s) {
        case '\0':
            return;
        case '<':
            if (attr && s[1] == '!' && s[2] == '-' && s[3] == '-') {
                if (const char* end = strstr(s, "-->")) {
                    out.append(s, static_cast<size_t>(end + 3 - s));
                    s = end + 3;
                    continue;
                }
            }
            out.append("&lt;", 4);
            break;
        case '>':
            out.append("&gt;", 4);
            break;
        case '&':
            if (attr && s[1] == '{') {
                if (const char* end = strchr(s, '}')) {
                    out.append(s, static_cast<size_t>(end + 1 - s));
                    s = end + 1;
                    continue;
                }
            }
            out.append("&amp;", 5);
            break;
        default:
            break; /* a control character */
        }
        ++s;
    }
}

/* Appends a value between quotes: double quotes, else single quotes when the value
 * holds a double quote and no single one, else double quotes with &quot; inside. */
void appendQuoted(std::string& out, const std::string& value) {
    if (value.find('"') == std::string::npos) {
        out += '"';
        out += value;
        out += '"';
    } else if (value.find('\'') == std::string::npos) {
        out += '\'';
        out += value;
        out += '\'';
    } else {
        out += '"';
        for (char c : value) {
            if (c == '"')
                out.append("&quot;", 6);
            else
                out += c;
        }
        out += '"';
    }
}

void appendQuoted(std::string& out, const xmlChar* value) {
    appendQuoted(out, std::string(value != nullptr ? reinterpret_cast<const char*>(value) : ""));
}

/* The value of a URL attribute: leading white space dropped, then every byte but
 * letters, figures and -_.!~*'()@/:=?;#%&,+<> as %XX. */
std::string uriEscaped(std::string_view value) {
    size_t i = value.find_first_not_of(" \t\n\r");
    return uriPercentEncode(value.substr(i == std::string_view::npos ? value.size() : i),
                            "-_.!~*'()@/:=?;#%&,+<>");
}

/* One attribute: " name", and unless it is boolean or has no value, "=" and the value:
 * each text escaped for attributes (a URL attribute's then URL-escaped), quoted. value
 * is room for the value, kept from one attribute to the next. */
bool appendAttribute(std::string& out, const xmlAttr* attr, std::string& value, NameKinds& kinds) {
    if (attr->ns != nullptr || attr->name == nullptr) return false;
    out += ' ';
    out += reinterpret_cast<const char*>(attr->name);
    if (attr->children == nullptr) return true;
    unsigned kind = kinds.of(attr->name);
    if (kind & kBoolean) return true;
    value.clear();
    bool any = false;
    for (const xmlNode* n = attr->children; n != nullptr; n = n->next) {
        if (n->type != XML_TEXT_NODE && n->type != XML_CDATA_SECTION_NODE) return false;
        if (n->content == nullptr) continue;
        appendEscaped(value, reinterpret_cast<const char*>(n->content), true);
        any = true;
    }
    out += '=';
    bool uri = (kind & kUri) ||
               ((kind & kName) && attr->parent != nullptr && (kinds.of(attr->parent->name) & kAnchor));
    if (!any)
        out.append("\"\"", 2);
    else if (uri)
        appendQuoted(out, uriEscaped(value));
    else
        appendQuoted(out, value);
    return true;
}

void appendDoctype(std::string& out, const xmlDtd* dtd) {
    out.append("<!DOCTYPE ");
    if (dtd->name != nullptr) out += reinterpret_cast<const char*>(dtd->name);
    if (dtd->ExternalID != nullptr) {
        out.append(" PUBLIC ");
        appendQuoted(out, dtd->ExternalID);
        if (dtd->SystemID != nullptr) {
            out += ' ';
            appendQuoted(out, dtd->SystemID);
        }
    } else if (dtd->SystemID != nullptr &&
               xmlStrcmp(dtd->SystemID, BAD_CAST "about:legacy-compat") != 0) {
        out.append(" SYSTEM ");
        appendQuoted(out, dtd->SystemID);
    }
    out.append(">\n");
}

/* Writes the nodes below doc, walking the tree without recursion. */
bool appendTree(std::string& out, xmlDocPtr doc) {
    xmlNodePtr root = reinterpret_cast<xmlNodePtr>(doc);
    xmlNodePtr cur = doc->children;
    std::string value;
    NameKinds kinds;
    while (cur != nullptr) {
        bool descend = false;
        switch (cur->type) {
        case XML_ELEMENT_NODE: {
            if (cur->ns != nullptr || cur->nsDef != nullptr || cur->name == nullptr) return false;
            const char* name = reinterpret_cast<const char*>(cur->name);
            out += '<';
            out += name;
            for (const xmlAttr* a = cur->properties; a != nullptr; a = a->next)
                if (!appendAttribute(out, a, value, kinds)) return false;
            unsigned kind = kinds.of(cur->name);
            if (kind & kEmpty) {
                out += '>';
            } else if (cur->children == nullptr) {
                /* li keeps no end tag when it is empty, as with the library. */
                if (kind & kLi) {
                    out += '>';
                } else {
                    out.append("></");
                    out += name;
                    out += '>';
                }
            } else {
                out += '>';
                descend = true;
            }
            break;
        }
        case XML_TEXT_NODE: {
            if (cur->content == nullptr) break;
            bool raw = cur->name == xmlStringTextNoenc;
            if (!raw && cur->parent != nullptr && cur->parent->type == XML_ELEMENT_NODE)
                raw = (kinds.of(cur->parent->name) & kRawText) != 0;
            if (raw)
                out += reinterpret_cast<const char*>(cur->content);
            else
                appendEscaped(out, reinterpret_cast<const char*>(cur->content), false);
            break;
        }
        case XML_CDATA_SECTION_NODE:
            if (cur->content != nullptr) out += reinterpret_cast<const char*>(cur->content);
            break;
        case XML_COMMENT_NODE:
            if (cur->content != nullptr) {
                out.append("<!--");
                out += reinterpret_cast<const char*>(cur->content);
                out.append("-->");
            }
            break;
        case XML_PI_NODE:
            if (cur->name != nullptr) {
                out.append("<?");
                out += reinterpret_cast<const char*>(cur->name);
                if (cur->content != nullptr) {
                    out += ' ';
                    out += reinterpret_cast<const char*>(cur->content);
                }
                out += '>';
            }
            break;
        case XML_DTD_NODE:
            break; /* written before the tree */
        default:
            return false;
        }
        if (descend) {
            cur = cur->children;
            continue;
        }
        /* On to the next node, closing the elements that end here. */
        while (cur->next == nullptr) {
            cur = cur->parent;
            if (cur == nullptr) return false;
            if (cur == root) return true;
            out.append("</");
            out += reinterpret_cast<const char*>(cur->name);
            out += '>';
        }
        cur = cur->next;
    }
    return true;
}

} // namespace

bool htmlWritable(xsltStylesheetPtr style) {
    if (style == nullptr || style->methodURI != nullptr) return false;
    const xmlChar* method = nullptr;
    const xmlChar* encoding = nullptr;
    int indent = -1;
    XSLT_GET_IMPORT_PTR(method, style, method);
    XSLT_GET_IMPORT_PTR(encoding, style, encoding);
    XSLT_GET_IMPORT_INT(indent, style, indent);
    return method != nullptr && xmlStrEqual(method, BAD_CAST "html") && indent == 0 &&
           (encoding == nullptr || Lowered(encoding).is("utf-8"));
}

bool htmlWriteDocument(xmlDocPtr doc, const char* encoding, std::string* out) {
    if (doc == nullptr || doc->type != XML_HTML_DOCUMENT_NODE) return false;
    /* What the library writes nothing for: no nodes, or the document type alone. */
    if (doc->children == nullptr ||
        (doc->children->type == XML_DTD_NODE && doc->children->next == nullptr))
        return true;
    htmlSetMetaEncoding(doc, BAD_CAST(encoding != nullptr ? encoding : "UTF-8"));
    size_t start = out->size();
    out->reserve(start + 8192);
    if (doc->intSubset != nullptr) appendDoctype(*out, doc->intSubset);
    if (!appendTree(*out, doc)) {
        out->resize(start);
        return false;
    }
    out->push_back('\n');
    return true;
}
