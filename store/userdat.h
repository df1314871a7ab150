/* store/userdat -- a user's settings file, <domain>/<user>/user.dat: one setting per
 * line, a key, one blank and the value ("pswd_plain secret", "flags ADMIN DISABLED",
 * "copy_to a@b.example", "storage_used 1234"; later "pswd_hash", "limit",
 * "depth_max", "login_time"). A UserDat holds every line as it was read, so that a
 * rewrite changes only the lines of the settings it sets and keeps all others --
 * lines of other writers, blank lines, unknown keys -- where and as they stood.
 * Keys compare with case; flag words without ASCII case. A UserDat holds the
 * password: its lines are wiped when it goes. Plain values; no lock, any thread. */
#ifndef TAVELIN_STORE_USERDAT_H
#define TAVELIN_STORE_USERDAT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct UserDat {
    std::vector<std::string> lines; /* without line ends, in file order */

    UserDat() = default;
    UserDat(const UserDat&) = default;
    UserDat(UserDat&&) = default;
    UserDat& operator=(const UserDat&) = default;
    UserDat& operator=(UserDat&&) = default;
    ~UserDat();
};

/* The lines of a user.dat text (see storeFileSplitLines). */
UserDat userDatParse(std::string_view text);
/* The file's text: every line followed by LF. */
std::string userDatText(const UserDat& user);

/* The value of the first line with that key: the text after the key and one blank,
 * "" for a line that is the key alone; none when no line has the key. The view
 * points into user and is valid while its lines are not changed. */
std::optional<std::string_view> userDatGet(const UserDat& user, std::string_view key);
/* The value of key read as a decimal number; 0 when the key is missing or its
 * value is not a number that fits in 64 bits. */
uint64_t userDatNumber(const UserDat& user, std::string_view key);
/* The words of the "flags" line, joined by single blanks ("" without flags). */
std::string userDatFlags(const UserDat& user);
/* Whether the "flags" line holds the word (ASCII case ignored). */
bool userDatHasFlag(const UserDat& user, std::string_view flag);

/* Sets key to value: the first line of key becomes "key value" ("key" alone for an
 * empty value), later lines of key go; without one the line is appended. The caller
 * has checked the value with storeNameValueOk. */
void userDatSet(UserDat* user, std::string_view key, std::string_view value);
/* Removes every line of key. */
void userDatRemove(UserDat* user, std::string_view key);

/* How the password is stored: a "pswd_plain" line (the first one counts, *plain is
 * its value, possibly empty), otherwise a "pswd_hash" line, otherwise none. */
enum class UserDatPassword { None, Plain, Hashed };
UserDatPassword userDatPassword(const UserDat& user, std::string_view* plain = nullptr);
/* Stores password in clear: the first password line ("pswd_plain" or "pswd_hash")
 * becomes "pswd_plain <password>" and every other password line goes; without one
 * the line is put first, where tavmigr writes it. */
void userDatSetPlainPassword(UserDat* user, std::string_view password);

#endif
