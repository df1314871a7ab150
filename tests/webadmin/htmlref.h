/* tests/webadmin/htmlref -- the reference that webadmin/site/htmlout is held to, for
 * its unit test and its fuzz target: the XML library's HTML serialisation of a
 * document as libxslt writes method="html" indent="no" (the meta element first, then
 * the tree without indenting). Header only. */
#ifndef TAVELIN_TESTS_WEBADMIN_HTMLREF_H
#define TAVELIN_TESTS_WEBADMIN_HTMLREF_H

#include <libxml/HTMLtree.h>
#include <libxml/xmlIO.h>

#include <string>

inline std::string htmlReferenceText(xmlDocPtr doc) {
    htmlSetMetaEncoding(doc, BAD_CAST "UTF-8");
    xmlOutputBufferPtr buf = xmlAllocOutputBuffer(nullptr);
    htmlDocContentDumpFormatOutput(buf, doc, "UTF-8", 0);
    xmlOutputBufferFlush(buf);
    std::string text(reinterpret_cast<const char*>(xmlOutputBufferGetContent(buf)),
                     xmlOutputBufferGetSize(buf));
    xmlOutputBufferClose(buf);
    return text;
}

#endif
