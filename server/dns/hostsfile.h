/* server/dns/hostsfile -- the hosts file as the resolver reads it: one entry per
 * line (an IPv4 or IPv6 address, the canonical name, up to 15 aliases) and an index
 * of all names ignoring ASCII case. A table is immutable once parsed, so threads
 * share it without a lock (the resolver swaps in a new one when the file changes). */
#ifndef TAVELIN_SERVER_DNS_HOSTSFILE_H
#define TAVELIN_SERVER_DNS_HOSTSFILE_H

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HostsEntry {
    int family;                     /* AF_INET or AF_INET6 */
    uint8_t address[16];            /* network order; 4 bytes used for IPv4 */
    std::vector<std::string> names; /* canonical name first, then the aliases */
};

/* Aliases kept per line after the canonical name. */
constexpr size_t HOSTS_MAX_ALIASES = 15;

class HostsTable {
public:
    /* Reads the text of a hosts file: words are split at blanks, tabs, CR and LF;
     * empty lines and lines whose first word begins with ";" or "#" are skipped; a
     * word beginning with ";" or "#" ends the names; a line without a valid address
     * or without a name is skipped. */
    static std::shared_ptr<const HostsTable> parse(std::string_view text);

    /* The first entry in file order that has the name (ASCII case ignored, one
     * trailing dot of the name ignored) and the family (AF_INET or AF_INET6), or
     * none. Valid as long as the table. */
    const HostsEntry* findName(std::string_view name, int family) const;
    /* The first entry in file order with that address (4 or 16 bytes by family). */
    const HostsEntry* findAddress(int family, const void* address) const;
    size_t size() const { return entries_.size(); }

private:
    std::vector<HostsEntry> entries_;
    /* Lower-case name and entry index, sorted: equal names in file order. */
    std::vector<std::pair<std::string, uint32_t>> names_;
};

#endif
