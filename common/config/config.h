/* common/config/config -- XML configuration files: loading with entity substitution and
 * XInclude (remembering which file each included part came from), navigation, and
 * typed value readers that report a bad value once, naming file, line and element.
 *
 * Loading and reading happen on one thread at a time; the message sink and
 * libxml2's error handler are process-wide. */
#ifndef TAVELIN_COMMON_CONFIG_H
#define TAVELIN_COMMON_CONFIG_H

#include <stdarg.h>
#include <stdint.h>

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "tavelin/base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CFG_NO_LIMIT 0xFFFFFFFFu

/* Receiver of configuration messages (level 0: loading stops; 1: invalid value). */
typedef void (*CfgSink)(unsigned level, const char* text);
void cfgSetSink(CfgSink sink); /* none: messages are printed on standard output */

/* Document or none; *root receives the root element. The caller frees with cfgFree.
 * A load reads at most 8 MiB (all files and external entities together); errors
 * inside included files refuse the load as well. */
xmlDocPtr cfgLoad(const char* path, const char* rootName, xmlNodePtr* root);
void cfgFree(xmlDocPtr doc);

xmlNodePtr cfgChild(xmlNodePtr element, const char* name);
xmlNodePtr cfgNext(xmlNodePtr element, const char* name);
int cfgCount(xmlNodePtr node, const char* name);
const char* cfgText(xmlNodePtr element);
const char* cfgAttr(xmlNodePtr element, const char* name);
int cfgAttrSwitch(xmlNodePtr element, const char* name);
xmlXPathObjectPtr cfgXPath(xmlDocPtr doc,
                           const char* expression); /* free with xmlXPathFreeObject */
const char* cfgNodeFile(xmlNodePtr element);

void cfgError(unsigned level, xmlNodePtr element, const char* message);
void cfgErrorF(unsigned level, xmlNodePtr element, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

int cfgString(xmlNodePtr element, uint32_t minLength, uint32_t maxLength, char** value);
int cfgUInt(xmlNodePtr element, uint32_t min, uint32_t max, uint32_t* value);
int cfgSwitch(xmlNodePtr element, int* value);
int cfgWord(xmlNodePtr element, int listLength, const char* list, int* index);
int cfgPeriod(xmlNodePtr element, uint32_t min, uint32_t max, uint32_t* seconds);
int cfgSize(xmlNodePtr element, uint64_t min, uint64_t max, uint64_t* bytes);
int cfgList(xmlNodePtr element, const char* name, const char* delimiters, CfgListCallback callback,
            void* user);
char* cfgMultiString(xmlNodePtr element, const char* name, const char* delimiters);

#ifdef __cplusplus
}
#endif

#endif
