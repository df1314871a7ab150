// store/storename -- name and value rules of the mail store. No state.
#include "store/storename.h"

#include "common/base/text.h"

// Refuses bad names and values rather than repairing them, except that splitting an address lowers
// its domain before both name checks run.
bool storeNameDomainOk(std::string_view name) {
    if (name.empty() || name.size() > kStoreDomainMax) return false;
    for (char c : name)
        if (c >= 'A' && c <= 'Z') return false;
    return isDomainName(static_cast<int>(name.size()), name.data()) == 1;
}

bool storeNameUserOk(std::string_view name) {
    if (name.empty() || name.size() > kStoreUserMax || name.front() == '.') return false;
    // Unsigned, so bytes from 0x80 up, as in UTF-8 names, do not turn negative and count as
    // control characters.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    return true;
}

bool storeNameValueOk(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool storeNameSplitAddress(std::string_view address, std::string* user, std::string* domain) {
    size_t at = address.rfind('@');
    if (at == std::string_view::npos) return false;
    user->assign(address.substr(0, at));
    domain->assign(address.substr(at + 1));
    for (char& c : *domain)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return storeNameUserOk(*user) && storeNameDomainOk(*domain);
}
