/* webadmin/site/htmlout -- the text of an HTML result document, written straight into a
 * string. The bytes are those of the XML library's HTML serialiser without indenting
 * (what xsl:output method="html" indent="no" gives): the same end tags left out, the
 * same escaping of texts and attribute values, the same URL escaping of href, action,
 * src and a/@name, the same quoting. It does not go through the library's output
 * buffers, entity encoder and element table look-ups, which cost a profile page more
 * than a fifth of its rendering (bench/pages).
 *
 * No state; any thread, one document at a time per call. */
#ifndef TAVELIN_WEBADMIN_HTMLOUT_H
#define TAVELIN_WEBADMIN_HTMLOUT_H

#include <libxml/tree.h>
#include <libxslt/xsltInternals.h>

#include <string>

/* Whether the output settings of style (and its imports) are the ones htmlWriteDocument
 * writes: method "html" in no namespace, indent="no", encoding UTF-8 or none. */
bool htmlWritable(xsltStylesheetPtr style);

/* Appends the text of doc to out. First the document is given its <meta
 * http-equiv="Content-Type" content="text/html; charset=<encoding>"> in <head>, as the
 * library's serialiser does (the document changes; encoding is the stylesheet's, or
 * "UTF-8" where it names none). false, with out as it was, when doc
 * holds what this writer leaves to the library: namespaces, entity references, nodes
 * other than elements, attributes, texts, CDATA sections, comments, processing
 * instructions and the document type; the caller then serialises it the library's way. */
bool htmlWriteDocument(xmlDocPtr doc, const char* encoding, std::string* out);

#endif
