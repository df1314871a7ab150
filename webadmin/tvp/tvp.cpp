// webadmin/tvp/tvp -- the TVP client: connections (TCP or local socket, TLS or STARTTLS),
// greeting, logon, reading replies, compiled commands.
// A TvpConn belongs to one thread at a time and has no lock. The only shared state is
// the TLS client context, guarded by contextMutex.
#include "webadmin/tvp/tvp.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/base/text.h"
#include "common/config/addrlist.h"
#include "common/crypto/base64.h"
#include "common/crypto/crypto.h"
#include "webadmin/tvp/certcheck.h"
#include "webadmin/tvp/detail.h"

// Flags of our own next to the public ones of tvp.h.
namespace {
constexpr unsigned FLAG_STARTTLS = 0x08u; // the greeting offered STARTTLS
constexpr unsigned FLAG_PLAIN = 0x80u;    // the greeting offered SASL PLAIN
constexpr unsigned FLAG_LOCAL = 0x200u;   // a local socket: nothing goes over a network
} // namespace

struct TvpConn {
    int socket = -1;
    SSL* ssl = nullptr;
    // Receive buffer: bytes [pos, end) are unread.
    char* buffer = nullptr;
    uint32_t capacity = 0;
    uint32_t end = 0;
    uint32_t pos = 0;
    unsigned flags = 0;
    char* commandSet = nullptr; // the COMMAND-SET words, or none
    char* user = nullptr;       // the name of the USER line, or none
    // Commands queued behind the pending one whose final lines are still to come.
    uint32_t queued = 0;
    // Queued command bytes not sent yet: they go out before the next send or receive.
    StrBuf held{};
};

namespace {

// The buffer grows in steps of 128 bytes (at least doubling) up to this size; a token
// must fit in it.
constexpr uint32_t BUFFER_STEP = 128;
constexpr uint32_t BUFFER_FIRST = 4096;
constexpr uint32_t BUFFER_MAX = 65408;
// Token literals are limited to this many bytes (and to what fits the buffer).
constexpr size_t TOKEN_LITERAL_MAX = 65535;
// Large literals are received in pieces of this size, beside the buffer.
constexpr size_t LITERAL_PIECE = 65536;
// Output of a command is sent whenever this much is buffered.
constexpr uint32_t SEND_PIECE = 32768;

const char LEVEL_WORDS[] = "user oper admin";

/* ---- Process-wide state ---- */

std::mutex contextMutex;
SSL_CTX* clientContext = nullptr; // guarded by contextMutex

/* ---- Buffer and transport ---- */

// Marks the connection failed: from now on only tvpClose is of use.
int fail(TvpConn* c, int code) {
    c->flags |= TVP_FLAG_IOERROR;
    return code;
}

uint32_t unread(const TvpConn* c) { return c->end - c->pos; }

// Makes room for at least need unread bytes in the buffer: the unread rest moves to the
// front, then the buffer grows. TVP_E_PROTOCOL when need is beyond the limit.
int reserve(TvpConn* c, size_t need) {
    if (c->pos > 0) {
        uint32_t n = unread(c);
        if (n > 0) memmove(c->buffer, c->buffer + c->pos, n);
        c->end = n;
        c->pos = 0;
    }
    if (need <= c->capacity && c->end < c->capacity) return TVP_SUCCESS;
    if (need > BUFFER_MAX || (c->end >= BUFFER_MAX)) return TVP_E_PROTOCOL;
    size_t size = std::max<size_t>({need, size_t{c->capacity} * 2, BUFFER_FIRST});
    size = (size + BUFFER_STEP - 1) / BUFFER_STEP * BUFFER_STEP;
    if (size > BUFFER_MAX) size = BUFFER_MAX;
    char* grown = static_cast<char*>(realloc(c->buffer, size));
    if (grown == nullptr) return TVP_E_NOMEM;
    c->buffer = grown;
    c->capacity = static_cast<uint32_t>(size);
    return TVP_SUCCESS;
}

int sendHeld(TvpConn* c);

// One receive of up to room bytes into at. The count, or 0 after a failure, a time-out
// or the end of the connection, which fail the connection.
size_t receiveInto(TvpConn* c, char* at, size_t room) {
    if (sendHeld(c) != TVP_SUCCESS) return 0;
    int piece = room > INT32_MAX ? INT32_MAX : static_cast<int>(room);
    for (;;) {
        if (c->ssl != nullptr) {
            int n = SSL_read(c->ssl, at, piece);
            if (n > 0) return static_cast<size_t>(n);
            ERR_clear_error();
        } else {
            ssize_t n = recv(c->socket, at, static_cast<size_t>(piece), 0);
            if (n > 0) return static_cast<size_t>(n);
            if (n < 0 && errno == EINTR) continue;
        }
        fail(c, TVP_E_LOST);
        return 0;
    }
}

// One receive into the free end of the buffer.
int receive(TvpConn* c) {
    if (c->pos == c->end) c->pos = c->end = 0;
    if (c->end == c->capacity) {
        int r = reserve(c, size_t{unread(c)} + 1);
        if (r != TVP_SUCCESS) return fail(c, r);
    }
    size_t n = receiveInto(c, c->buffer + c->end, c->capacity - c->end);
    if (n == 0) return TVP_E_LOST;
    c->end += static_cast<uint32_t>(n);
    return TVP_SUCCESS;
}

int sendRaw(TvpConn* c, const char* data, size_t length) {
    while (length > 0) {
        if (c->ssl != nullptr) {
            int piece = length > INT32_MAX ? INT32_MAX : static_cast<int>(length);
            int n = SSL_write(c->ssl, data, piece);
            if (n <= 0) {
                ERR_clear_error();
                return fail(c, TVP_E_LOST);
            }
            data += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        ssize_t n = send(c->socket, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(c, TVP_E_LOST);
        data += n;
        length -= static_cast<size_t>(n);
    }
    return TVP_SUCCESS;
}

// Drops the held bytes of queued commands, wiped (they may hold secrets).
void dropHeld(TvpConn* c) {
    if (c->held.length == 0) return;
    cryptoWipe(c->held.text, c->held.length);
    c->held.length = 0;
    c->held.text[0] = '\0';
}

// Sends the held bytes of queued commands, then drops them.
int sendHeld(TvpConn* c) {
    if (c->held.length == 0) return TVP_SUCCESS;
    int r = sendRaw(c, c->held.text, c->held.length);
    dropHeld(c);
    return r;
}

// Sends bytes after whatever queued commands hold back.
int sendBytes(TvpConn* c, const char* data, size_t length) {
    int r = sendHeld(c);
    return r != TVP_SUCCESS ? r : sendRaw(c, data, length);
}

// Reads and drops count bytes of the stream (the rest of a literal nobody wants).
int discard(TvpConn* c, uint64_t count) {
    while (count > 0) {
        if (unread(c) == 0) {
            int r = receive(c);
            if (r != TVP_SUCCESS) return r;
        }
        uint32_t n = unread(c) < count ? unread(c) : static_cast<uint32_t>(count);
        c->pos += n;
        count -= n;
    }
    return TVP_SUCCESS;
}

/* ---- Tokens ---- */

// Reads the next token. TVP_SCAN_BIG comes back as TVP_E_PROTOCOL with *big set and
// the literal left in place (scan holds its header); other protocol errors fail the
// connection.
int readToken(TvpConn* c, TvpToken* token, TvpScan* scan, bool* big) {
    *big = false;
    for (;;) {
        // Separators are consumed as they come, so that a long run of them never needs
        // room in the buffer.
        c->pos += static_cast<uint32_t>(tvpSkipBlanks(c->buffer + c->pos, unread(c), 0));
        int r = tvpScanToken(c->buffer + c->pos, unread(c), TOKEN_LITERAL_MAX, scan);
        if (r == TVP_SCAN_OK) {
            c->pos += static_cast<uint32_t>(scan->used);
            *token = scan->token;
            return TVP_SUCCESS;
        }
        if (r == TVP_SCAN_BAD) return fail(c, TVP_E_PROTOCOL);
        if (r == TVP_SCAN_BIG) {
            *big = true;
            return TVP_E_PROTOCOL;
        }
        if (scan->need > BUFFER_MAX) {
            // A literal that does not fit: the same as one over the token limit.
            TvpScan header{};
            if (c->buffer[c->pos] == '{' &&
                tvpScanLiteralHeader(c->buffer + c->pos, unread(c), &header) == TVP_SCAN_OK) {
                *scan = header;
                *big = true;
                return TVP_E_PROTOCOL;
            }
            return fail(c, TVP_E_PROTOCOL);
        }
        if (scan->need > c->capacity - c->pos || c->end == c->capacity) {
            int g = reserve(c, scan->need);
            if (g != TVP_SUCCESS) return fail(c, g);
        }
        int got = receive(c);
        if (got != TVP_SUCCESS) return got;
    }
}

// Reads tokens up to and including the end of the current line; literals of any size
// are read and dropped.
int skipLine(TvpConn* c) {
    while (!(c->flags & TVP_FLAG_LINESTART)) {
        TvpToken token{};
        TvpScan scan{};
        bool big = false;
        int r = readToken(c, &token, &scan, &big);
        if (big) {
            c->pos += static_cast<uint32_t>(scan.used);
            r = discard(c, scan.count);
        }
        if (r != TVP_SUCCESS) return r;
        if (!big && token.type == TVP_TOK_EOL) c->flags |= TVP_FLAG_LINESTART;
    }
    return TVP_SUCCESS;
}

// The first token of the next non-empty line (the rest of the current one skipped).
int readFirstToken(TvpConn* c, TvpToken* token) {
    int r = skipLine(c);
    if (r != TVP_SUCCESS) return r;
    for (;;) {
        TvpScan scan{};
        bool big = false;
        r = readToken(c, token, &scan, &big);
        if (big) return fail(c, TVP_E_PROTOCOL); // a line cannot start with a literal
        if (r != TVP_SUCCESS) return r;
        if (token->type != TVP_TOK_EOL) {
            c->flags &= ~TVP_FLAG_LINESTART;
            return TVP_SUCCESS;
        }
    }
}

// Status of a first token: TVP_UNTAGGED ... TVP_BYE, or -1.
int statusOf(const TvpToken& token) {
    // The words of "* OK NO BYE" without case, compared directly: this runs for every
    // line of every reply.
    if (token.type != TVP_TOK_ATOM) return -1;
    const char* t = token.text;
    auto is = [t](int i, char upper) { return (t[i] & ~0x20) == upper; };
    switch (token.length) {
    case 1:
        return t[0] == '*' ? TVP_UNTAGGED : -1;
    case 2:
        if (is(0, 'O') && is(1, 'K')) return TVP_OK;
        if (is(0, 'N') && is(1, 'O')) return TVP_NO;
        return -1;
    case 3:
        return is(0, 'B') && is(1, 'Y') && is(2, 'E') ? TVP_BYE : -1;
    default:
        return -1;
    }
}

// Bookkeeping of a final line.
void finalLine(TvpConn* c, int status) {
    if (status == TVP_UNTAGGED) return;
    if (c->queued > 0 && status != TVP_BYE)
        --c->queued; /* the next command's replies follow */
    else
        c->flags &= ~TVP_FLAG_PENDING;
    if (status == TVP_BYE) c->flags |= TVP_FLAG_CLOSED;
}

bool isText(const TvpToken& t) {
    return t.type == TVP_TOK_ATOM || t.type == TVP_TOK_STRING || t.type == TVP_TOK_LITERAL;
}

bool tokenIs(const TvpToken& t, const char* word) {
    return t.type == TVP_TOK_ATOM && wordIndex(-1, word, static_cast<int>(t.length), t.text) == 0;
}

// Reads and drops the replies of a pending command up to its final line.
int drainPending(TvpConn* c) {
    while (c->flags & TVP_FLAG_PENDING) {
        int status = 0;
        int r = tvpReadStatus(c, &status);
        if (r != TVP_SUCCESS) return r;
        if (status == TVP_BYE) return TVP_E_BYE;
    }
    return TVP_SUCCESS;
}

// Common checks before anything is sent or read.
int usable(const TvpConn* c) {
    if (c->flags & TVP_FLAG_CLOSED) return TVP_E_BYE;
    if (c->flags & TVP_FLAG_IOERROR) return TVP_E_LOST;
    return TVP_SUCCESS;
}

/* ---- Greeting and logon ---- */

// Reads greeting lines up to OK: the command set, and whether STARTTLS and PLAIN are
// offered.
int readGreeting(TvpConn* c) {
    c->flags &= ~(FLAG_STARTTLS | FLAG_PLAIN);
    free(c->commandSet);
    c->commandSet = nullptr;
    for (;;) {
        int status = 0;
        int r = tvpReadStatus(c, &status);
        if (r != TVP_SUCCESS) return r;
        if (status == TVP_OK) return skipLine(c);
        if (status != TVP_UNTAGGED) return TVP_E_REFUSED;
        TvpToken item{};
        if ((r = tvpNextToken(c, &item)) != TVP_SUCCESS) return r;
        if (item.type != TVP_TOK_ATOM) continue;
        if (tokenIs(item, "STARTTLS")) {
            c->flags |= FLAG_STARTTLS;
            continue;
        }
        bool commandSet = tokenIs(item, "COMMAND-SET");
        if (!commandSet && !tokenIs(item, "SASL")) continue;
        TvpToken value{};
        if ((r = tvpNextToken(c, &value)) != TVP_SUCCESS) return r;
        if (!isText(value)) continue;
        if (commandSet) {
            free(c->commandSet);
            c->commandSet = strDupN(value.length, value.text);
            if (c->commandSet == nullptr) return fail(c, TVP_E_NOMEM);
        } else if (wordIndex(static_cast<int>(value.length), value.text, 5, "PLAIN") >= 0) {
            // wordIndex looks the text up in the list: is PLAIN among the mechanisms?
            c->flags |= FLAG_PLAIN;
        }
    }
}

// Reads the lines that answer an AUTHENTICATE, starting with a status already read
// when first >= 0. The first usable USER line gives the level and name, which count
// only with the OK that follows; OK without one is a protocol error. *status receives
// the final status.
int readLogonResult(TvpConn* c, int first, int* status) {
    c->flags &= ~TVP_LEVEL_MASK;
    free(c->user);
    c->user = nullptr;
    unsigned level = 0;
    std::string name;
    for (;;) {
        int s = first;
        first = -1;
        if (s < 0) {
            int r = tvpReadStatus(c, &s);
            if (r != TVP_SUCCESS) return r;
        }
        if (s != TVP_UNTAGGED) {
            *status = s;
            if (s != TVP_OK) return TVP_E_REFUSED;
            if (level == 0) return fail(c, TVP_E_PROTOCOL);
            c->user = strDupN(name.size(), name.data());
            if (c->user == nullptr) return fail(c, TVP_E_NOMEM);
            c->flags |= level;
            return TVP_SUCCESS;
        }
        TvpToken t{};
        int r = tvpNextToken(c, &t);
        if (r != TVP_SUCCESS) return r;
        // Exactly these four bytes.
        if (level != 0 || t.type != TVP_TOK_ATOM || t.length != 4 || memcmp(t.text, "USER", 4) != 0)
            continue;
        if ((r = tvpNextToken(c, &t)) != TVP_SUCCESS) return r;
        int index = t.type == TVP_TOK_ATOM
                        ? wordIndex(-1, LEVEL_WORDS, static_cast<int>(t.length), t.text)
                        : -1;
        if (index < 0) continue;
        if ((r = tvpNextToken(c, &t)) != TVP_SUCCESS) return r;
        if (!isText(t) || t.length == 0 || memchr(t.text, '\0', t.length) != nullptr) continue;
        try {
            name.assign(t.text, t.length);
        } catch (const std::exception&) {
            return fail(c, TVP_E_NOMEM);
        }
        level = static_cast<unsigned>(index) + 1;
    }
}

// After a NO: whether the rest of the line says "(UNSUPPORTED ...".
int refusedAsUnsupported(TvpConn* c, bool* unsupported) {
    *unsupported = false;
    TvpToken t{};
    int r = tvpNextToken(c, &t);
    if (r != TVP_SUCCESS) return r;
    if (t.type != TVP_TOK_OPEN) return TVP_SUCCESS;
    if ((r = tvpNextToken(c, &t)) != TVP_SUCCESS) return r;
    *unsupported = tokenIs(t, "UNSUPPORTED");
    return TVP_SUCCESS;
}

// Sends a line that holds a secret and wipes it.
int sendSecret(TvpConn* c, std::string& line) {
    int r = sendBytes(c, line.data(), line.size());
    cryptoWipe(line.data(), line.size());
    line.clear();
    return r;
}

int loginPlain(TvpConn* c, const char* user, const char* password) {
    // The service's form: authorisation identity "TVP", then user, password and a
    // final NUL.
    size_t u = strlen(user), p = strlen(password);
    std::string message;
    std::string line;
    int r = TVP_SUCCESS;
    try {
        message.reserve(4 + u + 1 + p + 1);
        message.append("TVP", 4)
            .append(user, u)
            .append(1, '\0')
            .append(password, p)
            .append(1, '\0');
        int n = b64Encode(static_cast<int>(message.size()), message.data(), 0, nullptr);
        if (n < 0) throw std::bad_alloc();
        line.reserve(19 + static_cast<size_t>(n) + 3);
        line = "AUTHENTICATE PLAIN ";
        line.resize(19 + static_cast<size_t>(n) + 1);
        b64Encode(static_cast<int>(message.size()), message.data(), n + 1, line.data() + 19);
        line.resize(19 + static_cast<size_t>(n));
        line += "\r\n";
    } catch (const std::exception&) {
        r = TVP_E_NOMEM;
    }
    cryptoWipe(message.data(), message.size());
    if (r != TVP_SUCCESS) {
        cryptoWipe(line.data(), line.size());
        return r;
    }
    if ((r = sendSecret(c, line)) != TVP_SUCCESS) return r;
    c->flags |= TVP_FLAG_PENDING;
    int status = 0;
    return readLogonResult(c, -1, &status);
}

} // namespace

/* ---- CRAM-MD5 (exposed for its test vector) ---- */

int tvpCramResponse(const char* user, size_t challengeLength, const void* challenge,
                    const char* password, size_t size, char* out) {
    unsigned char digest[CRYPTO_MD5_SIZE];
    if (!cryptoHmacMd5(strlen(password), password, challengeLength, challenge, digest)) return -1;
    char hex[2 * CRYPTO_MD5_SIZE + 1];
    cryptoHex(sizeof digest, digest, hex);
    cryptoWipe(digest, sizeof digest);
    std::string plain;
    int n = -1;
    try {
        plain.append(user).append(1, ' ').append(hex);
        n = b64Encode(static_cast<int>(plain.size()), plain.data(), static_cast<int>(size), out);
        if (n >= static_cast<int>(size)) n = -1;
    } catch (const std::exception&) {
        n = -1;
    }
    cryptoWipe(hex, sizeof hex);
    cryptoWipe(plain.data(), plain.size());
    return n;
}

const char* tvpErrorText(int code) {
    static const char* const texts[] = {"Invalid address",
                                        "Host not found",
                                        "Unable to connect",
                                        "TLS is not supported by the server",
                                        "Unable to establish a secure connection",
                                        "Invalid certificate",
                                        "The connection to the server was unexpectedly terminated",
                                        "Protocol error"};
    return code >= TVP_E_INVALID && code <= TVP_E_PROTOCOL ? texts[code - TVP_E_INVALID] : nullptr;
}

/* ---- The TLS client context ---- */

int tvpTlsInit(const char* caFile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        ERR_clear_error();
        tvpTlsDone();
        return TVP_E_NOMEM;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The chain is verified during the handshake but does not stop it: certCheckPeer
    // decides afterwards, with texts of its own.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    int result = TVP_SUCCESS;
    if (caFile != nullptr && *caFile != '\0' &&
        SSL_CTX_load_verify_locations(ctx, caFile, nullptr) != 1)
        result = TVP_E_ABORTED;
    ERR_clear_error();
    std::lock_guard<std::mutex> lock(contextMutex);
    SSL_CTX_free(clientContext); // sessions made on it hold references of their own
    clientContext = ctx;
    return result;
}

SSL* tvpTlsSession(void) {
    // The session holds a reference of its own on the context.
    std::lock_guard<std::mutex> lock(contextMutex);
    return clientContext != nullptr ? SSL_new(clientContext) : nullptr;
}

void tvpTlsDone(void) {
    std::lock_guard<std::mutex> lock(contextMutex);
    SSL_CTX_free(clientContext);
    clientContext = nullptr;
}

/* ---- Endpoints ---- */

int tvpParseEndpoint(const char* text, TvpEndpoint* out) {
    if (text == nullptr || out == nullptr) return 0;
    TvpEndpoint e{TVP_SCHEME_TCP, nullptr, 0, 0};
    const char* rest = text;
    if (strnlen(text, 6) == 6) {
        int scheme = wordIndex(-1, "tcp:// ssl:// tls://", 6, text);
        if (scheme >= 0) {
            e.scheme = scheme;
            rest = text + 6;
        }
    }
    HostPort hp{};
    if (!parseHostPort(rest, &hp) || hp.hostLength == 0) return 0;
    e.host = hp.host;
    e.hostLength = hp.hostLength;
    e.port = hp.port;
    *out = e;
    return 1;
}

/* ---- Connections ---- */

namespace {

void setTimeout(int socket, int option, uint32_t ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv);
}

// Opens and connects the socket for an endpoint, the send time-out set before the
// connect, the receive time-out after it. *socketOut is the connected socket.
int openSocket(const TvpEndpoint& e, uint32_t timeoutMs, int* socketOut, bool* local) {
    std::string host(e.host, static_cast<size_t>(e.hostLength));
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    *local = e.port == 0;
    if (*local) {
        sockaddr_un un{};
        if (!localSockAddr(host.c_str(), &un)) return TVP_E_INVALID;
        memcpy(&address, &un, sizeof un);
        addressLength = sizeof un;
    } else {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(e.port);
        uint32_t ip = 0;
        if (parseIPv4(e.hostLength, e.host, &ip)) {
            in.sin_addr.s_addr = ip;
        } else {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
                return TVP_E_NOHOST;
            in.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
            freeaddrinfo(found);
        }
        memcpy(&address, &in, sizeof in);
        addressLength = sizeof in;
    }
    int s = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return TVP_E_NOMEM;
    setTimeout(s, SO_SNDTIMEO, timeoutMs);
    int r;
    do {
        r = connect(s, reinterpret_cast<sockaddr*>(&address), addressLength);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        close(s);
        return TVP_E_CONNECT;
    }
    setTimeout(s, SO_RCVTIMEO, timeoutMs);
    *socketOut = s;
    return TVP_SUCCESS;
}

// The TLS handshake over the connection's socket. sni: the name to ask the server for
// (none for an address or a local socket); check: the host the certificate must name
// (none: no check).
int handshake(TvpConn* c, const std::string* sni, const std::string* check, size_t detailSize,
              char* detail) {
    ERR_clear_error();
    SSL* ssl = tvpTlsSession();
    if (ssl == nullptr) {
        detailSslErrors(detailSize, detail);
        return TVP_E_TLS;
    }
    if (!SSL_set_fd(ssl, c->socket) ||
        (sni != nullptr && !SSL_set_tlsext_host_name(ssl, sni->c_str())) || SSL_connect(ssl) != 1) {
        detailSslErrors(detailSize, detail);
        SSL_free(ssl);
        return fail(c, TVP_E_TLS);
    }
    c->ssl = ssl;
    c->flags |= TVP_FLAG_TLS;
    if (check != nullptr &&
        !certCheckPeer(ssl, static_cast<int>(check->size()), check->data(), detailSize, detail))
        return fail(c, TVP_E_CERT);
    return TVP_SUCCESS;
}

TvpConn* newConn(int socket, bool local) {
    TvpConn* c = new (std::nothrow) TvpConn;
    if (c == nullptr) return nullptr;
    c->socket = socket;
    c->flags = TVP_FLAG_LINESTART | (local ? FLAG_LOCAL : 0u);
    return c;
}

int connectSteps(TvpConn* c, const TvpEndpoint& e, int checkCert, size_t detailSize, char* detail) {
    std::string host(e.host, static_cast<size_t>(e.hostLength));
    uint32_t ip = 0;
    bool named = e.port != 0 && !parseIPv4(e.hostLength, e.host, &ip);
    const std::string* sni = named ? &host : nullptr;
    const std::string* check = checkCert ? &host : nullptr;
    int r;
    if (e.scheme == TVP_SCHEME_SSL &&
        (r = handshake(c, sni, check, detailSize, detail)) != TVP_SUCCESS)
        return r;
    if ((r = readGreeting(c)) != TVP_SUCCESS) return r;
    if (e.scheme != TVP_SCHEME_TLS) return TVP_SUCCESS;

    if (!(c->flags & FLAG_STARTTLS)) return TVP_E_NOSTARTTLS;
    if ((r = sendBytes(c, "STARTTLS\r\n", 10)) != TVP_SUCCESS) return r;
    c->flags |= TVP_FLAG_PENDING;
    int status = 0;
    if ((r = tvpReadStatus(c, &status)) != TVP_SUCCESS) return r;
    if ((r = skipLine(c)) != TVP_SUCCESS) return r;
    if (status != TVP_OK) return TVP_E_PROTOCOL;
    // Whatever came in plain behind the OK would pass for the server's words under
    // TLS: refuse it.
    if (unread(c) != 0) return fail(c, TVP_E_PROTOCOL);
    c->pos = c->end = 0;
    if ((r = handshake(c, sni, check, detailSize, detail)) != TVP_SUCCESS) return r;
    return readGreeting(c);
}

} // namespace

int tvpConnect(TvpConn** out, const char* endpoint, int checkCert, uint32_t timeoutMs,
               size_t detailSize, char* detail) {
    detailClear(detailSize, detail);
    if (out == nullptr) return TVP_E_INVALID;
    *out = nullptr;
    TvpEndpoint e{};
    if (!tvpParseEndpoint(endpoint, &e)) return TVP_E_INVALID;
    if (timeoutMs == 0) timeoutMs = TVP_TIMEOUT_DEFAULT;
    int socket = -1;
    bool local = false;
    int r;
    try {
        r = openSocket(e, timeoutMs, &socket, &local);
    } catch (const std::bad_alloc&) {
        r = TVP_E_NOMEM;
    }
    if (r != TVP_SUCCESS) return r;
    TvpConn* c = newConn(socket, local);
    if (c == nullptr) {
        close(socket);
        return TVP_E_NOMEM;
    }
    try {
        r = connectSteps(c, e, checkCert, detailSize, detail);
    } catch (const std::bad_alloc&) {
        r = TVP_E_NOMEM;
    }
    if (r != TVP_SUCCESS) {
        tvpClose(c);
        return r;
    }
    *out = c;
    return TVP_SUCCESS;
}

TvpConn* tvpAttach(int socket) {
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    bool local = getsockname(socket, reinterpret_cast<sockaddr*>(&own), &length) == 0 &&
                 own.ss_family == AF_UNIX;
    TvpConn* c = newConn(socket, local);
    if (c == nullptr) close(socket);
    return c;
}

namespace {
int loginSteps(TvpConn* c, const char* user, const char* password);
} // namespace

int tvpLogin(TvpConn* c, const char* user, const char* password) {
    try {
        return loginSteps(c, user, password);
    } catch (const std::bad_alloc&) {
        return c != nullptr ? fail(c, TVP_E_NOMEM) : TVP_E_NOMEM;
    }
}

namespace {
int loginSteps(TvpConn* c, const char* user, const char* password) {
    if (c == nullptr || user == nullptr || password == nullptr || *user == '\0' ||
        *password == '\0')
        return TVP_E_INVALID;
    if (c->flags & TVP_LEVEL_MASK) return TVP_E_REFUSED;
    int r = usable(c);
    if (r != TVP_SUCCESS) return r;
    // Nothing of what came before belongs to the logon.
    c->pos = c->end = 0;
    c->flags |= TVP_FLAG_LINESTART;
    c->flags &= ~TVP_FLAG_PENDING;
    c->queued = 0;
    dropHeld(c);

    if (c->flags & TVP_FLAG_TLS) return loginPlain(c, user, password);

    if ((r = sendBytes(c, "AUTHENTICATE CRAM-MD5\r\n", 23)) != TVP_SUCCESS) return r;
    c->flags |= TVP_FLAG_PENDING;
    // The challenge is the first token of the line ("+" before it allowed); a status
    // word there is the server's answer instead (a refusal of the mechanism).
    TvpToken t{};
    int status = -1;
    for (;;) {
        if ((r = readFirstToken(c, &t)) != TVP_SUCCESS) return r;
        status = statusOf(t);
        if (status == TVP_UNTAGGED) continue;
        break;
    }
    if (status < 0) {
        if (t.type == TVP_TOK_ATOM && t.length == 1 && t.text[0] == '+' &&
            (r = tvpNextToken(c, &t)) != TVP_SUCCESS)
            return r;
        if (t.type != TVP_TOK_ATOM && t.type != TVP_TOK_STRING) return fail(c, TVP_E_PROTOCOL);
        int n = b64Decode(static_cast<int>(t.length), t.text, 0, nullptr);
        if (n < 0) return fail(c, TVP_E_PROTOCOL);
        std::string challenge(static_cast<size_t>(n), '\0');
        b64Decode(static_cast<int>(t.length), t.text, n, challenge.data());
        // base64 of the user, a blank and 32 figures, then CR LF.
        size_t size = (strlen(user) + 33 + 2) / 3 * 4 + 3;
        std::string line;
        try {
            line.resize(size);
        } catch (const std::exception&) {
            return fail(c, TVP_E_NOMEM);
        }
        int m = tvpCramResponse(user, challenge.size(), challenge.data(), password, size - 2,
                                line.data());
        if (m < 0) {
            cryptoWipe(line.data(), line.size());
            return fail(c, TVP_E_NOMEM);
        }
        line.resize(static_cast<size_t>(m));
        line += "\r\n";
        if ((r = sendSecret(c, line)) != TVP_SUCCESS) return r;
    } else {
        finalLine(c, status);
    }
    r = readLogonResult(c, status, &status);
    if (r != TVP_E_REFUSED || status != TVP_NO) return r;
    bool unsupported = false;
    if ((r = refusedAsUnsupported(c, &unsupported)) != TVP_SUCCESS) return r;
    // PLAIN shows the password to whoever reads the connection: only where nobody but
    // the server can (a local socket; TLS connections used PLAIN from the start).
    if (!unsupported || !(c->flags & FLAG_PLAIN) || !(c->flags & FLAG_LOCAL)) return TVP_E_REFUSED;
    return loginPlain(c, user, password);
}
} // namespace

void tvpClose(TvpConn* c) {
    if (c == nullptr) return;
    if (!(c->flags & TVP_FLAG_IOERROR) && c->socket >= 0) {
        if (c->ssl != nullptr) SSL_shutdown(c->ssl); // close_notify, without waiting
        shutdown(c->socket, SHUT_WR);
    }
    if (c->ssl != nullptr) SSL_free(c->ssl);
    ERR_clear_error();
    if (c->socket >= 0) close(c->socket);
    if (c->held.text != nullptr) cryptoWipe(c->held.text, c->held.capacity);
    sbFree(&c->held);
    free(c->buffer);
    free(c->commandSet);
    free(c->user);
    delete c;
}

unsigned tvpFlags(const TvpConn* c) { return c != nullptr ? c->flags : 0; }
const char* tvpUser(const TvpConn* c) { return c != nullptr ? c->user : nullptr; }
int tvpSocket(const TvpConn* c) { return c != nullptr ? c->socket : -1; }

int tvpHasModule(const TvpConn* c, int length, const char* name) {
    if (c == nullptr || c->commandSet == nullptr || name == nullptr) return 0;
    return wordIndex(-1, c->commandSet, length, name) >= 0;
}

/* ---- Reading replies ---- */

int tvpReadStatus(TvpConn* c, int* status) {
    if (c == nullptr || status == nullptr) return TVP_E_INVALID;
    int r = usable(c);
    if (r != TVP_SUCCESS) return r;
    TvpToken t{};
    if ((r = readFirstToken(c, &t)) != TVP_SUCCESS) return r;
    int s = statusOf(t);
    if (s < 0) return fail(c, TVP_E_PROTOCOL);
    finalLine(c, s);
    *status = s;
    return TVP_SUCCESS;
}

int tvpNextToken(TvpConn* c, TvpToken* token) {
    if (c == nullptr || token == nullptr) return TVP_E_INVALID;
    if (c->flags & TVP_FLAG_IOERROR) return TVP_E_LOST;
    if (c->flags & TVP_FLAG_LINESTART) return TVP_E_PROTOCOL;
    TvpScan scan{};
    bool big = false;
    int r = readToken(c, token, &scan, &big);
    if (r != TVP_SUCCESS) return r;
    if (token->type == TVP_TOK_EOL) c->flags |= TVP_FLAG_LINESTART;
    return TVP_SUCCESS;
}

int tvpReadLiteral(TvpConn* c, TvpSizeCallback size, TvpDataCallback data, void* context) {
    if (c == nullptr || data == nullptr) return TVP_E_INVALID;
    if (c->flags & TVP_FLAG_IOERROR) return TVP_E_LOST;
    if (c->flags & TVP_FLAG_LINESTART) return TVP_E_PROTOCOL;
    TvpScan header{};
    for (;;) {
        c->pos += static_cast<uint32_t>(tvpSkipBlanks(c->buffer + c->pos, unread(c), 0));
        int h = unread(c) > 0 && c->buffer[c->pos] != '\r'
                    ? tvpScanLiteralHeader(c->buffer + c->pos, unread(c), &header)
                    : TVP_SCAN_MORE;
        if (h == TVP_SCAN_OK) break;
        // Something else comes next: it stays for tvpNextToken.
        if (h == TVP_SCAN_BAD && c->buffer[c->pos] != '{') return TVP_E_PROTOCOL;
        if (h == TVP_SCAN_BAD) return fail(c, TVP_E_PROTOCOL);
        if (unread(c) >= 2 && c->buffer[c->pos] == '\r') return TVP_E_PROTOCOL; // line end
        int r = receive(c);
        if (r != TVP_SUCCESS) return r;
    }
    c->pos += static_cast<uint32_t>(header.used);
    uint64_t left = header.count;
    if (size != nullptr && !size(context, left)) {
        int r = discard(c, left);
        return r != TVP_SUCCESS ? r : TVP_E_ABORTED;
    }
    // What is not buffered yet comes in receives of up to LITERAL_PIECE bytes, never
    // beyond the literal's end; a block of that size is taken only for large literals.
    std::unique_ptr<char[]> block;
    while (left > 0) {
        const char* piece = c->buffer + c->pos;
        size_t n = unread(c) < left ? unread(c) : static_cast<size_t>(left);
        if (n > 0) {
            c->pos += static_cast<uint32_t>(n);
        } else if (left > c->capacity) {
            if (!block) block.reset(new (std::nothrow) char[LITERAL_PIECE]);
            if (!block) return fail(c, TVP_E_NOMEM);
            n = receiveInto(c, block.get(), left < LITERAL_PIECE ? left : LITERAL_PIECE);
            if (n == 0) return TVP_E_LOST;
            piece = block.get();
        } else {
            int r = receive(c);
            if (r != TVP_SUCCESS) return r;
            continue;
        }
        left -= n;
        if (!data(context, piece, n)) {
            int r = discard(c, left);
            return r != TVP_SUCCESS ? r : TVP_E_ABORTED;
        }
    }
    return TVP_SUCCESS;
}

/* ---- Commands ---- */

namespace {

constexpr int ARG_UNSET = -1;

struct TvpArg {
    uint32_t position = 0; // in the command text
    int kind = ARG_UNSET;  // TVP_ARG_RAW ... TVP_ARG_FILE, or unset
    bool borrowed = false;
    size_t length = 0;
    const char* value = nullptr;
};

} // namespace

struct TvpCmd {
    char* text = nullptr; // with CR LF
    uint32_t length = 0;
    int count = 0;
    TvpArg args[TVP_ARGS_MAX];
};

namespace {

void dropValue(TvpArg& a) {
    if (!a.borrowed) free(const_cast<char*>(a.value));
    a = TvpArg{a.position};
}

// The output of one command, sent in pieces. The text may hold passwords: it is
// wiped before it is freed or reused.
struct Output {
    TvpConn* conn;
    bool hold = false; /* bytes go to the connection's held bytes, not out */
    StrBuf buffer{};
    bool sentAny = false;

    ~Output() {
        // Every byte written was below length until a flush wiped it.
        if (buffer.text != nullptr) cryptoWipe(buffer.text, buffer.length);
        sbFree(&buffer);
    }
    // Room for the whole output (an upper bound), at most a piece and a literal header:
    // the buffer then never moves while it holds bytes (a block left behind by a move
    // would keep them).
    bool start(uint64_t bound) {
        uint64_t room = bound < SEND_PIECE ? bound : SEND_PIECE;
        return sbGrow(&buffer, static_cast<uint32_t>(room) + TVP_LITERAL_DIGITS_MAX + 8) != 0;
    }
    int flush() {
        if (buffer.length == 0) return TVP_SUCCESS;
        sentAny = true;
        int r = TVP_SUCCESS;
        if (!hold)
            r = sendBytes(conn, buffer.text, buffer.length);
        else if (!sbAppend(&conn->held, static_cast<int>(buffer.length), buffer.text))
            r = fail(conn, TVP_E_NOMEM);
        cryptoWipe(buffer.text, buffer.length);
        buffer.length = 0;
        buffer.text[0] = '\0';
        return r;
    }
    // Appends bytes, sending whenever a piece is full.
    int add(size_t length, const char* data) {
        while (length > 0) {
            if (buffer.length >= SEND_PIECE) {
                int r = flush();
                if (r != TVP_SUCCESS) return r;
            }
            size_t room = SEND_PIECE - buffer.length;
            size_t n = length < room ? length : room;
            if (!sbAppend(&buffer, static_cast<int>(n), data)) return nomem();
            data += n;
            length -= n;
        }
        return buffer.length >= SEND_PIECE ? flush() : TVP_SUCCESS;
    }
    // Out of memory after part of the command went out: the server would take the
    // next command as the rest of this one.
    int nomem() { return sentAny ? fail(conn, TVP_E_NOMEM) : TVP_E_NOMEM; }
};

// An open file literal: its descriptor and the size announced.
struct FileArg {
    int fd = -1;
    uint64_t size = 0;
    ~FileArg() {
        if (fd >= 0) close(fd);
    }
};

int openFileArg(const TvpArg& a, FileArg* f) {
    // Owned values are terminated; a borrowed one may not be.
    char* path = strDupN(a.length, a.value);
    if (path == nullptr) return TVP_E_NOMEM;
    if (a.length == 0 || strlen(path) != a.length) {
        free(path);
        return TVP_E_ABORTED;
    }
    f->fd = open(path, O_RDONLY | O_CLOEXEC);
    free(path);
    struct stat st {};
    if (f->fd < 0 || fstat(f->fd, &st) != 0 || S_ISDIR(st.st_mode)) return TVP_E_ABORTED;
    f->size = static_cast<uint64_t>(st.st_size);
    return TVP_SUCCESS;
}

// Sends exactly the announced size of the file; a file that ends early or cannot be
// read leaves the server waiting for bytes that never come: the connection fails.
int sendFile(Output& out, FileArg& f) {
    char piece[SEND_PIECE];
    uint64_t left = f.size;
    while (left > 0) {
        size_t want = left < sizeof piece ? static_cast<size_t>(left) : sizeof piece;
        ssize_t n = read(f.fd, piece, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(out.conn, TVP_E_ABORTED);
        int r = out.add(static_cast<size_t>(n), piece);
        if (r != TVP_SUCCESS) return r;
        left -= static_cast<uint64_t>(n);
    }
    return TVP_SUCCESS;
}

} // namespace

int tvpSimpleCmd(TvpConn* c, int length, const char* text) {
    if (c == nullptr || text == nullptr) return TVP_E_INVALID;
    size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    size_t start = 0;
    auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
    while (start < n && space(text[start]))
        ++start;
    while (n > start && space(text[n - 1]))
        --n;
    if (n == start) return TVP_E_INVALID;
    for (size_t i = start; i < n; ++i)
        if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return TVP_E_INVALID;
    int r = usable(c);
    if (r != TVP_SUCCESS) return r;
    if ((r = drainPending(c)) != TVP_SUCCESS) return r;
    Output out{c};
    if (!out.start(n - start + 2)) return TVP_E_NOMEM;
    if ((r = out.add(n - start, text + start)) != TVP_SUCCESS ||
        (r = out.add(2, "\r\n")) != TVP_SUCCESS || (r = out.flush()) != TVP_SUCCESS)
        return r;
    c->flags |= TVP_FLAG_PENDING;
    return TVP_SUCCESS;
}

TvpCmd* tvpCmdCompile(int length, const char* text) {
    if (text == nullptr) return nullptr;
    size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    if (n > UINT32_MAX - 3) return nullptr;
    TvpCmd* cmd = new (std::nothrow) TvpCmd;
    if (cmd == nullptr) return nullptr;
    cmd->text = static_cast<char*>(malloc(n + 3));
    if (cmd->text == nullptr) {
        delete cmd;
        return nullptr;
    }
    uint32_t out = 0;
    bool quoted = false;
    for (size_t i = 0; i < n; ++i) {
        char ch = text[i];
        if (ch == '"') quoted = !quoted;
        if (ch == '?' && !quoted) {
            if (cmd->count == TVP_ARGS_MAX) {
                tvpCmdFree(cmd);
                return nullptr;
            }
            cmd->args[cmd->count++].position = out;
            continue;
        }
        cmd->text[out++] = ch;
    }
    if (out == 0 || cmd->text[out - 1] != '\n') {
        cmd->text[out++] = '\r';
        cmd->text[out++] = '\n';
    }
    cmd->text[out] = '\0';
    cmd->length = out;
    return cmd;
}

int tvpCmdSetArg(TvpCmd* cmd, int index, int kind, int length, const char* value) {
    if (cmd == nullptr || index < 0 || index >= cmd->count || value == nullptr ||
        (kind & ~(3 | TVP_ARG_BORROWED)) != 0)
        return 2;
    size_t n = length < 0 ? strlen(value) : static_cast<size_t>(length);
    TvpArg& a = cmd->args[index];
    const char* stored = value;
    bool borrowed = (kind & TVP_ARG_BORROWED) != 0;
    if (!borrowed) {
        char* copy = static_cast<char*>(malloc(n + 1));
        if (copy == nullptr) return 1;
        memcpy(copy, value, n);
        copy[n] = '\0';
        stored = copy;
    }
    dropValue(a);
    a.kind = kind & 3;
    a.borrowed = borrowed;
    a.length = n;
    a.value = stored;
    return 0;
}

int tvpCmdSetNum(TvpCmd* cmd, int index, uint64_t number) {
    char text[24];
    int n = snprintf(text, sizeof text, "%" PRIu64, number);
    return tvpCmdSetArg(cmd, index, TVP_ARG_RAW, n, text);
}

void tvpCmdFree(TvpCmd* cmd) {
    if (cmd == nullptr) return;
    for (int i = 0; i < cmd->count; ++i)
        dropValue(cmd->args[i]);
    free(cmd->text);
    delete cmd;
}

namespace {

// Checks and writes out a command: sent now, or held (hold) until the next send or
// receive, behind the commands pending (queue). The unread replies of the commands
// before are dropped first unless the command is queued behind them.
int writeCommand(TvpConn* c, TvpCmd* cmd, bool queue) {
    if (c == nullptr || cmd == nullptr) return TVP_E_INVALID;
    for (int i = 0; i < cmd->count; ++i)
        if (cmd->args[i].kind == ARG_UNSET) return TVP_E_UNSET;
    // Every value is checked before a byte goes out: a raw value must stay one atom and
    // a quoted one one line, or they would change the command the server reads.
    for (int i = 0; i < cmd->count; ++i) {
        const TvpArg& a = cmd->args[i];
        if (a.kind == TVP_ARG_RAW && a.length > 0 && !tvpIsAtom(a.length, a.value))
            return TVP_E_INVALID;
        if (a.kind == TVP_ARG_QUOTED && !tvpIsQuotable(a.length, a.value)) return TVP_E_INVALID;
        if (a.kind == TVP_ARG_QUOTED && a.length > INT32_MAX) return TVP_E_INVALID;
    }
    FileArg files[TVP_ARGS_MAX];
    for (int i = 0; i < cmd->count; ++i) {
        if (cmd->args[i].kind != TVP_ARG_FILE) continue;
        int r = openFileArg(cmd->args[i], &files[i]);
        if (r != TVP_SUCCESS) return r;
    }
    int r = usable(c);
    if (r != TVP_SUCCESS) return r;
    if (!queue && (r = drainPending(c)) != TVP_SUCCESS) return r;

    // An upper bound of the output: quoting at most doubles a value, a literal header
    // takes less than 32 bytes.
    uint64_t bound = cmd->length;
    for (int i = 0; i < cmd->count; ++i) {
        const TvpArg& a = cmd->args[i];
        bound += a.kind == TVP_ARG_QUOTED    ? 2 * uint64_t{a.length} + 2
                 : a.kind == TVP_ARG_FILE    ? files[i].size + 32
                 : a.kind == TVP_ARG_LITERAL ? uint64_t{a.length} + 32
                                             : uint64_t{a.length};
    }
    Output out{c};
    /* A queued command is held back to go out with the next one, unless it is large
     * (or a file) and would only grow the held bytes. */
    out.hold = queue && bound <= SEND_PIECE;
    if (!out.start(bound)) return TVP_E_NOMEM;
    uint32_t done = 0;
    for (int i = 0; i < cmd->count; ++i) {
        const TvpArg& a = cmd->args[i];
        if ((r = out.add(a.position - done, cmd->text + done)) != TVP_SUCCESS) return r;
        done = a.position;
        switch (a.kind) {
        case TVP_ARG_RAW:
            r = out.add(a.length, a.value);
            break;
        case TVP_ARG_QUOTED:
            // Quoting at most doubles the value and adds two quotes; what does not fit
            // goes out first, so that the buffer grows only while it is empty.
            if (out.buffer.length + 2 * a.length + 2 >= out.buffer.capacity &&
                (r = out.flush()) != TVP_SUCCESS)
                break;
            if (!sbAppendQuoted(&out.buffer, static_cast<int>(a.length), a.value)) {
                r = out.nomem();
            } else if (out.buffer.length >= SEND_PIECE) {
                r = out.flush();
            }
            break;
        case TVP_ARG_LITERAL:
            if (!tvpAppendLiteralHeader(&out.buffer, a.length, 1))
                r = out.nomem();
            else
                r = out.add(a.length, a.value);
            break;
        case TVP_ARG_FILE:
            if (!tvpAppendLiteralHeader(&out.buffer, files[i].size, 1))
                r = out.nomem();
            else
                r = sendFile(out, files[i]);
            break;
        }
        if (r != TVP_SUCCESS) return r;
    }
    if ((r = out.add(cmd->length - done, cmd->text + done)) != TVP_SUCCESS ||
        (r = out.flush()) != TVP_SUCCESS)
        return r;
    if (queue && (c->flags & TVP_FLAG_PENDING)) ++c->queued;
    c->flags |= TVP_FLAG_PENDING;
    return TVP_SUCCESS;
}

} // namespace

int tvpCmdSend(TvpConn* c, TvpCmd* cmd) { return writeCommand(c, cmd, false); }

int tvpCmdQueue(TvpConn* c, TvpCmd* cmd) { return writeCommand(c, cmd, true); }

int tvpDrain(TvpConn* c) {
    if (c == nullptr) return TVP_E_INVALID;
    int r = usable(c);
    return r != TVP_SUCCESS ? r : drainPending(c);
}
