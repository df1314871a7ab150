/* server/core/modules -- the module loader: the process-wide registry of loaded module
 * libraries (reference counted, so a module kept across a re-configuration is neither
 * reloaded nor initialised again) and the module entries of one configuration.
 * registryLock guards the registry list against modFindInterface from other threads;
 * the registry itself changes only on the main thread. */
#include "server/core/modules.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "common/config/config.h"
#include "common/log/log.h"
#include "server/core/services.h"
#include "server/net/nethost.h"
#include "tavelin/service.h"

struct ModuleRec {
    ModuleRec* next;
    ModuleRec* prev;
    unsigned references;
    char* path;
    void* handle;
    const ModuleDesc* desc;
};

/* Entries are only appended and walked forward, and freed all together. */
struct ModuleEntry {
    ModuleEntry* next;
    ModuleRec* module; /* none once released */
    void* value;       /* from readConfig */
    int state;         /* 0 not applied, 1 being applied, 2 applied */
    bool releasing;
};

namespace {

const LogFacility modLog = {"MAIN.MOD", -1};
const LogFacility cfgLog = {"Main.CFG", -1};

/* Longest path that module directory and element text may make together. */
constexpr size_t kMaxModulePath = 259;

std::mutex registryLock;
ModuleRec* registryFirst = nullptr;
ModuleRec* registryLast = nullptr;
unsigned registryCount = 0;

void registryAppend(ModuleRec* rec) {
    std::lock_guard<std::mutex> lock(registryLock);
    rec->next = nullptr;
    rec->prev = registryLast;
    if (registryLast != nullptr)
        registryLast->next = rec;
    else
        registryFirst = rec;
    registryLast = rec;
    registryCount++;
}

void registryRemove(ModuleRec* rec) {
    std::lock_guard<std::mutex> lock(registryLock);
    if (rec->prev != nullptr)
        rec->prev->next = rec->next;
    else
        registryFirst = rec->next;
    if (rec->next != nullptr)
        rec->next->prev = rec->prev;
    else
        registryLast = rec->prev;
    registryCount--;
}

ModuleRec* registryFindPath(const char* path) {
    std::lock_guard<std::mutex> lock(registryLock);
    for (ModuleRec* rec = registryFirst; rec != nullptr; rec = rec->next)
        if (std::strcmp(rec->path, path) == 0) return rec;
    return nullptr;
}

ModuleRec* registryFindHandle(void* handle) {
    std::lock_guard<std::mutex> lock(registryLock);
    for (ModuleRec* rec = registryFirst; rec != nullptr; rec = rec->next)
        if (rec->handle == handle) return rec;
    return nullptr;
}

const char* moduleName(const ModuleRec* rec) {
    return rec->desc->name != nullptr ? rec->desc->name : "";
}

/* Calls fn(name, optional) for every dependency of a module; fn returning false
 * stops the walk (and the function returns false). */
template <typename Fn>
bool forEachDependency(const ModuleRec* rec, Fn fn) {
    const char* dep = rec->desc->dependencies;
    if (dep == nullptr) return true;
    while (*dep != '\0') {
        size_t length = std::strlen(dep);
        bool optional = dep[0] == '?';
        if (!fn(optional ? dep + 1 : dep, optional)) return false;
        dep += length + 1;
    }
    return true;
}

ModuleEntry* findEntryByName(const ModuleEntryList* list, const char* name) {
    for (ModuleEntry* e = list->first; e != nullptr; e = e->next)
        if (e->module != nullptr && strcasecmp(moduleName(e->module), name) == 0) return e;
    return nullptr;
}

bool dependsOn(const ModuleRec* rec, const char* name) {
    return !forEachDependency(rec,
                              [name](const char* dep, bool) { return strcasecmp(dep, name) != 0; });
}

int applyEntry(ModuleEntryList* list, ModuleEntry* entry) {
    if (entry->state != 0) return 1;
    entry->state = 1;
    const char* name = moduleName(entry->module);
    bool ok = forEachDependency(entry->module, [&](const char* dep, bool optional) {
        ModuleEntry* other = findEntryByName(list, dep);
        if (other == nullptr) {
            if (optional) return true;
            logPrintf(&cfgLog, 0, "Module %s depends on not loaded module %s", name, dep);
            return false;
        }
        if (other->state == 1) {
            logPrintf(&cfgLog, 0, "A cyclic dependence of modules %s and %s was found", name, dep);
            return false;
        }
        return applyEntry(list, other) != 0;
    });
    if (!ok) return 0;
    const ModuleDesc* desc = entry->module->desc;
    if (desc->applyConfig != nullptr && desc->applyConfig(entry->value) == 0) {
        logPrintf(&cfgLog, 0, "Application of %s module configuration failed.", name);
        return 0;
    }
    entry->state = 2;
    return 1;
}

void releaseEntry(ModuleEntryList* list, ModuleEntry* entry) {
    if (entry->module == nullptr || entry->releasing) return;
    entry->releasing = true;
    const char* name = moduleName(entry->module);
    for (ModuleEntry* other = list->first; other != nullptr; other = other->next)
        if (other != entry && other->module != nullptr && dependsOn(other->module, name))
            releaseEntry(list, other);
    if (entry->module->desc->freeConfig != nullptr) entry->module->desc->freeConfig(entry->value);
    entry->value = nullptr;
    modUnload(entry->module);
    entry->module = nullptr;
}

} // namespace

ModuleRec* modLoad(const char* path) {
    if (path == nullptr) return nullptr;
    if (ModuleRec* rec = registryFindPath(path)) {
        rec->references++;
        return rec;
    }

    /* Every failure after dlopen closes the library again and logs once. */
    void* handle = nullptr;
    auto fail = [&](const char* format) -> ModuleRec* {
        if (handle != nullptr) dlclose(handle);
        logPrintf(&modLog, 0, format, path);
        return nullptr;
    };

    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        fail("%s module loading error");
        if (why != nullptr) logPrintf(&modLog, 2, "%s", why);
        return nullptr;
    }
    /* The same file under another path text: the dynamic loader hands out the handle
     * it already has; initialising the library a second time would give two records
     * for one descriptor, so the existing record takes the reference instead. */
    if (ModuleRec* same = registryFindHandle(handle)) {
        dlclose(handle);
        same->references++;
        return same;
    }

    dlerror();
    auto init = reinterpret_cast<ModInitFn>(dlsym(handle, TAV_MODULE_ENTRY));
    if (init == nullptr) return fail("modInit was not found in module %s");
    const ModuleDesc* desc = init(&tavServiceTable);
    if (desc == nullptr) return fail("%s module initialization error");

    auto* rec = static_cast<ModuleRec*>(std::calloc(1, sizeof(ModuleRec)));
    char* pathCopy = rec != nullptr ? strdup(path) : nullptr;
    if (pathCopy == nullptr) {
        std::free(rec);
        /* The library was initialised: let it stop before it goes. */
        if (desc->done != nullptr) desc->done();
        return fail("%s module loading error");
    }
    rec->references = 1;
    rec->path = pathCopy;
    rec->handle = handle;
    rec->desc = desc;
    registryAppend(rec);
    return rec;
}

void modUnload(ModuleRec* module) {
    if (module == nullptr || module->references == 0) return;
    if (--module->references != 0) return;
    /* No callback may reach the library once it is gone: its sessions end (with
     * onEnd) and its hosts go before done. */
    nhCloseLibrarySessions(module->desc);
    if (module->desc->done != nullptr) module->desc->done();
    registryRemove(module);
    std::free(module->path);
    dlclose(module->handle);
    std::free(module);
}

extern "C" void* modFindInterface(const char* name) {
    if (name == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(registryLock);
    for (ModuleRec* rec = registryFirst; rec != nullptr; rec = rec->next)
        if (strcasecmp(moduleName(rec), name) == 0) return rec->desc->interface;
    return nullptr;
}

void modEntriesInit(ModuleEntryList* list) {
    list->first = nullptr;
    list->lastLink = &list->first;
    list->count = 0;
}

int modReadElement(ModuleEntryList* list, const char* moduleDir, xmlNodePtr element,
                   xmlNodePtr root) {
    const char* text = cfgText(element);
    if (text == nullptr) return 1;
    std::string name(text);
    /* cfgText skips leading white space only; a line break before the closing tag
     * is not part of a file name. */
    while (!name.empty() && std::strchr(" \t\r\n", name.back()) != nullptr)
        name.pop_back();
    if (name.empty()) return 1;
    for (char& c : name)
        if (c == '\\') c = '/';

    std::string path;
    if (name[0] == '/' || moduleDir == nullptr || moduleDir[0] == '\0') {
        path = name;
    } else {
        path = moduleDir;
        for (char& c : path)
            if (c == '\\') c = '/';
        path += '/';
        path += name;
        if (path.size() > kMaxModulePath) {
            cfgErrorF(0, element, "The path to the '%s' module is too long.", text);
            return 0;
        }
    }

    for (ModuleEntry* e = list->first; e != nullptr; e = e->next)
        if (e->module != nullptr && path == e->module->path) {
            cfgErrorF(1, element, "Module '%s' has already been loaded", moduleName(e->module));
            return 1;
        }

    ModuleRec* rec = modLoad(path.c_str());
    if (rec == nullptr) return 0;
    /* Another path text for a library this configuration already holds. */
    for (ModuleEntry* e = list->first; e != nullptr; e = e->next)
        if (e->module == rec) {
            cfgErrorF(1, element, "Module '%s' has already been loaded", moduleName(rec));
            modUnload(rec);
            return 1;
        }

    std::string section = std::string("module-") + moduleName(rec);
    xmlNodePtr sectionNode = root != nullptr ? cfgChild(root, section.c_str()) : nullptr;
    void* value = nullptr;
    if (rec->desc->readConfig != nullptr && rec->desc->readConfig(sectionNode, &value) == 0) {
        modUnload(rec);
        return 0;
    }

    auto* entry = static_cast<ModuleEntry*>(std::calloc(1, sizeof(ModuleEntry)));
    if (entry == nullptr) {
        logPrintf(&modLog, 0, "%s module loading error", path.c_str());
        if (rec->desc->freeConfig != nullptr) rec->desc->freeConfig(value);
        modUnload(rec);
        return 0;
    }
    entry->module = rec;
    entry->value = value;
    if (list->lastLink == nullptr) modEntriesInit(list);
    *list->lastLink = entry;
    list->lastLink = &entry->next;
    list->count++;
    return 1;
}

int modCheckDependencies(const ModuleEntryList* list) {
    int ok = 1;
    for (ModuleEntry* e = list->first; e != nullptr; e = e->next) {
        if (e->module == nullptr) continue;
        forEachDependency(e->module, [&](const char* dep, bool optional) {
            if (!optional && findEntryByName(list, dep) == nullptr) {
                logPrintf(&cfgLog, 0, "Module %s depends on not loaded module %s",
                          moduleName(e->module), dep);
                ok = 0;
            }
            return true;
        });
    }
    return ok;
}

int modApplyAll(ModuleEntryList* list) {
    for (ModuleEntry* e = list->first; e != nullptr; e = e->next)
        if (e->module != nullptr && applyEntry(list, e) == 0) return 0;
    return 1;
}

void modReleaseAll(ModuleEntryList* list) {
    for (ModuleEntry* e = list->first; e != nullptr; e = e->next)
        releaseEntry(list, e);
    for (ModuleEntry* e = list->first; e != nullptr;) {
        ModuleEntry* next = e->next;
        std::free(e);
        e = next;
    }
    modEntriesInit(list);
}
