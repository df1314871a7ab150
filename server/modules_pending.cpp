/* server/modules_pending -- stand-in for the module loader until it lands: every
 * "load-module" element is accepted without loading anything, so configurations
 * without modules behave as they will. Deleted when server/modules.cpp arrives. */
#include "server/modules.h"

void modEntriesInit(ModuleEntryList* list) {
    list->first = nullptr;
    list->lastLink = &list->first;
    list->count = 0;
}

int modReadElement(ModuleEntryList*, const char*, xmlNodePtr, xmlNodePtr) { return 1; }
int modCheckDependencies(const ModuleEntryList*) { return 1; }
int modApplyAll(ModuleEntryList*) { return 1; }
void modReleaseAll(ModuleEntryList*) {}
ModuleRec* modLoad(const char*) { return nullptr; }
void modUnload(ModuleRec*) {}
extern "C" void* modFindInterface(const char*) { return nullptr; }
