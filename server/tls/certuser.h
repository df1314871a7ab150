/* server/tls/certuser -- user names from client certificates: the reference-counted
 * "cert-username" settings (which subject attributes, whether the e-mail entries of
 * the subject alternative names, which other-name types), their reader, and the
 * lookup of a name on a verified peer certificate.
 *
 * Settings are read and released on the main thread (references may be dropped on
 * any thread: the count is atomic) and only read afterwards. The lookups keep no
 * state and run on the thread of the session that asks. No lock. */
#ifndef TAVELIN_SERVER_TLS_CERTUSER_H
#define TAVELIN_SERVER_TLS_CERTUSER_H

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tavelin/service.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Up to this many names in each list of the settings. */
#define CERT_USER_MAX_NAMES 7

/* Settings of element: without a "cert-username" child, a new reference on parent (or
 * none without a parent) in *settings; with one, new settings read from its children
 * only ("dn": attribute names or dotted identifiers the TLS library knows, for example
 * "emailAddress CN" or "2.5.4.3"; "san-email": a switch; "san-othername": other-name
 * types as library names or any dotted identifier, for example
 * "1.3.6.1.4.1.311.20.2.3"). A word of 32 characters or more, an unknown name or one
 * beyond the 7th of its list gives the configuration warning Invalid name "%.*s" and
 * is skipped. 1; 0 after a reported configuration error (an invalid "san-email"),
 * *settings untouched. Main thread. */
int certUserReadConfig(CfgNode element, CertUserCfg** settings, CertUserCfg* parent);

/* One more reference (none accepted); returns settings. Any thread. */
CertUserCfg* certUserRetain(CertUserCfg* settings);
/* Drops one reference (none accepted); the last frees the settings. Any thread. */
void certUserRelease(CertUserCfg* settings);

/* The server-level settings that host lists inherit from while a configuration is
 * read or applied; the layer keeps its own reference (see sslSetServerDefaults).
 * Main thread. */
void certUserSetServerDefaults(CertUserCfg* settings);
CertUserCfg* certUserServerDefaults(void);

/* The settings of a module's host list element: those of every element between the
 * document root and element (outermost first), then element's, each inheriting from
 * the one before and the first from top; a new reference in *settings. 1/0 as
 * certUserReadConfig. Main thread. */
int certUserReadListConfig(CfgNode element, CertUserCfg** settings, CertUserCfg* top);

/* Looks for a user name on certificate, which the peer presented and whose
 * verification ended with verifyResult (an X509_V_ code). Only a certificate that
 * verified (X509_V_OK) is read. Subject attributes in the order of the settings (the
 * first occurrence of each), then, when none of them answered, the e-mail and
 * other-name entries of the subject alternative names in certificate order; values
 * with an embedded NUL are skipped. Without user the first value found is the answer;
 * with user (userLength bytes, -1: up to its NUL) a value answers when its lower-case
 * form equals the user's. 1 found (with name, *name is a new malloc copy of the
 * certificate's value, freed by the caller with free); 0 not found or no settings;
 * -1 no certificate or an unverified one. Any thread. */
int certUserMatch(X509* certificate, long verifyResult, const CertUserCfg* settings,
                  const char* user, int userLength, char** name);

/* certUserMatch on the peer certificate of a TLS connection and its verification
 * result; -1 also without a connection. */
int certUserFind(SSL* connection, const CertUserCfg* settings, const char* user, int userLength,
                 char** name);

/* What nhSessionCertUser answers for a TLS session's connection with the host's
 * settings: without user the certificate's name, with user a copy of user (userLength
 * or -1) when the certificate covers it; as new malloc text, freed by the caller. None
 * otherwise, after one level-2 record through log (text, user argument) naming peer:
 * "Certificate not provided by host %s" or "The username %.*s%swas not found in the
 * certificate provided by host %s". The session's thread. */
char* certUserForSession(SSL* connection, const CertUserCfg* settings, const char* user,
                         int userLength, const char* peer,
                         void (*log)(void* logUser, unsigned level, const char* text),
                         void* logUser);

#ifdef __cplusplus
}
#endif

#endif
