// tvpbench -- the TVP client (webadmin/tvp) against a raw socket client speaking the same
// bytes to the same small server on loopback.
//
//   tvpbench serve PORT          a TVP responder: greeting, any CRAM-MD5 response
//                                accepted, "SET USER ..." answered with a user's
//                                settings, "VCARD ..." with a literal of LITERAL bytes
//   tvpbench pingpong PORT N     N "SET USER ?" round trips, through the TVP client
//                                ("tvp") and as a raw ping-pong of the same bytes
//                                ("raw"), alternately, ROUNDS rounds each
//   tvpbench literal PORT        the VCARD literal read through tvpReadLiteral ("tvp")
//                                and by plain receives into 64 KiB ("raw"), alternately
//
// Environment: ROUNDS (7), LITERAL (10485760 bytes). Prints one line per round and the
// medians with their spread; run.sh starts the server and the clients on cores of
// their own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "webadmin/tvp/tvp.h"

namespace {

// The last line of this text is what rawLogon waits for, so changing it here means changing it
// there too.
const char GREETING[] =
    "* COMMAND-SET \"AB SPAMCHK BanIP\"\r\n* SASL \"CRAM-MD5\"\r\nOK \"ready\"\r\n";
const char COMMAND[] = "SET USER \"bench@example.org\"\r\n";
// Six untagged lines and a closing OK, 138 bytes in all. rawPingPong counts bytes up to this
// length, while tvpPingPong parses the lines, so both take in the same reply.
const char SETTINGS[] = "* FLAGS \"ADMIN VCEDIT\"\r\n* LIMIT 102400\r\n* USED 2048\r\n"
                        "* COPYTO \"archive@example.org\"\r\n* DEPTHMAX 5\r\n"
                        "* LOGINTIME \"2026-12-01 10:00:00\"\r\nOK\r\n";

// Read in the server process to build the literal and in the client to know how much to expect, so
// LITERAL must be the same for both: tvpLiteral exits when the sizes differ, and rawLiteral counts
// its receives against this value.
size_t literalSize() {
    const char* v = getenv("LITERAL");
    return v != nullptr ? strtoull(v, nullptr, 10) : 10485760;
}

int rounds() {
    const char* v = getenv("ROUNDS");
    return v != nullptr ? atoi(v) : 7;
}

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A send may take only part of the data, above all with a large literal, so the loop moves on by
// what was taken. False means that the connection is of no further use; part of the data may have
// gone out.
bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int dial(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        perror("connect");
        exit(2);
    }
    // Without this, Nagle's algorithm could hold back a small write until earlier data is
    // acknowledged, and the round trips would measure that wait.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/* ---- the server ---- */

void serveOne(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Built once per connection, before the greeting goes out, so no timed request pays for it.
    // Each connection holds its own copy.
    std::string literal = "OK {" + std::to_string(literalSize()) + "}\r\n";
    literal.append(literalSize(), 'v');
    literal += "\r\n";
    if (!sendAll(fd, GREETING, strlen(GREETING))) return;
    std::string in;
    char buf[65536];
    for (;;) {
        size_t eol;
        // Bytes after the first line end stay in the buffer for the next pass, so a command split
        // over several receives, or two commands in one, are both handled.
        while ((eol = in.find("\r\n")) == std::string::npos) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        std::string line = in.substr(0, eol);
        in.erase(0, eol + 2);
        const char* reply = "OK\r\n";
        size_t length = 4;
        // The response to the challenge is a bare line with no command word, so it is recognised
        // by having no space; its content is not checked. Any other line without a space that does
        // not start with AUTHENTICATE gets the same answer, and lines matching no branch get a
        // plain OK.
        if (line.rfind("AUTHENTICATE CRAM-MD5", 0) == 0) {
            reply = "PDEyMzQ1QGJlbmNoPg==\r\n";
            length = strlen(reply);
        } else if (line.rfind("AUTHENTICATE", 0) != 0 && line.find(' ') == std::string::npos) {
            reply = "* USER admin \"bench@example.org\"\r\nOK\r\n"; // the CRAM-MD5 response
            length = strlen(reply);
        } else if (line.rfind("SET USER", 0) == 0) {
            reply = SETTINGS;
            length = strlen(SETTINGS);
        } else if (line.rfind("VCARD", 0) == 0) {
            reply = literal.data();
            length = literal.size();
        }
        if (!sendAll(fd, reply, length)) return;
    }
}

int serve(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || listen(s, 64) != 0) {
        perror("bind");
        return 2;
    }
    // Printed only once the socket listens, so whoever waits for this line can connect. The flush
    // is needed because output to a pipe or file is buffered and the loop below never returns.
    printf("serving\n");
    fflush(stdout);
    for (;;) {
        int fd = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // One thread per connection, as a benchmark client keeps two open at once. The descriptor
        // is copied into the thread, which closes it whichever way serveOne returns.
        std::thread([fd] {
            serveOne(fd);
            close(fd);
        }).detach();
    }
}

/* ---- the clients ---- */

TvpConn* logon(int port) {
    TvpConn* c = nullptr;
    char detail[1024];
    std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    int r = tvpConnect(&c, endpoint.c_str(), 0, 19000, sizeof detail, detail);
    if (r == TVP_SUCCESS) r = tvpLogin(c, "bench@example.org", "password");
    if (r != TVP_SUCCESS) {
        fprintf(stderr, "tvp: connect and logon: %d %s\n", r, detail);
        exit(2);
    }
    return c;
}

// Round trips per second through the client: compile once, send, read every line's
// tokens as a page does.
double tvpPingPong(TvpConn* c, int n) {
    TvpCmd* cmd = tvpCmdCompile(-1, "SET USER ?");
    tvpCmdSetArg(cmd, 0, TVP_ARG_QUOTED, -1, "bench@example.org");
    double t0 = now();
    for (int i = 0; i < n; ++i) {
        if (tvpCmdSend(c, cmd) != TVP_SUCCESS) exit(3);
        for (;;) {
            int status = -1;
            if (tvpReadStatus(c, &status) != TVP_SUCCESS) exit(3);
            // An untagged line is read to its end before the next status; the first status of
            // another kind ends the reply. With SETTINGS that makes seven status reads per round
            // trip.
            if (status != TVP_UNTAGGED) break;
            TvpToken t{};
            do {
                if (tvpNextToken(c, &t) != TVP_SUCCESS) exit(3);
            } while (t.type != TVP_TOK_EOL);
        }
    }
    double t = now() - t0;
    tvpCmdFree(cmd);
    return n / t;
}

// The same bytes by hand: send the command, receive until the whole known reply came.
double rawPingPong(int fd, int n) {
    // Enough to find the end of the reply without parsing, since the server sends nothing more
    // until the next command. The content is not compared.
    const size_t want = strlen(SETTINGS);
    char buf[4096];
    double t0 = now();
    for (int i = 0; i < n; ++i) {
        if (!sendAll(fd, COMMAND, strlen(COMMAND))) exit(3);
        size_t got = 0;
        while (got < want) {
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) exit(3);
            got += static_cast<size_t>(r);
        }
    }
    return n / (now() - t0);
}

// Counts the literal's bytes and drops them, so the timing holds the client's reading and not the
// cost of storing 10 MB.
int countBytes(void* ctx, const char*, size_t n) {
    *static_cast<uint64_t*>(ctx) += n;
    return 1;
}

double tvpLiteral(TvpConn* c) {
    uint64_t got = 0;
    double t0 = now();
    if (tvpSimpleCmd(c, -1, "VCARD \"bench@example.org\"") != TVP_SUCCESS) exit(3);
    int status = -1;
    if (tvpReadStatus(c, &status) != TVP_SUCCESS || status != TVP_OK) exit(3);
    if (tvpReadLiteral(c, nullptr, countBytes, &got) != TVP_SUCCESS || got != literalSize())
        exit(3);
    double t = now() - t0;
    // The line end after the literal is read outside the timed part, but it must be read, or the
    // next round would begin in the middle of this reply.
    TvpToken tok{};
    if (tvpNextToken(c, &tok) != TVP_SUCCESS || tok.type != TVP_TOK_EOL) exit(3);
    return got / t / 1e6;
}

double rawLiteral(int fd) {
    std::string header = "OK {" + std::to_string(literalSize()) + "}\r\n";
    // Header, literal and closing CRLF: by default 15 + 10485760 + 2 = 10485777 bytes. The rate
    // below counts the literal alone, in units of 1e6 bytes, as tvpLiteral does.
    const size_t want = header.size() + literalSize() + 2;
    std::vector<char> buf(65536);
    double t0 = now();
    if (!sendAll(fd, "VCARD \"bench@example.org\"\r\n", 27)) exit(3);
    size_t got = 0;
    while (got < want) {
        ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) exit(3);
        got += static_cast<size_t>(r);
    }
    return literalSize() / (now() - t0) / 1e6;
}

// Raw client: past the greeting and a logon, so both clients start from the same point.
int rawLogon(int port) {
    int fd = dial(port);
    char buf[4096];
    std::string seen;
    // Receives until the given text has come, then drops all that was read. Nothing of a later
    // reply is lost, because the server answers only when the next command is sent.
    auto until = [&](const char* end) {
        while (seen.find(end) == std::string::npos) {
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) exit(3);
            seen.append(buf, static_cast<size_t>(r));
        }
        seen.clear();
    };
    until("OK \"ready\"\r\n");
    sendAll(fd, "AUTHENTICATE CRAM-MD5\r\n", 23);
    until("\r\n");
    sendAll(fd, "response\r\n", 10);
    // The reply has an untagged line first, so waiting for a mere line end could leave its OK to
    // be counted in the first measurement.
    until("OK\r\n");
    return fd;
}

// The vectors are copies because median sorts them; that sorting is also what makes front and back
// the lowest and highest round in the output. Seven rounds give the fourth value, an even number
// the upper of the two middle ones. Medians of 45000 and 50000 give a ratio of 0.90, which meets a
// target of 0.8. The verdict is only printed and does not change the exit status.
void report(const char* what, const char* unit, std::vector<double> tvp, std::vector<double> raw,
            double target) {
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    double mt = median(tvp), mr = median(raw);
    printf("%s: tvp median %.0f %s (%.0f-%.0f), raw median %.0f %s (%.0f-%.0f), ratio %.2f "
           "(target >= %.1f: %s)\n",
           what, mt, unit, tvp.front(), tvp.back(), mr, unit, raw.front(), raw.back(), mt / mr,
           target, mt / mr >= target ? "met" : "NOT met");
}

} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc < 3) {
        fprintf(stderr, "usage: tvpbench serve|pingpong|literal PORT [N]\n");
        return 2;
    }
    std::string mode = argv[1];
    int port = atoi(argv[2]);
    if (mode == "serve") return serve(port);
    // Both connections are logged on before any timing and serve all rounds, so connecting and
    // authenticating stay out of the figures.
    TvpConn* c = logon(port);
    int raw = rawLogon(port);
    std::vector<double> t, r;
    if (mode == "pingpong") {
        int n = argc > 3 ? atoi(argv[3]) : 20000;
        // A tenth of a round for each client, 2000 round trips by default, with the results
        // dropped. The rounds then alternate, so that a drift in the machine's speed touches both
        // clients alike.
        tvpPingPong(c, n / 10); // warm-up
        rawPingPong(raw, n / 10);
        for (int i = 0; i < rounds(); ++i) {
            t.push_back(tvpPingPong(c, n));
            r.push_back(rawPingPong(raw, n));
            printf("round %d: tvp %.0f rt/s, raw %.0f rt/s\n", i + 1, t.back(), r.back());
        }
        report("SET USER round trips", "rt/s", t, r, 0.8);
    } else if (mode == "literal") {
        tvpLiteral(c);
        rawLiteral(raw);
        for (int i = 0; i < rounds(); ++i) {
            t.push_back(tvpLiteral(c));
            r.push_back(rawLiteral(raw));
            printf("round %d: tvp %.0f MB/s, raw %.0f MB/s\n", i + 1, t.back(), r.back());
        }
        report("10 MB literal", "MB/s", t, r, 0.7);
    }
    tvpClose(c);
    close(raw);
    return 0;
}
