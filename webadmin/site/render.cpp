/* webadmin/site/render -- the stylesheet and language list of the data path, the language
 * choice, encode-uri and the transformation of result documents into HTML, and the
 * pages already rendered for the logon document. The application lock guards the
 * cached stylesheet, its time, the language list and the text tables (no file is
 * looked at or read under it); the page cache lock guards the rendered logon pages.
 * See render.h for who calls what. */
#include "webadmin/site/render.h"

#include <ctype.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <libexslt/exslt.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xpathInternals.h>
#include <libxslt/extensions.h>
#include <libxslt/imports.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>

#include "common/base/uri.h"
#include "common/log/log.h"
#include "webadmin/core/app.h"
#include "webadmin/core/webcfg.h"
#include "webadmin/fcgi/request.h"
#include "webadmin/site/dispatch.h"
#include "webadmin/site/htmlout.h"
#include "webadmin/tvp/tvp.h"

namespace {

using Clock = std::chrono::steady_clock;

struct StyleFree {
    void operator()(xsltStylesheetPtr s) const { xsltFreeStylesheet(s); }
};

struct LangFile {
    bool known = false; /* a status was taken */
    struct timespec mtime {};
    off_t size = 0;
    ino_t inode = 0;
};

/* Hashes texts and views alike, so that a lookup by an identifier from the XPath
 * engine makes no string of it. */
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

/* The texts of one language: lang/<code>.xml of the data path. */
struct Messages {
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> texts;
};

struct MessageFile {
    LangFile status;
    std::shared_ptr<const Messages> table;
};

struct State {
    std::mutex lock; /* the application lock */
    /* Set by renderStart while no request runs; requests read them without the lock. */
    std::string dataPath, stylePath, langPath;
    std::map<std::string, MessageFile> messages; /* by language code */
    uint32_t timeout = 900;
    std::shared_ptr<xsltStylesheet> style;
    Clock::time_point parsedAt;
    bool reloading = false;
    std::vector<std::string> languages;
    LangFile langFile;
};

State g_state;

/* What the extension functions of one transformation read (its context's _private). */
struct TransformData {
    std::shared_ptr<const Messages> own, en;
    std::string code; /* the language the texts come in */
};
/* Parses run one at a time: libxslt's generic error channel, which a parse reports
 * through, is one for the process. */
std::mutex g_parseLock;

/* Transformations at once. Every transformation creates and frees dictionaries and
 * hash tables, and the XML library (2.9) takes one lock of the process for each, a
 * recursive lock built on a condition: with as many transformations as requests in
 * flight they spend their time waking each other (32 at once rendered 3,600 logon pages
 * a second where 4 or 8 at once rendered 11,000-13,000, bench/pages). The limit is the
 * number of processors the program may run on (with 8, a profile page that also waits
 * for its management connection rendered 5,300-5,800 a second where 4 slots gave
 * 4,300); it is set at every start of the rendering state, and transformations running
 * then keep their slots. */
class TransformSlots {
public:
    void setLimit(unsigned limit) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            limit_ = limit > 0 ? limit : 1;
        }
        ready_.notify_all();
    }
    void acquire() {
        std::unique_lock<std::mutex> guard(lock_);
        ready_.wait(guard, [&] { return busy_ < limit_; });
        ++busy_;
    }
    void release() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            --busy_;
        }
        ready_.notify_one();
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    unsigned limit_ = 1;
    unsigned busy_ = 0;
};
TransformSlots g_slots;

/* Holds a slot for one transformation. */
struct TransformSlot {
    TransformSlot() { g_slots.acquire(); }
    ~TransformSlot() { g_slots.release(); }
    TransformSlot(const TransformSlot&) = delete;
    TransformSlot& operator=(const TransformSlot&) = delete;
};

unsigned transformSlotCount() {
    unsigned cpus = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    if (const char* forced = getenv("TAVWEB_SLOTS")) {
        char* end = nullptr;
        long n = strtol(forced, &end, 10);
        if (end != forced && *end == '\0' && n >= 1 && n <= 1024) return static_cast<unsigned>(n);
    }
    return cpus > 0 ? cpus : 1;
}
xsltSecurityPrefsPtr g_prefs = nullptr;
std::once_flag g_once;

/* Rendered logon pages. The logon document is the same for every visitor but for the
 * language, the posted user name and the notes, and a transformation is a function of
 * the stylesheet, the document and the texts alone (the stylesheets read no files and
 * no clock): the page rendered for a document is kept under the document's bytes and
 * the language and served again while the same stylesheet and text tables are in use.
 * Only logon documents are kept (every other page is a logged-on user's own), only
 * transformations that reported nothing, at most kPageCacheEntries of them, the
 * oldest dropped first. */
struct CachedPage {
    std::shared_ptr<xsltStylesheet> style;
    std::shared_ptr<const Messages> own, en;
    std::string html, encoding;
};
constexpr size_t kPageCacheEntries = 16;
constexpr int kPageCacheKeyMax = 16384;
struct PageCache {
    std::mutex lock; /* the page cache lock */
    std::unordered_map<std::string, CachedPage> pages;
    std::deque<std::string> order; /* keys, oldest first */
};
PageCache g_pages;

void pageCacheClear() {
    std::lock_guard<std::mutex> guard(g_pages.lock);
    g_pages.pages.clear();
    g_pages.order.clear();
}

/* The key of a logon document: the language of its texts and its bytes; false for
 * other documents and for one too large to keep. */
bool pageCacheKey(xmlDocPtr doc, const std::string& code, std::string* key) {
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr || xmlStrcmp(root->name, BAD_CAST "logon") != 0) return false;
    xmlChar* bytes = nullptr;
    int length = 0;
    xmlDocDumpMemory(doc, &bytes, &length);
    bool ok = bytes != nullptr && length > 0 && length <= kPageCacheKeyMax;
    if (ok) {
        key->reserve(code.size() + 1 + static_cast<size_t>(length));
        key->assign(code);
        key->push_back('\n');
        key->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    }
    xmlFree(bytes);
    return ok;
}

bool pageCacheFind(const std::string& key, const std::shared_ptr<xsltStylesheet>& style,
                   const TransformData& texts, std::string* out, std::string* encoding) {
    std::lock_guard<std::mutex> guard(g_pages.lock);
    auto it = g_pages.pages.find(key);
    if (it == g_pages.pages.end()) return false;
    const CachedPage& page = it->second;
    if (page.style != style || page.own != texts.own || page.en != texts.en) return false;
    *out = page.html;
    *encoding = page.encoding;
    return true;
}

void pageCacheStore(std::string key, const std::shared_ptr<xsltStylesheet>& style,
                    const TransformData& texts, const std::string& html,
                    const std::string& encoding) {
    std::lock_guard<std::mutex> guard(g_pages.lock);
    auto it = g_pages.pages.find(key);
    if (it == g_pages.pages.end()) {
        while (g_pages.order.size() >= kPageCacheEntries) {
            g_pages.pages.erase(g_pages.order.front());
            g_pages.order.pop_front();
        }
        g_pages.order.push_back(key);
        it = g_pages.pages.emplace(std::move(key), CachedPage{}).first;
    }
    it->second = CachedPage{style, texts.own, texts.en, html, encoding};
}

/* Collects the XML libraries' messages of one request (they come in pieces) and logs
 * them line by line through appLog at level 1. */
struct ErrorSink {
    Request* request;
    std::string text;

    void flush() {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (line.find_first_not_of(" \t\r") != std::string::npos)
                appLog(request, 1, "%s", line.c_str());
            start = end + 1;
        }
        text.clear();
    }
};

void collect(void* context, const char* format, ...) {
    auto* sink = static_cast<ErrorSink*>(context);
    if (sink == nullptr) return;
    char piece[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    try {
        sink->text += piece;
    } catch (...) {
    }
}

/* The one string argument of an extension function, freed when the holder goes. pop
 * takes it from the stack; false when the call has another number of arguments or the
 * argument could not be had (the error is then set in the context). */
struct StringArg {
    xmlChar* value = nullptr;
    StringArg() = default;
    StringArg(const StringArg&) = delete;
    StringArg& operator=(const StringArg&) = delete;
    ~StringArg() { xmlFree(value); }
    bool pop(xmlXPathParserContextPtr ctxt, int nargs) {
        if (nargs != 1) {
            xmlXPathSetArityError(ctxt);
            return false;
        }
        value = xmlXPathPopString(ctxt);
        return ctxt->error == XPATH_EXPRESSION_OK;
    }
    const char* text() const {
        return value != nullptr ? reinterpret_cast<const char*>(value) : "";
    }
};

void encodeUri(xmlXPathParserContextPtr ctxt, int nargs) {
    bool valid = true;
    std::string out;
    {
        StringArg text;
        if (!text.pop(ctxt, nargs)) return;
        try {
            out = renderEncodeUri(text.text(), &valid);
        } catch (...) {
            out.clear();
        }
    }
    if (!valid)
        xsltTransformError(xsltXPathGetTransformContext(ctxt), nullptr, nullptr,
                           "encode-uri: invalid UTF-8\n");
    valuePush(ctxt, xmlXPathNewString(reinterpret_cast<const xmlChar*>(out.c_str())));
}

TransformData* transformData(xmlXPathParserContextPtr ctxt) {
    xsltTransformContextPtr t = xsltXPathGetTransformContext(ctxt);
    return t != nullptr ? static_cast<TransformData*>(t->_private) : nullptr;
}

/* The text of an identifier: the request's language, English, else none. */
const std::string* lookupText(const TransformData* data, const char* id) {
    if (data == nullptr) return nullptr;
    for (const Messages* m : {data->own.get(), data->en.get()}) {
        if (m == nullptr) continue;
        auto it = m->texts.find(std::string_view(id));
        if (it != m->texts.end()) return &it->second;
    }
    return nullptr;
}

void textFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    StringArg id;
    if (!id.pop(ctxt, nargs)) return;
    const std::string* text = lookupText(transformData(ctxt), id.text());
    valuePush(ctxt, xmlXPathNewString(BAD_CAST(text != nullptr ? text->c_str() : id.text())));
}

void hasTextFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    StringArg id;
    if (!id.pop(ctxt, nargs)) return;
    valuePush(ctxt, xmlXPathNewBoolean(lookupText(transformData(ctxt), id.text()) != nullptr));
}

void textLanguageFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    if (nargs != 0) {
        xmlXPathSetArityError(ctxt);
        return;
    }
    const TransformData* data = transformData(ctxt);
    valuePush(ctxt, xmlXPathNewString(BAD_CAST(data != nullptr ? data->code.c_str() : "en")));
}

/* The status of a file now; not known when it is missing or not a regular file.
 * Taken outside the application lock (a look at the disk must not hold up the other
 * requests: under load the status checks inside the lock were a tenth of tavweb's
 * waits). */
LangFile fileStatus(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return LangFile{};
    return LangFile{true, st.st_mtim, st.st_size, st.st_ino};
}

bool sameStatus(const LangFile& a, const LangFile& b) {
    if (!a.known || !b.known) return a.known == b.known;
    return a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
           a.size == b.size && a.inode == b.inode;
}

/* Reads lang/<code>.xml: its texts, or none when it is not a messages file. */
std::shared_ptr<const Messages> readMessages(const std::string& path) {
    xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr,
                                XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET);
    xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr || xmlStrcmp(root->name, BAD_CAST "messages") != 0) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    auto table = std::make_shared<Messages>();
    for (xmlNodePtr n = root->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || xmlStrcmp(n->name, BAD_CAST "m") != 0) continue;
        xmlChar* id = xmlGetProp(n, BAD_CAST "id");
        xmlChar* text = xmlNodeGetContent(n);
        if (id != nullptr && text != nullptr)
            table->texts.emplace(reinterpret_cast<char*>(id), reinterpret_cast<char*>(text));
        xmlFree(id);
        xmlFree(text);
    }
    xmlFreeDoc(doc);
    return table;
}

/* The texts of a language code (lower case, of the shape of a tag), read again when
 * lang/<code>.xml changed; none without such a file. A file that cannot be read keeps
 * what was read before; *problem says why. The status is taken and the file read
 * outside the application lock, which is held only to look at the table and to store
 * a new one (two requests that find the same change both read the file; either
 * table serves). */
std::shared_ptr<const Messages> messagesOf(const std::string& code, std::string* problem) {
    State& s = g_state;
    std::string path = s.dataPath + "/lang/" + code + ".xml";
    LangFile now = fileStatus(path);
    {
        std::lock_guard<std::mutex> guard(s.lock);
        MessageFile& file = s.messages[code];
        if (!now.known) {
            file = MessageFile{};
            return nullptr;
        }
        if (sameStatus(file.status, now)) return file.table;
    }
    std::shared_ptr<const Messages> table = readMessages(path);
    std::lock_guard<std::mutex> guard(s.lock);
    MessageFile& file = s.messages[code];
    file.status = now;
    if (table == nullptr) {
        *problem = "Could not load the texts " + path;
        return file.table;
    }
    file.table = table;
    return table;
}

/* The texts for a document: its language (exactly, else the part before "-"), with
 * English beside it. */
TransformData textsFor(Request* request, xmlDocPtr doc) {
    TransformData data;
    std::string lang;
    if (xmlNodePtr root = xmlDocGetRootElement(doc)) {
        if (xmlChar* value = xmlGetProp(root, BAD_CAST "lang")) {
            lang = reinterpret_cast<char*>(value);
            xmlFree(value);
        }
    }
    for (char& c : lang)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> codes;
    if (renderLanguageTagValid(lang)) {
        codes.push_back(lang);
        if (size_t dash = lang.find('-'); dash != std::string::npos)
            codes.push_back(lang.substr(0, dash));
    }
    std::string problem;
    for (const std::string& code : codes) {
        if ((data.own = messagesOf(code, &problem)) != nullptr) {
            data.code = code;
            break;
        }
    }
    data.en = data.code == "en" ? data.own : messagesOf("en", &problem);
    if (data.own == nullptr) data.code = "en";
    if (!problem.empty()) appLog(request, 1, "%s", problem.c_str());
    return data;
}

/* "%.*s/%s": the data path without trailing separators and white space. */
std::string dataDirectory(const std::string& dataPath) {
    size_t n = dataPath.size();
    while (n > 0 && strchr("\\/ \t\r\n", dataPath[n - 1]) != nullptr)
        --n;
    std::string path = dataPath.substr(0, n);
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

/* Parses main.xsl, its messages going to the request. */
xsltStylesheetPtr parseStyle(Request* request, const std::string& path) {
    std::lock_guard<std::mutex> parsing(g_parseLock);
    ErrorSink sink{request, {}};
    xmlGenericErrorFunc oldXml = xmlGenericError;
    void* oldXmlContext = xmlGenericErrorContext;
    xmlSetGenericErrorFunc(&sink, collect);
    xsltSetGenericErrorFunc(&sink, collect);
    xsltStylesheetPtr style =
        xsltParseStylesheetFile(reinterpret_cast<const xmlChar*>(path.c_str()));
    xsltSetGenericErrorFunc(nullptr, nullptr);
    xmlSetGenericErrorFunc(oldXmlContext, oldXml);
    sink.flush();
    return style;
}

/* The stylesheet for one transformation: the cached one, parsed again when it is older
 * than the XSLT time-out (one request parses while the others go on with the old one;
 * a failed parse keeps the old one, and the next request tries again). */
std::shared_ptr<xsltStylesheet> currentStyle(Request* request) {
    std::shared_ptr<xsltStylesheet> style;
    std::string path;
    bool parse = false;
    {
        std::lock_guard<std::mutex> guard(g_state.lock);
        auto now = Clock::now();
        bool stale = g_state.style == nullptr ||
                     now - g_state.parsedAt >= std::chrono::seconds(g_state.timeout);
        if (stale && (g_state.style == nullptr || !g_state.reloading)) {
            parse = true;
            if (g_state.style != nullptr) g_state.reloading = true;
        }
        style = g_state.style;
        path = g_state.stylePath;
    }
    if (parse) {
        xsltStylesheetPtr parsed = parseStyle(request, path);
        std::lock_guard<std::mutex> guard(g_state.lock);
        g_state.reloading = false;
        if (parsed != nullptr) {
            g_state.style = std::shared_ptr<xsltStylesheet>(parsed, StyleFree());
            g_state.parsedAt = Clock::now();
        }
        style = g_state.style;
    }
    if (style == nullptr) appLog(request, 1, "Could not load stylesheet %s", path.c_str());
    return style;
}

/* Reads a language list file: the item names in file order, or false with *problem
 * set. */
bool readLanguages(const std::string& path, std::vector<std::string>* codes, std::string* problem) {
    xmlDocPtr doc =
        xmlReadFile(path.c_str(), nullptr,
                    XML_PARSE_NOENT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET);
    if (doc == nullptr) {
        *problem = "Could not load language list " + path;
        return false;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr || xmlStrcmp(root->name, BAD_CAST "list") != 0) {
        *problem = "Unknown root node <" +
                   std::string(root != nullptr ? reinterpret_cast<const char*>(root->name) : "") +
                   "> in " + path;
        xmlFreeDoc(doc);
        return false;
    }
    for (xmlNodePtr n = root->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || xmlStrcmp(n->name, BAD_CAST "item") != 0) continue;
        xmlChar* name = xmlGetProp(n, BAD_CAST "name");
        if (name != nullptr && *name != '\0') codes->emplace_back(reinterpret_cast<char*>(name));
        xmlFree(name);
    }
    xmlFreeDoc(doc);
    return true;
}

/* The codes of lang.xml, read again when its status changed (a file that cannot be
 * read keeps the list read before); what is to be logged comes back in *problem. As
 * with the texts, the status is taken and the file read outside the application
 * lock. */
std::vector<std::string> currentLanguages(std::string* problem) {
    State& s = g_state;
    if (s.langPath.empty()) return {};
    LangFile now = fileStatus(s.langPath);
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!now.known) {
            s.languages.clear();
            s.langFile = LangFile{};
            return {};
        }
        if (sameStatus(s.langFile, now)) return s.languages;
    }
    std::vector<std::string> codes;
    bool read = readLanguages(s.langPath, &codes, problem);
    std::lock_guard<std::mutex> guard(s.lock);
    s.langFile = now;
    if (read) s.languages.swap(codes);
    return s.languages;
}

void initOnce() {
    xmlInitParser();
    exsltRegisterAll();
    g_prefs = xsltNewSecurityPrefs();
    if (g_prefs != nullptr) {
        xsltSetSecurityPrefs(g_prefs, XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
        xsltSetSecurityPrefs(g_prefs, XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
        xsltSetSecurityPrefs(g_prefs, XSLT_SECPREF_READ_NETWORK, xsltSecurityForbid);
        xsltSetSecurityPrefs(g_prefs, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
        xsltSetDefaultSecurityPrefs(g_prefs);
    }
    xsltRegisterExtModuleFunction(BAD_CAST "encode-uri", BAD_CAST RENDER_NAMESPACE, encodeUri);
    xsltRegisterExtModuleFunction(BAD_CAST "text", BAD_CAST RENDER_NAMESPACE, textFunction);
    xsltRegisterExtModuleFunction(BAD_CAST "has-text", BAD_CAST RENDER_NAMESPACE, hasTextFunction);
    xsltRegisterExtModuleFunction(BAD_CAST "text-language", BAD_CAST RENDER_NAMESPACE,
                                  textLanguageFunction);
}

} // namespace

int renderStart(const WebConfig& config) {
    std::call_once(g_once, initOnce);
    if (g_prefs == nullptr) {
        logText(&appPageFacility, 0, "Cannot set the security preferences of stylesheets");
        return 0;
    }
    int r = tvpTlsInit(config.caFile.empty() ? nullptr : config.caFile.c_str());
    if (r == TVP_E_ABORTED)
        logPrintf(&appPageFacility, 1, "Failed to load CA file \"%s\".", config.caFile.c_str());
    else if (r != TVP_SUCCESS)
        logText(&appPageFacility, 1,
                "No TLS client context: TLS management servers cannot be reached");
    std::lock_guard<std::mutex> guard(g_state.lock);
    g_slots.setLimit(transformSlotCount());
    g_state.dataPath = dataDirectory(config.dataPath);
    g_state.stylePath = g_state.dataPath + "/main.xsl";
    g_state.langPath = g_state.dataPath + "/lang.xml";
    g_state.messages.clear();
    g_state.timeout = config.xsltTimeout;
    g_state.style.reset();
    g_state.reloading = false;
    g_state.languages.clear();
    g_state.langFile = LangFile{};
    pageCacheClear();
    return 1;
}

void renderStop(void) {
    {
        std::lock_guard<std::mutex> guard(g_state.lock);
        g_state.style.reset();
        g_state.languages.clear();
        g_state.langFile = LangFile{};
        g_state.messages.clear();
    }
    pageCacheClear();
    tvpTlsDone();
}

void renderForget(void) {
    {
        std::lock_guard<std::mutex> guard(g_state.lock);
        g_state.messages.clear();
        g_state.style.reset();
        g_state.languages.clear();
        g_state.langFile = LangFile{};
    }
    pageCacheClear();
}

bool renderLanguageTagValid(std::string_view text) {
    if (text.empty() || text.size() > 16) return false;
    size_t i = 0, group = 0;
    bool first = true;
    for (; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '-') {
            if (group == 0 || group > 8) return false;
            group = 0;
            first = false;
            continue;
        }
        char c = text[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!(letter || (digit && !first))) return false;
        ++group;
    }
    return true;
}

std::vector<std::string> renderLanguages(void) {
    std::string problem;
    std::vector<std::string> out = currentLanguages(&problem);
    if (!problem.empty()) logText(&appPageFacility, 1, problem.c_str());
    return out;
}

std::string renderLanguage(Request* request) {
    if (request->form != nullptr) {
        if (const FormVar* var = reqFindVar(request->form.get(), nullptr, "lang")) {
            char value[17];
            size_t n = reqGetVarBuf(request->form.get(), var, 16, value);
            std::string_view tag(value, n);
            if (renderLanguageTagValid(tag)) {
                std::string lang(tag);
                reqSetCookie(request, "lang", lang.c_str(), kRenderLangCookieAge, nullptr, nullptr,
                             REQ_COOKIE_STRICT | REQ_COOKIE_MAXAGE);
                return lang;
            }
        }
    }
    if (char* cookie = reqGetCookie(request, "lang")) {
        std::string lang = cookie;
        free(cookie);
        if (renderLanguageTagValid(lang)) return lang;
    }
    std::string problem, chosen;
    if (request->languageCount > 0) {
        const std::vector<std::string> list = currentLanguages(&problem);
        for (int i = 0; i < request->languageCount && chosen.empty(); ++i) {
            const std::string& tag = request->languages[i];
            for (const std::string& code : list)
                if (code == tag) {
                    chosen = code;
                    break;
                }
            size_t dash = tag.find('-');
            if (chosen.empty() && dash != std::string::npos) {
                std::string_view base(tag.data(), dash);
                for (const std::string& code : list)
                    if (code == base) {
                        chosen = code;
                        break;
                    }
            }
        }
    }
    if (!problem.empty()) appLog(request, 1, "%s", problem.c_str());
    return chosen.empty() ? "en" : chosen;
}

std::string renderEncodeUri(std::string_view text, bool* valid) {
    *valid = xmlCheckUTF8(reinterpret_cast<const unsigned char*>(std::string(text).c_str())) != 0 &&
             text.find('\0') == std::string_view::npos;
    if (!*valid) return {};
    return uriPercentEncode(text, "-_.!~*'()");
}

namespace {

/* The text of a result document into *out: main.xsl's output (HTML, not indented) by
 * htmlout; other settings, and documents holding what htmlout leaves alone, by the
 * library. false when it cannot be made. */
bool serialise(xmlDocPtr result, xsltStylesheetPtr style, const xmlChar* encoding,
               std::string* out) {
    xmlChar* bytes = nullptr;
    bool ok = false;
    try {
        out->clear();
        if (htmlWritable(style) &&
            htmlWriteDocument(result, reinterpret_cast<const char*>(encoding), out))
            return true;
        int length = 0;
        if (xsltSaveResultToString(&bytes, &length, result, style) == 0 && length >= 0) {
            out->assign(bytes != nullptr ? reinterpret_cast<const char*>(bytes) : "",
                        static_cast<size_t>(length));
            ok = true;
        }
    } catch (...) {
        ok = false;
    }
    xmlFree(bytes);
    return ok;
}

} // namespace

int renderHtml(Request* request, xmlDocPtr doc, std::string* out, std::string* encoding) {
    std::shared_ptr<xsltStylesheet> style = currentStyle(request);
    if (style == nullptr) return 0;
    TransformData texts = textsFor(request, doc);
    std::string key;
    bool cacheable = false;
    try {
        cacheable = pageCacheKey(doc, texts.code, &key);
        if (cacheable && pageCacheFind(key, style, texts, out, encoding)) return 1;
    } catch (...) {
        cacheable = false;
    }
    TransformSlot slot;
    ErrorSink sink{request, {}};
    xmlGenericErrorFunc oldXml = xmlGenericError;
    void* oldXmlContext = xmlGenericErrorContext;
    xmlSetGenericErrorFunc(&sink, collect);
    xmlDocPtr result = nullptr;
    xsltTransformContextPtr ctxt = xsltNewTransformContext(style.get(), doc);
    if (ctxt != nullptr) {
        ctxt->_private = &texts;
        xsltSetTransformErrorFunc(ctxt, &sink, collect);
        xsltSetCtxtSecurityPrefs(g_prefs, ctxt);
        result = xsltApplyStylesheetUser(style.get(), doc, nullptr, nullptr, nullptr, ctxt);
        xsltFreeTransformContext(ctxt);
    }
    xmlSetGenericErrorFunc(oldXmlContext, oldXml);
    if (!sink.text.empty()) cacheable = false;
    sink.flush();
    if (result == nullptr) {
        appLog(request, 1, "Could not apply stylesheet");
        return 0;
    }
    const xmlChar* enc = nullptr;
    XSLT_GET_IMPORT_PTR(enc, style.get(), encoding);
    bool written = serialise(result, style.get(), enc, out);
    xmlFreeDoc(result);
    if (!written) {
        appLog(request, 1, "Could not build result data");
        return 0;
    }
    *encoding = enc != nullptr ? reinterpret_cast<const char*>(enc) : "UTF-8";
    if (cacheable) {
        try {
            pageCacheStore(std::move(key), style, texts, *out, *encoding);
        } catch (...) {
        }
    }
    return 1;
}
