// store/userdat -- reading and editing user.dat line by line. No state.
#include "store/userdat.h"

#include <charconv>

#include "common/base/text.h"
#include "common/crypto/crypto.h"
#include "store/storefile.h"

namespace {

// The key of a line: everything up to its first blank.
std::string_view keyOf(std::string_view line) { return line.substr(0, line.find(' ')); }

// The whole first word must match, with case: key "limit" does not find a line "limits 5". A blank
// line has the key "".
bool hasKey(std::string_view line, std::string_view key) { return keyOf(line) == key; }

// Cuts at the first blank only, so "copy_to a b" gives "a b", and a second blank after the key
// stays in the value. The result is a view into line.
std::string_view valueOf(std::string_view line) {
    size_t blank = line.find(' ');
    return blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
}

// An empty value drops the blank as well. valueOf reads such a line back as "", so the setting
// stays present but empty.
std::string lineOf(std::string_view key, std::string_view value) {
    std::string line(key);
    if (!value.empty()) line.append(" ").append(value);
    return line;
}

// The bytes are overwritten first, because clear() only resets the length and would leave the old
// characters in the buffer.
void wipe(std::string& text) {
    cryptoWipe(text.data(), text.size());
    text.clear();
}

} // namespace

// Runs before the vector frees its strings, so no line goes back to the heap with its text intact.
// A copied UserDat wipes its own lines.
UserDat::~UserDat() {
    for (std::string& line : lines)
        cryptoWipe(line.data(), line.size());
}

UserDat userDatParse(std::string_view text) {
    UserDat user;
    user.lines = storeFileSplitLines(text);
    return user;
}

std::string userDatText(const UserDat& user) { return storeFileJoinLines(user.lines); }

std::optional<std::string_view> userDatGet(const UserDat& user, std::string_view key) {
    for (const std::string& line : user.lines)
        if (hasKey(line, key)) return valueOf(line);
    return std::nullopt;
}

uint64_t userDatNumber(const UserDat& user, std::string_view key) {
    std::optional<std::string_view> value = userDatGet(user, key);
    if (!value || value->empty()) return 0;
    uint64_t n = 0;
    // from_chars works on the bounded view without a NUL and skips neither blanks nor a plus sign,
    // so "+5" gives 0, as does a number above 64 bits.
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), n);
    // Without the check of end, "12x" would count as 12, since from_chars stops at the first other
    // character and reports success.
    if (error != std::errc() || end != value->data() + value->size()) return 0;
    return n;
}

std::string userDatFlags(const UserDat& user) {
    std::optional<std::string_view> value = userDatGet(user, "flags");
    std::string words;
    if (!value) return words;
    int remaining = static_cast<int>(value->size());
    const char* cursor = value->data();
    int length = 0;
    const char* word = nullptr;
    while (wordNext(&remaining, &cursor, &length, &word)) {
        if (!words.empty()) words.push_back(' ');
        words.append(word, static_cast<size_t>(length));
    }
    return words;
}

bool userDatHasFlag(const UserDat& user, std::string_view flag) {
    std::optional<std::string_view> value = userDatGet(user, "flags");
    return value && wordIndex(static_cast<int>(value->size()), value->data(),
                              static_cast<int>(flag.size()), flag.data()) >= 0;
}

void userDatSet(UserDat* user, std::string_view key, std::string_view value) {
    bool set = false;
    // i moves on only when a line is kept: after an erase the next line has slid into place i.
    // Setting limit to 7 in "limit 5", "flags X", "limit 9" leaves "limit 7", "flags X".
    for (size_t i = 0; i < user->lines.size();) {
        if (!hasKey(user->lines[i], key)) {
            ++i;
            continue;
        }
        // Wiped before the assignment or the erase, either of which may release the old buffer
        // with the former value in it.
        wipe(user->lines[i]);
        if (!set) {
            user->lines[i] = lineOf(key, value);
            set = true;
            ++i;
        } else {
            user->lines.erase(user->lines.begin() + static_cast<long>(i));
        }
    }
    if (!set) user->lines.push_back(lineOf(key, value));
}

void userDatRemove(UserDat* user, std::string_view key) {
    for (size_t i = 0; i < user->lines.size();) {
        if (hasKey(user->lines[i], key)) {
            wipe(user->lines[i]);
            user->lines.erase(user->lines.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

UserDatPassword userDatPassword(const UserDat& user, std::string_view* plain) {
    // A plain line wins even when a hash line stands before it in the file. *plain is written in
    // this case alone and points into user.
    if (std::optional<std::string_view> value = userDatGet(user, "pswd_plain")) {
        if (plain) *plain = *value;
        return UserDatPassword::Plain;
    }
    return userDatGet(user, "pswd_hash") ? UserDatPassword::Hashed : UserDatPassword::None;
}

void userDatSetPlainPassword(UserDat* user, std::string_view password) {
    bool set = false;
    for (size_t i = 0; i < user->lines.size();) {
        std::string& line = user->lines[i];
        // Both keys count as one setting here, so a new plain password cannot leave an old hash
        // behind.
        if (!hasKey(line, "pswd_plain") && !hasKey(line, "pswd_hash")) {
            ++i;
            continue;
        }
        wipe(line);
        if (!set) {
            // "pswd_plain" and one blank even for an empty password: tavmigr's form.
            line.assign("pswd_plain ").append(password);
            set = true;
            ++i;
        } else {
            user->lines.erase(user->lines.begin() + static_cast<long>(i));
        }
    }
    if (!set) user->lines.insert(user->lines.begin(), std::string("pswd_plain ").append(password));
}
