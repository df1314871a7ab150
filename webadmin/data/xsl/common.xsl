<?xml version="1.0" encoding="UTF-8"?>
<!-- common.xsl: the parts every page shares: the header with the
     menu and the logged-on user, notifications, the footer with the language switch. -->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:tv="http://xslt.tavelin.invalid/tavelin/xslt"
    extension-element-prefixes="tv"
    exclude-result-prefixes="tv">

  <xsl:template name="header">
    <header class="top">
      <div class="top-inner">
        <a class="brand" href="{concat('profile', $ext)}">
          <span class="brand-mark" aria-hidden="true">T</span>
          <span class="brand-name">Tavelin</span>
          <span class="brand-sub">
            <xsl:value-of select="tv:text('brand-sub')"/>
          </span>
        </a>
        <xsl:if test="/*/common/user">
          <div class="who">
            <span class="who-name"><xsl:value-of select="/*/common/user"/></span>
            <xsl:if test="/*/common/user/@level">
              <span class="badge badge-{/*/common/user/@level}">
                <xsl:value-of select="tv:text(concat('level-', /*/common/user/@level))"/>
              </span>
            </xsl:if>
            <a class="logout" href="{concat('logon', $ext, '?logout')}">
              <xsl:value-of select="tv:text('logout')"/>
            </a>
          </div>
        </xsl:if>
      </div>
      <xsl:if test="/*/common/part">
        <nav class="menu">
          <xsl:attribute name="aria-label">
            <xsl:value-of select="tv:text('menu')"/>
          </xsl:attribute>
          <ul>
            <xsl:for-each select="/*/common/part">
              <li>
                <a href="{concat(., $ext)}">
                  <xsl:if test="@current = '1'">
                    <xsl:attribute name="aria-current">page</xsl:attribute>
                    <xsl:attribute name="class">current</xsl:attribute>
                  </xsl:if>
                  <xsl:value-of select="tv:text(concat('menu-', .))"/>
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
    <xsl:variable name="known" select="@msg-id and tv:has-text(@msg-id)"/>
    <div class="note note-{@type}">
      <xsl:attribute name="role">
        <xsl:choose>
          <xsl:when test="@type = 'warning'">alert</xsl:when>
          <xsl:otherwise>status</xsl:otherwise>
        </xsl:choose>
      </xsl:attribute>
      <p class="note-text">
        <xsl:choose>
          <xsl:when test="$known">
            <xsl:value-of select="tv:text(@msg-id)"/>
          </xsl:when>
          <xsl:when test="normalize-space(.) != ''"><xsl:value-of select="."/></xsl:when>
          <xsl:when test="starts-with(@msg-id, 'TVP-CODE:')">
            <xsl:value-of select="tv:text('TVP-CODE')"/>
            <xsl:text> (</xsl:text><xsl:value-of select="substring-after(@msg-id, 'TVP-CODE:')"/><xsl:text>)</xsl:text>
          </xsl:when>
          <xsl:when test="@type = 'warning'">
            <xsl:value-of select="tv:text('refused')"/>
          </xsl:when>
          <xsl:otherwise><xsl:value-of select="@msg-id"/></xsl:otherwise>
        </xsl:choose>
      </p>
      <xsl:if test="$known and normalize-space(.) != ''">
        <p class="note-detail"><xsl:value-of select="."/></p>
      </xsl:if>
    </div>
  </xsl:template>

  <!-- The language switch: a post of its own, answered with the same page again. -->
  <xsl:template name="footer">
    <footer class="bottom">
      <form method="post" class="lang-switch">
        <label for="lang-select">
          <xsl:value-of select="tv:text('language')"/>
        </label>
        <select id="lang-select" name="lang">
          <xsl:call-template name="language-option">
            <xsl:with-param name="code" select="'en'"/>
            <xsl:with-param name="name" select="'English'"/>
          </xsl:call-template>
          <xsl:call-template name="language-option">
            <xsl:with-param name="code" select="'de'"/>
            <xsl:with-param name="name" select="'Deutsch'"/>
          </xsl:call-template>
        </select>
        <button type="submit" class="secondary">
          <xsl:value-of select="tv:text('language-change')"/>
        </button>
      </form>
      <p class="bottom-note">
        <xsl:value-of select="tv:text('footer')"/>
      </p>
    </footer>
  </xsl:template>

  <xsl:template name="language-option">
    <xsl:param name="code"/>
    <xsl:param name="name"/>
    <option value="{$code}" lang="{$code}">
      <xsl:if test="$code = $html-lang"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
      <xsl:value-of select="$name"/>
    </option>
  </xsl:template>

</xsl:stylesheet>
