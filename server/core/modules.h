/* server/core/modules -- the module loader: a process-wide, reference-counted registry of
 * loaded module libraries, and the module entries of one server configuration (one
 * per "load-module" element) with reading, dependency check, apply in dependency
 * order and release in reverse dependency order.
 *
 * Main thread only, except modFindInterface (any thread; the registry changes only
 * during configuration loads and releases). This header is the seam that the server
 * configuration (srvconfig) uses; the loader owns everything behind it. */
#ifndef TAVELIN_SERVER_MODULES_H
#define TAVELIN_SERVER_MODULES_H

#include <stdint.h>

#include <libxml/tree.h>

struct ModuleRec;
struct ModuleEntry;

/* The module entries of one ServerConfig, in "load-module" order. Zero-initialise
 * with modEntriesInit. */
struct ModuleEntryList {
    ModuleEntry* first;
    ModuleEntry** lastLink;
    uint32_t count;
};

void modEntriesInit(ModuleEntryList* list);
/* Reads one "load-module" element: loads the library (from moduleDir unless the text
 * is absolute), calls its readConfig on the root's "module-NAME" section and appends
 * an entry. 1 on success (also for an empty element or a module named twice). */
int modReadElement(ModuleEntryList* list, const char* moduleDir, xmlNodePtr element,
                   xmlNodePtr root);
/* Every required dependency names a module of the same list; logs and returns 0 else. */
int modCheckDependencies(const ModuleEntryList* list);
/* Applies every entry in list order, dependencies first. 0 at the first failure. */
int modApplyAll(ModuleEntryList* list);
/* Releases every entry (dependents first), unloading modules no longer used. */
void modReleaseAll(ModuleEntryList* list);

ModuleRec* modLoad(const char* path);
void modUnload(ModuleRec* module);
extern "C" void* modFindInterface(const char* name);

#endif
