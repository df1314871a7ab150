<?xml version="1.0" encoding="UTF-8"?>
<!-- vcard.xsl: a user's vCard (vcard/prop name=...) as the 15 form fields, or as a
     list of values when vcard has read-only="1". The fields are posted with the form
     the vcard element sits in. -->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:tv="http://xslt.tavelin.invalid/tavelin/xslt"
    extension-element-prefixes="tv"
    exclude-result-prefixes="tv">

  <!-- The props of the cards by name: a field finds its value through the index
       instead of comparing the names of all props of its card. -->
  <xsl:key name="vcard-prop" match="vcard/prop" use="@name"/>

  <xsl:template match="vcard">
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
                <xsl:apply-templates select="." mode="fields"/>
              </dl>
            </xsl:when>
            <xsl:otherwise>
              <p><xsl:value-of select="tv:text('vcard-empty')"/></p>
            </xsl:otherwise>
          </xsl:choose>
        </xsl:when>
        <xsl:otherwise>
          <xsl:apply-templates select="." mode="fields"/>
        </xsl:otherwise>
      </xsl:choose>
    </section>
  </xsl:template>

  <!-- The fields in the groups the form shows them in (a list of values when the card
       is read-only). -->
  <xsl:template match="vcard" mode="fields">
    <xsl:call-template name="vcard-group">
      <xsl:with-param name="id" select="'vcard-name'"/>
    </xsl:call-template>
    <xsl:call-template name="vcard-group">
      <xsl:with-param name="id" select="'vcard-work'"/>
    </xsl:call-template>
    <xsl:call-template name="vcard-group">
      <xsl:with-param name="id" select="'vcard-contact'"/>
    </xsl:call-template>
    <xsl:call-template name="vcard-group">
      <xsl:with-param name="id" select="'vcard-other'"/>
    </xsl:call-template>
  </xsl:template>

  <!-- One group: its fields in a fieldset with a legend (a list of values when the
       card is read-only). -->
  <xsl:template name="vcard-group">
    <xsl:param name="id"/>
    <xsl:choose>
      <xsl:when test="@read-only = '1'">
        <xsl:call-template name="vcard-group-fields">
          <xsl:with-param name="id" select="$id"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <fieldset class="group">
          <legend><xsl:value-of select="tv:text($id)"/></legend>
          <div class="grid">
            <xsl:call-template name="vcard-group-fields">
              <xsl:with-param name="id" select="$id"/>
            </xsl:call-template>
          </div>
        </fieldset>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- The fields of a group, each with the class of its box (wide, small) and its
       input type (email, tel, or textarea for a text area). Written out one call per
       field with the values ready: a field list parsed with substring-before in a
       recursion, and the class and type worked out from letters, cost more than the
       rest of the page. -->
  <xsl:template name="vcard-group-fields">
    <xsl:param name="id"/>
    <xsl:choose>
      <xsl:when test="$id = 'vcard-name'">
        <xsl:call-template name="vcard-field">
          <xsl:with-param name="name" select="'N-pref'"/>
          <xsl:with-param name="class" select="'field small'"/>
        </xsl:call-template>
        <xsl:call-template name="vcard-field">
          <xsl:with-param name="name" select="'N-given'"/>
        </xsl:call-template>
        <xsl:call-template name="vcard-field">
          <xsl:with-param name="name" select="'N-mid'"/>
        </xsl:call-template>
        <xsl:call-template name="vcard-field">
          <xsl:with-param name="name" select="'N-family'"/>
        </xsl:call-template>
        <xsl:call-template name="vcard-field">
          <xsl:with-param name="name" select="'N-suff'"/>
          <xsl:with-param name="class" select="'field small'"/>
        </xsl:call-template>
        <xsl:call-template name="vcard-field">
          <xsl:with-param name="name" select="'FN'"/>
          <xsl:with-param name="class" select="'field wide'"/>
        </xsl:call-template>
        <xsl:call-template name="vcard-field">
          <xsl:with-param name="name" select="'NICKNAME'"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:when test="$id = 'vcard-work'">
        <xsl:call-template name="vcard-field">
          <xsl:with-param name="name" select="'ORG'"/>
        </xsl:call-template>
        <xsl:call-template name="vcard-field">
          <xsl:with-param name="name" select="'ORG-dep'"/>
        </xsl:call-template>
        <xsl:call-template name="vcard-field">
          <xsl:with-param name="name" select="'TITLE'"/>
          <xsl:with-param name="class" select="'field wide'"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:when test="$id = 'vcard-contact'">
        <xsl:call-template name="vcard-field">
          <xsl:with-param name="name" select="'EMAIL'"/>
          <xsl:with-param name="class" select="'field wide'"/>
          <xsl:with-param name="type" select="'email'"/>
        </xsl:call-template>
        <xsl:call-template name="vcard-field">
          <xsl:with-param name="name" select="'TEL-home'"/>
          <xsl:with-param name="type" select="'tel'"/>
        </xsl:call-template>
        <xsl:call-template name="vcard-field">
          <xsl:with-param name="name" select="'TEL-work'"/>
          <xsl:with-param name="type" select="'tel'"/>
        </xsl:call-template>
        <xsl:call-template name="vcard-field">
          <xsl:with-param name="name" select="'TEL-cell'"/>
          <xsl:with-param name="type" select="'tel'"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:when test="$id = 'vcard-other'">
        <xsl:call-template name="vcard-field">
          <xsl:with-param name="name" select="'NOTE'"/>
          <xsl:with-param name="class" select="'field wide'"/>
          <xsl:with-param name="type" select="'textarea'"/>
        </xsl:call-template>
      </xsl:when>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="vcard-field">
    <xsl:param name="name"/>
    <xsl:param name="class" select="'field'"/>
    <xsl:param name="type" select="'text'"/>
    <xsl:variable name="value" select="string(key('vcard-prop', $name)[count(.. | current()) = 1])"/>
    <xsl:choose>
      <xsl:when test="@read-only = '1'">
        <xsl:if test="normalize-space($value) != ''">
          <dt><xsl:value-of select="tv:text(concat('field-', $name))"/></dt>
          <dd class="prewrap"><xsl:value-of select="$value"/></dd>
        </xsl:if>
      </xsl:when>
      <xsl:otherwise>
        <div class="{$class}">
          <label for="f-{$name}">
            <xsl:value-of select="tv:text(concat('field-', $name))"/>
          </label>
          <xsl:choose>
            <xsl:when test="$type = 'textarea'">
              <textarea id="f-{$name}" name="{$name}" rows="4" maxlength="1024">
                <xsl:value-of select="$value"/>
              </textarea>
            </xsl:when>
            <xsl:otherwise>
              <input id="f-{$name}" name="{$name}" value="{$value}" maxlength="1024"
                     type="{$type}"/>
            </xsl:otherwise>
          </xsl:choose>
        </div>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

</xsl:stylesheet>
