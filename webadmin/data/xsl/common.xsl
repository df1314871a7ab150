<?xml version="1.0" encoding="UTF-8"?>
<!-- common.xsl: the parts every page shares: texts by identifier, the header with the
     menu and the logged-on user, notifications, the footer with the language switch. -->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:tv="http://xslt.tavelin.invalid/tavelin/xslt"
    exclude-result-prefixes="tv">

  <!-- The text of an identifier in the request's language (English when it has none,
       the identifier itself when nobody has one). -->
  <xsl:template name="text">
    <xsl:param name="id"/>
    <xsl:variable name="own" select="$texts[@id = $id]"/>
    <xsl:choose>
      <xsl:when test="$own"><xsl:value-of select="$own[1]"/></xsl:when>
      <xsl:when test="$texts-en[@id = $id]"><xsl:value-of select="$texts-en[@id = $id][1]"/></xsl:when>
      <xsl:otherwise><xsl:value-of select="$id"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="has-text">
    <xsl:param name="id"/>
    <xsl:if test="$texts[@id = $id] or $texts-en[@id = $id]">1</xsl:if>
  </xsl:template>

  <xsl:template name="header">
    <header class="top">
      <div class="top-inner">
        <a class="brand" href="{concat('profile', $ext)}">
          <span class="brand-mark" aria-hidden="true">T</span>
          <span class="brand-name">Tavelin</span>
          <span class="brand-sub">
            <xsl:call-template name="text"><xsl:with-param name="id" select="'brand-sub'"/></xsl:call-template>
          </span>
        </a>
        <xsl:if test="/*/common/user">
          <div class="who">
            <span class="who-name"><xsl:value-of select="/*/common/user"/></span>
            <xsl:if test="/*/common/user/@level">
              <span class="badge badge-{/*/common/user/@level}">
                <xsl:call-template name="text">
                  <xsl:with-param name="id" select="concat('level-', /*/common/user/@level)"/>
                </xsl:call-template>
              </span>
            </xsl:if>
            <a class="logout" href="{concat('logon', $ext, '?logout')}">
              <xsl:call-template name="text"><xsl:with-param name="id" select="'logout'"/></xsl:call-template>
            </a>
          </div>
        </xsl:if>
      </div>
      <xsl:if test="/*/common/part">
        <nav class="menu">
          <xsl:attribute name="aria-label">
            <xsl:call-template name="text"><xsl:with-param name="id" select="'menu'"/></xsl:call-template>
          </xsl:attribute>
          <ul>
            <xsl:for-each select="/*/common/part">
              <li>
                <a href="{concat(., $ext)}">
                  <xsl:if test="@current = '1'">
                    <xsl:attribute name="aria-current">page</xsl:attribute>
                    <xsl:attribute name="class">current</xsl:attribute>
                  </xsl:if>
                  <xsl:call-template name="text"><xsl:with-param name="id" select="concat('menu-', .)"/></xsl:call-template>
                </a>
              </li>
            </xsl:for-each>
          </ul>
        </nav>
      </xsl:if>
    </header>
  </xsl:template>

  <!-- Warnings first (announced at once), then information. The server's own text is
       shown under the message of its code, or alone when there is no message. -->
  <xsl:template name="notifications">
    <xsl:if test="/*/notification">
      <div class="notes">
        <xsl:apply-templates select="/*/notification[@type = 'warning']"/>
        <xsl:apply-templates select="/*/notification[@type != 'warning']"/>
      </div>
    </xsl:if>
  </xsl:template>

  <xsl:template match="notification">
    <xsl:variable name="known">
      <xsl:if test="@msg-id">
        <xsl:call-template name="has-text"><xsl:with-param name="id" select="@msg-id"/></xsl:call-template>
      </xsl:if>
    </xsl:variable>
    <div class="note note-{@type}">
      <xsl:attribute name="role">
        <xsl:choose>
          <xsl:when test="@type = 'warning'">alert</xsl:when>
          <xsl:otherwise>status</xsl:otherwise>
        </xsl:choose>
      </xsl:attribute>
      <p class="note-text">
        <xsl:choose>
          <xsl:when test="$known = '1'">
            <xsl:call-template name="text"><xsl:with-param name="id" select="@msg-id"/></xsl:call-template>
          </xsl:when>
          <xsl:when test="normalize-space(.) != ''"><xsl:value-of select="."/></xsl:when>
          <xsl:when test="starts-with(@msg-id, 'TVP-CODE:')">
            <xsl:call-template name="text"><xsl:with-param name="id" select="'TVP-CODE'"/></xsl:call-template>
            <xsl:text> (</xsl:text><xsl:value-of select="substring-after(@msg-id, 'TVP-CODE:')"/><xsl:text>)</xsl:text>
          </xsl:when>
          <xsl:when test="@type = 'warning'">
            <xsl:call-template name="text"><xsl:with-param name="id" select="'refused'"/></xsl:call-template>
          </xsl:when>
          <xsl:otherwise><xsl:value-of select="@msg-id"/></xsl:otherwise>
        </xsl:choose>
      </p>
      <xsl:if test="$known = '1' and normalize-space(.) != ''">
        <p class="note-detail"><xsl:value-of select="."/></p>
      </xsl:if>
    </div>
  </xsl:template>

  <!-- The language switch: a post of its own, answered with the same page again. -->
  <xsl:template name="footer">
    <footer class="bottom">
      <form method="post" class="lang-switch">
        <label for="lang-select">
          <xsl:call-template name="text"><xsl:with-param name="id" select="'language'"/></xsl:call-template>
        </label>
        <select id="lang-select" name="lang">
          <xsl:for-each select="$language-list">
            <option value="{@code}" lang="{@code}">
              <xsl:if test="@code = $html-lang"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
              <xsl:value-of select="."/>
            </option>
          </xsl:for-each>
        </select>
        <button type="submit" class="secondary">
          <xsl:call-template name="text"><xsl:with-param name="id" select="'language-change'"/></xsl:call-template>
        </button>
      </form>
      <p class="bottom-note">
        <xsl:call-template name="text"><xsl:with-param name="id" select="'footer'"/></xsl:call-template>
      </p>
    </footer>
  </xsl:template>

  <!-- A label and an input of a form. -->
  <xsl:template name="field">
    <xsl:param name="name"/>
    <xsl:param name="label-id" select="$name"/>
    <xsl:param name="value" select="''"/>
    <xsl:param name="type" select="'text'"/>
    <xsl:param name="autocomplete" select="'off'"/>
    <xsl:param name="hint-id" select="''"/>
    <xsl:param name="class" select="''"/>
    <div class="field {$class}">
      <label for="f-{$name}">
        <xsl:call-template name="text"><xsl:with-param name="id" select="concat('field-', $label-id)"/></xsl:call-template>
      </label>
      <input id="f-{$name}" name="{$name}" type="{$type}" value="{$value}" autocomplete="{$autocomplete}">
        <xsl:if test="$hint-id != ''">
          <xsl:attribute name="aria-describedby"><xsl:value-of select="concat('h-', $name)"/></xsl:attribute>
        </xsl:if>
      </input>
      <xsl:if test="$hint-id != ''">
        <p class="hint" id="h-{$name}">
          <xsl:call-template name="text"><xsl:with-param name="id" select="$hint-id"/></xsl:call-template>
        </p>
      </xsl:if>
    </div>
  </xsl:template>

</xsl:stylesheet>
