<?xml version="1.0" encoding="UTF-8"?>
<!-- profile.xsl: the own settings (flags, limit, used, copy-to, depth-max,
     login-time), the own vCard (editable or read-only) and the own password, in one
     form posted to profile.tw. -->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:tv="http://xslt.tavelin.invalid/tavelin/xslt"
    extension-element-prefixes="tv"
    exclude-result-prefixes="tv">

  <xsl:template match="part[@name = 'profile']">
    <h1 class="page-title">
      <xsl:value-of select="tv:text('title-profile')"/>
    </h1>
    <form method="post" action="{concat('profile', $ext)}" class="form profile-form">
      <div class="columns">
        <section class="card" aria-labelledby="account-title">
          <h2 id="account-title">
            <xsl:value-of select="tv:text('account')"/>
          </h2>
          <xsl:call-template name="user-settings"/>
        </section>
        <section class="card" aria-labelledby="password-title">
          <h2 id="password-title">
            <xsl:value-of select="tv:text('password-title')"/>
          </h2>
          <p class="hint" id="h-password">
            <xsl:value-of select="tv:text('password-hint')"/>
          </p>
          <div class="field">
            <label for="f-password">
              <xsl:value-of select="tv:text('field-new-password')"/>
            </label>
            <input id="f-password" name="password" type="password" autocomplete="new-password"
                   aria-describedby="h-password" data-reveal="1" maxlength="256"/>
          </div>
          <div class="field">
            <label for="f-password2">
              <xsl:value-of select="tv:text('field-new-password2')"/>
            </label>
            <input id="f-password2" name="password2" type="password" autocomplete="new-password"
                   data-same-as="f-password" maxlength="256">
              <xsl:attribute name="data-mismatch">
                <xsl:value-of select="tv:text('pswd-mismatched')"/>
              </xsl:attribute>
            </input>
          </div>
        </section>
      </div>
      <xsl:apply-templates select="vcard"/>
      <div class="actions form-actions">
        <button type="submit" class="primary">
          <xsl:value-of select="tv:text('save')"/>
        </button>
      </div>
    </form>
  </xsl:template>

  <!-- The settings of userView, as a list of terms and values. -->
  <xsl:template name="user-settings">
    <dl class="facts">
      <dt><xsl:value-of select="tv:text('user-name')"/></dt>
      <dd class="mono"><xsl:value-of select="/*/common/user"/></dd>
      <xsl:if test="/*/common/user/@level">
        <dt><xsl:value-of select="tv:text('user-level')"/></dt>
        <dd>
          <xsl:value-of select="tv:text(concat('level-', /*/common/user/@level))"/>
        </dd>
      </xsl:if>
      <xsl:if test="flags">
        <dt><xsl:value-of select="tv:text('user-flags')"/></dt>
        <dd>
          <xsl:choose>
            <xsl:when test="flags/flag">
              <ul class="tags">
                <xsl:for-each select="flags/flag">
                  <li class="tag">
                    <xsl:choose>
                      <xsl:when test="tv:has-text(concat('flag-', .))">
                        <xsl:attribute name="title"><xsl:value-of select="."/></xsl:attribute>
                        <xsl:value-of select="tv:text(concat('flag-', .))"/>
                      </xsl:when>
                      <xsl:otherwise><xsl:value-of select="."/></xsl:otherwise>
                    </xsl:choose>
                  </li>
                </xsl:for-each>
              </ul>
            </xsl:when>
            <xsl:otherwise>
              <xsl:value-of select="tv:text('none')"/>
            </xsl:otherwise>
          </xsl:choose>
        </dd>
      </xsl:if>
      <xsl:if test="limit or used">
        <dt><xsl:value-of select="tv:text('user-storage')"/></dt>
        <dd>
          <xsl:value-of select="used"/>
          <xsl:if test="limit">
            <xsl:text> / </xsl:text>
            <xsl:choose>
              <xsl:when test="limit/@bytes = '0'">
                <xsl:value-of select="tv:text('unlimited')"/>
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
        <dt><xsl:value-of select="tv:text('user-copy-to')"/></dt>
        <dd class="mono"><xsl:value-of select="copy-to"/></dd>
      </xsl:if>
      <xsl:if test="normalize-space(depth-max) != ''">
        <dt><xsl:value-of select="tv:text('user-depth-max')"/></dt>
        <dd><xsl:value-of select="depth-max"/></dd>
      </xsl:if>
      <xsl:if test="normalize-space(login-time) != ''">
        <dt><xsl:value-of select="tv:text('user-login-time')"/></dt>
        <dd><xsl:value-of select="login-time"/></dd>
      </xsl:if>
    </dl>
  </xsl:template>

</xsl:stylesheet>
