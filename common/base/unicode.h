/* common/base/unicode -- UTF-8 helpers on ICU: conversion to and from UTF-16, case
 * mapping with the root locale, trimming of white space (ICU's u_isWhitespace, under
 * which a no-break space is not white space). Reentrant; results only. New strings
 * are malloc blocks, freed with free(). */
#ifndef TAVELIN_COMMON_UNICODE_H
#define TAVELIN_COMMON_UNICODE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Converts length bytes of UTF-8 (-1: up to its NUL) into a new terminated UTF-16
 * string and stores its length in units in *outLength (may be none). Ill-formed
 * input, an empty or missing text or no memory give none and length 0. */
uint16_t* utf8ToUtf16(int length, const char* text, int* outLength);
/* Converts length units of UTF-16 (-1: up to its NUL) into a new terminated UTF-8
 * string, its byte length in *outLength. An unpaired surrogate, an empty or missing
 * text or no memory give none and length 0. */
char* utf16ToUtf8(int length, const uint16_t* text, int* outLength);
/* Full Unicode lower / upper case mapping (root locale) of length bytes of UTF-8
 * (-1: up to its NUL) into a new terminated string, its byte length in *outLength.
 * A missing text or an ICU failure give none and length 0. */
char* utf8Lower(int length, const char* text, int* outLength);
char* utf8Upper(int length, const char* text, int* outLength);
/* Skips white space (u_isWhitespace) at both ends of length bytes of UTF-8 (-1: up
 * to its NUL); an ill-formed sequence counts as non-space. Returns the start of what
 * is left and its byte length in *outLength; all white space gives the end of the
 * text and 0; a missing text gives none and 0. */
const char* utf8Trim(int length, const char* text, int* outLength);

#ifdef __cplusplus
}
#endif

#endif
