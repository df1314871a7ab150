/* common/config/config -- loads XML configuration files (entities, XInclude with include
 * markers, a byte budget per load), navigates them and reads typed values that are
 * reported once with file, line and element. The sink and the parse error handler
 * are process-wide; loading and reading happen on one thread at a time. */
#include "common/config/config.h"

#include <libxml/parser.h>
#include <libxml/xinclude.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "common/base/text.h"

namespace {

constexpr const char* kMarkerName = "X-include";
constexpr const char* kXInclude2001 = "http://www.w3.org/2001/XInclude";
constexpr const char* kXInclude2003 = "http://www.w3.org/2003/XInclude";

/* Everything one load may read, the main file, included files and external entities
 * together. Real configuration files are a few kilobytes; the budget keeps a runaway
 * or hostile file (or a file that includes something huge) from filling memory with
 * a tree many times its size. */
constexpr uint64_t kLoadBudget = 8u * 1024u * 1024u;

CfgSink g_sink = nullptr;

bool isSpace(unsigned char c) { return c != 0xFF && std::isspace(c); }

const char* skipSpace(const char* text) {
    while (isSpace(static_cast<unsigned char>(*text)))
        ++text;
    return text;
}

size_t trimmedLength(const char* text, size_t length) {
    while (length > 0 && isSpace(static_cast<unsigned char>(text[length - 1])))
        --length;
    return length;
}

void sinkText(unsigned level, const char* text) {
    if (g_sink != nullptr) {
        g_sink(level, text);
    } else {
        std::printf("%u %s\n", level, text);
        std::fflush(stdout);
    }
}

/* State of the load in progress on this thread: the path for errors that carry no
 * file name, and the byte budget shared by every file the load opens. */
struct LoadState {
    const char* path = nullptr;
    uint64_t bytesRead = 0;
    bool overBudget = false;
    int errors = 0; // errors (not warnings) libxml2 reported during the load
};
thread_local LoadState* t_load = nullptr;

/* libxml2 input handlers that count what a load reads. They claim a file only while
 * a load runs on the calling thread; other libxml2 users of the process keep the
 * default handlers. Files are read as they are (no transparent decompression), so
 * the budget counts the bytes the parser really gets. */
struct BudgetFile {
    void* file;
    std::string name; // as libxml2 asked for it, for the message
};

int budgetMatch(const char* /*uri*/) { return t_load != nullptr; }

void* budgetOpen(const char* uri) {
    void* file = xmlFileOpen(uri);
    if (file == nullptr) return nullptr; // the next handler (network, default) may try
    try {
        return new BudgetFile{file, uri};
    } catch (...) {
        xmlFileClose(file);
        return nullptr;
    }
}

int budgetRead(void* context, char* buffer, int length) {
    auto* wrapped = static_cast<BudgetFile*>(context);
    LoadState* load = t_load;
    if (load != nullptr && load->overBudget) return -1;
    int got = xmlFileRead(wrapped->file, buffer, length);
    if (got > 0 && load != nullptr) {
        load->bytesRead += static_cast<uint64_t>(got);
        if (load->bytesRead > kLoadBudget) {
            load->overBudget = true;
            char text[512];
            std::snprintf(text, sizeof text,
                          "Error parsing file: %s, the configuration is larger than %llu bytes",
                          wrapped->name.c_str(), static_cast<unsigned long long>(kLoadBudget));
            sinkText(0, text);
            return -1;
        }
    }
    return got;
}

int budgetClose(void* context) {
    auto* wrapped = static_cast<BudgetFile*>(context);
    int result = xmlFileClose(wrapped->file);
    delete wrapped;
    return result;
}

std::once_flag g_inputOnce;

/* Structured libxml2 error handler: one line per error to the sink at level 0. */
void onXmlError(void* /*user*/, xmlErrorPtr error) {
    if (error == nullptr) return;
    if (t_load != nullptr && error->level >= XML_ERR_ERROR) ++t_load->errors;
    // A missing file itself is reported by the caller; after the budget ran out the
    // parser's follow-up complaints would only repeat it.
    if (error->code != XML_IO_LOAD_ERROR && !(t_load != nullptr && t_load->overBudget)) {
        const char* file = error->file;
        if (file == nullptr)
            file = t_load != nullptr && t_load->path != nullptr ? t_load->path : "";
        char text[512];
        int n = std::snprintf(text, sizeof text, "Error parsing file: %s", file);
        if (n >= 0 && static_cast<size_t>(n) < sizeof text && error->line != 0)
            n += std::snprintf(text + n, sizeof text - n, ":%d", error->line);
        if (n >= 0 && static_cast<size_t>(n) < sizeof text)
            std::snprintf(text + n, sizeof text - n, ", %s",
                          error->message != nullptr ? error->message : "");
        text[trimmedLength(text, std::strlen(text))] = '\0';
        sinkText(0, text);
    }
    xmlResetLastError();
}

bool isXInclude(xmlNodePtr node) {
    if (node->type != XML_ELEMENT_NODE || node->ns == nullptr || node->ns->href == nullptr)
        return false;
    if (!xmlStrEqual(node->name, BAD_CAST "include")) return false;
    return xmlStrEqual(node->ns->href, BAD_CAST kXInclude2001) ||
           xmlStrEqual(node->ns->href, BAD_CAST kXInclude2003);
}

bool isMarker(xmlNodePtr node) {
    return node->type == XML_ELEMENT_NODE && node->ns == nullptr &&
           xmlStrEqual(node->name, BAD_CAST kMarkerName);
}

/* The element before node, past comments and text; none when there is none. */
xmlNodePtr previousElement(xmlNodePtr node) {
    xmlNodePtr before = node->prev;
    while (before != nullptr && before->type != XML_ELEMENT_NODE)
        before = before->prev;
    return before;
}

/* Puts an "X-include" marker with the include's href before every include element
 * that has none yet (an include copied from another part of the document brings its
 * marker along), so that cfgNodeFile can name the file an element came from. The
 * parser's depth limit bounds the recursion. */
bool insertMarkers(xmlDocPtr doc, xmlNodePtr node) {
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        if (isXInclude(child)) {
            xmlNodePtr before = previousElement(child);
            if (before != nullptr && isMarker(before)) continue;
            xmlNodePtr marker = xmlNewDocNode(doc, nullptr, BAD_CAST kMarkerName, nullptr);
            if (marker == nullptr) return false;
            xmlChar* href = xmlGetNoNsProp(child, BAD_CAST "href");
            if (href != nullptr) {
                xmlAttrPtr attr = xmlSetProp(marker, BAD_CAST "href", href);
                xmlFree(href);
                if (attr == nullptr) {
                    xmlFreeNode(marker);
                    return false;
                }
            }
            marker->line = child->line;
            if (xmlAddPrevSibling(child, marker) == nullptr) {
                xmlFreeNode(marker);
                return false;
            }
        } else if (!insertMarkers(doc, child)) {
            return false;
        }
    }
    return true;
}

/* The first include element left in the tree below node (depth first), or none. */
xmlNodePtr findInclude(xmlNodePtr node) {
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        if (isXInclude(child)) return child;
        if (xmlNodePtr inner = findInclude(child)) return inner;
    }
    return nullptr;
}

/* Rounds of include processing one load may take. libxml2 copies the target of a
 * local include (one with an xpointer into the same document) as it was, so an
 * include inside that target is left in the copy, unresolved and unreported; each
 * further round resolves one more such level. */
constexpr int kIncludeRounds = 8;

bool hasChildren(xmlNodePtr node) {
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE:
    case XML_DOCUMENT_FRAG_NODE:
    case XML_ENTITY_NODE:
    case XML_ENTITY_DECL:
        return true;
    default:
        return false;
    }
}

xmlNodePtr findElement(xmlNodePtr node, const char* name) {
    for (; node != nullptr; node = node->next)
        if (node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST name)) return node;
    return nullptr;
}

/* The bounds check of the numeric readers: reports on the element with the reader's
 * own texts and stores the value only when it lies within [min, max]. */
template <typename T>
int storeInRange(xmlNodePtr element, T value, T min, T max, const char* tooSmall,
                 const char* tooLarge, T* out) {
    if (value < min) {
        cfgError(1, element, tooSmall);
        return 0;
    }
    if (value > max) {
        cfgError(1, element, tooLarge);
        return 0;
    }
    if (out != nullptr) *out = value;
    return 1;
}

} // namespace

extern "C" {

void cfgSetSink(CfgSink sink) { g_sink = sink; }

xmlDocPtr cfgLoad(const char* path, const char* rootName, xmlNodePtr* root) {
    if (path == nullptr) return nullptr;
    std::call_once(g_inputOnce, [] {
        // The library registers its own handlers (plain files, ...) at its start only
        // while nobody has registered one: started first, it keeps them for every
        // other reader of the process.
        xmlInitParser();
        xmlRegisterInputCallbacks(budgetMatch, budgetOpen, budgetRead, budgetClose);
    });
    xmlSetStructuredErrorFunc(nullptr, onXmlError);

    LoadState load;
    load.path = path;
    LoadState* outer = t_load;
    t_load = &load;

    const int options =
        XML_PARSE_NOENT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_XINCLUDE;
    xmlDocPtr doc = xmlReadFile(path, "UTF-8", options);
    xmlNodePtr top = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    bool ok = doc != nullptr;
    if (ok && top != nullptr) {
        // Errors inside included files (a loop two files deep, a missing file that
        // an included file includes) are reported but do not make the result
        // negative; such a document still holds unresolved includes and is refused.
        int before = load.errors;
        ok = insertMarkers(doc, top) &&
             xmlXIncludeProcessFlags(doc, options | XML_PARSE_NOXINCNODE) >= 0 &&
             load.errors == before;
        // Includes that came in with copied content are resolved in further rounds;
        // one that is still there after them (or that a round cannot resolve) would
        // leave its part out of the configuration unseen: the load is refused.
        for (int round = 1; ok; round++) {
            xmlNodePtr left = findInclude(top);
            if (left == nullptr) break;
            int resolved = 0;
            if (round <= kIncludeRounds) {
                ok = insertMarkers(doc, top) &&
                     (resolved = xmlXIncludeProcessFlags(doc, options | XML_PARSE_NOXINCNODE)) >=
                         0 &&
                     load.errors == before;
            }
            if (ok && resolved == 0) {
                cfgError(0, left, "The include cannot be resolved");
                ok = false;
            }
        }
    }
    t_load = outer;
    if (!ok || load.overBudget) {
        if (doc != nullptr) xmlFreeDoc(doc);
        return nullptr;
    }

    top = xmlDocGetRootElement(doc);
    if (top == nullptr || (rootName != nullptr && !xmlStrEqual(top->name, BAD_CAST rootName))) {
        cfgErrorF(0, nullptr, "Unknown root node <%s> in %s",
                  top != nullptr ? reinterpret_cast<const char*>(top->name) : "", path);
        xmlFreeDoc(doc);
        return nullptr;
    }
    if (root != nullptr) *root = top;
    return doc;
}

void cfgFree(xmlDocPtr doc) {
    if (doc != nullptr) xmlFreeDoc(doc);
}

xmlNodePtr cfgChild(xmlNodePtr element, const char* name) {
    if (element == nullptr || name == nullptr) return nullptr;
    return findElement(element->children, name);
}

xmlNodePtr cfgNext(xmlNodePtr element, const char* name) {
    if (element == nullptr || name == nullptr) return nullptr;
    return findElement(element->next, name);
}

int cfgCount(xmlNodePtr node, const char* name) {
    if (node == nullptr || !hasChildren(node)) return 0;
    int count = 0;
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        if (name == nullptr) {
            // Include markers are ours, not the administrator's elements.
            if (!isMarker(child)) ++count;
        } else if (xmlStrcasecmp(child->name, BAD_CAST name) == 0) {
            ++count;
        }
    }
    return count;
}

const char* cfgText(xmlNodePtr element) {
    if (element == nullptr || element->children == nullptr || element->children->content == nullptr)
        return nullptr;
    return skipSpace(reinterpret_cast<const char*>(element->children->content));
}

const char* cfgAttr(xmlNodePtr element, const char* name) {
    if (element == nullptr || name == nullptr || element->type != XML_ELEMENT_NODE) return nullptr;
    xmlAttrPtr attr = xmlHasNsProp(element, BAD_CAST name, nullptr);
    if (attr == nullptr || attr->type != XML_ATTRIBUTE_NODE) return nullptr;
    xmlNodePtr value = attr->children;
    if (value == nullptr || value->content == nullptr) return "";
    return skipSpace(reinterpret_cast<const char*>(value->content));
}

int cfgAttrSwitch(xmlNodePtr element, const char* name) {
    const char* text = cfgAttr(element, name);
    int value = 0;
    if (text == nullptr || !parseSwitch(text, &value)) return 0;
    return value;
}

xmlXPathObjectPtr cfgXPath(xmlDocPtr doc, const char* expression) {
    if (doc == nullptr || expression == nullptr) return nullptr;
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    if (context == nullptr) return nullptr;
    xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST expression, context);
    xmlXPathFreeContext(context);
    if (result == nullptr) return nullptr;
    if (result->type != XPATH_NODESET || xmlXPathNodeSetIsEmpty(result->nodesetval)) {
        xmlXPathFreeObject(result);
        return nullptr;
    }
    return result;
}

const char* cfgNodeFile(xmlNodePtr element) {
    if (element == nullptr) return nullptr;
    const char* own =
        element->doc != nullptr ? reinterpret_cast<const char*>(element->doc->URL) : nullptr;
    for (xmlNodePtr node = element->parent; node != nullptr && node->type == XML_ELEMENT_NODE;
         node = node->parent) {
        // Comments or processing instructions at the top of an included file stand
        // between its root element and the marker.
        xmlNodePtr before = node->prev;
        while (before != nullptr && before->type != XML_ELEMENT_NODE)
            before = before->prev;
        if (before != nullptr && isMarker(before)) {
            xmlAttrPtr href = xmlHasNsProp(before, BAD_CAST "href", nullptr);
            if (href != nullptr && href->children != nullptr && href->children->content != nullptr)
                return reinterpret_cast<const char*>(href->children->content);
            return own;
        }
    }
    return own;
}

void cfgError(unsigned level, xmlNodePtr element, const char* message) {
    if (message == nullptr) message = "";
    if (element == nullptr) {
        sinkText(level, message);
        return;
    }
    try {
        const char* file = cfgNodeFile(element);
        std::string text = file != nullptr ? file : "";
        long line = xmlGetLineNo(element);
        if (line > 0) {
            text += ':';
            text += std::to_string(line);
        }
        text += " <";
        if (element->name != nullptr) text += reinterpret_cast<const char*>(element->name);
        text += ">, ";
        text += message;
        sinkText(level, text.c_str());
    } catch (...) {
        sinkText(level, message);
    }
}

void cfgErrorF(unsigned level, xmlNodePtr element, const char* format, ...) {
    if (format == nullptr) return;
    va_list args;
    va_start(args, format);
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) {
        va_end(args);
        cfgError(level, element, format);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(args);
        cfgError(level, element, small);
        return;
    }
    char* big = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (big == nullptr) {
        va_end(args);
        cfgError(level, element, small); // cut, but still said
        return;
    }
    std::vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    cfgError(level, element, big);
    std::free(big);
}

int cfgString(xmlNodePtr element, uint32_t minLength, uint32_t maxLength, char** value) {
    const char* text = cfgText(element);
    if (text == nullptr) {
        if (minLength > 0) {
            cfgError(1, element, "The value cannot be empty");
            return 0;
        }
        if (value != nullptr) *value = nullptr;
        return 1;
    }
    size_t length = trimmedLength(text, std::strlen(text));
    if (length < minLength) {
        cfgError(1, element, "String value is too short");
        return 0;
    }
    if (maxLength != CFG_NO_LIMIT && length > maxLength) {
        cfgError(1, element, "String value is too long");
        return 0;
    }
    char* copy = nullptr;
    if (length > 0) {
        copy = strDupN(length, text);
        if (copy == nullptr) return 0;
    }
    if (value != nullptr)
        *value = copy;
    else
        std::free(copy);
    return 1;
}

int cfgUInt(xmlNodePtr element, uint32_t min, uint32_t max, uint32_t* value) {
    const char* text = cfgText(element);
    unsigned long number = 0;
    char* end = nullptr;
    if (text == nullptr || *text == '\0' || !parseULong(text, &end, 0, &number) || end == nullptr ||
        number > 0xFFFFFFFFul || *skipSpace(end) != '\0') {
        cfgError(1, element, "Invalid positive integer value");
        return 0;
    }
    return storeInRange<uint32_t>(element, static_cast<uint32_t>(number), min, max,
                                  "The value is too small", "The value is too large", value);
}

int cfgSwitch(xmlNodePtr element, int* value) {
    const char* text = cfgText(element);
    int result = 0;
    if (text == nullptr || !parseSwitch(text, &result)) {
        cfgError(1, element, "Invalid switch value");
        return 0;
    }
    if (value != nullptr) *value = result;
    return 1;
}

int cfgWord(xmlNodePtr element, int listLength, const char* list, int* index) {
    const char* text = cfgText(element);
    int found = text != nullptr ? wordIndex(listLength, list, -1, text) : -1;
    if (found < 0) {
        cfgError(1, element, "Unknown value");
        return 0;
    }
    if (index != nullptr) *index = found;
    return 1;
}

int cfgPeriod(xmlNodePtr element, uint32_t min, uint32_t max, uint32_t* seconds) {
    const char* text = cfgText(element);
    uint32_t result = 0;
    if (text == nullptr || !parsePeriod(text, &result)) {
        cfgError(1, element, "Invalid timer value");
        return 0;
    }
    return storeInRange<uint32_t>(element, result, min, max, "The time period is too short",
                                  "The time period is too long", seconds);
}

int cfgSize(xmlNodePtr element, uint64_t min, uint64_t max, uint64_t* bytes) {
    const char* text = cfgText(element);
    uint64_t result = 0;
    if (text == nullptr || !parseSize(text, 0, &result)) {
        cfgError(1, element, "Incorrect value");
        return 0;
    }
    return storeInRange<uint64_t>(element, result, min, max, "The specified size is too small",
                                  "The specified size is too large", bytes);
}

int cfgList(xmlNodePtr element, const char* name, const char* delimiters, CfgListCallback callback,
            void* user) {
    if (element == nullptr || name == nullptr || callback == nullptr) return 1;
    if (delimiters == nullptr) delimiters = "";
    for (xmlNodePtr child = cfgChild(element, name); child != nullptr;
         child = cfgNext(child, name)) {
        const char* text = cfgText(child);
        if (text == nullptr) continue;
        size_t length = trimmedLength(text, std::strlen(text));
        size_t pos = 0;
        while (pos < length) {
            size_t start = pos;
            while (pos < length && std::strchr(delimiters, text[pos]) == nullptr)
                ++pos;
            const char* item = text + start;
            size_t itemLength = pos - start;
            while (itemLength > 0 && isSpace(static_cast<unsigned char>(*item))) {
                ++item;
                --itemLength;
            }
            itemLength = trimmedLength(item, itemLength);
            if (itemLength > 0 && !callback(static_cast<int>(itemLength), item, user)) return 0;
            ++pos; // past the delimiter
        }
    }
    return 1;
}

char* cfgMultiString(xmlNodePtr element, const char* name, const char* delimiters) {
    struct Collect {
        std::string block;
        bool failed = false;
    } collect;
    auto add = [](int length, const char* item, void* user) -> int {
        auto* c = static_cast<Collect*>(user);
        try {
            c->block.append(item, static_cast<size_t>(length));
            c->block.push_back('\0');
        } catch (...) {
            c->failed = true;
            return 0;
        }
        return 1;
    };
    cfgList(element, name, delimiters, add, &collect);
    if (collect.failed || collect.block.empty()) return nullptr;
    char* result = static_cast<char*>(std::malloc(collect.block.size() + 1));
    if (result == nullptr) return nullptr;
    std::memcpy(result, collect.block.data(), collect.block.size());
    result[collect.block.size()] = '\0';
    return result;
}

} // extern "C"
