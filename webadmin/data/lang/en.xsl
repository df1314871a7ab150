<?xml version="1.0" encoding="UTF-8"?>
<!-- English texts: the labels of the pages and the messages of every notification
     identifier (msg-id), "TVP-CODE:<code>" for the response codes of the management
     server. Other languages have the same identifiers in lang/<code>.xsl; what one
     lacks is shown in English. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:variable name="msg-en">
    <!-- layout -->
    <m id="skip">Skip to content</m>
    <m id="brand-sub">mail administration</m>
    <m id="menu">Main menu</m>
    <m id="logout">Log out</m>
    <m id="language">Language</m>
    <m id="language-change">Change</m>
    <m id="footer">Tavelin mail server · web administration</m>
    <m id="level-user">User</m>
    <m id="level-oper">Domain operator</m>
    <m id="level-admin">Administrator</m>
    <m id="menu-profile">My profile</m>
    <m id="menu-domain">Domains</m>
    <m id="menu-spam">Spam lists</m>
    <m id="menu-ab">Address book</m>
    <m id="menu-banip">IP bans</m>
    <m id="menu-log">Log</m>
    <m id="title-logon">Log on</m>
    <m id="title-profile">My profile</m>
    <m id="title-domain">Domains</m>
    <m id="title-spam">Spam lists</m>
    <m id="title-ab">Address book</m>
    <m id="title-banip">IP bans</m>
    <m id="title-log">Log</m>
    <m id="save">Save changes</m>
    <m id="none">none</m>
    <!-- logon -->
    <m id="logon-title">Log on</m>
    <m id="logon-lead">Manage your mail account, your domain or the whole server.</m>
    <m id="field-server">Server</m>
    <m id="field-username">User name</m>
    <m id="field-password">Password</m>
    <m id="logon-submit">Log on</m>
    <m id="show-password">Show</m>
    <m id="hide-password">Hide</m>
    <!-- profile -->
    <m id="account">Account</m>
    <m id="user-name">Address</m>
    <m id="user-level">Role</m>
    <m id="user-flags">Flags</m>
    <m id="user-storage">Storage used</m>
    <m id="unlimited">no limit</m>
    <m id="user-copy-to">Copies go to</m>
    <m id="user-depth-max">Folder depth</m>
    <m id="user-login-time">Last logon</m>
    <m id="flag-ADMIN">Administrator</m>
    <m id="flag-OPER">Domain operator</m>
    <m id="flag-VCEDIT">Edits own card</m>
    <m id="flag-DISABLED">Disabled</m>
    <m id="flag-LOCALCOPY">Keeps a local copy</m>
    <m id="flag-HASH">Hashed password</m>
    <m id="password-title">Password</m>
    <m id="password-hint">Leave both fields empty to keep your password.</m>
    <m id="field-new-password">New password</m>
    <m id="field-new-password2">New password again</m>
    <!-- vCard -->
    <m id="vcard">Address card</m>
    <m id="vcard-download">Download vCard</m>
    <m id="vcard-read-only">Your card is shown as it is stored; ask your administrator to change it.</m>
    <m id="vcard-empty">No address card is stored.</m>
    <m id="vcard-name">Name</m>
    <m id="vcard-work">Organisation</m>
    <m id="vcard-contact">Contact</m>
    <m id="vcard-other">Other</m>
    <m id="field-N-family">Family name</m>
    <m id="field-N-given">Given name</m>
    <m id="field-N-mid">Middle name</m>
    <m id="field-N-pref">Prefix</m>
    <m id="field-N-suff">Suffix</m>
    <m id="field-FN">Display name</m>
    <m id="field-ORG">Organisation</m>
    <m id="field-ORG-dep">Department</m>
    <m id="field-TEL-home">Phone (home)</m>
    <m id="field-TEL-work">Phone (work)</m>
    <m id="field-TEL-cell">Mobile</m>
    <m id="field-NICKNAME">Nickname</m>
    <m id="field-TITLE">Job title</m>
    <m id="field-EMAIL">Other e-mail address</m>
    <m id="field-NOTE">Note</m>
    <!-- notifications -->
    <m id="host-not-found">The management server was not found.</m>
    <m id="unable-to-connect">The management server cannot be reached.</m>
    <m id="insecure-tvp">No secure connection to the management server could be made.</m>
    <m id="failed">The user name or the password is wrong.</m>
    <m id="error">The logon failed because of an internal error.</m>
    <m id="insecure">This connection is not encrypted: others on the network may read what you send.</m>
    <m id="saved">Your changes were saved.</m>
    <m id="pswd-mismatched">The two passwords differ.</m>
    <m id="pswd-too-long">The password is longer than 256 bytes.</m>
    <m id="invalid-file-size">The file is empty or too large.</m>
    <m id="spam-list-failed">The entry could not be added to the list.</m>
    <m id="invalid-value">A value contains a line break or another character that cannot be sent.</m>
    <m id="value-too-long">A value is longer than 1024 bytes.</m>
    <m id="invalid-limit">The storage limit is not a size.</m>
    <m id="invalid-depth-max">The folder depth is not a number.</m>
    <m id="delete-failed">Not everything could be deleted.</m>
    <m id="template-not-found">The template user does not exist.</m>
    <m id="vcard-unreadable">The stored address card cannot be read whole; it is shown as far as it could be read and is not changed here.</m>
    <m id="not-available">This part of the administration is not available yet.</m>
    <m id="refused">The management server refused the request.</m>
    <m id="TVP-CODE">The management server refused the request</m>
    <m id="TVP-CODE:AUTH-FAILED">The user name or the password is wrong.</m>
    <m id="TVP-CODE:UNSUPPORTED">The management server does not support this.</m>
    <m id="TVP-CODE:PRIVACY-REQUIRED">This needs an encrypted connection to the management server.</m>
    <m id="TVP-CODE:NOT-AUTHENTICATED">You are not logged on to the management server.</m>
    <m id="TVP-CODE:ACCESS-DENIED">You may not do this.</m>
    <m id="TVP-CODE:NOT-FOUND">It does not exist (any more).</m>
    <m id="TVP-CODE:EXISTS">It exists already.</m>
    <m id="TVP-CODE:INVALID-NAME">The name is not valid.</m>
    <m id="TVP-CODE:INVALID-VALUE">A value is not valid.</m>
    <m id="TVP-CODE:INVALID-ADDRESS">The address is not valid.</m>
    <m id="TVP-CODE:INVALID-PATTERN">The pattern is not valid.</m>
    <m id="TVP-CODE:INVALID-KEY">The key is not valid.</m>
    <m id="TVP-CODE:BAD-PASSWORD">The password does not open the key.</m>
    <m id="TVP-CODE:PSWD-WEAK">The new password is too weak: use at least 8 characters and not your user name.</m>
    <m id="TVP-CODE:PSWD-TOO-LONG">The new password is too long.</m>
    <m id="TVP-CODE:PSWD-REQUIRED">A new password is needed for this.</m>
    <m id="TVP-CODE:LAST-ADMIN">The last administrator cannot lose that role.</m>
    <m id="TVP-CODE:TOO-BIG">The data is too large.</m>
    <m id="TVP-CODE:SYNTAX">The management server did not understand the request.</m>
    <m id="TVP-CODE:UNKNOWN-COMMAND">The management server does not know this request.</m>
    <m id="TVP-CODE:STORE-ERROR">The mail store could not be read or written; the server's log says why.</m>
  </xsl:variable>
</xsl:stylesheet>
