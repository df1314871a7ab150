<?xml version="1.0" encoding="UTF-8"?>
<!-- logon.xsl: the logon form. servers/item (captions, one selected) appear when
     there is more than one server; username holds what was posted. -->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:tv="http://xslt.tavelin.invalid/tavelin/xslt"
    extension-element-prefixes="tv"
    exclude-result-prefixes="tv">

  <xsl:template name="logon">
    <section class="card logon-card" aria-labelledby="logon-title">
      <h1 id="logon-title">
        <xsl:value-of select="tv:text('logon-title')"/>
      </h1>
      <p class="lead">
        <xsl:value-of select="tv:text('logon-lead')"/>
      </p>
      <form method="post" action="{concat('logon', $ext)}" class="form logon-form">
        <xsl:if test="/logon/servers/item">
          <div class="field">
            <label for="f-server">
              <xsl:value-of select="tv:text('field-server')"/>
            </label>
            <select id="f-server" name="server">
              <xsl:for-each select="/logon/servers/item">
                <option value="{.}">
                  <xsl:if test="@selected = '1'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
                  <xsl:value-of select="."/>
                </option>
              </xsl:for-each>
            </select>
          </div>
        </xsl:if>
        <div class="field">
          <label for="f-username">
            <xsl:value-of select="tv:text('field-username')"/>
          </label>
          <input id="f-username" name="username" type="text" value="{/logon/username}"
                 autocomplete="username" autocapitalize="none" spellcheck="false" required="required"
                 autofocus="autofocus"/>
        </div>
        <div class="field">
          <label for="f-password">
            <xsl:value-of select="tv:text('field-password')"/>
          </label>
          <input id="f-password" name="password" type="password" autocomplete="current-password"
                 required="required" data-reveal="1"/>
        </div>
        <div class="actions">
          <button type="submit" class="primary">
            <xsl:value-of select="tv:text('logon-submit')"/>
          </button>
        </div>
      </form>
    </section>
  </xsl:template>

</xsl:stylesheet>
