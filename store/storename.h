/* store/storename -- the rules for names and values that come from outside before
 * they touch the mail store: domain names, the user names of existing users,
 * addresses, and values written to line files. A name joins a path only after it
 * passed these rules. Pure functions on bytes; any thread; nothing logs. */
#ifndef TAVELIN_STORE_STORENAME_H
#define TAVELIN_STORE_STORENAME_H

#include <cstddef>
#include <string>
#include <string_view>

/* Longest domain name taken from outside, and longest user name of an existing
 * user (a directory name). */
inline constexpr size_t kStoreDomainMax = 253;
inline constexpr size_t kStoreUserMax = 255;

/* A domain name as a path component: the host-name syntax (labels of letters,
 * figures, "_" and inner "-", separated by single dots), at most 253 bytes, in lower
 * case. Names that start with "." (the store's own ".tavelin") never pass. */
bool storeNameDomainOk(std::string_view name);

/* The name of an existing user as a path component: 1 to 255 bytes, not starting
 * with "." (the store's own entries and temporary names), none of "/", "\", NUL or
 * another control character (below 0x20, 0x7F). Migrated names keep their case. */
bool storeNameUserOk(std::string_view name);

/* A value that may be written into a line file (user.dat and the like): no CR, LF
 * or NUL, which would end the line or the file's text and start a line of the
 * writer's choosing. */
bool storeNameValueOk(std::string_view value);

/* A user address "user@domain" split at its last "@": the domain is turned to lower
 * case (ASCII); both parts must pass their rules. false leaves user and domain in an
 * unspecified state. */
bool storeNameSplitAddress(std::string_view address, std::string* user, std::string* domain);

#endif
