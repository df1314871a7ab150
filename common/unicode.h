/* common/unicode -- UTF-8 helpers on ICU: conversion to and from UTF-16, case
 * mapping with the root locale, trimming of white space (ICU's u_isWhitespace, under
 * which a no-break space is not white space). Reentrant; results only. New strings
 * are malloc blocks, freed with free(). */
#ifndef TAVELIN_COMMON_UNICODE_H
#define TAVELIN_COMMON_UNICODE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint16_t* utf8ToUtf16(int length, const char* text, int* outLength);
char* utf16ToUtf8(int length, const uint16_t* text, int* outLength);
char* utf8Lower(int length, const char* text, int* outLength);
char* utf8Upper(int length, const char* text, int* outLength);
const char* utf8Trim(int length, const char* text, int* outLength);

#ifdef __cplusplus
}
#endif

#endif
