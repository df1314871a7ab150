/* modules/mail/commands -- the commands of the management module: one table of rows
 * (the command's form in the notation "SET USER ? PASSWORD ?", before or after logon,
 * the lowest level allowed, which arguments are secrets), the dispatcher that checks
 * the actor against the store at every command, the rights on other accounts, the
 * audit trail on "Mail.USR", and the handlers. A family of commands is added as
 * rows and handlers; the dispatcher and the rights stay.
 *
 * Runs on the thread of the session whose command it is; takes the store lock for
 * every change and holds no other lock of its own. */
#ifndef TAVELIN_MODULES_MAIL_COMMANDS_H
#define TAVELIN_MODULES_MAIL_COMMANDS_H

#include <vector>

#include "modules/mail/cmdreader.h"

struct MailSession;

/* Runs one whole command and writes its answer; 0 closes the session. */
int mailCommandRun(MailSession& s, const std::vector<CmdToken>& tokens);

#endif
