/* webadmin/site/chpass -- the change-password endpoints that other web applications call
 * (a "change-password" element of a server in tavweb.xml): the user, the current and
 * the new password from the request, a logon with the current one, "SET USER ?
 * PASSWORD ?", and the configured answers; and the template expansion of their texts.
 *
 * Request threads; no state of its own. */
#ifndef TAVELIN_WEBADMIN_CHPASS_H
#define TAVELIN_WEBADMIN_CHPASS_H

#include <stddef.h>

#include <optional>
#include <string>
#include <string_view>

struct Request;
struct ServerEntry;

/* The most bytes of each value the endpoint takes; a longer one is refused. */
constexpr size_t kChpassValueMax = 511;
/* Failed logons are answered no sooner than this after the request came (ms). */
constexpr unsigned kChpassFailHold = 3000;

/* Serves the endpoint of server (its change-password spec selected the request):
 * missing or overlong values "400 Bad Request" with "Not enough data passed."; a
 * refused current password, after the hold, the authentication-failure answer; a
 * refused new password the bad-password answer; success the success answer with its
 * text expanded (${code} and ${text} from the server's reply; "ok" when empty).
 * Cross-site calls are what it is for: the current password authenticates them. The
 * passwords are wiped after use and never logged. */
void appChangePassword(Request* request, const ServerEntry& server);

/* A placeholder's value: named (its name) or numbered (its figures); none when there
 * is none. */
typedef std::optional<std::string> (*TemplateResolver)(void* context, bool numbered,
                                                       std::string_view name);

/* Copies text with every placeholder replaced by its value: "${" and "}" around a
 * name (a letter, "_" or "%" first, then letters, figures or "_", in the Unicode
 * sense; a name of "_" alone is none) or figures. A placeholder without a value
 * expands to nothing; text that is no complete placeholder is copied as it is. A
 * limit (0: none) cuts the result in bytes, never inside a UTF-8 character. */
std::string appTemplateExpand(std::string_view text, TemplateResolver resolver, void* context,
                              size_t limit = 0);

#endif
