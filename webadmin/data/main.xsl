<?xml version="1.0" encoding="UTF-8"?>
<!-- main.xsl: turns tavweb's result documents into HTML. The root element is "logon"
     (the logon page) or "ui" (every other page); its attribute lang is the language
     chosen for the request, uri-ext the ending of page names (".tw").
     The page layout is here; each page has its templates in xsl/<page>.xsl. Every text
     from the documents is written as text (never as markup), and URLs are built with
     tv:encode-uri. Open any page with ".xml" in place of ".tw" to see the document it
     renders.
     tavweb's extension functions (namespace tv):
       tv:encode-uri(text)   the text percent-encoded for a URL
       tv:text(id)           the text of a label or message in the request's language,
                             from lang/<code>.xml (English where it has none; the
                             identifier itself where nobody has one)
       tv:has-text(id)       whether any language has a text for it
       tv:text-language()    the code of the language the texts come in -->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:tv="http://xslt.tavelin.invalid/tavelin/xslt"
    extension-element-prefixes="tv"
    exclude-result-prefixes="tv">

  <xsl:output method="html" encoding="UTF-8" indent="no" doctype-system="about:legacy-compat"/>

  <xsl:include href="xsl/common.xsl"/>
  <xsl:include href="xsl/logon.xsl"/>
  <xsl:include href="xsl/profile.xsl"/>
  <xsl:include href="xsl/vcard.xsl"/>

  <xsl:variable name="ext" select="/*/@uri-ext"/>
  <!-- The language of the page's texts: the request's, where lang/ has texts for it. -->
  <xsl:variable name="html-lang" select="tv:text-language()"/>

  <xsl:template match="/">
    <xsl:apply-templates select="*"/>
  </xsl:template>

  <!-- The logon page and every other page share the layout. -->
  <xsl:template match="/logon | /ui">
    <xsl:variable name="page" select="concat(substring('logon', 1, 5 * count(self::logon)), part/@name)"/>
    <html lang="{$html-lang}">
      <head>
        <meta name="viewport" content="width=device-width, initial-scale=1"/>
        <title>
          <xsl:value-of select="tv:text(concat('title-', $page))"/>
          <xsl:text> – Tavelin</xsl:text>
        </title>
        <link rel="icon" href="static/favicon.svg" type="image/svg+xml"/>
        <link rel="stylesheet" href="static/tavweb.css"/>
        <script src="static/tavweb.js" defer="defer"></script>
      </head>
      <body class="page-{$page}">
        <a class="skip" href="#main">
          <xsl:value-of select="tv:text('skip')"/>
        </a>
        <xsl:call-template name="header"/>
        <main id="main" tabindex="-1">
          <xsl:call-template name="notifications"/>
          <xsl:choose>
            <xsl:when test="self::logon"><xsl:call-template name="logon"/></xsl:when>
            <xsl:otherwise><xsl:apply-templates select="part"/></xsl:otherwise>
          </xsl:choose>
        </main>
        <xsl:call-template name="footer"/>
      </body>
    </html>
  </xsl:template>

  <!-- A page whose templates are not there yet shows its notifications only. -->
  <xsl:template match="part"/>

</xsl:stylesheet>
