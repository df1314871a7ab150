/* webadmin/site/render -- the rendering state of tavweb: the TLS client context of the
 * management connections, the stylesheet main.xsl of the data path (parsed once and
 * again after the XSLT time-out, shared by all requests), the language list lang.xml
 * (read again when it changes), the choice of a request's language, the XSLT
 * extension function encode-uri, and turning a result document into HTML.
 *
 * The stylesheet's texts come from lang/<code>.xml through the extension functions
 * tv:text, tv:has-text and tv:text-language (each file read once and again when it
 * changes), so that no transformation builds them anew.
 *
 * renderStart and renderStop run on the main thread while no request runs (start-up,
 * around every re-configuration); they alone set the paths. Everything else runs on
 * request threads. The application lock guards the cached stylesheet and its time,
 * the language list and the text tables; it is held only to look at them and to swap
 * them: file statuses are taken, files read and stylesheets parsed and applied
 * outside it (a parsed stylesheet is read-only and is shared, with a reference held by
 * each transformation). The XML libraries' error messages go to the
 * request that caused them (libxml2 keeps its handler per thread, each transformation
 * has its own). */
#ifndef TAVELIN_WEBADMIN_RENDER_H
#define TAVELIN_WEBADMIN_RENDER_H

#include <libxml/tree.h>
#include <libxslt/xsltInternals.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct Request;
struct WebConfig;

/* Namespace of the extension functions; main.xsl declares the same. */
#define RENDER_NAMESPACE "http://xslt.tavelin.invalid/tavelin/xslt"

/* Max-Age of the "lang" cookie: 100 days. */
constexpr unsigned kRenderLangCookieAge = 8640000;

/* Sets up rendering for the configuration: the TLS client context (a CA file that
 * cannot be loaded is logged and start-up goes on), the paths of main.xsl and
 * lang.xml, a fresh cache, the extension function and the security preferences of
 * transformations (no file writes, no directories, no network). 1/0. */
int renderStart(const WebConfig& config);
/* Frees the cached stylesheet, the language list and the TLS client context; the XML
 * libraries' global state stays until the program ends. */
void renderStop(void);

/* Whether text has the shape of a language tag: letters (1 to 8), then groups of "-"
 * and 1 to 8 letters or figures, at most 16 bytes in all. */
bool renderLanguageTagValid(std::string_view text);

/* The language of a request: a form variable "lang" (its first 16 bytes, stored as the
 * cookie "lang" for 100 days, SameSite=Strict); else the cookie "lang"; else the first
 * of the request's accepted languages found in lang.xml (exactly, else the part before
 * "-"); else "en". Values without the shape of a language tag are passed over. */
std::string renderLanguage(Request* request);

/* The codes of lang.xml, in file order (read again when the file changed). */
std::vector<std::string> renderLanguages(void);

/* The HTML of a result document: the stylesheet's output and its encoding. 1, or 0
 * after the reason was logged through appLog (no stylesheet, the transformation or the
 * serialisation failed). A logon document rendered before with the same stylesheet,
 * texts and bytes is answered from the page cache without a transformation. Request
 * thread. */
int renderHtml(Request* request, xmlDocPtr doc, std::string* out, std::string* encoding);

/* encode-uri of the extension namespace: the text with every byte but ASCII letters,
 * figures and "-_.!~*'()" percent-encoded; invalid UTF-8 gives "" (and a message). */
std::string renderEncodeUri(std::string_view text, bool* valid);

/* Test seam: drops the cached stylesheet, language list and rendered pages. */
void renderForget(void);

#endif
