// modules/mail/mail -- the entry of the management module "mail": _modInit, the
// module descriptor, the section "module-mail" and the configuration in effect.
// activeMutex guards the pointer to the configuration in effect; the lifecycle
// callbacks run on the server's main thread.
//
// Section keys: "store" (the folder tavmigr wrote; required), "host" entries (the
// server's host settings, with the TLS settings of the section and the hosts),
// "features" (the COMMAND-SET words; default "AB SPAMCHK BanIP"), "admins" (the
// addresses, separated by blanks, commas or semicolons, of the only ADMIN users that
// get the admin level; default: every ADMIN user) and "max-literal" (the largest
// literal a command may carry; default 1 MiB).
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "common/base/text.h"
#include "modules/mail/mail.h"
#include "modules/mail/session.h"
#include "store/storename.h"

const ServiceTable* mailSvc = nullptr;
LogFacility mailLog = {"Mail", -1};
LogFacility mailLogTvp = {"Mail.TVP", -1};
LogFacility mailLogUsr = {"Mail.USR", -1};

namespace {

constexpr const char* kDefaultFeatures = "AB SPAMCHK BanIP";
constexpr uint64_t kMaxLiteralLimit = 1ull << 30; // as large as a literal is read at all

std::mutex activeMutex;
std::shared_ptr<const MailConfig> active; // guarded by activeMutex

/* What readConfig hands the server: the configuration and its host entries, which
 * the main thread frees (freeConfig), whoever drops the configuration last. */
struct ConfigValue {
    std::shared_ptr<const MailConfig> config;
    NetHostCfgList* hosts = nullptr;
};

// A text setting (trimmed, 1 to max bytes) into out; false after a reported error.
bool readText(CfgNode node, uint32_t max, std::string* out) {
    char* value = nullptr;
    if (!mailSvc->cfgString(node, 1, max, &value)) return false;
    out->assign(value);
    mailSvc->memFree(value);
    return true;
}

struct AdminList {
    std::vector<std::string> addresses;
    CfgNode element;
    bool bad = false;
};

int addAdmin(int length, const char* item, void* user) {
    auto* list = static_cast<AdminList*>(user);
    std::string address(item, static_cast<size_t>(length)), name, domain;
    if (!storeNameSplitAddress(address, &name, &domain)) {
        mailSvc->cfgError(1, list->element, "admins: not a user address");
        list->bad = true;
        return 0;
    }
    for (char& ch : name)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    list->addresses.push_back(name + "@" + domain);
    return 1;
}

bool readSection(CfgNode section, MailConfig* config, ConfigValue* value) {
    CfgNode node = mailSvc->cfgChild(section, "store");
    if (!node) {
        mailSvc->cfgError(1, section, "store: the folder of the mail store is required");
        return false;
    }
    if (!readText(node, 4096, &config->store)) return false;
    pathToNative(config->store.data());
    while (config->store.size() > 1 && config->store.back() == '/')
        config->store.pop_back();
    struct stat st;
    if (stat(config->store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        mailSvc->cfgError(1, node, "store: no such folder");
        return false;
    }
    config->features = kDefaultFeatures;
    if ((node = mailSvc->cfgChild(section, "features")) && !readText(node, 1024, &config->features))
        return false;
    if ((node = mailSvc->cfgChild(section, "max-literal")) &&
        !mailSvc->cfgSize(node, 1024, kMaxLiteralLimit, &config->maxLiteral))
        return false;
    AdminList admins;
    admins.element = mailSvc->cfgChild(section, "admins");
    mailSvc->cfgList(section, "admins", " \t\r\n,;", addAdmin, &admins);
    if (admins.bad) return false;
    config->admins = std::move(admins.addresses);
    if (mailSvc->cfgCount(section, "host") > 0) {
        value->hosts = mailSvc->nhReadHostConfig(section, NH_MAX_HOSTS, 0);
        if (!value->hosts) return false;
    }
    return true;
}

int readConfig(CfgNode section, void** value) noexcept {
    if (!section) {
        mailLogf(&mailLog, 0, "The section module-mail is missing: the module needs its store");
        return 0;
    }
    try {
        auto result = std::make_unique<ConfigValue>();
        auto config = std::make_shared<MailConfig>();
        if (!readSection(section, config.get(), result.get())) {
            mailSvc->nhFreeHostConfig(result->hosts);
            return 0;
        }
        config->accounts = std::make_unique<Accounts>(config->store);
        result->config = std::move(config);
        *value = result.release();
        return 1;
    } catch (...) {
        mailLogf(&mailLog, 0, "Out of memory reading the section module-mail");
        return 0;
    }
}

int applyConfig(void* value) noexcept {
    auto* v = static_cast<ConfigValue*>(value);
    {
        std::lock_guard<std::mutex> lock(activeMutex);
        active = v->config;
    }
    int created = 0;
    if (v->hosts) {
        NetHost* hosts[NH_MAX_HOSTS];
        created = mailSvc->nhCreateHosts(&mailHandler, v->hosts, hosts);
    }
    mailLogf(&mailLog, 3, "Store %s, %d hosts, %zu administrators listed", v->config->store.c_str(),
             created, v->config->admins.size());
    return 1;
}

void freeConfig(void* value) noexcept {
    auto* v = static_cast<ConfigValue*>(value);
    if (!v) return;
    {
        // The configuration may be released before its successor is applied; the
        // sessions that still hold it finish their commands with it.
        std::lock_guard<std::mutex> lock(activeMutex);
        if (active == v->config) active.reset();
    }
    mailSvc->nhFreeHostConfig(v->hosts);
    delete v;
}

void done() noexcept {
    mailSvc->nhDestroyHosts(&mailHandler);
    std::lock_guard<std::mutex> lock(activeMutex);
    active.reset();
}

const ModuleDesc kDescriptor = {
    .name = "mail",
    .dependencies = nullptr,
    .done = done,
    .readConfig = readConfig,
    .freeConfig = freeConfig,
    .applyConfig = applyConfig,
    .interface = nullptr,
};

} // namespace

MailConfig::~MailConfig() = default;

std::shared_ptr<const MailConfig> mailConfig() {
    std::lock_guard<std::mutex> lock(activeMutex);
    return active;
}

void mailLogf(const LogFacility* facility, unsigned level, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    mailSvc->logText(facility, level, text);
}

bool mailPrintable(std::string_view value) {
    for (unsigned char ch : value)
        if (ch < 0x20 || ch == 0x7F) return false;
    return true;
}

extern "C" __attribute__((visibility("default"))) const ModuleDesc*
_modInit(const ServiceTable* services) {
    if (!services) return nullptr;
    mailSvc = services;
    return &kDescriptor;
}
