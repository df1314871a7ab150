/* webadmin/tvp/detail -- the detail text of a failed TVP connection: a caller's buffer
 * (1024 bytes in tavweb) that the TVP client and the certificate check fill with
 * what went wrong, and that the caller adds to its log line.
 *
 * Every writer keeps the text terminated and never writes beyond the buffer's size;
 * text that does not fit is cut. A missing buffer or a size of 0 makes every call a
 * no-op. No state, no locks: callable from any thread. */
#ifndef TAVELIN_WEBADMIN_DETAIL_H
#define TAVELIN_WEBADMIN_DETAIL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the text empty. */
void detailClear(size_t size, char* detail);
/* Appends the formatted text (printf conventions) behind what the text holds. */
void detailAppend(size_t size, char* detail, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* Appends CR LF when the text already holds something and at least two more bytes
 * fit (so a following message starts on a line of its own). */
void detailNewLine(size_t size, char* detail);
/* Moves the TLS library's error queue of this thread into the text, one line
 * "SSL: <error>" per entry, trailing white space removed, lines separated by CR LF;
 * a line is only started while more than 7 bytes are free. The queue is cleared
 * either way. */
void detailSslErrors(size_t size, char* detail);

#ifdef __cplusplus
}
#endif

#endif
