/* common/kv -- ordered name-value lists with case-insensitive names, and the parser
 * of delimited name-value texts. A list is not synchronised; its owner serialises
 * access. Results only; nothing logs. */
#ifndef TAVELIN_COMMON_KV_H
#define TAVELIN_COMMON_KV_H

#include <stdint.h>

#include "tavelin/base.h"

#ifdef __cplusplus
extern "C" {
#endif

KvList* kvCreate(void);
void kvFree(KvList* list);
int kvRemove(KvList* list, int nameLength, const char* name);
int kvSet(KvList* list, unsigned flags, int nameLength, const char* name, int valueLength,
          const char* value);
const char* kvGet(const KvList* list, const char* name);
int kvForEach(KvList* list, KvForEachFn function, void* user);
int kvParse(KvList* list, unsigned flags, const char* text, int nameSeparator,
            int pairSeparator, const char* quotes);
uint32_t kvCount(const KvList* list);

#ifdef __cplusplus
}
#endif

#endif
