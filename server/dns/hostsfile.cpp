/* server/dns/hostsfile -- parsing the hosts file into an immutable table with a
 * sorted name index. No state, no lock. */
#include "server/dns/hostsfile.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

// Turns hosts text into entries in file order plus pairs of folded name and entry position, then
// answers lookups from both. Parsing cuts off one line at a time, splits it into views of the
// caller's text, and copies what it keeps, so the table does not depend on that text afterwards.
// Name lookups fold the key the same way and search the sorted pairs; address lookups scan the
// entries.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string lowerCopy(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

/* Splits one line into its words. */
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i]))
            i++;
        size_t start = i;
        while (i < line.size() && !isBlank(line[i]))
            i++;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// The word must not be empty; words() guarantees this by dropping zero-length pieces.
bool isComment(std::string_view word) { return word[0] == ';' || word[0] == '#'; }

} // namespace

std::shared_ptr<const HostsTable> HostsTable::parse(std::string_view text) {
    auto table = std::make_shared<HostsTable>();
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline gives npos, so the whole rest is consumed and the loop
        // ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::vector<std::string_view> w = words(line);
        if (w.size() < 2 || isComment(w[0]) || isComment(w[1])) continue;
        HostsEntry entry{};
        // inet_pton needs a terminated string, which a view into the text is not.
        std::string address(w[0]);
        if (inet_pton(AF_INET, address.c_str(), entry.address) == 1) {
            entry.family = AF_INET;
        } else if (inet_pton(AF_INET6, address.c_str(), entry.address) == 1) {
            entry.family = AF_INET6;
        } else {
            continue;
        }
        for (size_t i = 1; i < w.size() && entry.names.size() < 1 + HOSTS_MAX_ALIASES; i++) {
            if (isComment(w[i])) break;
            entry.names.emplace_back(w[i]);
        }
        // Taken before the push_back below, so it equals the position this entry will get.
        uint32_t index = static_cast<uint32_t>(table->entries_.size());
        for (const std::string& name : entry.names)
            table->names_.emplace_back(lowerCopy(name), index);
        table->entries_.push_back(std::move(entry));
    }
    std::sort(table->names_.begin(), table->names_.end());
    return table;
}

const HostsEntry* HostsTable::findName(std::string_view name, int family) const {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string key = lowerCopy(name);
    // Index 0 sorts lowest, so the search lands on the first pair with this name. With localhost
    // in entries 0 (IPv4) and 1 (IPv6), an AF_INET6 lookup steps past 0 and returns entry 1.
    auto it = std::lower_bound(names_.begin(), names_.end(), std::make_pair(key, uint32_t{0}));
    for (; it != names_.end() && it->first == key; ++it) {
        const HostsEntry& e = entries_[it->second];
        if (e.family == family) return &e;
    }
    return nullptr;
}

const HostsEntry* HostsTable::findAddress(int family, const void* address) const {
    // For IPv4 only the first 4 bytes are compared, so the caller may pass a 4-byte address.
    size_t length = family == AF_INET ? 4 : 16;
    for (const HostsEntry& e : entries_)
        if (e.family == family && std::memcmp(e.address, address, length) == 0) return &e;
    return nullptr;
}
