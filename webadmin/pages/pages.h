/* webadmin/pages/pages -- the handlers of the page table (webadmin/dispatch), one per
 * page, each in the file of its page family. Request threads. */
#ifndef TAVELIN_WEBADMIN_PAGES_PAGES_H
#define TAVELIN_WEBADMIN_PAGES_PAGES_H

#include "webadmin/site/dispatch.h"

/* logon.tw: the logon form, the logon itself, and "?logout". */
int logonPage(PageCall* pc);
/* profile.tw: the own settings and vCard, the own password and card. */
int profilePage(PageCall* pc);
/* vcard.tw: a user's vCard as a download. */
int vcardPage(PageCall* pc);

#endif
