// modules/mail/session -- TVP connections of the management module: greeting, command
// assembly, STARTTLS, logon, answers. A MailSession is touched by the thread that runs
// its server session only; no lock of its own.
#include "modules/mail/session.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/base/text.h"
#include "common/crypto/crypto.h"
#include "common/formats/tvptoken.h"
#include "modules/mail/commands.h"
#include "store/storename.h"

namespace {

constexpr uint32_t kRawBlock = 65536; // bytes of a literal handed over at most at once
constexpr int kFailuresMax = 3;       // failed logons before the connection ends
constexpr uint32_t kFailureDelayMs = 1000;

MailSession* sessionOf(NetSession* net) {
    return *static_cast<MailSession**>(mailSvc->nhSessionData(net));
}

MailSession* sessionOf(SaslExchange* exchange) {
    return static_cast<MailSession*>(mailSvc->saslGet(exchange, SASL_GET_VALUE));
}

// PLAIN shows the password to whoever reads the connection: only under TLS or from a
// local socket, where nobody but the server's own machine can (a TCP peer on the
// loopback address does not count: it may be a forwarded connection).
bool plainAllowed(const MailSession& s) {
    return s.local || (mailSvc->nhSessionTlsStatus(s.net) & NH_TLS_SECURE);
}

int greet(MailSession& s, const MailConfig& config) {
    int tls = mailSvc->nhSessionTlsStatus(s.net);
    std::string text = "* COMMAND-SET ";
    mailAppendString(text, config.features);
    text += "\r\n";
    if ((tls & NH_TLS_AVAILABLE) && !(tls & NH_TLS_SECURE)) text += "* STARTTLS\r\n";
    text += plainAllowed(s) ? "* SASL \"CRAM-MD5 PLAIN\"\r\n" : "* SASL \"CRAM-MD5\"\r\n";
    text += "OK \"Tavelin management service ready\"\r\n";
    return mailSvc->nhSessionWrite(s.net, static_cast<int>(text.size()), text.data());
}

/* ---- logon ---- */

// The name a client logged on with, for the audit trail: only a name that passes
// the address rules is shown.
std::string shownName(std::string_view name) {
    std::string user, domain;
    if (name.empty()) return "-";
    if (!mailPrintable(name) || !storeNameSplitAddress(name, &user, &domain))
        return "(invalid name)";
    return std::string(name);
}

// The peer's address for the audit trail.
std::string peerOf(const MailSession& s) {
    if (s.local) return "a local socket";
    char peer[128];
    if (mailSvc->nhSessionFormat(s.net, "%R", sizeof peer, peer) < 0) return "?";
    return peer;
}

// A refusal that must not come at once (a failed logon): the answer written next is
// sent a second later. While an earlier delayed answer still waits, this one goes out
// with it, never earlier.
void delayAnswer(MailSession& s) {
    auto now = std::chrono::steady_clock::now();
    if (now < s.answerNotBefore) return;
    s.answerNotBefore = now + std::chrono::milliseconds(kFailureDelayMs);
    mailSvc->nhSessionFlush(s.net, kFailureDelayMs);
}

int logonFailed(MailSession& s, const char* mech, std::string_view name) {
    ++s.failures;
    mailLogf(&mailLogUsr, 2, "%s AUTHENTICATE %s from %s: AUTH-FAILED", shownName(name).c_str(),
             mech, peerOf(s).c_str());
    delayAnswer(s);
    if (!mailNo(s, "AUTH-FAILED", "Authentication failed")) return 0;
    if (s.failures < kFailuresMax) return 1;
    mailReply(s, "BYE \"Too many failed logons\"");
    return 0;
}

int logonDone(MailSession& s, const MailConfig& config, const char* mech) {
    Account& a = s.candidate;
    Level level = accountLevel(a, config.admins);
    s.actor = a.address();
    s.self = a;
    s.self.dat.reset();
    s.reader.setMaxLiteral(config.maxLiteral);
    std::string text = "* USER ";
    text += levelWord(level);
    text += ' ';
    mailAppendString(text, s.actor);
    text += "\r\nOK \"Logged on\"\r\n";
    mailLogf(&mailLogTvp, 3, "%s logged on as %s (%s) from %s", s.actor.c_str(), levelWord(level),
             mech, peerOf(s).c_str());
    s.candidate = Account();
    return mailSvc->nhSessionWrite(s.net, static_cast<int>(text.size()), text.data());
}

// The end of an exchange: the result of its last step.
int logonOutcome(MailSession& s, const MailConfig& config, SaslExchange* exchange, int rc) {
    const char* mech = static_cast<const char*>(mailSvc->saslGet(exchange, SASL_GET_MECH));
    const char* user = static_cast<const char*>(mailSvc->saslGet(exchange, SASL_GET_USER));
    std::string name = user ? user : "";
    std::string mechName = mech ? mech : "?";
    mailSvc->saslDestroy(exchange);
    if (s.exchange == exchange) s.exchange = nullptr;
    if (rc == SASL_RC_SUCCESS && s.candidateOk) return logonDone(s, config, mechName.c_str());
    s.candidate = Account();
    if (rc == SASL_RC_IMPOSSIBLE && s.unsupported)
        return mailNo(s, "UNSUPPORTED", "The password is not kept in clear text; use PLAIN");
    return logonFailed(s, mechName.c_str(), name);
}

/* ---- SASL callbacks: run inside saslStep on the session's thread ---- */

// The account a logon names, when it may log on with a password kept in clear.
bool loginAccount(MailSession& s, std::string_view name, std::string_view* plain) {
    s.candidateOk = false;
    s.unsupported = false;
    std::shared_ptr<const MailConfig> config = mailConfig();
    Account a;
    if (!config || config->accounts->find(name, &a) != Found::Yes || !accountActive(a))
        return false;
    UserDatPassword kind = userDatPassword(*a.dat, plain);
    if (kind == UserDatPassword::Hashed) s.unsupported = true;
    // An empty password never logs on.
    if (kind != UserDatPassword::Plain || plain->empty()) return false;
    s.candidate = std::move(a);
    return true;
}

int checkPassword(SaslExchange* exchange, int userLength, const char* user, int passwordLength,
                  const char* password, int authzidLength, const char* authzid) {
    MailSession* s = sessionOf(exchange);
    std::string_view name(user, static_cast<size_t>(userLength));
    std::string_view authz(authzid ? authzid : "", static_cast<size_t>(authzidLength));
    // The client's authorisation identity is "TVP" (its own), none or the user itself:
    // nobody logs on as somebody else.
    if (!authz.empty() && authz != "TVP" && authz != name) return 0;
    std::string_view plain;
    if (!loginAccount(*s, name, &plain)) return 0;
    if (static_cast<size_t>(passwordLength) != plain.size() ||
        !cryptoEqual(plain.size(), plain.data(), password)) {
        s->candidate = Account();
        return 0;
    }
    s->candidateOk = true;
    return 1;
}

int getSecret(SaslExchange* exchange, int userLength, const char* user, int size, char* buffer) {
    MailSession* s = sessionOf(exchange);
    std::string_view plain;
    if (loginAccount(*s, std::string_view(user, static_cast<size_t>(userLength)), &plain) &&
        plain.size() <= static_cast<size_t>(size)) {
        std::memcpy(buffer, plain.data(), plain.size());
        s->candidateOk = true; // the exchange checks the response against it
        return static_cast<int>(plain.size());
    }
    s->candidate = Account();
    if (s->unsupported) return 0; // the exchange answers "impossible": NO (UNSUPPORTED)
    // Unknown, disabled or without a password: a secret nobody knows, so the client
    // gets the answer a wrong password gets.
    constexpr int kDecoy = 24;
    if (size < kDecoy || !mailSvc->rndBytes(kDecoy, buffer)) return -1;
    return kDecoy;
}

const SaslCallbacks kSaslCallbacks = {
    .realm = nullptr,
    .checkPassword = checkPassword,
    .getSecret = getSecret,
    .checkExternal = nullptr,
    .onSuccess = nullptr,
    .onDestroy = nullptr,
};

// A new exchange of the server's SASL mechanism for the session, in base64 mode;
// none when none can be made.
SaslExchange* startExchange(MailSession& s, const char* mech, uint32_t mask) {
    s.candidate = Account();
    s.candidateOk = false;
    s.unsupported = false;
    SaslExchange* exchange =
        mailSvc->saslCreate(&kSaslCallbacks, -1, mech, mask | SASL_BASE64, nullptr);
    if (exchange) mailSvc->saslSetValue(exchange, &s);
    return exchange;
}

/* ---- input ---- */

void rawMode(MailSession& s) {
    uint64_t want = s.reader.rawWanted();
    mailSvc->nhSetRawMode(s.net, want < kRawBlock ? static_cast<uint32_t>(want) : kRawBlock, 0);
}

int step(MailSession& s, CmdReader::Step result) {
    switch (result) {
    case CmdReader::More:
        mailSvc->nhSetRawMode(s.net, 0, 0);
        return 1;
    case CmdReader::Raw:
        rawMode(s);
        return 1;
    case CmdReader::Ready:
        if (!mailReply(s, "+ Ready")) return 0;
        if (s.reader.rawWanted() > 0) rawMode(s);
        return 1;
    case CmdReader::Command: {
        int r = mailCommandRun(s, s.reader.tokens());
        s.reader.reset();
        if (std::shared_ptr<const MailConfig> config = mailConfig())
            s.reader.setMaxLiteral(mailLiteralLimit(s, config->maxLiteral));
        return r;
    }
    case CmdReader::Refuse: {
        const char* code = s.reader.refusal();
        s.reader.reset();
        mailSvc->nhSetRawMode(s.net, 0, 0);
        return mailNo(s, code,
                      std::strcmp(code, "TOO-BIG") == 0 ? "Literal too big" : "Syntax error");
    }
    case CmdReader::Fatal:
    default:
        mailReply(s, "BYE (TOO-BIG) \"Literal too big\"");
        return 0;
    }
}

// A line while CRAM-MD5 waits: the client's response, or "*" to give up.
int authResponse(MailSession& s, std::string_view line) {
    SaslExchange* exchange = s.exchange;
    std::shared_ptr<const MailConfig> config = mailConfig();
    if (line == "*" || !config) {
        mailSvc->saslDestroy(exchange);
        s.exchange = nullptr;
        return mailNo(s, nullptr, "Authentication cancelled");
    }
    int length = 0;
    const char* challenge = nullptr;
    int rc = mailSvc->saslStep(exchange, static_cast<int>(line.size()), line.data(), &length,
                               &challenge);
    return logonOutcome(s, *config, exchange, rc);
}

int input(NetSession* net, int length, char* data) {
    MailSession* s = sessionOf(net);
    if (!s) return 0;
    std::string_view bytes(data, static_cast<size_t>(length));
    if (mailSvc->nhIsRawMode(net)) return step(*s, s->reader.raw(bytes));
    if (s->exchange) return authResponse(*s, bytes);
    return step(*s, s->reader.line(bytes));
}

/* ---- handler callbacks (the session's thread; no server lock held) ---- */

int onStart(NetSession* net) noexcept {
    try {
        std::shared_ptr<const MailConfig> config = mailConfig();
        if (!config) return 0;
        auto* s = new MailSession(net, std::min(config->maxLiteral, kMailLiteralBeforeLogon));
        *static_cast<MailSession**>(mailSvc->nhSessionData(net)) = s;
        sockaddr_storage own{};
        socklen_t ownLength = sizeof own;
        s->local = getsockname(mailSvc->nhSessionSocket(net), reinterpret_cast<sockaddr*>(&own),
                               &ownLength) == 0 &&
                   own.ss_family == AF_UNIX;
        if (greet(*s, *config)) return 1;
        delete s;
        *static_cast<MailSession**>(mailSvc->nhSessionData(net)) = nullptr;
        return 0;
    } catch (...) {
        MailSession** slot = static_cast<MailSession**>(mailSvc->nhSessionData(net));
        delete *slot;
        *slot = nullptr;
        return 0;
    }
}

void onEnd(NetSession* net) noexcept {
    MailSession** slot = static_cast<MailSession**>(mailSvc->nhSessionData(net));
    delete *slot;
    *slot = nullptr;
}

// After a TLS handshake: a STARTTLS that was answered gets the greeting again (the
// capabilities differ under TLS). A connection that started with TLS was greeted by
// onStart already.
int onSecure(NetSession* net) noexcept {
    MailSession* s = sessionOf(net);
    if (!s) return 1;
    try {
        std::shared_ptr<const MailConfig> config = mailConfig();
        if (!s->startTlsAnswered || !config) return 1;
        s->startTlsAnswered = false;
        return greet(*s, *config);
    } catch (...) {
        return 0;
    }
}

int onData(NetSession* net, int length, char* data) noexcept {
    try {
        return input(net, length, data);
    } catch (...) {
        // Out of memory inside a command: the connection cannot go on in step.
        if (MailSession* s = sessionOf(net)) mailReply(*s, "BYE \"Internal error\"");
        return 0;
    }
}

} // namespace

const NetHandler mailHandler = {
    .sessionDataSize = sizeof(MailSession*),
    .log = {"Mail.TVP", -1},
    .client = 0,
    .onAccept = nullptr,
    .onServerName = nullptr,
    .onStart = onStart,
    .onEnd = onEnd,
    .onSecure = onSecure,
    .onConnectFailed = nullptr,
    .onData = onData,
    .getTimeout = nullptr,
    .onIdle = nullptr,
    .onTick = nullptr,
    .onTimeout = nullptr,
};

uint64_t mailLiteralLimit(const MailSession& s, uint64_t maxLiteral) {
    return s.actor.empty() ? std::min(maxLiteral, kMailLiteralBeforeLogon) : maxLiteral;
}

MailSession::MailSession(NetSession* session, uint64_t maxLiteral)
    : net(session), reader(maxLiteral, kMailHardLiteral) {}

MailSession::~MailSession() {
    if (exchange) mailSvc->saslDestroy(exchange);
}

int mailReply(MailSession& s, std::string_view line) {
    std::string text(line);
    text += "\r\n";
    return mailSvc->nhSessionWrite(s.net, static_cast<int>(text.size()), text.data());
}

int mailNo(MailSession& s, const char* code, std::string_view text) {
    std::string line = "NO ";
    if (code) line.append("(").append(code).append(") ");
    mailAppendString(line, text);
    return mailReply(s, line);
}

int mailOk(MailSession& s, std::string_view text) {
    std::string line = "OK ";
    mailAppendString(line, text);
    return mailReply(s, line);
}

void mailAppendString(std::string& out, std::string_view value) {
    StrBuf buffer{};
    if (!tvpAppendString(&buffer, value.size(), value.data())) {
        sbFree(&buffer);
        throw std::bad_alloc();
    }
    out.append(buffer.text ? buffer.text : "", buffer.length);
    sbFree(&buffer);
}

int mailStartTls(MailSession& s) {
    int tls = mailSvc->nhSessionTlsStatus(s.net);
    if (!(tls & NH_TLS_AVAILABLE)) return mailNo(s, nullptr, "TLS is not available here");
    if (tls & NH_TLS_SECURE) return mailNo(s, nullptr, "TLS is active already");
    if (!mailSvc->nhSessionStartTls(s.net)) return mailNo(s, nullptr, "TLS cannot start now");
    // The answer is held output: it goes out before the handshake begins.
    s.startTlsAnswered = true;
    return mailOk(s, "Begin TLS negotiation");
}

int mailAuthCram(MailSession& s, const MailConfig& config) {
    (void)config;
    SaslExchange* exchange = startExchange(s, "CRAM-MD5", SASL_CRAM_MD5);
    if (!exchange) return mailNo(s, nullptr, "Authentication is not available now");
    int length = 0;
    const char* challenge = nullptr;
    int rc = mailSvc->saslStep(exchange, -1, nullptr, &length, &challenge);
    if (rc != SASL_RC_CONTINUE) {
        mailSvc->saslDestroy(exchange);
        return mailNo(s, nullptr, "Authentication is not available now");
    }
    s.exchange = exchange;
    // The challenge is the line's first token.
    return mailReply(s, std::string_view(challenge, static_cast<size_t>(length)));
}

int mailAuthPlain(MailSession& s, const MailConfig& config, std::string_view response) {
    if (!plainAllowed(s))
        return mailNo(s, "PRIVACY-REQUIRED", "PLAIN needs TLS or a local connection");
    SaslExchange* exchange = startExchange(s, "PLAIN", SASL_PLAIN);
    if (!exchange) return mailNo(s, nullptr, "Authentication is not available now");
    int length = 0;
    const char* challenge = nullptr;
    int rc = mailSvc->saslStep(exchange, static_cast<int>(response.size()), response.data(),
                               &length, &challenge);
    return logonOutcome(s, config, exchange, rc);
}
