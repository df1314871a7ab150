/* webadmin/pages/page -- what every management page shares: the menu, notifications
 * (also from refused TVP replies), running a command and classifying its reply, the
 * "saved" notice carried across the redirect after a change, the search and paging of
 * list pages, text put into result documents (always valid XML), and the listing of a
 * user's settings.
 *
 * Request threads; each call works on its own PageCall. The "apply" token counter is
 * the only state shared by all requests (an atomic counter). */
#ifndef TAVELIN_WEBADMIN_PAGES_PAGE_H
#define TAVELIN_WEBADMIN_PAGES_PAGE_H

#include <stddef.h>
#include <stdint.h>

#include <libxml/tree.h>

#include <string>
#include <string_view>

#include "webadmin/site/dispatch.h"
#include "webadmin/tvp/tvp.h"

struct Request;

/* List pages show this many entries and ask for one more to learn whether more follow. */
constexpr unsigned kListPageSize = 250;

/* Notification types of pageNotify. */
enum { PAGE_WARNING = 0, PAGE_INFORMATION = 1 };

/* ---- Text in result documents ---- */

/* The text made valid XML 1.0 character data: ill-formed UTF-8 and characters XML does
 * not allow (controls other than tab, line feed and carriage return, U+FFFE, U+FFFF)
 * become U+FFFD. Every text from outside goes through it. */
std::string pageXmlText(std::string_view text);
/* A child element name of parent with the (made valid) text; none on failure. */
xmlNodePtr pageTextChild(xmlNodePtr parent, const char* name, std::string_view text);
/* Sets an attribute to the (made valid) text. 1/0. */
int pageSetProp(xmlNodePtr element, const char* name, std::string_view text);

/* A child element name whose text is the token's text; none on failure. */
xmlNodePtr xmlTokenChild(xmlNodePtr parent, const char* name, const TvpToken* token);
/* Sets attribute name of element to the token's text. 1/0. */
int xmlTokenProp(xmlNodePtr element, const char* name, const TvpToken* token);
/* A child element name holding one CDATA section of the text (length -1: up to its
 * NUL; none: an empty section). None on failure. */
xmlNodePtr xmlCDataChild(xmlNodePtr parent, const char* name, int length, const char* text);
/* Copies the token's text into buffer, cut to size - 1 bytes, terminated; buffer. */
char* tokenCopy(const TvpToken* token, size_t size, char* buffer);
/* Edits text in place: white space at both ends removed, each run of white space
 * between words made one blank; its new length in *lengthOut (may be none). Returns
 * text. */
char* squeezeSpaces(char* text, size_t* lengthOut);

/* ---- Page parts ---- */

/* Adds the menu of the logged-on user (root/common with user and the menu words, the
 * current one marked) and root/part name=current, which it returns (the parent of the
 * page's own output); none on failure. */
xmlNodePtr pageMenu(PageCall* pc, const char* current);
/* Adds root/notification with msg-id and type "warning" (0) or "information" (1). The
 * new element, none for another type or on failure. */
xmlNodePtr pageNotify(PageCall* pc, int type, const char* msgId);
/* After a NO or BYE status: reads the rest of the line and adds a warning with the
 * response code as msg-id ("TVP-CODE:<code>", codes of at most 117 bytes) and the
 * server's quoted text as its content (logged at level 2 as "<prefix>, server error
 * reply: <text>"). 1, or 0 when the line could not be read. */
int pageReplyNotify(PageCall* pc, const char* logPrefix);
/* Sends cmd over the session's connection (and frees it, whatever happens), reads the
 * reply: 0 OK (the rest of the OK line is left for the caller), 2 refused (the
 * warnings are added, with extraMsgId as one more when given), and 2 also for a value
 * the command cannot carry (a line break in a text: warning "invalid-value"); 1 for
 * any other failure (the connection is unusable). */
int pageRun(PageCall* pc, TvpCmd* cmd, const char* logPrefix, const char* extraMsgId);
/* Sends a command whose one argument is value as a quoted string (compiled, sent and
 * freed here). A TVP result code. */
int pageSendQuoted(PageCall* pc, const char* command, const char* value);
/* The same, queued behind the commands pending (tvpCmdQueue): its replies are read
 * after theirs, and commands queued together go out at once. */
int pageQueueQuoted(PageCall* pc, const char* command, const char* value);
/* Reads reply lines up to the final one, skipping untagged lines: *status TVP_OK,
 * TVP_NO or TVP_BYE. A TVP result code. */
int pageFinalStatus(TvpConn* conn, int* status);
/* The text of a refusal the way servers write it: after NO (or BYE) an optional
 * "(" code ... ")" and a quoted text; the code when there is no text. Reads the rest of
 * the line. */
std::string pageNoText(TvpConn* conn);
/* Sets argument index of cmd to a user name: as it is when it is an atom, quoted
 * otherwise (so that a name can never change the command). 0 or tvpCmdSetArg's code. */
int pageSetNameArg(TvpCmd* cmd, int index, const char* name);

/* Records a successful change (a new token in the cookie "apply" and the session) and
 * answers with a 303 redirect to the request's own URI. 1/0. */
int pageSavedRedirect(PageCall* pc);
/* On the request after such a redirect: adds the information "saved" when the
 * cookie's token is the session's, and forgets both. 1 when it did. */
int pageSavedCheck(PageCall* pc);

/* Search and paging of list pages: query variables "p" (page, when it starts with a
 * figure), "ss" (text) and "st" (s, e or c: START, END, CONTAIN). */
struct SearchSpec {
    unsigned page = 0;
    const char* text = nullptr; /* inside the request's query, or none */
    char letter = 0;            /* s, e, c; 0 without a search */
    const char* word = nullptr; /* "START", "END", "CONTAIN" */
};
void pageSearchSpec(const Request* request, SearchSpec* spec);

/* Reads the untagged lines of a list reply, handing each to line (which reads the
 * line's tokens); on the 251st line it stops and sets *more (the rest of the reply is
 * drained by the next command). 0 at the final OK, 2 refused (notifications added),
 * 1 on a failure. */
int pageReadList(PageCall* pc, const char* logPrefix, int (*line)(PageCall* pc, void* context),
                 void* context, bool* more);

/* Lists the settings of userName (from "SET USER ?": flags, limit, used, copy-to,
 * depth-max, login-time) under parent, then the user's vCard (editable when editable
 * is nonzero or the flags hold OPER, ADMIN or VCEDIT). Both commands go to the server
 * at once. 1 when the page can be shown, 0 when the connection failed. */
int userView(PageCall* pc, xmlNodePtr parent, int editable, const char* userName);

#endif
