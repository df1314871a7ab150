/* server/dns/resolver -- the resolver front: settings and system files, the hosts
 * file, dnsResolve and dnsReverse over the name server client, and the IDNA
 * conversions. The resolver mutex (state().mutex) guards every field of Resolver;
 * lookups copy what they need under it and release it before they ask the name
 * servers. The IDNA converter is immutable and shared without a lock. */
#include "server/dns/resolver.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unicode/uidna.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

#include "server/dns/hostsfile.h"
#include "server/dns/nsmessage.h"

namespace {

/* ---- IDNA ------------------------------------------------------------------------- */

struct IdnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

/* Non-transitional both ways: "faß.de" is xn--fa-hia.de, never fass.de. */
UIDNA* idna() {
    static const std::unique_ptr<UIDNA, IdnaCloser> converter([] {
        UErrorCode error = U_ZERO_ERROR;
        UIDNA* u =
            uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                            &error);
        return U_SUCCESS(error) ? u : nullptr;
    }());
    return converter.get();
}

/* Hyphen placement is a rule for registering labels, not for looking them up (UTS
 * #46 CheckHyphens=false): names such as "r4---sn-x.example" exist and resolve. */
constexpr uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

int convertName(bool toAscii, int length, const char* name, int size, char* buffer) {
    UIDNA* u = idna();
    if (!u || !name || length < -1 || size < 0) return -1;
    if (!buffer) size = 0;
    UErrorCode error = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = toAscii ? uidna_nameToASCII_UTF8(u, name, length, buffer, size, &info, &error)
                        : uidna_nameToUnicodeUTF8(u, name, length, buffer, size, &info, &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) error = U_ZERO_ERROR;
    if (U_FAILURE(error) || (info.errors & ~kIgnoredIdnaErrors) != 0 || n < 0) return -1;
    return n;
}

char* convertDup(bool toAscii, int length, const char* name) {
    char small[256];
    int n = convertName(toAscii, length, name, sizeof small, small);
    if (n < 0) return nullptr;
    char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (!copy) return nullptr;
    if (n < static_cast<int>(sizeof small)) {
        std::memcpy(copy, small, static_cast<size_t>(n) + 1);
    } else if (convertName(toAscii, length, name, n + 1, copy) != n) {
        std::free(copy);
        return nullptr;
    }
    return copy;
}

/* ---- files -------------------------------------------------------------------------- */

/* Identity of a file as last seen: a change of any part means it was rewritten or
 * replaced. */
struct FileStamp {
    bool seen = false;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{};

    /* Stats the file; true when it differs from the stamp (or none was taken). */
    bool changed(const std::string& path) {
        struct stat st {};
        bool now = !path.empty() && stat(path.c_str(), &st) == 0;
        bool differs =
            !seen || now != exists ||
            (now && (st.st_dev != device || st.st_ino != inode || st.st_size != size ||
                     st.st_mtim.tv_sec != mtime.tv_sec || st.st_mtim.tv_nsec != mtime.tv_nsec));
        seen = true;
        exists = now;
        if (now) {
            device = st.st_dev;
            inode = st.st_ino;
            size = st.st_size;
            mtime = st.st_mtim;
        }
        return differs;
    }
};

bool readFile(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

/* How often the files are looked at (ms): a stat per lookup would cost more than
 * the cached lookup itself. */
constexpr int64_t kFileCheckInterval = 1000;

/* The longest ASCII name handled, its terminator included. */
constexpr size_t kNameMax = 320;

using DomainList = std::vector<std::string>;

struct Resolver {
    std::mutex mutex;
    bool systemFiles = true;
    bool hostsFirst = false;
    std::shared_ptr<const DomainList> domains; /* none: no search domains */
    /* System files: the resolver files in the order tried, and the hosts file. */
    std::string resolverPaths[2];
    std::string hostsPath;
    FileStamp resolverStamps[2];
    FileStamp hostsStamp;
    int64_t resolverChecked = 0; /* nsNowMillis of the last look, 0: never */
    int64_t hostsChecked = 0;
    std::shared_ptr<const HostsTable> hosts;
    /* Where address answers start; one step per lookup. */
    std::atomic<uint32_t> rotation{0};
};

Resolver& state() {
    static Resolver r;
    return r;
}

bool iequals(std::string_view a, std::string_view b) { return nsNameEqual(a, b); }

std::string asciiForm(std::string_view name) {
    char buffer[kNameMax];
    int n = convertName(true, static_cast<int>(name.size()), name.data(), sizeof buffer, buffer);
    if (n <= 0 || n >= static_cast<int>(sizeof buffer)) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

/* Reads one resolver file: "nameserver" lines give servers (IPv4 with an optional
 * port), "domain" and "search" lines search domains; lines under 8 characters are
 * ignored. True when it names at least one server. */
bool readResolverFile(const std::string& path, NsServerList* servers, DomainList* domains) {
    std::string text;
    if (!readFile(path, &text)) return false;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.size() < 8) continue;
        std::vector<std::string_view> words;
        for (size_t i = 0; i < line.size();) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
                i++;
            size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                i++;
            if (i > start) words.push_back(line.substr(start, i - start));
        }
        if (words.size() < 2) continue;
        if (iequals(words[0], "nameserver")) {
            nsAddServer(servers, std::string(words[1]).c_str());
        } else if (iequals(words[0], "domain") || iequals(words[0], "search")) {
            size_t last = iequals(words[0], "domain") ? 2 : words.size();
            for (size_t i = 1; i < last; i++) {
                std::string d = asciiForm(nsCanonicalName(words[i]));
                if (!d.empty()) domains->push_back(std::move(d));
            }
        }
    }
    return !servers->servers.empty();
}

/* In system-files mode, re-reads the resolver files when one of them changed (looked
 * at once a second at most, or at once with force). The first file that names a
 * server gives the servers and the search domains; when none does, the settings in
 * force stay. Under the resolver mutex. */
void refreshResolverFiles(Resolver& r, bool force) {
    if (!r.systemFiles) return;
    int64_t now = nsNowMillis();
    if (!force && r.resolverChecked != 0 && now - r.resolverChecked < kFileCheckInterval) return;
    r.resolverChecked = now;
    bool changed = false;
    for (int i = 0; i < 2; i++)
        changed |= r.resolverStamps[i].changed(r.resolverPaths[i]);
    if (!changed && !force) return;
    for (const std::string& path : r.resolverPaths) {
        if (path.empty()) continue;
        auto servers = std::make_unique<NsServerList>();
        auto domains = std::make_shared<DomainList>();
        if (!readResolverFile(path, servers.get(), domains.get())) continue;
        nsSetServers(servers.release());
        if (domains->empty())
            r.domains.reset();
        else
            r.domains = std::move(domains);
        return;
    }
}

/* The hosts table, re-read when the file changed (looked at once a second at
 * most). Under the resolver mutex. */
std::shared_ptr<const HostsTable> currentHosts(Resolver& r) {
    int64_t now = nsNowMillis();
    if (r.hostsChecked == 0 || now - r.hostsChecked >= kFileCheckInterval) {
        r.hostsChecked = now;
        if (r.hostsStamp.changed(r.hostsPath)) {
            std::string text;
            r.hosts = readFile(r.hostsPath, &text) ? HostsTable::parse(text) : nullptr;
        }
    }
    return r.hosts;
}

std::shared_ptr<const HostsTable> hostsTable() {
    Resolver& r = state();
    std::lock_guard<std::mutex> lock(r.mutex);
    return currentHosts(r);
}

bool envHostsFirst() {
    const char* value = std::getenv("USE_HOSTS_FIRST");
    return value && value[0] == '1';
}

/* ---- result records ------------------------------------------------------------------ */

/* Writes records back to back into the caller's buffer; records that do not fit
 * are counted in the size needed but not written (nor any after them). */
class RecordWriter {
public:
    RecordWriter(void* buffer, int capacity)
        : buffer_(static_cast<char*>(buffer)), capacity_(buffer ? capacity : 0) {}

    void addAddress(int family, const void* address) {
        size_t length = family == TAV_AF_INET6 ? 16 : 4;
        size_t size = TAV_ADDR_RECORD_SIZE(length);
        if (char* at = reserve(size)) {
            auto* r = reinterpret_cast<AddrRecord*>(at);
            r->next = nullptr;
            r->family = static_cast<uint32_t>(family);
            std::memcpy(r->address, address, length);
            link(at);
        }
    }
    void addName(std::string_view name) {
        size_t size = TAV_NAME_RECORD_SIZE(name.size());
        if (char* at = reserve(size)) {
            auto* r = reinterpret_cast<NameRecord*>(at);
            r->next = nullptr;
            std::memcpy(r->name, name.data(), name.size());
            r->name[name.size()] = '\0';
            link(at);
        }
    }
    int needed() const { return needed_ > INT32_MAX ? INT32_MAX : static_cast<int>(needed_); }
    void* first() const { return first_; }

private:
    char* reserve(size_t size) {
        size_t at = needed_;
        needed_ += size;
        if (full_ || at + size > static_cast<size_t>(capacity_)) {
            full_ = true;
            return nullptr;
        }
        std::memset(buffer_ + at, 0, size); /* the unused bytes too */
        return buffer_ + at;
    }
    /* next is the first field of both record types. */
    void link(char* at) {
        if (last_)
            std::memcpy(last_, &at, sizeof at);
        else
            first_ = at;
        last_ = at;
    }

    char* buffer_;
    int capacity_;
    size_t needed_ = 0;
    bool full_ = false;
    char* first_ = nullptr;
    char* last_ = nullptr;
};

int platformFamily(int family) { return family == TAV_AF_INET6 ? AF_INET6 : AF_INET; }

void addHostsNames(RecordWriter& out, const HostsEntry& e) {
    for (const std::string& name : e.names)
        out.addName(name);
}

/* The start of every lookup: the resolver files read again when they changed; true
 * when the hosts file comes first. */
bool startLookup() {
    Resolver& r = state();
    std::lock_guard<std::mutex> lock(r.mutex);
    refreshResolverFiles(r, false);
    return r.hostsFirst;
}

/* Looks name up in the name servers, then with each search domain appended while
 * the servers answer that the name does not exist. 0 with *record, or a code. */
int lookupWithSearch(const std::string& ascii, uint16_t type, int64_t deadline, NsRecord** record) {
    NsNegative negative;
    int rc = nsLookup(ascii, type, deadline, record, &negative);
    if (rc != NS_RC_NXDOMAIN || negative != NS_NEG_NXDOMAIN || ascii.back() == '.') return rc;
    std::shared_ptr<const DomainList> domains;
    {
        Resolver& r = state();
        std::lock_guard<std::mutex> lock(r.mutex);
        domains = r.domains;
    }
    if (!domains) return rc;
    for (const std::string& domain : *domains) {
        std::string name = ascii + "." + domain;
        if (name.size() >= kNameMax) continue;
        rc = nsLookup(name, type, deadline, record, &negative);
        if (rc != NS_RC_NXDOMAIN || negative != NS_NEG_NXDOMAIN) return rc;
    }
    return rc;
}

} // namespace

void dnsInit(void) {
    nsInit();
    Resolver& r = state();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.systemFiles = true;
    r.hostsFirst = envHostsFirst();
    r.domains.reset();
    r.hosts.reset();
    r.resolverStamps[0] = r.resolverStamps[1] = r.hostsStamp = FileStamp{};
    r.resolverChecked = r.hostsChecked = 0;
    const char* etc = std::getenv("ETC");
    if (etc && *etc) {
        std::string dir(etc);
        if (dir.back() != '/') dir.push_back('/');
        r.resolverPaths[0] = dir + "RESOLV2";
        r.resolverPaths[1] = dir + "RESOLV";
        r.hostsPath = dir + "hosts";
    } else {
        r.resolverPaths[0] = "/etc/resolv.conf";
        r.resolverPaths[1].clear();
        r.hostsPath = "/etc/hosts";
    }
    (void)idna();
}

void dnsDone(void) {
    nsDone();
    Resolver& r = state();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.domains.reset();
    r.hosts.reset();
}

void dnsSetServers(NsServerList* list) {
    Resolver& r = state();
    if (list && !list->servers.empty()) {
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.systemFiles = false;
        }
        nsSetServers(list);
        return;
    }
    delete list;
    std::lock_guard<std::mutex> lock(r.mutex);
    r.systemFiles = true;
    refreshResolverFiles(r, true);
}

void dnsSetUseHostsFirst(int mode) {
    Resolver& r = state();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.hostsFirst = mode == 0 ? envHostsFirst() : mode == 2;
}

void dnsSetDomains(const char* block) {
    auto domains = std::make_shared<DomainList>();
    for (const char* d = block; d && *d; d += std::strlen(d) + 1) {
        std::string ascii = asciiForm(nsCanonicalName(d));
        if (!ascii.empty()) domains->push_back(std::move(ascii));
    }
    Resolver& r = state();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (domains->empty())
        r.domains.reset();
    else
        r.domains = std::move(domains);
}

bool dnsValidDomain(const char* name) { return name && !asciiForm(nsCanonicalName(name)).empty(); }

DnsSettings dnsTestSettings(void) {
    DnsSettings s{};
    {
        Resolver& r = state();
        std::lock_guard<std::mutex> lock(r.mutex);
        s.systemFiles = r.systemFiles;
        s.hostsFirst = r.hostsFirst;
        if (r.domains) s.domains = *r.domains;
    }
    s.servers = nsServers();
    return s;
}

int dnsNameOfAddress(const struct sockaddr* address, int unicode, int size, char* output) {
    if (output && size > 0) output[0] = '\0';
    NameRecord* first = nullptr;
    char buffer[512];
    int needed = sizeof buffer;
    if (address && address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        first = dnsReverse(TAV_AF_INET, &in->sin_addr, &needed, buffer);
    } else if (address && address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        first = dnsReverse(TAV_AF_INET6, &in6->sin6_addr, &needed, buffer);
    }
    const char* name = nullptr;
    for (NameRecord* r = first; r && !name; r = r->next)
        if (r->name[0]) name = r->name;
    if (!name) return 0;
    int n = unicode ? dnsToUnicode(-1, name, size, output) : -1;
    if (n >= 0 && n < size) return n;
    n = static_cast<int>(std::strlen(name));
    if (output && size > 0) std::snprintf(output, static_cast<size_t>(size), "%s", name);
    return n;
}

extern "C" {

int dnsToAscii(int length, const char* name, int size, char* buffer) {
    return convertName(true, length, name, size, buffer);
}

char* dnsToAsciiDup(int length, const char* name) { return convertDup(true, length, name); }

int dnsToUnicode(int length, const char* name, int size, char* buffer) {
    return convertName(false, length, name, size, buffer);
}

char* dnsToUnicodeDup(int length, const char* name) { return convertDup(false, length, name); }

char* dnsGetDomains(void) {
    std::shared_ptr<const DomainList> domains;
    {
        Resolver& r = state();
        std::lock_guard<std::mutex> lock(r.mutex);
        domains = r.domains;
    }
    if (!domains) return nullptr;
    size_t size = 1;
    for (const std::string& d : *domains)
        size += d.size() + 1;
    char* block = static_cast<char*>(std::malloc(size));
    if (!block) return nullptr;
    char* p = block;
    for (const std::string& d : *domains) {
        std::memcpy(p, d.c_str(), d.size() + 1);
        p += d.size() + 1;
    }
    *p = '\0';
    return block;
}

AddrRecord* dnsResolve(const char* name, int family, int* size, void* buffer) {
    if (!size) return nullptr;
    RecordWriter out(buffer, *size);
    *size = 0;
    bool v6 = family == TAV_AF_INET6 || family == AF_INET6;
    if (!name || !*name || (!v6 && family != 0 && family != TAV_AF_INET)) return nullptr;
    const int recordFamily = v6 ? TAV_AF_INET6 : TAV_AF_INET;
    uint8_t literal[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, name, literal) == 1) {
        out.addAddress(recordFamily, literal);
        *size = out.needed();
        return static_cast<AddrRecord*>(out.first());
    }
    std::string ascii = asciiForm(name);
    if (ascii.empty()) return nullptr;
    const int64_t deadline = nsNowMillis() + NS_LOOKUP_DEADLINE_MS;
    const bool hostsFirst = startLookup();
    auto fromHosts = [&]() -> AddrRecord* {
        std::shared_ptr<const HostsTable> hosts = hostsTable();
        const HostsEntry* e =
            hosts ? hosts->findName(ascii, platformFamily(recordFamily)) : nullptr;
        if (!e) return nullptr;
        out.addAddress(recordFamily, e->address);
        *size = out.needed();
        return static_cast<AddrRecord*>(out.first());
    };
    if (hostsFirst) {
        if (AddrRecord* found = fromHosts()) return found;
    }
    NsRecord* record = nullptr;
    if (lookupWithSearch(ascii, v6 ? NS_TYPE_AAAA : NS_TYPE_A, deadline, &record) == 0) {
        uint32_t count;
        std::memcpy(&count, record->entry.data, sizeof count);
        const auto* addresses = static_cast<const uint8_t*>(record->entry.data) + 4;
        const size_t length = v6 ? 16 : 4;
        uint32_t start =
            count ? state().rotation.fetch_add(1, std::memory_order_relaxed) % count : 0;
        for (uint32_t k = 0; k < count; k++)
            out.addAddress(recordFamily, addresses + ((start + k) % count) * length);
        nsRecordUnref(record);
        *size = out.needed();
        return static_cast<AddrRecord*>(out.first());
    }
    return hostsFirst ? nullptr : fromHosts();
}

NameRecord* dnsReverse(int family, const void* address, int* size, void* buffer) {
    if (!size) return nullptr;
    RecordWriter out(buffer, *size);
    *size = 0;
    bool v6 = family == TAV_AF_INET6 || family == AF_INET6;
    if (!address || (!v6 && family != TAV_AF_INET)) return nullptr;
    const auto* a = static_cast<const uint8_t*>(address);
    char query[80];
    if (v6) {
        static const char hex[] = "0123456789abcdef";
        char* p = query;
        for (int i = 15; i >= 0; i--) {
            *p++ = hex[a[i] & 0xF];
            *p++ = '.';
            *p++ = hex[a[i] >> 4];
            *p++ = '.';
        }
        std::strcpy(p, "ip6.arpa");
    } else {
        std::snprintf(query, sizeof query, "%u.%u.%u.%u.in-addr.arpa", a[3], a[2], a[1], a[0]);
    }
    const int64_t deadline = nsNowMillis() + NS_LOOKUP_DEADLINE_MS;
    const bool hostsFirst = startLookup();
    auto fromHosts = [&]() -> NameRecord* {
        std::shared_ptr<const HostsTable> hosts = hostsTable();
        const HostsEntry* e = hosts ? hosts->findAddress(v6 ? AF_INET6 : AF_INET, a) : nullptr;
        if (!e) return nullptr;
        addHostsNames(out, *e);
        *size = out.needed();
        return static_cast<NameRecord*>(out.first());
    };
    if (hostsFirst) {
        if (NameRecord* found = fromHosts()) return found;
    }
    NsRecord* record = nullptr;
    NsNegative negative;
    if (nsLookup(query, NS_TYPE_PTR, deadline, &record, &negative) == 0) {
        for (const char* n = static_cast<const char*>(record->entry.data); *n;
             n += std::strlen(n) + 1)
            out.addName(n);
        nsRecordUnref(record);
        *size = out.needed();
        return static_cast<NameRecord*>(out.first());
    }
    return hostsFirst ? nullptr : fromHosts();
}

} // extern "C"
