// Unit tests of webadmin/htmlout: its text of HTML result documents is compared byte for
// byte with the XML library's HTML serialiser (what xsltSaveResultToString writes for
// method="html" indent="no"): documents made by stylesheets, a table of trees built by
// hand around the escaping and end-tag rules, and random trees.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <libxml/HTMLtree.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>

#include "tests/webadmin/htmlref.h"
#include "webadmin/site/htmlout.h"

namespace {

// xsltFreeStylesheet also frees the document the stylesheet was parsed from, so that document must
// have no owner of its own once a Style exists.
struct StyleFree {
    void operator()(xsltStylesheetPtr s) const { xsltFreeStylesheet(s); }
};
using Style = std::unique_ptr<xsltStylesheet, StyleFree>;
// Serves parsed inputs, transformation results and trees built by hand alike: xmlFreeDoc takes
// both XML and HTML documents and frees every node still linked into them.
struct DocFree {
    void operator()(xmlDocPtr d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Gives null both for text that is not well-formed XML and for a document that libxslt rejects as
// a stylesheet, so callers assert on the result before they use it.
Style parseStyle(const std::string& text) {
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "test.xsl", nullptr,
                                  XML_PARSE_NONET);
    if (doc == nullptr) return nullptr;
    xsltStylesheetPtr style = xsltParseStylesheetDoc(doc);
    // xsltParseStylesheetDoc takes over doc only when it succeeds. After a failure doc still
    // belongs to this function; after a success, freeing it here would free it a second time with
    // the style.
    if (style == nullptr) xmlFreeDoc(doc);
    return Style(style);
}

// Joins the parts as plain text, so both must be well-formed XML by themselves and use the xsl
// prefix declared here. output may be empty, which leaves the stylesheet without xsl:output. The
// single template matches the root, so body is instantiated once per input.
std::string stylesheet(const std::string& output, const std::string& body) {
    return "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>" +
           output + "<xsl:template match='/'>" + body + "</xsl:template></xsl:stylesheet>";
}

const char* const kOutput =
    "<xsl:output method='html' encoding='UTF-8' indent='no' doctype-system='about:legacy-compat'/>";

/* What the library writes for the result of style on input. */
std::string libraryText(xsltStylesheetPtr style, xmlDocPtr result) {
    // For a result without nodes the library leaves bytes null and length 0; the "" below then
    // keeps a null pointer out of the string constructor.
    xmlChar* bytes = nullptr;
    int length = 0;
    EXPECT_EQ(xsltSaveResultToString(&bytes, &length, result, style), 0);
    std::string text(bytes != nullptr ? reinterpret_cast<char*>(bytes) : "", static_cast<size_t>(length));
    xmlFree(bytes);
    return text;
}

Doc inputDoc(const char* xml) {
    return Doc(xmlReadMemory(xml, static_cast<int>(strlen(xml)), "in.xml", nullptr, XML_PARSE_NONET));
}

TEST(HtmlOut, StylesheetResultsAsTheLibraryWritesThem) {
    // t holds markup characters, both kinds of quote and UTF-8 sequences of two, three and four
    // bytes. u is for URI attributes: leading blanks, an inner blank, an ampersand and a non-ASCII
    // character. q has a comment and the &{ form, once closed and once left open.
    const char* input =
        "<doc><t>a &lt;b&gt; &amp; \"c\" 'd' \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80</t>"
        "<u>  /x y?a=1&amp;b=\xc3\xa9#f</u><q>&lt;!-- ssi --&gt; &amp;{macro} &amp;{open</q></doc>";
    // body becomes the content of the template, so {/doc/t} in an attribute there is an XPath
    // expression filled in from the input; name only labels failures.
    struct Case {
        const char* name;
        const char* body;
    } cases[] = {
        {"page", "<html lang='en'><head><title>T <xsl:value-of select='/doc/t'/></title>"
                 "<link rel='stylesheet' href='static/a.css'/><script src='s.js' defer='defer'></script>"
                 "</head><body><p class='x'><xsl:value-of select='/doc/t'/></p><br/><hr/></body></html>"},
        {"empty elements and their end tags",
         "<html><body><div></div><span/><li/><li>x</li><p/><input type='text' value=''/>"
         "<img src='a b.png' alt=''/><textarea></textarea><td/><BR/><Li/><custom-tag/></body></html>"},
        {"boolean attributes", "<html><body><select><option value='a' selected='selected'>A</option>"
                               "<option SELECTED='x'>B</option></select><input checked='checked' disabled=''/>"
                               "<script defer='defer' src='x'></script></body></html>"},
        {"attribute quoting",
         "<html><body><a title='{/doc/t}' href='{/doc/u}' name='{/doc/u}'>a</a>"
         "<div title='plain \"double\"' data-x=\"single 'only'\" data-y='{/doc/q}'/>"
         "<form action='{/doc/u}'/><span name='{/doc/u}'/><img src='  {/doc/u}'/></body></html>"},
        {"script and style texts stay raw",
         "<html><head><style>a &gt; b { content: \"&lt;\" }</style>"
         "<script>if (a &lt; b &amp;&amp; c) {}</script><SCRIPT>x &lt; y</SCRIPT></head></html>"},
        {"text without escaping", "<html><body><xsl:text disable-output-escaping='yes'>&lt;b&gt;raw&lt;/b&gt;"
                                  "</xsl:text><xsl:text>&lt;b&gt;</xsl:text></body></html>"},
        {"comments and processing instructions",
         "<html><body><xsl:comment> a - b </xsl:comment><xsl:processing-instruction name='pi'>"
         "data</xsl:processing-instruction></body></html>"},
        {"control characters and line ends",
         "<html><body><p><xsl:value-of select=\"concat('a&#9;b&#10;c&#13;d', /doc/t)\"/></p>"
         "<p title='&#9;x&#10;y&#13;'/></body></html>"},
        {"no html element", "<p>text</p><div>more</div>"},
        {"text alone", "<xsl:value-of select='/doc/t'/>"},
        {"head without meta is given one", "<html><head></head><body/></html>"},
        {"existing meta kept", "<html><head><meta http-equiv='Content-Type' content='text/html; charset=latin1'/>"
                               "</head></html>"},
    };
    for (const Case& c : cases) {
        // Each body runs under three declarations, since the bytes around the tree depend on them:
        // a system identifier alone, no document type and no encoding, and a public identifier
        // with the encoding in lower case.
        for (const char* output : {kOutput, "<xsl:output method='html' indent='no'/>",
                                   "<xsl:output method='html' indent='no' encoding='utf-8' "
                                   "doctype-public='-//W3C//DTD HTML 4.01//EN' doctype-system='x.dtd'/>"}) {
            Style style = parseStyle(stylesheet(output, c.body));
            ASSERT_NE(style, nullptr) << c.name;
            // htmlWritable judges the stylesheet's output settings, htmlWriteDocument the tree.
            // Both have to accept before the texts can be compared.
            ASSERT_TRUE(htmlWritable(style.get())) << c.name;
            Doc in = inputDoc(input);
            Doc mine(xsltApplyStylesheet(style.get(), in.get(), nullptr));
            // The transformation runs twice because serialising changes the tree: a meta element
            // may be added to the head. With one shared result the second writer would start from
            // what the first had left.
            Doc theirs(xsltApplyStylesheet(style.get(), in.get(), nullptr));
            ASSERT_NE(mine, nullptr) << c.name;
            // Null under the second declaration, which names no encoding, so the writer is also
            // tested with a null encoding.
            const xmlChar* enc = style->encoding;
            // The prefix shows that the writer appends to the string and does not replace what it
            // holds.
            std::string text = "kept:";
            ASSERT_TRUE(htmlWriteDocument(mine.get(), reinterpret_cast<const char*>(enc), &text)) << c.name;
            EXPECT_EQ(text, "kept:" + libraryText(style.get(), theirs.get())) << c.name << "\n" << output;
        }
    }
}

// Accepted are the html method with indent explicitly 'no' and an encoding that is either absent
// or UTF-8 in upper or lower case. Leaving indent out is refused like 'yes', and so is a
// stylesheet without xsl:output.
TEST(HtmlOut, WritableOutputSettings) {
    struct Case {
        const char* output;
        bool writable;
    } cases[] = {
        {kOutput, true},
        {"<xsl:output method='html' indent='no'/>", true},
        {"<xsl:output method='html' indent='no' encoding='utf-8'/>", true},
        {"<xsl:output method='html'/>", false}, /* indents */
        {"<xsl:output method='html' indent='yes'/>", false},
        {"<xsl:output method='html' indent='no' encoding='ISO-8859-1'/>", false},
        {"<xsl:output method='xml' indent='no'/>", false},
        {"<xsl:output method='text'/>", false},
        {"", false},
    };
    for (const Case& c : cases) {
        Style style = parseStyle(stylesheet(c.output, "<html/>"));
        // This must stop the test: htmlWritable(nullptr) is false, so a stylesheet that failed to
        // parse would let the rows expecting false pass without testing their settings.
        ASSERT_NE(style, nullptr) << c.output;
        EXPECT_EQ(htmlWritable(style.get()), c.writable) << c.output;
    }
    EXPECT_FALSE(htmlWritable(nullptr));
}

/* An HTML document as libxslt makes one for method="html". */
Doc htmlDoc() { return Doc(htmlNewDocNoDtD(BAD_CAST "about:legacy-compat", nullptr)); }

// For a tree it does not handle, the writer must return false and leave the string as it was, so
// that a caller can still hand the same document to the library.
TEST(HtmlOut, WhatItLeavesToTheLibrary) {
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers. Each adds one
        // construct to an otherwise ordinary html and body tree.
        void (*build)(xmlDocPtr doc, xmlNodePtr body);
    } cases[] = {
        {"namespaced element",
         [](xmlDocPtr, xmlNodePtr body) {
             // xmlNewNs only declares the prefix on body, which stays outside the namespace
             // itself; the child e is the element that is in it.
             xmlNsPtr ns = xmlNewNs(body, BAD_CAST "urn:x", BAD_CAST "x");
             xmlNewChild(body, ns, BAD_CAST "e", nullptr);
         }},
        {"namespaced attribute",
         [](xmlDocPtr, xmlNodePtr body) {
             xmlNsPtr ns = xmlNewNs(body, BAD_CAST "urn:x", BAD_CAST "x");
             xmlNewNsProp(body, ns, BAD_CAST "a", BAD_CAST "v");
         }},
        {"entity reference",
         [](xmlDocPtr doc, xmlNodePtr body) { xmlAddChild(body, xmlNewReference(doc, BAD_CAST "&nbsp;")); }},
    };
    for (const Case& c : cases) {
        Doc doc = htmlDoc();
        xmlNodePtr html = xmlNewDocNode(doc.get(), nullptr, BAD_CAST "html", nullptr);
        xmlDocSetRootElement(doc.get(), html);
        xmlNodePtr body = xmlNewChild(html, nullptr, BAD_CAST "body", nullptr);
        c.build(doc.get(), body);
        // The refused node lies inside body, below elements that can be written. The unchanged
        // string shows that no partial output is left behind when the writer gives up that deep in
        // the tree.
        std::string text = "kept";
        EXPECT_FALSE(htmlWriteDocument(doc.get(), nullptr, &text)) << c.name;
        EXPECT_EQ(text, "kept") << c.name;
    }
    /* A document of another type (XML) too. */
    Doc xml(xmlNewDoc(BAD_CAST "1.0"));
    // The root is named html here as well, so the refusal comes from the type of the document and
    // not from its element names.
    xmlDocSetRootElement(xml.get(), xmlNewDocNode(xml.get(), nullptr, BAD_CAST "html", nullptr));
    std::string text;
    EXPECT_FALSE(htmlWriteDocument(xml.get(), nullptr, &text));
    /* Nothing to write: no nodes, or the document type alone. */
    Doc none = htmlDoc();
    // Success with nothing appended differs from a refusal: text is still empty from the call
    // above, but the result is now true. This document has a document type and no root.
    EXPECT_TRUE(htmlWriteDocument(none.get(), nullptr, &text));
    EXPECT_EQ(text, "");
    // With neither identifier given, htmlNewDocNoDtD creates no document type, so this document
    // has no children at all.
    Doc bare(htmlNewDocNoDtD(nullptr, nullptr));
    EXPECT_TRUE(htmlWriteDocument(bare.get(), nullptr, &text));
    EXPECT_EQ(text, "");
}

/* Random trees of the names, attributes and texts where the rules differ, written by
 * both. */
TEST(HtmlOut, RandomTreesAsTheLibraryWritesThem) {
    // Mixes elements without an end tag, elements whose text stays raw, ordinary ones and an
    // unknown name. Some come in other letter cases too, to show where the rules ignore case.
    const char* elements[] = {"div", "p", "li", "br", "BR", "input", "img", "a", "A", "script", "style",
                              "Script", "option", "select", "span", "meta", "head", "td", "x-y", "body"};
    const char* attributes[] = {"class", "href", "HREF", "action", "src", "name", "selected", "checked",
                                "Disabled", "value", "title", "data-x", "content", "http-equiv"};
    // Fragments that gain meaning when joined: "<!--" and "-->" can land in one text, "&{" can be
    // closed by a later "}". Control characters and a byte that is not valid UTF-8 are included.
    const char* pieces[] = {"a",  " ",      "<",      ">",      "&",   "\"",     "'",     "&{x}", "&{",
                            "}",  "<!--",   "-->",    "<!-->",  "\t",  "\n",     "\r",    "\x01", "\x1f",
                            "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xff", "%",  "#",    "?a=b", "/", "@",
                            "(",  "[x]",    "\\",     "^",      "`",   "|"};
    // The fixed seed gives the same trees on every run, so the round number in a failure is enough
    // to find the tree again. The standard fixes the numbers of mt19937 but not those of its
    // distributions, hence the plain remainder in pick.
    std::mt19937 random(20261221);
    // Gives 0 to n - 1; n must not be 0. The list open meets this because it starts with the root
    // and never shrinks.
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    auto text = [&]() {
        std::string t;
        // Joins 0 to 5 pieces, so empty texts occur as well.
        for (size_t n = pick(6); n > 0; --n)
            t += pieces[pick(std::size(pieces))];
        return t;
    };
    for (int round = 0; round < 3000; ++round) {
        // The divisors 7 and 3 combine document type and root name in every way: round 7 has no
        // document type and an html root, round 9 a document type and a div root, round 21 neither
        // a document type nor an html root.
        Doc doc = round % 7 == 0 ? Doc(htmlNewDocNoDtD(nullptr, nullptr)) : htmlDoc();
        // Holds elements only. Text nodes must not be kept by pointer, since xmlAddChild may merge
        // a text into its neighbour and free the node it was given.
        std::vector<xmlNodePtr> open;
        xmlNodePtr top = xmlNewDocNode(doc.get(), nullptr, BAD_CAST(round % 3 ? "html" : "div"), nullptr);
        xmlDocSetRootElement(doc.get(), top);
        open.push_back(top);
        for (size_t n = 1 + pick(25); n > 0; --n) {
            xmlNodePtr parent = open[pick(open.size())];
            // Of six equally likely values two give an element, two an escaped text, one a raw
            // text and one a comment or processing instruction. Any earlier element can be the
            // parent, even br or script.
            switch (pick(6)) {
            case 0:
            case 1: {
                xmlNodePtr e = xmlNewChild(parent, nullptr, BAD_CAST elements[pick(std::size(elements))], nullptr);
                for (size_t a = pick(4); a > 0; --a) {
                    const char* name = attributes[pick(std::size(attributes))];
                    // xmlNewProp does not look for an existing attribute of that name. The check
                    // is case-sensitive, so href and HREF can still meet on one element.
                    if (xmlHasProp(e, BAD_CAST name)) continue;
                    if (pick(8) == 0) {
                        xmlNewProp(e, BAD_CAST name, nullptr);
                    } else {
                        // Created without a value and then given text children, which may be
                        // empty: an attribute with an empty text is a different tree from the one
                        // above without children. The cast works because xmlAttr begins with the
                        // same fields as xmlNode.
                        xmlAttrPtr attr = xmlNewProp(e, BAD_CAST name, nullptr);
                        for (size_t t = 1 + pick(2); t > 0; --t)
                            xmlAddChild(reinterpret_cast<xmlNodePtr>(attr), xmlNewDocText(doc.get(), BAD_CAST text().c_str()));
                    }
                }
                open.push_back(e);
                break;
            }
            case 2:
            case 3:
                xmlAddChild(parent, xmlNewDocText(doc.get(), BAD_CAST text().c_str()));
                break;
            case 4: {
                xmlNodePtr t = xmlNewDocText(doc.get(), BAD_CAST text().c_str());
                // The library recognises unescaped text by this very pointer, as set for
                // disable-output-escaping. It has to be set before xmlAddChild, which merges
                // neighbouring texts of the same name and may free t.
                t->name = xmlStringTextNoenc;
                xmlAddChild(parent, t);
                break;
            }
            default:
                xmlAddChild(parent, pick(2) ? xmlNewDocComment(doc.get(), BAD_CAST text().c_str())
                                            : xmlNewDocPI(doc.get(), BAD_CAST "pi", BAD_CAST text().c_str()));
                break;
            }
        }
        // In about one round of five the root is not the first node, so the writer must also
        // handle a comment outside the root element.
        if (pick(5) == 0) xmlAddPrevSibling(top, xmlNewDocComment(doc.get(), BAD_CAST "before"));
        /* Each writer gets its own copy: both add the meta element first. */
        Doc copy(xmlCopyDoc(doc.get(), 1));
        std::string mine;
        ASSERT_TRUE(htmlWriteDocument(doc.get(), nullptr, &mine)) << round;
        std::string theirs = htmlReferenceText(copy.get());
        // Stops at the first round that differs, as later rounds would mostly repeat the same
        // difference.
        ASSERT_EQ(mine, theirs) << "round " << round;
    }
}

} // namespace
