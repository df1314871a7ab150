/* modules/mail/session -- one TVP connection of the management module: the greeting,
 * command assembly (lines and literals), STARTTLS, AUTHENTICATE through the server's
 * SASL exchange, the answers, and the callbacks the server calls for the hosts.
 *
 * A MailSession is made in onStart and freed in onEnd. The server runs the callbacks
 * of one session on one thread at a time, so a MailSession needs no lock; it holds no
 * server lock either, and touches shared state only through the configuration and its
 * Accounts (which lock themselves). */
#ifndef TAVELIN_MODULES_MAIL_SESSION_H
#define TAVELIN_MODULES_MAIL_SESSION_H

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "modules/mail/cmdreader.h"
#include "modules/mail/mail.h"

struct MailSession {
    NetSession* net;
    CmdReader reader;
    bool local = false;               /* the peer came over a local socket */
    SaslExchange* exchange = nullptr; /* CRAM-MD5 waiting for the client's response */
    int failures = 0;                 /* failed logons on this connection */
    bool startTlsAnswered = false;    /* STARTTLS said OK: greet again once secure */
    std::chrono::steady_clock::time_point answerNotBefore{};
    /* Filled by the SASL callbacks: the account the client named, whether its
     * password was right for it, and whether its password is not kept in clear. */
    Account candidate;
    bool candidateOk = false;
    bool unsupported = false;
    /* After logon: the actor's canonical address, and its account as found then
     * (names and directory; the settings are read again at every command). */
    std::string actor;
    Account self;

    MailSession(NetSession* session, uint64_t maxLiteral);
    ~MailSession();
};

/* Largest literal read at all, kept or dropped; beyond it the connection ends. */
inline constexpr uint64_t kMailHardLiteral = 1ull << 30;

/* Literal bytes a command may keep before logon. Nothing a client sends then needs a
 * literal (AUTHENTICATE carries its response on the line), and "max-literal" (up to
 * 1 GiB) per connection that never logs on would let anyone make the server hold that
 * much memory per connection. */
inline constexpr uint64_t kMailLiteralBeforeLogon = 4096;

/* The literal limit of the session's next command: "max-literal" once logged on, at
 * most kMailLiteralBeforeLogon before. */
uint64_t mailLiteralLimit(const MailSession& s, uint64_t maxLiteral);

/* The NetHandler of the module's hosts. */
extern const NetHandler mailHandler;

/* Answers. Each writes whole lines (CR LF added) to the session; 0 when the session
 * is closing or the write failed. code is a response code or none. */
int mailReply(MailSession& s, std::string_view line);
int mailNo(MailSession& s, const char* code, std::string_view text);
int mailOk(MailSession& s, std::string_view text);
/* Appends a value as a quoted string, or as a literal when it cannot be quoted. */
void mailAppendString(std::string& out, std::string_view value);

/* The protocol commands the command table runs (session.cpp); each takes the command's
 * arguments and returns 0 to close the session. */
int mailStartTls(MailSession& s);
int mailAuthCram(MailSession& s, const MailConfig& config);
int mailAuthPlain(MailSession& s, const MailConfig& config, std::string_view response);

#endif
