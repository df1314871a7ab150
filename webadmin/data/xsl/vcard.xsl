<?xml version="1.0" encoding="UTF-8"?>
<!-- vcard.xsl: a user's vCard (vcard/prop name=...) as the 15 form fields, or as a
     list of values when vcard has read-only="1". The fields are posted with the form
     the vcard element sits in. -->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:exsl="http://exslt.org/common"
    xmlns:tv="http://xslt.tavelin.invalid/tavelin/xslt"
    extension-element-prefixes="exsl tv"
    exclude-result-prefixes="exsl tv">

  <xsl:template match="vcard">
    <xsl:variable name="card" select="."/>
    <!-- The fields in the groups the form shows them in. -->
    <xsl:variable name="vcard-groups-rtf">
      <g id="vcard-name">
        <f name="N-pref" size="s"/><f name="N-given"/><f name="N-mid"/><f name="N-family"/>
        <f name="N-suff" size="s"/><f name="FN" wide="1"/><f name="NICKNAME"/>
      </g>
      <g id="vcard-work">
        <f name="ORG"/><f name="ORG-dep"/><f name="TITLE" wide="1"/>
      </g>
      <g id="vcard-contact">
        <f name="EMAIL" type="email" wide="1"/><f name="TEL-home" type="tel"/>
        <f name="TEL-work" type="tel"/><f name="TEL-cell" type="tel"/>
      </g>
      <g id="vcard-other">
        <f name="NOTE" area="1" wide="1"/>
      </g>
    </xsl:variable>
    <xsl:variable name="vcard-groups" select="exsl:node-set($vcard-groups-rtf)/g"/>
    <section class="card vcard" aria-labelledby="vcard-title">
      <div class="card-head">
        <h2 id="vcard-title">
          <xsl:value-of select="tv:text('vcard')"/>
        </h2>
        <a class="button secondary" href="{concat('vcard', $ext, '?o=', tv:encode-uri(/*/common/user))}" download="">
          <xsl:value-of select="tv:text('vcard-download')"/>
        </a>
      </div>
      <xsl:choose>
        <xsl:when test="@read-only = '1'">
          <p class="hint">
            <xsl:value-of select="tv:text('vcard-read-only')"/>
          </p>
          <xsl:choose>
            <xsl:when test="prop[normalize-space(.) != '']">
              <dl class="facts">
                <xsl:for-each select="$vcard-groups/f">
                  <xsl:variable name="name" select="@name"/>
                  <xsl:variable name="value" select="$card/prop[@name = $name][1]"/>
                  <xsl:if test="normalize-space($value) != ''">
                    <dt>
                      <xsl:value-of select="tv:text(concat('field-', $name))"/>
                    </dt>
                    <dd class="prewrap"><xsl:value-of select="$value"/></dd>
                  </xsl:if>
                </xsl:for-each>
              </dl>
            </xsl:when>
            <xsl:otherwise>
              <p><xsl:value-of select="tv:text('vcard-empty')"/></p>
            </xsl:otherwise>
          </xsl:choose>
        </xsl:when>
        <xsl:otherwise>
          <xsl:for-each select="$vcard-groups">
            <fieldset class="group">
              <legend>
                <xsl:value-of select="tv:text(@id)"/>
              </legend>
              <div class="grid">
                <xsl:for-each select="f">
                  <xsl:variable name="name" select="@name"/>
                  <xsl:variable name="value" select="string($card/prop[@name = $name][1])"/>
                  <div class="field{substring(' wide', 1, 5 * (@wide = '1'))}{substring(' small', 1, 6 * (@size = 's'))}">
                    <label for="f-{$name}">
                      <xsl:value-of select="tv:text(concat('field-', $name))"/>
                    </label>
                    <xsl:choose>
                      <xsl:when test="@area = '1'">
                        <textarea id="f-{$name}" name="{$name}" rows="4" maxlength="1024">
                          <xsl:value-of select="$value"/>
                        </textarea>
                      </xsl:when>
                      <xsl:otherwise>
                        <input id="f-{$name}" name="{$name}" value="{$value}" maxlength="1024">
                          <xsl:attribute name="type">
                            <xsl:choose>
                              <xsl:when test="@type"><xsl:value-of select="@type"/></xsl:when>
                              <xsl:otherwise>text</xsl:otherwise>
                            </xsl:choose>
                          </xsl:attribute>
                        </input>
                      </xsl:otherwise>
                    </xsl:choose>
                  </div>
                </xsl:for-each>
              </div>
            </fieldset>
          </xsl:for-each>
        </xsl:otherwise>
      </xsl:choose>
    </section>
  </xsl:template>

</xsl:stylesheet>
