<?xml version="1.0" encoding="UTF-8"?>
<!-- main.xsl: turns tavweb's result documents into HTML. The root element is "logon"
     (the logon page) or "ui" (every other page); its attribute lang is the language
     chosen for the request, uri-ext the ending of page names (".tw").
     The page layout is here; each page has its templates in xsl/<page>.xsl and the
     texts of every language are in lang/<code>.xsl. Every text from the documents is
     written as text (never as markup), and URLs are built with tv:encode-uri.
     Open any page with ".xml" in place of ".tw" to see the document it renders. -->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:exsl="http://exslt.org/common"
    xmlns:tv="http://xslt.tavelin.invalid/tavelin/xslt"
    extension-element-prefixes="exsl tv"
    exclude-result-prefixes="exsl tv">

  <xsl:output method="html" encoding="UTF-8" indent="no" doctype-system="about:legacy-compat"/>

  <xsl:include href="lang/en.xsl"/>
  <xsl:include href="lang/de.xsl"/>
  <xsl:include href="xsl/common.xsl"/>
  <xsl:include href="xsl/logon.xsl"/>
  <xsl:include href="xsl/profile.xsl"/>
  <xsl:include href="xsl/vcard.xsl"/>

  <!-- The request's language and its texts, with English for what a language lacks. -->
  <xsl:variable name="lang" select="/*/@lang"/>
  <xsl:variable name="ext" select="/*/@uri-ext"/>
  <xsl:variable name="base-lang" select="substring-before(concat($lang, '-'), '-')"/>
  <xsl:variable name="texts-en" select="exsl:node-set($msg-en)/m"/>
  <xsl:variable name="texts-de" select="exsl:node-set($msg-de)/m"/>
  <xsl:variable name="texts" select="$texts-de[$base-lang = 'de'] | $texts-en[$base-lang != 'de']"/>
  <xsl:variable name="html-lang">
    <xsl:choose>
      <xsl:when test="$base-lang = 'de'">de</xsl:when>
      <xsl:otherwise>en</xsl:otherwise>
    </xsl:choose>
  </xsl:variable>

  <!-- The languages the switch offers: those with texts. -->
  <xsl:variable name="language-list-rtf">
    <l code="en">English</l>
    <l code="de">Deutsch</l>
  </xsl:variable>
  <xsl:variable name="language-list" select="exsl:node-set($language-list-rtf)/l"/>

  <xsl:template match="/">
    <xsl:apply-templates select="*"/>
  </xsl:template>

  <!-- The logon page and every other page share the layout. -->
  <xsl:template match="/logon | /ui">
    <xsl:variable name="page">
      <xsl:choose>
        <xsl:when test="self::logon">logon</xsl:when>
        <xsl:otherwise><xsl:value-of select="part/@name"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <html lang="{$html-lang}">
      <head>
        <meta name="viewport" content="width=device-width, initial-scale=1"/>
        <title>
          <xsl:call-template name="text"><xsl:with-param name="id" select="concat('title-', $page)"/></xsl:call-template>
          <xsl:text> – Tavelin</xsl:text>
        </title>
        <link rel="icon" href="static/favicon.svg" type="image/svg+xml"/>
        <link rel="stylesheet" href="static/tavweb.css"/>
        <script src="static/tavweb.js" defer="defer"></script>
      </head>
      <body class="page-{$page}">
        <a class="skip" href="#main">
          <xsl:call-template name="text"><xsl:with-param name="id" select="'skip'"/></xsl:call-template>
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
