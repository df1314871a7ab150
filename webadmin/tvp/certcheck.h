/* webadmin/tvp/certcheck -- whether tavweb trusts the certificate a TVP server presented
 * in a TLS handshake: the chain verdict that the TLS library reached during the
 * handshake (against the default trust store and the configured CA file) and the
 * match of the endpoint's host with the certificate, by the TLS library's own host
 * and address checks.
 *
 * No state, no locks: callable from any thread for a TLS session it uses. */
#ifndef TAVELIN_WEBADMIN_CERTCHECK_H
#define TAVELIN_WEBADMIN_CERTCHECK_H

#include <stddef.h>

#include <openssl/ssl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decides on the peer certificate of the session after its handshake, for the host
 * text (hostLength bytes, -1: up to its NUL) that the connection was made to.
 * Returns 1 to trust it, 0 to refuse. The detail text (detailSize bytes) is
 * cleared first; on refusal it says why, in one or two lines separated by CR LF:
 *   "No certificate presented by <host>"
 *   "Validation of '<host>' certificate issued by '<issuer, RFC 2253>' failed: <reason>."
 *   "No certificate subject alternative name matches requested host name <host>"
 * The name check runs even when the chain failed, so both messages can appear.
 * Names: one trailing dot of the host is ignored; a host that is an IP address
 * matches only IP address entries of the subject alternative names; any other host
 * matches a DNS entry (ASCII case ignored, a "*" standing for exactly the whole
 * leftmost label), or, when the certificate has no DNS entry, its subject's common
 * name by the same rules. A missing session or an empty host gives 0 and no text. */
int certCheckPeer(SSL* ssl, int hostLength, const char* host, size_t detailSize, char* detail);

#ifdef __cplusplus
}
#endif

#endif
