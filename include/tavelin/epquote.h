/* tavelin/epquote.h -- quoting texts for the command line of epRun.
 *
 * epRun joins its arguments with single spaces into ONE command line and hands it
 * to the command interpreter (COMSPEC when set, else /bin/sh, with -c). Every
 * argument is therefore shell text: one with a blank becomes several words, and
 * one with ";", "|", "$(...)", "`", quotes or a newline runs as shell syntax. Put
 * the program and its fixed options (from the module's configuration) in the first
 * argument as they are, and pass every text that comes from outside (addresses,
 * user names, file names, message data) through epQuoteArg or epAddQuotedArg: it
 * then reaches the program as exactly one argument, byte for byte. The quoting is
 * that of a POSIX shell.
 *
 * Plain C (C11), inline, no state; any thread. */
#ifndef TAVELIN_EPQUOTE_H
#define TAVELIN_EPQUOTE_H

#include <stddef.h>

#include "tavelin/service.h"

#ifdef __cplusplus
extern "C" {
#endif

static inline void epQuotePut(char* buffer, size_t size, size_t* length, char c) {
    if (*length + 1 < size) buffer[*length] = c;
    ++*length;
}

/* Writes text (none: an empty text) in single quotes into buffer, every ' inside
 * as '\'' (end the quote, an escaped quote, quote again): at most size - 1
 * characters and a NUL, nothing for size 0. Returns the length of the whole quoted
 * text without the NUL, whatever size is: a result >= size means it was cut. */
static inline size_t epQuoteArg(const char* text, char* buffer, size_t size) {
    size_t length = 0;
    epQuotePut(buffer, size, &length, '\'');
    for (const char* p = text != NULL ? text : ""; *p != '\0'; ++p) {
        if (*p == '\'') {
            epQuotePut(buffer, size, &length, '\'');
            epQuotePut(buffer, size, &length, '\\');
            epQuotePut(buffer, size, &length, '\'');
        }
        epQuotePut(buffer, size, &length, *p);
    }
    epQuotePut(buffer, size, &length, '\'');
    if (size > 0) buffer[length < size ? length : size - 1] = '\0';
    return length;
}

/* Appends text to the list quoted as by epQuoteArg (a copy; the list owns it as
 * every text of epAddArg). 1, or 0 when memory runs out (the list unchanged). */
static inline int epAddQuotedArg(const ServiceTable* services, ArgList* list, const char* text) {
    size_t length = epQuoteArg(text, NULL, 0);
    char* quoted = (char*)services->memAlloc(length + 1);
    if (quoted == NULL) return 0;
    epQuoteArg(text, quoted, length + 1);
    int added = services->epAddArg(list, quoted);
    services->memFree(quoted);
    return added;
}

#ifdef __cplusplus
}
#endif

#endif
