/* webadmin/pages/vcard -- the vCard of a user on pages: listed as form fields
 * (vcardView), built from the posted fields and merged into the stored card
 * (vcardBuild, vcardMerge, vcardSave), and offered as a download (vcard.tw, in
 * webadmin/pages/pages.h). The card model itself is common/vcard.
 *
 * Request threads; nothing shared. Cards travel as TVP literals held in memory (at
 * most kVcardMax bytes). */
#ifndef TAVELIN_WEBADMIN_PAGES_VCARD_H
#define TAVELIN_WEBADMIN_PAGES_VCARD_H

#include <stddef.h>

#include <libxml/tree.h>

#include "common/formats/vcard.h"
#include "webadmin/site/dispatch.h"

/* The 15 fields of the vCard form, in this order; "N-family" marks a form with a card. */
constexpr int kVcardFields = 15;
extern const char* const kVcardFormFields[kVcardFields];
/* The most bytes of one field, and of a stored card the pages read. */
constexpr size_t kVcardFieldMax = 1024;
constexpr size_t kVcardMax = 1u << 20;

/* Results of vcardBuild. */
enum { VCARD_BUILT = 0, VCARD_NOMEM = 1, VCARD_NONAME = 2 };
/* Results of vcardSave. */
enum { VCARD_SAVED = 0, VCARD_FAILED = 1, VCARD_REFUSED = 2, VCARD_NOFORM = 3 };

/* Appends to card the lines of the form's fields (none or "" for an empty one): FN
 * (the field, else "given family", either name, the nickname or the address), N with
 * its five parts, ORG with its department, TEL for home, work and cell, NICKNAME,
 * TITLE, EMAIL and NOTE (CHARSET=UTF-8 where the text is not ASCII, always on N and
 * ORG). VCARD_BUILT, VCARD_NOMEM, or VCARD_NONAME (no name at all, or count not 15). */
int vcardBuild(VCard* card, const char* address, int count, const char* const* fields);

/* Makes stored what the form says, keeping every line the form does not show (other
 * telephones and e-mail addresses, addresses, photos, X- lines...) in its place: the
 * first line of each form field is given the built value (its group and parameters
 * stay), removed when the field is empty, or added when it had none. built is what
 * vcardBuild made. 1/0 (memory). */
int vcardMerge(VCard* stored, const VCard* built);

/* Lists the vCard of address under parent as vcard/prop name=... (CDATA) elements,
 * read-only="1" unless editable. A card that cannot be read whole is shown read-only
 * with the warning "vcard-unreadable" (saving it would lose what could not be read).
 * 1 when the page can be shown, 0 when the connection failed. */
int vcardView(PageCall* pc, xmlNodePtr parent, int editable, const char* address,
              bool queued = false);
/* Queues "VCARD ?" for address (pageQueueQuoted): vcardView with queued then reads its
 * reply, once the replies of the commands before it were read. A TVP code. */
int vcardQueue(PageCall* pc, const char* address);

/* Stores the posted card of address ("VCARD ? ?"), merged into the stored one; an
 * unchanged card is not sent. A field longer than kVcardFieldMax refuses the save
 * (warning "value-too-long"), and so does a stored card that cannot be read whole.
 * VCARD_NOFORM without the form's fields; VCARD_SAVED, VCARD_REFUSED (warnings
 * added), VCARD_FAILED (the connection failed). */
int vcardSave(PageCall* pc, const char* address);

/* The file name of a download for address: its part before "@" with every byte other
 * than letters, figures, ".", "-" and "_" made "_" ("vcard" when empty). */
std::string vcardFileName(const char* address);

#endif
