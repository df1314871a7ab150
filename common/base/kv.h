/* common/base/kv -- ordered name-value lists with case-insensitive names, and the parser
 * of delimited name-value texts. A list is not synchronised; its owner serialises
 * access. Results only; nothing logs. */
#ifndef TAVELIN_COMMON_KV_H
#define TAVELIN_COMMON_KV_H

#include <stdint.h>

#include "tavelin/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* New empty list (free with kvFree), or none when out of memory. */
KvList* kvCreate(void);
/* Frees every pair and the list; none is allowed. */
void kvFree(KvList* list);
/* Removes every pair whose name equals name (nameLength -1: up to its NUL) ignoring
 * ASCII case; returns how many were removed. */
int kvRemove(KvList* list, int nameLength, const char* name);
/* Stores a pair (lengths -1: up to the NUL; value none: empty) as the KV_* flags say
 * (tavelin/base.h). Without KV_ADD_NEW, KV_INSERT_AFTER, KV_INSERT_BEFORE and
 * KV_REPLACE nothing is searched and the pair is appended (put first with KV_FRONT);
 * the same happens when the search finds no pair of that name. Of the placing flags
 * KV_APPEND_VALUE goes before KV_REPLACE, then KV_INSERT_BEFORE, then
 * KV_INSERT_AFTER. A replacing pair takes the name as given here. Returns 1, or 0
 * for no list, no memory or a KV_ADD_NEW name that exists; an empty name stores
 * nothing and gives 1. */
int kvSet(KvList* list, unsigned flags, int nameLength, const char* name, int valueLength,
          const char* value);
/* Value of the first pair named name (terminated; "" for an empty value), valid
 * until the pair changes; none when there is no such pair. */
const char* kvGet(const KvList* list, const char* name);
/* Calls function for each pair in order (value none when empty). A result with
 * KV_DELETE removes that pair, KV_STOP ends the walk. The function must not change
 * the list otherwise. Returns 0 when the function stopped the walk, else 1. */
int kvForEach(KvList* list, KvForEachFn function, void* user);
/* Adds the pairs of a text like `a=1, b="x\"y", c` with kvSet(list, flags, ...).
 * quotes: groups of three characters (opening, closing, escape); a blank or missing
 * closing character means the opening one and no escape, a blank or missing escape
 * means none. A quote left open runs to the end of the text. Returns 1 at the end of
 * the text, 0 when kvSet failed (pairs before it stay added). */
int kvParse(KvList* list, unsigned flags, const char* text, int nameSeparator, int pairSeparator,
            const char* quotes);
/* Number of pairs; 0 for none. */
uint32_t kvCount(const KvList* list);

#ifdef __cplusplus
}
#endif

#endif
