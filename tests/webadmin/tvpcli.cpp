// tvpcli -- runs a script of TVP client calls (webadmin/tvp, webadmin/certcheck) and
// prints one result line per call, for the integration tests in Python
// (tests/integration/tvpcli.py drives it). Reads the script from stdin, one call per
// line; values are written with the escapes \\ \r \n \t \0 \xNN and so are the texts
// it prints. Calls and what they print:
//
//   init [CAFILE]                       init RC
//   connect ENDPOINT [nocheck] [timeout=MS] [detail=SIZE]
//                                       connect RC DETAIL
//   login USER PASSWORD                 login RC LEVEL USER
//   status                              status RC STATUS       (* OK NO BYE, or -)
//   token                               token RC TYPE TEXT
//   line                                line RC TYPE:TEXT ...  (tokens up to the line end)
//   reply                               reply RC STATUS        (untagged lines skipped)
//   literal [refuse-size|refuse-data]   literal RC SIZE BYTES SHA256
//   simple TEXT                         simple RC
//   cmd TEMPLATE                        cmd ok | cmd none
//   arg INDEX raw|quoted|literal|file VALUE
//                                       arg RC
//   num INDEX NUMBER                    num RC
//   send                                send RC
//   flags                               flags LEVEL [IOERROR] [PENDING] [CLOSED] [TLS]
//   user                                user NAME | user -
//   module NAME                         module 0|1
//   close                               close
//   certcheck PORT HOST [detail=SIZE]   certcheck VERDICT DETAIL   (TLS to 127.0.0.1:PORT,
//                                       SNI and the check for HOST)
//   sleep MS                            (nothing)
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "common/base/text.h"
#include "common/crypto/crypto.h"
#include "webadmin/tvp/certcheck.h"
#include "webadmin/tvp/tvp.h"

namespace {

// Turns a byte string into one printable ASCII word, so that a result line can be split at its
// spaces again. Control bytes and those from 0x7f up become two hex digits: a NUL prints as \x00,
// and "a b" as a\x20b. The length is passed in because the text may hold NUL bytes.
std::string escape(const char* data, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case ' ':
            out += "\\x20"; // so that every printed text is one word
            break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    // An empty text must still fill its column, so it prints as a dash.
    return out.empty() ? "-" : out;
}

// Undoes the escapes of the script. The words of a call are split at spaces, so "a b" has to be
// passed as a\x20b. \0 takes no further digits: \012 gives a NUL and then "12". An unknown escape
// gives the character itself, which also covers the doubled backslash.
std::string unescape(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept.
        if (in[i] != '\\' || i + 1 == in.size()) {
            out += in[i];
            continue;
        }
        char c = in[++i];
        switch (c) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case '0':
            out += '\0';
            break;
        case 'x':
            // Here i stands on the x, so both digits must lie inside the string. With fewer, the
            // \x is dropped and whatever follows is copied as plain text.
            if (i + 2 < in.size()) {
                out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
                i += 2;
            }
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The table is indexed by the status number, so its order must match the TVP status values.
// Anything outside 0 to 3 gives a dash.
const char* statusName(int s) {
    static const char* const names[] = {"*", "OK", "NO", "BYE"};
    return s >= 0 && s <= 3 ? names[s] : "-";
}

// Indexed by the token type in the same way as statusName; a type outside 0 to 6 prints as a
// question mark.
const char* typeName(int t) {
    static const char* const names[] = {"NONE",    "EOL",  "ATOM", "STRING",
                                        "LITERAL", "OPEN", "CLOSE"};
    return t >= 0 && t <= 6 ? names[t] : "?";
}

// Receiver for tvpReadLiteral: main passes its address as the context and the two static callbacks
// cast it back. A callback returns 0 to refuse, which is why the flags are negated on return.
struct Literal {
    uint64_t size = 0;
    uint64_t bytes = 0;
    std::string data; // kept up to 1 MiB for the digest; larger ones are counted
    std::string digest;
    bool refuseSize = false, refuseData = false;
    static int onSize(void* ctx, uint64_t n) {
        auto* l = static_cast<Literal*>(ctx);
        l->size = n;
        return !l->refuseSize;
    }
    static int onData(void* ctx, const char* d, size_t n) {
        auto* l = static_cast<Literal*>(ctx);
        // Counted before the answer is given, so a refused chunk still shows in the printed byte
        // count.
        l->bytes += n;
        // The limit is tested before the append, so the chunk that crosses 1 MiB is kept whole and
        // later ones are only counted. The digest of such a literal covers just the kept
        // beginning.
        if (l->data.size() < (1u << 20)) l->data.append(d, n);
        return !l->refuseData;
    }
};

// Option "name=value" among the words, or fallback.
std::string option(const std::vector<std::string>& words, const std::string& name,
                   const std::string& fallback) {
    // The equals sign is part of the comparison, so a longer option name with the same start does
    // not match. The first match wins, and its value is returned as written, without unescaping.
    for (const std::string& w : words)
        if (w.compare(0, name.size() + 1, name + "=") == 0) return w.substr(name.size() + 1);
    return fallback;
}

bool has(const std::vector<std::string>& words, const std::string& word) {
    for (const std::string& w : words)
        if (w == word) return true;
    return false;
}

int connectLoopback(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Runs certCheckPeer on a TLS connection of its own, apart from the one main keeps. The host name
// does not choose the address, so a script can ask a local server for any name. Failures before
// the check give "error" and the step instead of a verdict.
std::string certcheck(int port, const std::string& host, size_t detailSize) {
    int s = connectLoopback(port);
    if (s < 0) return "error connect";
    SSL* ssl = tvpTlsSession();
    if (ssl == nullptr) {
        close(s);
        return "error no-context";
    }
    SSL_set_fd(ssl, s);
    SSL_set_tlsext_host_name(ssl, host.c_str());
    std::string out;
    if (SSL_connect(ssl) != 1) {
        out = "error handshake";
    } else {
        // certCheckPeer is told of one byte fewer than there is. With detail=8 the vector has 9
        // bytes, and index 8 must still hold 0x7f afterwards.
        std::vector<char> detail(detailSize + 1, '\x7f'); // a guard byte behind it
        int ok = certCheckPeer(ssl, static_cast<int>(host.size()), host.data(), detailSize,
                               detail.data());
        // With size 0 there is no room even for a terminator, so the buffer is not read as a
        // string.
        out = std::to_string(ok) + " " +
              (detailSize > 0 ? escape(detail.data(), strlen(detail.data())) : "-");
        if (detail[detailSize] != '\x7f') out += " OVERRUN";
        SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the socket with the caller, so freeing the session does not close it.
    SSL_free(ssl);
    close(s);
    return out;
}

} // namespace

int main() {
    // Writing to a connection the peer has closed must come back as a result to print, not kill
    // the process.
    signal(SIGPIPE, SIG_IGN);
    // Both live across script lines: later calls act on whatever the last connect or cmd left
    // here.
    TvpConn* conn = nullptr;
    TvpCmd* cmd = nullptr;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;)
            words.push_back(w);
        if (words.empty()) continue;
        const std::string& op = words[0];
        // A missing word reads as an empty string. Options are looked up in the raw words instead.
        auto arg = [&](size_t i) { return i < words.size() ? unescape(words[i]) : std::string(); };
        std::ostringstream out;
        out << op;
        if (op == "init") {
            out << ' ' << tvpTlsInit(words.size() > 1 ? arg(1).c_str() : nullptr);
        } else if (op == "connect") {
            size_t size = std::stoul(option(words, "detail", "1024"));
            // The same guard byte as in certcheck.
            std::vector<char> detail(size + 1, '\x7f');
            uint32_t timeout = static_cast<uint32_t>(std::stoul(option(words, "timeout", "19000")));
            // The former connection is closed before its pointer is overwritten, so a script may
            // connect repeatedly.
            tvpClose(conn);
            int r = tvpConnect(&conn, arg(1).c_str(), !has(words, "nocheck"), timeout, size,
                               detail.data());
            out << ' ' << r << ' '
                << (size > 0 ? escape(detail.data(), strlen(detail.data())) : "-");
            if (detail[size] != '\x7f') out << " OVERRUN";
        } else if (op == "login") {
            int r = tvpLogin(conn, arg(1).c_str(), arg(2).c_str());
            const char* user = tvpUser(conn);
            out << ' ' << r << ' ' << (tvpFlags(conn) & TVP_LEVEL_MASK) << ' '
                << (user != nullptr ? escape(user, strlen(user)) : "-");
        } else if (op == "status" || op == "reply") {
            int s = -1, r;
            // status reads once, while reply goes on past untagged lines. For the lines *, * and
            // OK, status prints * and reply prints OK. A failed read ends the loop too, and its
            // code is the one printed.
            do {
                r = tvpReadStatus(conn, &s);
            } while (op == "reply" && r == TVP_SUCCESS && s == TVP_UNTAGGED);
            out << ' ' << r << ' ' << (r == TVP_SUCCESS ? statusName(s) : "-");
        } else if (op == "token") {
            TvpToken t{};
            int r = tvpNextToken(conn, &t);
            out << ' ' << r << ' ' << (r == TVP_SUCCESS ? typeName(t.type) : "-") << ' '
                << (r == TVP_SUCCESS ? escape(t.text, t.length) : "-");
        } else if (op == "line") {
            int r;
            std::string tokens;
            // The end-of-line token is consumed but not printed. After a failure the tokens read
            // so far still follow the code, showing how far the line got.
            for (;;) {
                TvpToken t{};
                r = tvpNextToken(conn, &t);
                if (r != TVP_SUCCESS || t.type == TVP_TOK_EOL) break;
                tokens += std::string(" ") + typeName(t.type) + ":" + escape(t.text, t.length);
            }
            out << ' ' << r << tokens;
        } else if (op == "literal") {
            Literal l;
            l.refuseSize = has(words, "refuse-size");
            l.refuseData = has(words, "refuse-data");
            int r = tvpReadLiteral(conn, Literal::onSize, Literal::onData, &l);
            unsigned char digest[CRYPTO_SHA256_SIZE];
            char hex[2 * CRYPTO_SHA256_SIZE + 1];
            cryptoSha256(l.data.size(), l.data.data(), digest);
            cryptoHex(sizeof digest, digest, hex);
            out << ' ' << r << ' ' << l.size << ' ' << l.bytes << ' ' << hex;
        } else if (op == "simple") {
            // Takes the rest of the line instead of one word, so plain spaces inside the text
            // survive.
            std::string text = line.substr(line.find("simple") + 6);
            text = unescape(text);
            out << ' ' << tvpSimpleCmd(conn, static_cast<int>(text.size()), text.data());
        } else if (op == "cmd") {
            // The old template is freed first and cmd is reassigned at once, to null if compiling
            // fails, so it is not freed twice.
            tvpCmdFree(cmd);
            std::string text = unescape(line.substr(line.find("cmd") + 4));
            cmd = tvpCmdCompile(static_cast<int>(text.size()), text.data());
            out << (cmd != nullptr ? " ok" : " none");
        } else if (op == "arg") {
            static const char kinds[] = "raw quoted literal file";
            int kind = wordIndex(-1, kinds, -1, words.size() > 2 ? words[2].c_str() : "");
            // The value is a single word, so its spaces must be escaped. Its length is passed
            // along, which lets it contain NUL bytes.
            std::string value = arg(3);
            out << ' '
                << tvpCmdSetArg(cmd, std::stoi(words.at(1)), kind, static_cast<int>(value.size()),
                                value.data());
        } else if (op == "num") {
            out << ' ' << tvpCmdSetNum(cmd, std::stoi(words.at(1)), std::stoull(words.at(2)));
        } else if (op == "send") {
            out << ' ' << tvpCmdSend(conn, cmd);
        } else if (op == "flags") {
            unsigned f = tvpFlags(conn);
            out << ' ' << (f & TVP_LEVEL_MASK);
            if (f & TVP_FLAG_IOERROR) out << " IOERROR";
            if (f & TVP_FLAG_PENDING) out << " PENDING";
            if (f & TVP_FLAG_CLOSED) out << " CLOSED";
            if (f & TVP_FLAG_TLS) out << " TLS";
        } else if (op == "user") {
            const char* user = tvpUser(conn);
            out << ' ' << (user != nullptr ? escape(user, strlen(user)) : "-");
        } else if (op == "module") {
            std::string name = arg(1);
            out << ' ' << tvpHasModule(conn, static_cast<int>(name.size()), name.data());
        } else if (op == "close") {
            tvpClose(conn);
            // Cleared so that the close at the end of the run does not get the same connection
            // again.
            conn = nullptr;
        } else if (op == "certcheck") {
            size_t size = std::stoul(option(words, "detail", "1024"));
            out << ' ' << certcheck(std::stoi(words.at(1)), arg(2), size);
        } else if (op == "sleep") {
            usleep(static_cast<useconds_t>(std::stoul(words.at(1)) * 1000));
            // Prints no result line, so the driver must not wait for one.
            continue;
        } else {
            out << " unknown";
        }
        // endl flushes, so a driver that waits for each answer before sending the next call does
        // not hang on buffered output.
        std::cout << out.str() << std::endl;
    }
    // The TLS state goes last, after the connection that may use it.
    tvpCmdFree(cmd);
    tvpClose(conn);
    tvpTlsDone();
    return 0;
}
