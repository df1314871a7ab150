// tavweb's HTML writer against the XML library's HTML serialiser. The input is a
// program that builds an HTML result tree: each operation byte (its low three bits)
// opens an element, closes one, adds an attribute, a text, a text written without
// escaping, a comment or a processing instruction; names come from a table of the
// names the rules treat apart, texts and values from the input. Both writers get a
// copy of the tree and must write the same bytes.
#include <libxml/HTMLtree.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "tests/webadmin/htmlref.h"
#include "webadmin/site/htmlout.h"

namespace {

const char* const kNames[] = {"div", "p",    "li",     "br",    "BR",   "input", "img",  "a",
                              "A",   "script", "style", "Style", "option", "span", "meta", "head",
                              "html", "td",  "x-y",    "body",  "class", "href", "HREF", "action",
                              "src",  "name", "selected", "checked", "Disabled", "value", "title",
                              "http-equiv", "content", "area", "basefont", "textarea"};

struct Reader {
    const uint8_t* data;
    size_t size, pos = 0;
    bool more() const { return pos < size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    /* A text: a length byte (0 to 31), then that many bytes; NUL ends it early. */
    std::string text() {
        size_t n = byte() % 32;
        std::string t;
        for (; n > 0 && pos < size; --n) {
            char c = static_cast<char>(data[pos++]);
            if (c == '\0') break;
            t += c;
        }
        return t;
    }
    const char* name() { return kNames[byte() % (sizeof kNames / sizeof kNames[0])]; }
};

struct DocFree {
    void operator()(xmlDocPtr d) const { xmlFreeDoc(d); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    bool doctype = (in.byte() & 1) != 0;
    std::unique_ptr<xmlDoc, DocFree> doc(
        htmlNewDocNoDtD(doctype ? BAD_CAST "about:legacy-compat" : nullptr, nullptr));
    xmlNodePtr top = xmlNewDocNode(doc.get(), nullptr, BAD_CAST in.name(), nullptr);
    xmlDocSetRootElement(doc.get(), top);
    std::vector<xmlNodePtr> open{top};
    for (int ops = 0; in.more() && ops < 400; ++ops) {
        xmlNodePtr parent = open.back();
        int op = in.byte() & 7;
        switch (op) {
        case 0:
            open.push_back(xmlNewChild(parent, nullptr, BAD_CAST in.name(), nullptr));
            break;
        case 1:
            if (open.size() > 1) open.pop_back();
            break;
        case 2: {
            const char* name = in.name();
            std::string value = in.text();
            if (xmlHasProp(parent, BAD_CAST name)) break;
            xmlAttrPtr attr = xmlNewProp(parent, BAD_CAST name, nullptr);
            if (!value.empty() || (in.byte() & 1))
                xmlAddChild(reinterpret_cast<xmlNodePtr>(attr), xmlNewDocText(doc.get(), BAD_CAST value.c_str()));
            break;
        }
        case 3:
        case 4: {
            xmlNodePtr t = xmlNewDocText(doc.get(), BAD_CAST in.text().c_str());
            if (op == 4) t->name = xmlStringTextNoenc;
            xmlAddChild(parent, t);
            break;
        }
        case 5:
            xmlAddChild(parent, xmlNewDocComment(doc.get(), BAD_CAST in.text().c_str()));
            break;
        case 6:
            xmlAddChild(parent, xmlNewDocPI(doc.get(), BAD_CAST "pi", BAD_CAST in.text().c_str()));
            break;
        default:
            if (parent != top) xmlAddPrevSibling(parent, xmlNewDocText(doc.get(), BAD_CAST in.text().c_str()));
            break;
        }
    }
    std::unique_ptr<xmlDoc, DocFree> copy(xmlCopyDoc(doc.get(), 1));
    std::string mine;
    FUZZ_CHECK(htmlWriteDocument(doc.get(), nullptr, &mine), "a tree of elements, texts and comments is written");
    std::string theirs = htmlReferenceText(copy.get());
    FUZZ_CHECK(mine == theirs, "writer: " + fuzzShow(mine, 2000) + "\n  library: " + fuzzShow(theirs, 2000));
    return 0;
}
