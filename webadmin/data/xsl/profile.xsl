<?xml version="1.0" encoding="UTF-8"?>
<!-- profile.xsl: the own settings (flags, limit, used, copy-to, depth-max,
     login-time), the own vCard (editable or read-only) and the own password, in one
     form posted to profile.tw. -->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:tv="http://xslt.tavelin.invalid/tavelin/xslt"
    exclude-result-prefixes="tv">

  <xsl:template match="part[@name = 'profile']">
    <h1 class="page-title">
      <xsl:call-template name="text"><xsl:with-param name="id" select="'title-profile'"/></xsl:call-template>
    </h1>
    <form method="post" action="{concat('profile', $ext)}" class="form profile-form">
      <div class="columns">
        <section class="card" aria-labelledby="account-title">
          <h2 id="account-title">
            <xsl:call-template name="text"><xsl:with-param name="id" select="'account'"/></xsl:call-template>
          </h2>
          <xsl:call-template name="user-settings"/>
        </section>
        <section class="card" aria-labelledby="password-title">
          <h2 id="password-title">
            <xsl:call-template name="text"><xsl:with-param name="id" select="'password-title'"/></xsl:call-template>
          </h2>
          <p class="hint" id="h-password">
            <xsl:call-template name="text"><xsl:with-param name="id" select="'password-hint'"/></xsl:call-template>
          </p>
          <div class="field">
            <label for="f-password">
              <xsl:call-template name="text"><xsl:with-param name="id" select="'field-new-password'"/></xsl:call-template>
            </label>
            <input id="f-password" name="password" type="password" autocomplete="new-password"
                   aria-describedby="h-password" data-reveal="1" maxlength="256"/>
          </div>
          <div class="field">
            <label for="f-password2">
              <xsl:call-template name="text"><xsl:with-param name="id" select="'field-new-password2'"/></xsl:call-template>
            </label>
            <input id="f-password2" name="password2" type="password" autocomplete="new-password"
                   data-same-as="f-password" maxlength="256">
              <xsl:attribute name="data-mismatch">
                <xsl:call-template name="text"><xsl:with-param name="id" select="'pswd-mismatched'"/></xsl:call-template>
              </xsl:attribute>
            </input>
          </div>
        </section>
      </div>
      <xsl:apply-templates select="vcard"/>
      <div class="actions form-actions">
        <button type="submit" class="primary">
          <xsl:call-template name="text"><xsl:with-param name="id" select="'save'"/></xsl:call-template>
        </button>
      </div>
    </form>
  </xsl:template>

  <!-- The settings of userView, as a list of terms and values. -->
  <xsl:template name="user-settings">
    <dl class="facts">
      <dt><xsl:call-template name="text"><xsl:with-param name="id" select="'user-name'"/></xsl:call-template></dt>
      <dd class="mono"><xsl:value-of select="/*/common/user"/></dd>
      <xsl:if test="/*/common/user/@level">
        <dt><xsl:call-template name="text"><xsl:with-param name="id" select="'user-level'"/></xsl:call-template></dt>
        <dd>
          <xsl:call-template name="text">
            <xsl:with-param name="id" select="concat('level-', /*/common/user/@level)"/>
          </xsl:call-template>
        </dd>
      </xsl:if>
      <xsl:if test="flags">
        <dt><xsl:call-template name="text"><xsl:with-param name="id" select="'user-flags'"/></xsl:call-template></dt>
        <dd>
          <xsl:choose>
            <xsl:when test="flags/flag">
              <ul class="tags">
                <xsl:for-each select="flags/flag">
                  <li class="tag">
                    <xsl:variable name="known">
                      <xsl:call-template name="has-text"><xsl:with-param name="id" select="concat('flag-', .)"/></xsl:call-template>
                    </xsl:variable>
                    <xsl:choose>
                      <xsl:when test="$known = '1'">
                        <xsl:attribute name="title"><xsl:value-of select="."/></xsl:attribute>
                        <xsl:call-template name="text"><xsl:with-param name="id" select="concat('flag-', .)"/></xsl:call-template>
                      </xsl:when>
                      <xsl:otherwise><xsl:value-of select="."/></xsl:otherwise>
                    </xsl:choose>
                  </li>
                </xsl:for-each>
              </ul>
            </xsl:when>
            <xsl:otherwise>
              <xsl:call-template name="text"><xsl:with-param name="id" select="'none'"/></xsl:call-template>
            </xsl:otherwise>
          </xsl:choose>
        </dd>
      </xsl:if>
      <xsl:if test="limit or used">
        <dt><xsl:call-template name="text"><xsl:with-param name="id" select="'user-storage'"/></xsl:call-template></dt>
        <dd>
          <xsl:value-of select="used"/>
          <xsl:if test="limit">
            <xsl:text> / </xsl:text>
            <xsl:choose>
              <xsl:when test="limit/@bytes = '0'">
                <xsl:call-template name="text"><xsl:with-param name="id" select="'unlimited'"/></xsl:call-template>
              </xsl:when>
              <xsl:otherwise><xsl:value-of select="limit"/></xsl:otherwise>
            </xsl:choose>
          </xsl:if>
          <xsl:if test="limit/@bytes &gt; 0 and used/@bytes">
            <xsl:variable name="percent" select="round(used/@bytes * 100 div limit/@bytes)"/>
            <span class="meter" role="img">
              <xsl:attribute name="aria-label"><xsl:value-of select="concat($percent, ' %')"/></xsl:attribute>
              <span class="meter-bar meter-{floor($percent div 10) * 10}"></span>
            </span>
          </xsl:if>
        </dd>
      </xsl:if>
      <xsl:if test="normalize-space(copy-to) != ''">
        <dt><xsl:call-template name="text"><xsl:with-param name="id" select="'user-copy-to'"/></xsl:call-template></dt>
        <dd class="mono"><xsl:value-of select="copy-to"/></dd>
      </xsl:if>
      <xsl:if test="normalize-space(depth-max) != ''">
        <dt><xsl:call-template name="text"><xsl:with-param name="id" select="'user-depth-max'"/></xsl:call-template></dt>
        <dd><xsl:value-of select="depth-max"/></dd>
      </xsl:if>
      <xsl:if test="normalize-space(login-time) != ''">
        <dt><xsl:call-template name="text"><xsl:with-param name="id" select="'user-login-time'"/></xsl:call-template></dt>
        <dd><xsl:value-of select="login-time"/></dd>
      </xsl:if>
    </dl>
  </xsl:template>

</xsl:stylesheet>
