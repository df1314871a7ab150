/* migrate/tni -- reader of the text profile form (WEASEL.TNI, DOMAIN.TNI): parses the
 * whole file into a TniProfile image, sorted by application and key name. */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "migrate/profile.h"
#include "migrate/profimage.h"

namespace {

constexpr size_t kLineMax = 1023;

// The set includes the carriage return, so trimming also removes the CR of CR LF line ends.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string_view skipSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    return s;
}

// Folds the letters A to Z only; bytes above 0x7F must match exactly, whatever the locale.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

/* The file's lines, each cut to 1023 characters and trimmed, read one by one. */
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}
    // Returns false at the end and leaves *line untouched. A final line feed does not produce an
    // extra empty line: "a\n" gives one line, "a\n\n" gives two, the second empty. The result is a
    // view into the text, which must outlive it.
    bool next(std::string_view* line) {
        if (at_ >= text_.size()) return false;
        size_t end = text_.find('\n', at_);
        if (end == std::string_view::npos) end = text_.size();
        std::string_view raw = text_.substr(at_, end - at_);
        at_ = end + 1;
        // The cut comes before the trim, so leading blanks count towards the limit, and the rest
        // of an overlong line is dropped, not delivered as a further line.
        if (raw.size() > kLineMax) raw = raw.substr(0, kLineMax);
        *line = trim(raw);
        return true;
    }

private:
    std::string_view text_;
    size_t at_ = 0;
};

/* "(1)" to "(4)" give decimal numbers of that many bytes, "(X)" hexadecimal bytes;
 * a leading figure gives 4-byte decimal numbers. Returns false for any other text. */
bool numberPrefix(std::string_view t, int* width, bool* hex, size_t* used) {
    // Nothing is consumed here, because the figure itself belongs to the first number.
    if (!t.empty() && t[0] >= '0' && t[0] <= '9') {
        *width = 4;
        *hex = false;
        *used = 0;
        return true;
    }
    if (t.size() >= 3 && t[0] == '(' && t[2] == ')') {
        char c = t[1];
        if (c >= '1' && c <= '4') {
            *width = c - '0';
            *hex = false;
            *used = 3;
            return true;
        }
        if (c == 'X' || c == 'x') {
            *width = 1;
            *hex = true;
            *used = 3;
            return true;
        }
    }
    return false;
}

int digitValue(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Numbers of one kind, separated by white space, continued by "+" on the next line.
 * The first text that is not a number ends the value. */
void buildNumbers(std::string_view t, int width, bool hex, Lines& lines, std::string& out) {
    for (;;) {
        t = skipSpace(t);
        if (t.empty()) return;
        // Anything behind the "+" on the same line is ignored. The next line goes on with the same
        // width and base, since a prefix there is not read again; a blank line or the end of the
        // text ends the value.
        if (t[0] == '+') {
            std::string_view next;
            if (!lines.next(&next) || next.empty()) return;
            t = next;
            continue;
        }
        if (digitValue(t[0], hex) < 0) return;
        uint64_t value = 0;
        size_t i = 0;
        int d;
        while (i < t.size() && (d = digitValue(t[i], hex)) >= 0) {
            // Overlong numbers wrap modulo 2^64 without an error.
            value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
            i++;
        }
        // Stores the low width bytes, lowest first: "(2) 258" becomes 02 01, and "(1) 300" keeps
        // only 2C.
        for (int b = 0; b < width; b++)
            out.push_back(static_cast<char>((value >> (8 * b)) & 0xFF));
        t.remove_prefix(i);
    }
}

/* One value from its text: numbers, quoted strings joined by "+" or juxtaposed, or
 * plain text. Continuation lines are taken from lines. */
void buildValue(std::string_view t, Lines& lines, std::string& out) {
    for (;;) {
        t = skipSpace(t);
        if (t.empty()) return;
        int width;
        bool hex;
        size_t used;
        // Tested on every round, so a number may follow a string: "abc" + (1)0 gives the three
        // letters and a zero byte. Numbers and plain text end the value; only quoted strings can
        // be followed by another piece.
        if (numberPrefix(t, &width, &hex, &used)) {
            buildNumbers(t.substr(used), width, hex, lines, out);
            return;
        }
        char quote = t[0];
        if (quote != '"' && quote != '\'') {
            out.append(t);
            return;
        }
        // Only the same kind of quote closes the string, and there is no escape character, so
        // "it's" keeps its apostrophe. Without a closing quote the rest of the line is taken.
        size_t close = t.find(quote, 1);
        if (close == std::string_view::npos) {
            out.append(t.substr(1));
            return;
        }
        out.append(t.substr(1, close - 1));
        t = skipSpace(t.substr(close + 1));
        if (t.empty()) return;
        if (t[0] == '+') {
            t = skipSpace(t.substr(1));
            // A further line is read only when the "+" ends this one; otherwise the next piece is
            // on the same line. A blank continuation line is used up and ends the value at the top
            // of the loop.
            if (t.empty() && !lines.next(&t)) return;
        }
    }
}

// The minimum of three characters keeps size() - 3 from wrapping; "[/]" closes a block with an
// empty name.
bool isClosing(std::string_view line, std::string_view name) {
    return line.size() >= 3 && line.substr(0, 2) == "[/" && line.back() == ']' &&
           equalsNoCase(line.substr(2, line.size() - 3), name);
}

bool isBracketed(std::string_view line) {
    return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

// Works in two levels: outside an application only a bracketed line counts and opens one; inside,
// lines are keys until the closing line. Applications and keys are appended as they come, so
// repeated names remain as separate entries. A block left open runs to the end of the text.
void parseInto(std::string_view text, TniProfile* profile) {
    Lines lines(text);
    std::string_view line;
    ProfileApp* app = nullptr;
    while (lines.next(&line)) {
        if (!app) {
            if (isBracketed(line)) {
                profile->apps.emplace_back();
                // The pointer into the vector stays valid because apps grows only while no
                // application is open.
                app = &profile->apps.back();
                app->name.assign(line.substr(1, line.size() - 2));
            }
            continue;
        }
        if (line.empty()) continue;
        // Must precede the bracket test below, since a closing line is bracketed too and would
        // otherwise start a block key.
        if (isClosing(line, app->name)) {
            app = nullptr;
            continue;
        }
        size_t eq = line.find('=');
        if (eq != std::string_view::npos) {
            std::string_view name = line.substr(0, eq);
            while (!name.empty() && isSpace(name.back()))
                name.remove_suffix(1);
            app->keys.emplace_back();
            ProfileKey& key = app->keys.back();
            key.name.assign(name);
            buildValue(line.substr(eq + 1), lines, key.value);
            continue;
        }
        if (!isBracketed(line)) continue;
        /* A block key: one NUL-ended string per line up to its closing line. */
        app->keys.emplace_back();
        ProfileKey& key = app->keys.back();
        key.name.assign(line.substr(1, line.size() - 2));
        std::string_view item;
        // Blank lines add no entry. An item that ends in "+" takes the following line as its
        // continuation before that line can be tested as the closing one.
        while (lines.next(&item)) {
            if (isClosing(item, key.name)) break;
            if (item.empty()) continue;
            /* List entries are names (domains, hosts, addresses) and Weasel writes them
             * bare: one starting with a figure, such as "163.com" or "192.168.0.1", is
             * the text itself, not a number. */
            if (item[0] >= '0' && item[0] <= '9')
                key.value.append(item);
            else
                buildValue(item, lines, key.value);
            key.value.push_back('\0');
        }
        // An extra NUL ends the list: the entries "a" and "b" are stored as a, NUL, b, NUL, NUL,
        // and an empty block as a single NUL.
        key.value.push_back('\0');
    }
}

// Returns a handle that tniClose must release, or null when the file cannot be opened or read or
// memory runs out.
void* tniOpen(const char* path) {
    FILE* file = fopen(path, "rb");
    if (!file) return nullptr;
    std::string text;
    char chunk[65536];
    size_t n;
    bool ok = true;
    // The exception is caught here so that the file is still closed below.
    try {
        while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
            text.append(chunk, n);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    // fread returns 0 both at the end and on an error; this check keeps a partly read file from
    // being parsed as a whole one.
    if (ferror(file)) ok = false;
    fclose(file);
    if (!ok) return nullptr;
    auto* profile = new (std::nothrow) TniProfile;
    if (!profile) return nullptr;
    if (!tniParse(text, profile)) {
        delete profile;
        return nullptr;
    }
    return profile;
}

void tniClose(void* handle) { delete static_cast<TniProfile*>(handle); }

} // namespace

// Returns 0 only when memory runs out, and then leaves the profile empty; odd text is skipped or
// taken literally, not refused. The profile should be empty on entry, because parsing appends to
// it.
int tniParse(std::string_view text, TniProfile* profile) {
    try {
        parseInto(text, profile);
        // Stable sorting keeps entries of equal name in file order. The index is built last, after
        // both sorts have moved the entries.
        std::stable_sort(profile->apps.begin(), profile->apps.end(),
                         [](const ProfileApp& a, const ProfileApp& b) { return a.name < b.name; });
        for (ProfileApp& a : profile->apps)
            std::stable_sort(
                a.keys.begin(), a.keys.end(),
                [](const ProfileKey& x, const ProfileKey& y) { return x.name < y.name; });
        profImageIndex(profile);
    } catch (const std::bad_alloc&) {
        *profile = TniProfile{};
        return 0;
    }
    return 1;
}

const ProfileOps tniProfileOps = {
    "TNI", tniOpen, tniClose, profImageQuerySize, profImageQueryData, profImageQueryString,
};
