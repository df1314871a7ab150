/* server/sasl/sasl -- the server side of the SASL mechanisms offered to modules (service
 * slots 101, 103-109): LOGIN, APOP, PLAIN, CRAM-MD5, DIGEST-MD5, EXTERNAL,
 * SCRAM-SHA-256 and SCRAM-SHA-1, in that table order (mask bits 0 to 7, see
 * tavelin/service.h), and SASLprep. base64 is common/crypto/base64.h (slots 83, 84).
 *
 * An exchange belongs to one session and is used by one thread at a time; the
 * mechanism table is read-only, so exchanges on different threads share nothing.
 * Nothing here logs: every outcome is a SASL_RC_* result, and secrets (the buffer
 * getSecret fills, converted copies, derived keys, decoded responses) are wiped
 * before a step returns. */
#ifndef TAVELIN_SERVER_SASL_H
#define TAVELIN_SERVER_SASL_H

#include <stdint.h>

#include "tavelin/service.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the buffer getSecret receives; a longer secret fails the step (3). */
#define SASL_SECRET_MAX 1024

/* Starts an exchange: the first mechanism in table order whose bit is in mask and
 * whose name has nameLength bytes (-1: up to its NUL) and equals name ignoring
 * case; with no name (none or length 0) the first mechanism of the mask. callbacks
 * are the module's and must outlive the exchange. SASL_BASE64 in mask makes the
 * exchange decode responses and encode challenges. Returns a new exchange (end it
 * with saslDestroy), or none: no such mechanism, no callbacks, no memory. */
SaslExchange* saslCreate(const SaslCallbacks* callbacks, int nameLength, const char* name,
                         uint32_t mask, void* userData);

/* One step. response: the client's data (length -1: up to its NUL); none means the
 * client sent nothing (no initial response), while an empty response is a length of
 * 0 with any pointer; in base64 mode "=" is the empty response too. On
 * SASL_RC_CONTINUE and SASL_RC_SUCCESS *challenge and *challengeLength (either may
 * be none) receive the challenge, terminated, owned by the exchange and valid until
 * the next step or saslDestroy; an empty challenge with SASL_RC_SUCCESS means
 * nothing more to send. onSuccess runs once per exchange, at the first success.
 * A step after the exchange ended (success, failure, or a refused user name) gives
 * SASL_RC_ERROR, as does no exchange. */
int saslStep(SaslExchange* exchange, int responseLength, const char* response, int* challengeLength,
             const char** challenge);

/* Calls onDestroy, then frees the mechanism state, the user name, the challenge and
 * the exchange. None is allowed. */
void saslDestroy(SaslExchange* exchange);

/* The module's own value of an exchange, returned by saslGet(SASL_GET_VALUE). */
void saslSetValue(SaslExchange* exchange, void* value);

/* SASL_GET_VALUE, SASL_GET_USER (the user name, terminated, or none before one is
 * known), SASL_GET_MECH (the mechanism record; its name comes first) or
 * SASL_GET_USER_DATA; none for another selector or no exchange. */
void* saslGet(SaslExchange* exchange, int which);

/* Replaces the user name with a copy of length bytes of text (-1: up to its NUL;
 * none or empty: an empty name). 1/0 (no exchange, a bad length, no memory). */
int saslSetUser(SaslExchange* exchange, int length, const char* text);

/* The names of the mask's mechanisms in table order joined by separator, written
 * into buffer name by name while a name and the terminating NUL fit; the buffer is
 * always terminated (when size is at least 1). Returns the full length of the
 * joined list: a result not smaller than size means the list was cut. */
int saslMechList(uint32_t mask, int separator, int size, char* buffer);

/* SASLprep (RFC 4013) of length bytes of UTF-8 (-1: up to its NUL), with unassigned
 * code points allowed or not. Returns a new terminated UTF-8 text (free with
 * free()) and its byte length in *outLength (may be none); none for ill-formed
 * UTF-8, a prohibited character, a bidirectional violation or no memory. An empty
 * text gives a new empty text. */
char* saslPrep(int length, const char* text, int allowUnassigned, int* outLength);

/* Test seam, before the first step: what the exchange would make at random instead.
 * part 0: the CRAM-MD5/APOP challenge, the DIGEST-MD5 nonce or the SCRAM server
 * nonce; part 1: the SCRAM salt. 1/0 (another mechanism or part, too long). */
int saslTestInject(SaslExchange* exchange, int part, int length, const void* value);

#ifdef __cplusplus
}
#endif

#endif
