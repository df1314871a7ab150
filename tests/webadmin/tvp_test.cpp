// Unit tests of webadmin/tvp over a socket pair: the peer end is written and read by
// the test, the client end is a TvpConn made with tvpAttach. Reading replies (status,
// tokens, literals, draining, BYE, failures that end the connection), compiled
// commands and what goes on the wire, endpoints, and the CRAM-MD5 response. Connecting,
// greetings, TLS and logon run against the scripted server in
// tests/integration/test_tvp.py.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "webadmin/tvp/tvp.h"

namespace {

// A client connection and the peer's end of the socket pair.
class Pair {
public:
    Pair() {
        // Writing to a socket whose other end is gone would raise SIGPIPE and kill the whole test
        // program; with it ignored, write returns an error the caller can handle.
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
        // One end stays here as peer_, the other goes to tvpAttach. The destructor closes peer_
        // itself and leaves the client's descriptor to tvpClose.
        peer_ = fds[0];
        timeval tv{5, 0}; // a test that waits for bytes that never come fails, not hangs
        setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        conn_ = tvpAttach(fds[1]);
    }
    ~Pair() {
        // The join comes first because the thread writes to peer_, and because destroying a
        // std::thread that is still joinable ends the program.
        if (writer_.joinable()) writer_.join();
        tvpClose(conn_);
        if (peer_ >= 0) close(peer_);
    }
    TvpConn* conn() { return conn_; }

    // Writes bytes from the peer (in a thread, so that large replies cannot block).
    void say(std::string bytes) {
        if (writer_.joinable()) writer_.join();
        writer_ = std::thread([this, b = std::move(bytes)] {
            size_t done = 0;
            while (done < b.size()) {
                // write may take only part of the bytes, so done moves on by what was accepted and
                // the loop offers the rest. An error ends the thread without a report; the test
                // then notices the bytes it lacks.
                ssize_t n = write(peer_, b.data() + done, b.size() - done);
                if (n <= 0) return;
                done += static_cast<size_t>(n);
            }
        });
        // The call returns only when the writing has ended, so a later client read finds the bytes
        // already in the socket.
        writer_.join();
    }
    // The peer stops writing.
    void hangUp() { shutdown(peer_, SHUT_WR); }
    // What the client sent so far: reads until at least want bytes came, then until
    // nothing more comes for a moment.
    std::string heard(size_t want = 0) {
        std::string got;
        char buf[65536];
        for (;;) {
            pollfd p{peer_, POLLIN, 0};
            // Up to 5 seconds are allowed while fewer than want bytes have come, then 20 ms of
            // silence end the loop. With want at 0 a silent client costs 20 ms and yields "",
            // which is how the tests show that nothing was sent.
            if (poll(&p, 1, got.size() < want ? 5000 : 20) <= 0) break;
            ssize_t n = read(peer_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    int peer() const { return peer_; }

private:
    int peer_ = -1;
    TvpConn* conn_ = nullptr;
    std::thread writer_;
};

std::string text(const TvpToken& t) { return std::string(t.text, t.length); }

// Reads the rest of the line as "TYPE:text" words joined by blanks, up to its end.
std::string restOfLine(TvpConn* c) {
    // The token type is used as the index, so the order here must match the values of the TVP_TOK_
    // constants. The last two entries are the parentheses, which carry no text in the result.
    static const char* const names[] = {"NONE", "EOL", "ATOM", "STR", "LIT", "(", ")"};
    std::string out;
    for (;;) {
        TvpToken t{};
        int r = tvpNextToken(c, &t);
        // A failure becomes part of the returned string, so a comparison with the expected words
        // fails and shows both the words read so far and the result code.
        if (r != TVP_SUCCESS) return out + " error " + std::to_string(r);
        if (t.type == TVP_TOK_EOL) return out;
        if (!out.empty()) out += ' ';
        out += names[t.type];
        if (t.type == TVP_TOK_ATOM || t.type == TVP_TOK_STRING || t.type == TVP_TOK_LITERAL)
            out += ":" + text(t);
    }
}

/* ---- Endpoints and the logon response ---- */

TEST(Tvp, Endpoints) {
    // The rows fix the rules: the scheme is matched without regard to case and defaults to TCP,
    // brackets and outer blanks are dropped from the host, and a name that starts with a backslash
    // has no port and reports 0. Otherwise a host and a port from 1 to 65535 are needed, with
    // nothing after the figures.
    struct Case {
        const char* in;
        int ok;
        int scheme;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:8100", 1, TVP_SCHEME_TCP, "127.0.0.1", 8100},
        {"tcp://mail.example.org:8100", 1, TVP_SCHEME_TCP, "mail.example.org", 8100},
        {"SSL://[10.0.0.1]:993", 1, TVP_SCHEME_SSL, "10.0.0.1", 993},
        {"Tls://host:1", 1, TVP_SCHEME_TLS, "host", 1},
        {"\\socket\\tvp", 1, TVP_SCHEME_TCP, "\\socket\\tvp", 0},
        {"ssl://\\socket\\tvp", 1, TVP_SCHEME_SSL, "\\socket\\tvp", 0},
        {" host:25 ", 1, TVP_SCHEME_TCP, "host", 25},
        {"ftp://host:21", 0, 0, nullptr, 0}, // "ftp" is a host, "//host:21" no port
        {"tcp://", 0, 0, nullptr, 0},
        {":8100", 0, 0, nullptr, 0},
        {"host:0", 0, 0, nullptr, 0},
        {"host:70000", 0, 0, nullptr, 0},
        {"host:25x", 0, 0, nullptr, 0},
        {"", 0, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        TvpEndpoint e{};
        ASSERT_EQ(c.ok, tvpParseEndpoint(c.in, &e)) << c.in;
        // For a refused address only the return value is compared; the other columns of such a row
        // are fillers.
        if (!c.ok) continue;
        EXPECT_EQ(c.scheme, e.scheme) << c.in;
        EXPECT_EQ(c.host, std::string(e.host, static_cast<size_t>(e.hostLength))) << c.in;
        EXPECT_EQ(c.port, e.port) << c.in;
    }
}

TEST(Tvp, CramMd5ResponseIsTheRfc2195Vector) {
    const char challenge[] = "<1896.697170952@postoffice.reston.mci.net>";
    char out[128];
    int n =
        tvpCramResponse("tim", strlen(challenge), challenge, "tanstaaftanstaaf", sizeof out, out);
    // RFC 2195: "tim b913a602c7eda7a495b4e6e7334d3890", base64-encoded.
    EXPECT_STREQ("dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw", out);
    // "tim", a blank and 32 hex digits are 36 bytes, which base64 turns into 48 characters. The
    // result does not count the terminator, so a buffer of 48 is one byte short and gives -1
    // below.
    EXPECT_EQ(48, n);
    EXPECT_EQ(-1, tvpCramResponse("tim", strlen(challenge), challenge, "tanstaaftanstaaf", 48,
                                  out)); // no room for the terminator
}

/* ---- Reading replies ---- */

TEST(Tvp, StatusesTokensAndLineEnds) {
    Pair p;
    // On the wire the string is "A\"B\\C", which decodes to A"B\C. The three bytes of the literal
    // are a, CR and LF, so that line end is data and the reply goes on with ( x ) up to the next
    // CR LF.
    p.say("* FLAGS \"A\\\"B\\\\C\"\r\n"
          "* LIT {3}\r\na\r\n ( x ) \r\n"
          "\r\n" // an empty line between replies is skipped
          "* lone\rCR\r\n"
          "OK (DONE) \"text\"\r\n");
    TvpConn* c = p.conn();
    int s = -1;
    ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(c, &s));
    EXPECT_EQ(TVP_UNTAGGED, s);
    EXPECT_EQ("ATOM:FLAGS STR:A\"B\\C", restOfLine(c));
    TvpToken t{};
    // Reading past the end of a line is refused without harm to the connection: the next status is
    // read normally, and the flag check at the end finds no I/O error.
    EXPECT_EQ(TVP_E_PROTOCOL, tvpNextToken(c, &t)) << "the line has ended";
    ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(c, &s));
    EXPECT_EQ("ATOM:LIT LIT:a\r\n ( ATOM:x )", restOfLine(c));
    ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(c, &s));
    // A CR with no LF behind it does not end the line; it separates two atoms, as a blank would.
    EXPECT_EQ("ATOM:lone ATOM:CR", restOfLine(c));
    ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(c, &s));
    EXPECT_EQ(TVP_OK, s);
    EXPECT_EQ("( ATOM:DONE ) STR:text", restOfLine(c));
    EXPECT_EQ(0u, tvpFlags(c) & TVP_FLAG_IOERROR);
}

TEST(Tvp, StatusWordsAndBadFirstTokens) {
    // A status must be an atom and one of the known words in full, in any case. A quoted "OK", a
    // literal holding OK, the longer word OKAY and a leading bare LF all fail.
    struct Case {
        const char* reply;
        int result;
        int status;
    } cases[] = {
        {"ok\r\n", TVP_SUCCESS, TVP_OK},        {"No x\r\n", TVP_SUCCESS, TVP_NO},
        {"* x\r\n", TVP_SUCCESS, TVP_UNTAGGED}, {"+ go on\r\n", TVP_E_PROTOCOL, -1},
        {"\"OK\"\r\n", TVP_E_PROTOCOL, -1},     {"{2}\r\nOK\r\n", TVP_E_PROTOCOL, -1},
        {"OKAY\r\n", TVP_E_PROTOCOL, -1},       {"\nOK\r\n", TVP_E_PROTOCOL, -1},
    };
    for (const Case& k : cases) {
        // Each row needs a fresh pair, because a bad first token fails the connection for good.
        Pair p;
        p.say(k.reply);
        int s = -1;
        EXPECT_EQ(k.result, tvpReadStatus(p.conn(), &s)) << k.reply;
        // s starts at -1 and the failing rows expect -1, so this also checks that a failed read
        // leaves the caller's status alone.
        EXPECT_EQ(k.status, s) << k.reply;
        if (k.result != TVP_SUCCESS) {
            EXPECT_NE(0u, tvpFlags(p.conn()) & TVP_FLAG_IOERROR) << k.reply;
            EXPECT_EQ(TVP_E_LOST, tvpReadStatus(p.conn(), &s))
                << "a failed connection stays failed";
        }
    }
}

TEST(Tvp, ByeClosesForEveryLaterCall) {
    Pair p;
    p.say("* BYE idle too long\r\nBYE \"bye\"\r\n");
    TvpConn* c = p.conn();
    int s = -1;
    ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(c, &s));
    EXPECT_EQ(TVP_UNTAGGED, s) << "an untagged BYE word is data";
    // The words "idle too long" were not read. tvpReadStatus skips what is left of the current
    // line before it looks for the next status.
    ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(c, &s));
    EXPECT_EQ(TVP_BYE, s);
    EXPECT_EQ("STR:bye", restOfLine(c)) << "the text of the BYE line stays readable";
    EXPECT_NE(0u, tvpFlags(c) & TVP_FLAG_CLOSED);
    // The closed state is tested through a read, a simple command and a compiled one, since each
    // has its own way in. The empty heard at the end shows that neither command reached the wire.
    EXPECT_EQ(TVP_E_BYE, tvpReadStatus(c, &s));
    EXPECT_EQ(TVP_E_BYE, tvpSimpleCmd(c, -1, "NOOP"));
    TvpCmd* cmd = tvpCmdCompile(-1, "SET USER ?");
    ASSERT_EQ(0, tvpCmdSetArg(cmd, 0, TVP_ARG_QUOTED, -1, "a@b"));
    EXPECT_EQ(TVP_E_BYE, tvpCmdSend(c, cmd));
    tvpCmdFree(cmd);
    EXPECT_EQ("", p.heard());
}

TEST(Tvp, LostConnection) {
    Pair p;
    p.say("* half");
    p.hangUp();
    int s = -1;
    // "* " is complete, so the status can be read. "half" has no delimiter after it, so the client
    // cannot know whether the atom is finished and reports the loss instead of a shortened word.
    ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(p.conn(), &s));
    TvpToken t{};
    EXPECT_EQ(TVP_E_LOST, tvpNextToken(p.conn(), &t));
    EXPECT_NE(0u, tvpFlags(p.conn()) & TVP_FLAG_IOERROR);
    EXPECT_EQ(TVP_E_LOST, tvpSimpleCmd(p.conn(), -1, "NOOP"));
}

// Receiving callbacks for tvpReadLiteral.
struct Sink {
    // The starting value shows whether the size callback ran at all, as none of the literals used
    // here has that length.
    uint64_t announced = UINT64_MAX;
    std::string data;
    int pieces = 0;
    uint64_t refuseSize = UINT64_MAX; // the size callback refuses this count and more
    size_t refuseAfter = SIZE_MAX;    // the data callback refuses once this much came
    static int size(void* ctx, uint64_t n) {
        Sink* s = static_cast<Sink*>(ctx);
        s->announced = n;
        // The result is a yes or no: non-zero lets the literal come, zero refuses it before any
        // data is delivered.
        return n < s->refuseSize;
    }
    static int take(void* ctx, const char* bytes, size_t n) {
        Sink* s = static_cast<Sink*>(ctx);
        // The piece is stored before the limit is tested, so data may hold more than refuseAfter
        // bytes when the callback refuses.
        s->data.append(bytes, n);
        ++s->pieces;
        return s->data.size() < s->refuseAfter;
    }
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // The term i / 251 shifts the sequence, which would otherwise repeat every 26 bytes and could
    // hide a piece lost or doubled. For i = 251 it gives (1757 + 1) % 26 = 16, a 'q', where the
    // plain sequence has 'p'. Only the letters a to z occur, so the data needs no escaping.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

TEST(Tvp, LargeLiteralIsTooBigForATokenButStreams) {
    const std::string big = pattern(70000);
    Pair p;
    p.say("OK {70000}\r\n" + big + " tail\r\n* next\r\n");
    TvpConn* c = p.conn();
    int s = -1;
    ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(c, &s));
    TvpToken t{};
    // Only the token call is refused. The literal's length is known, so the reader can stay in
    // front of it and tvpReadLiteral can still fetch it.
    EXPECT_EQ(TVP_E_PROTOCOL, tvpNextToken(c, &t));
    EXPECT_EQ(0u, tvpFlags(c) & TVP_FLAG_IOERROR) << "the literal is left for tvpReadLiteral";
    Sink sink;
    ASSERT_EQ(TVP_SUCCESS, tvpReadLiteral(c, Sink::size, Sink::take, &sink));
    EXPECT_EQ(70000u, sink.announced);
    EXPECT_TRUE(sink.data == big) << "the bytes differ";
    // More than one piece shows that the bytes are handed on as they come and not gathered into
    // one block first.
    EXPECT_LT(1, sink.pieces);
    EXPECT_EQ("ATOM:tail", restOfLine(c));
    ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(c, &s));
    EXPECT_EQ(TVP_UNTAGGED, s);
}

TEST(Tvp, LiteralCases) {
    struct Case {
        const char* name;
        std::string reply; // after "OK"
        int result;
        std::string data;
        // True where the call must also fail the connection. A readable token of the wrong kind
        // leaves it usable, but after a broken header nobody can tell where the data ends.
        bool failed;
    } cases[] = {
        {"empty literal", " {0}\r\n\r\n", TVP_SUCCESS, "", false},
        {"non-synchronising form", " {2+}\r\nab\r\n", TVP_SUCCESS, "ab", false},
        {"quoted string is not a literal", " \"key\"\r\n", TVP_E_PROTOCOL, "", false},
        {"line end is not a literal", " \r\n", TVP_E_PROTOCOL, "", false},
        {"broken header", " {12x}\r\n", TVP_E_PROTOCOL, "", true},
        {"count past 64 bits", " {18446744073709551616}\r\n", TVP_E_PROTOCOL, "", true},
        {"21 figures", " {000000000000000000001}\r\nx", TVP_E_PROTOCOL, "", true},
    };
    for (const Case& k : cases) {
        Pair p;
        p.say("OK" + k.reply);
        int s = -1;
        ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(p.conn(), &s)) << k.name;
        Sink sink;
        // The size callback may be null; the data callback then takes the literal without being
        // asked about its length. The rows for 2 to the power of 64, one more than a uint64_t
        // holds, and for 21 figures, though their value is just 1, are refused on the header
        // alone.
        EXPECT_EQ(k.result, tvpReadLiteral(p.conn(), nullptr, Sink::take, &sink)) << k.name;
        EXPECT_EQ(k.data, sink.data) << k.name;
        EXPECT_EQ(k.failed, (tvpFlags(p.conn()) & TVP_FLAG_IOERROR) != 0) << k.name;
    }
}

TEST(Tvp, RefusedLiteralIsSkippedAndTheConnectionStaysInStep) {
    // The announced 100006 bytes are these 100000 plus the six of CR LF, OK, CR LF. The CR LF
    // after them ends the first reply's line, and the NO line follows.
    const std::string big = pattern(100000);
    for (int refuseBySize = 0; refuseBySize < 2; ++refuseBySize) {
        Pair p;
        // The literal holds a line that looks like a final reply.
        p.say("OK {100006}\r\n" + big + "\r\nOK\r\n\r\nNO (NEXT)\r\n");
        int s = -1;
        ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(p.conn(), &s));
        Sink sink;
        // The size callback refuses 100006 because it is at least 100000, before any byte is
        // delivered. The data callback refuses on its first piece of 10 bytes or more, with most
        // of the literal still unread. Both ways the rest must be skipped by count, not by looking
        // for a line end.
        if (refuseBySize)
            sink.refuseSize = 100000;
        else
            sink.refuseAfter = 10;
        EXPECT_EQ(TVP_E_ABORTED, tvpReadLiteral(p.conn(), Sink::size, Sink::take, &sink));
        EXPECT_EQ(0u, tvpFlags(p.conn()) & TVP_FLAG_IOERROR);
        ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(p.conn(), &s));
        EXPECT_EQ(TVP_NO, s) << "the next status is the line after the literal";
        EXPECT_EQ("( ATOM:NEXT )", restOfLine(p.conn()));
    }
}

// Replies longer than the buffer, received in pieces that end inside lines and tokens:
// the unread rest moves to the front, the limit applies to one token only.
TEST(Tvp, LongRepliesInAnySplit) {
    std::string reply;
    for (int i = 0; i < 251; ++i)
        reply += "* \"user" + std::to_string(i) + "@example.org\" 100 " + pattern(900) + "\r\n";
    // 60000 bytes still fit one token, unlike the 70000 of the streaming test. This line comes
    // after 251 others, so the space taken by earlier lines has to be given back before the
    // literal can fit.
    reply += "* {60000}\r\n" + pattern(60000) + "\r\nOK\r\n";
    // The first size sends the whole reply, about 293000 bytes, in one write. 4093 and 997 are
    // primes, so the cuts wander through the lines and fall inside strings, numbers and line ends.
    for (size_t chunk : {size_t{1} << 20, size_t{4093}, size_t{997}}) {
        Pair p;
        // The writer runs beside the reading loop, as a reply of this size may not fit the
        // socket's buffers and the write would then wait for a reader.
        std::thread writer([&] {
            for (size_t at = 0; at < reply.size(); at += chunk) {
                size_t n = std::min(chunk, reply.size() - at);
                if (write(p.peer(), reply.data() + at, n) != static_cast<ssize_t>(n)) return;
            }
        });
        TvpConn* c = p.conn();
        int lines = 0, s = -1;
        std::string last;
        for (;;) {
            ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(c, &s)) << "chunk " << chunk << " line " << lines;
            if (s != TVP_UNTAGGED) break;
            last = restOfLine(c);
            ++lines;
        }
        // The thread holds references to p, reply and chunk, so it must end before this turn of
        // the loop does.
        writer.join();
        EXPECT_EQ(TVP_OK, s);
        // The 251 user lines and the literal's line make 252; the final OK ends the loop before it
        // is counted.
        EXPECT_EQ(252, lines);
        EXPECT_EQ("LIT:" + pattern(60000), last);
    }
}

TEST(Tvp, DribbledReplyOneByteAtATime) {
    // Sent byte by byte, the escape, the literal's header and each CR LF are cut in the middle.
    // The reader must wait for the missing half each time and must not take the CR inside the
    // literal for a line end.
    const std::string reply = "* USER admin \"a\\\\b\"\r\n* X {3}\r\nx\ry\r\nOK\r\n";
    Pair p;
    std::thread writer([&] {
        for (char ch : reply) {
            if (write(p.peer(), &ch, 1) != 1) return;
            usleep(200);
        }
    });
    int s = -1;
    ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(p.conn(), &s));
    EXPECT_EQ("ATOM:USER ATOM:admin STR:a\\b", restOfLine(p.conn()));
    ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(p.conn(), &s));
    EXPECT_EQ("ATOM:X LIT:x\ry", restOfLine(p.conn()));
    ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(p.conn(), &s));
    EXPECT_EQ(TVP_OK, s);
    writer.join();
}

TEST(Tvp, TokenThatCannotFitFailsTheConnection) {
    Pair p;
    p.say("* " + std::string(70000, 'x') + "\r\nOK\r\n");
    int s = -1;
    ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(p.conn(), &s));
    TvpToken t{};
    // An atom has no announced length, so unlike an oversized literal it can be neither streamed
    // nor skipped by count, and the connection is given up.
    EXPECT_EQ(TVP_E_PROTOCOL, tvpNextToken(p.conn(), &t));
    EXPECT_NE(0u, tvpFlags(p.conn()) & TVP_FLAG_IOERROR);
    EXPECT_EQ(TVP_E_LOST, tvpReadStatus(p.conn(), &s));
}

/* ---- Commands ---- */

TEST(Tvp, PendingRepliesAreDrainedBeforeTheNextCommand) {
    Pair p;
    TvpConn* c = p.conn();
    // Blanks and line ends around the command are trimmed and one CR LF is added, as the next
    // check shows.
    ASSERT_EQ(TVP_SUCCESS, tvpSimpleCmd(c, -1, "  LIST DOMAINS 0 251 \r\n"));
    EXPECT_EQ("LIST DOMAINS 0 251\r\n", p.heard());
    EXPECT_NE(0u, tvpFlags(c) & TVP_FLAG_PENDING);
    // The page read one entry and stopped; the rest (a big literal among it) is dropped.
    p.say("* \"a.org\"\r\n* {70000}\r\n" + pattern(70000) +
          "\r\n* \"c.org\"\r\nOK\r\n* POST\r\nOK\r\n");
    int s = -1;
    ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(c, &s));
    EXPECT_EQ("STR:a.org", restOfLine(c));
    // NOOP's reply is already in the socket behind the unread one. Draining must stop right after
    // the first OK: one line further and POST would be lost, one line less and the old OK would
    // pass for NOOP's answer.
    ASSERT_EQ(TVP_SUCCESS, tvpSimpleCmd(c, -1, "NOOP"));
    EXPECT_EQ("NOOP\r\n", p.heard());
    ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(c, &s));
    EXPECT_EQ(TVP_UNTAGGED, s);
    EXPECT_EQ("ATOM:POST", restOfLine(c));
    ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(c, &s));
    EXPECT_EQ(TVP_OK, s);
    EXPECT_EQ(0u, tvpFlags(c) & TVP_FLAG_PENDING);
}

// Reads status lines up to the next final one; the untagged lines' rest, joined.
std::string untilFinal(TvpConn* c, int* status) {
    std::string lines;
    for (;;) {
        if (tvpReadStatus(c, status) != TVP_SUCCESS) return "FAILED";
        if (*status != TVP_UNTAGGED) return lines;
        // Each untagged line ends with a semicolon, so "" means that the final status came with no
        // line before it.
        lines += restOfLine(c) + ";";
    }
}

TvpCmd* quoted(const char* tmpl, const std::string& value) {
    TvpCmd* cmd = tvpCmdCompile(-1, tmpl);
    // The value may be a temporary, as the 40000 byte one below is, and the command is sent after
    // it is gone. So TVP_ARG_BORROWED must not be set here. The explicit length lets values with
    // control characters through to the check made on sending.
    if (cmd != nullptr) tvpCmdSetArg(cmd, 0, TVP_ARG_QUOTED, static_cast<int>(value.size()), value.data());
    return cmd;
}

TEST(Tvp, QueuedCommandsGoOutTogetherAndAnswerInOrder) {
    Pair p;
    TvpConn* c = p.conn();
    TvpCmd* a = quoted("SET USER ?", "a@b.org");
    TvpCmd* b = quoted("VCARD ?", "a@b.org");
    ASSERT_EQ(TVP_SUCCESS, tvpCmdQueue(c, a));
    ASSERT_EQ(TVP_SUCCESS, tvpCmdQueue(c, b));
    EXPECT_EQ("", p.heard()) << "held until the first read";
    p.say("* FLAGS x\r\nOK\r\n* {3}\r\nabc\r\nOK\r\n");
    int s = -1;
    // The first status read sends both held commands in one go and then reads only the first
    // reply.
    EXPECT_EQ("ATOM:FLAGS ATOM:x;", untilFinal(c, &s));
    EXPECT_EQ(TVP_OK, s);
    EXPECT_EQ("SET USER \"a@b.org\"\r\nVCARD \"a@b.org\"\r\n", p.heard());
    EXPECT_NE(0u, tvpFlags(c) & TVP_FLAG_PENDING) << "the card's reply is still to come";
    EXPECT_EQ("LIT:abc;", untilFinal(c, &s));
    EXPECT_EQ(TVP_OK, s);
    EXPECT_EQ(0u, tvpFlags(c) & TVP_FLAG_PENDING);

    // Replies left unread are dropped by the next command sent, all of them.
    ASSERT_EQ(TVP_SUCCESS, tvpCmdQueue(c, a));
    ASSERT_EQ(TVP_SUCCESS, tvpCmdQueue(c, b));
    p.say("NO \"unknown\"\r\n* {3}\r\nxyz\r\nNO \"none\"\r\n* POST\r\nOK\r\n");
    EXPECT_EQ("", untilFinal(c, &s));
    EXPECT_EQ(TVP_NO, s);
    // After the first NO, one reply is still owed: the card's literal and its NO. NOOP has to
    // discard exactly that much, so that POST is the first thing read next.
    ASSERT_EQ(TVP_SUCCESS, tvpSimpleCmd(c, -1, "NOOP"));
    EXPECT_EQ("ATOM:POST;", untilFinal(c, &s));
    EXPECT_EQ(TVP_OK, s);
    EXPECT_EQ("SET USER \"a@b.org\"\r\nVCARD \"a@b.org\"\r\nNOOP\r\n", p.heard());

    // tvpDrain drops what is unread, the held commands going out first.
    ASSERT_EQ(TVP_SUCCESS, tvpCmdQueue(c, a));
    ASSERT_EQ(TVP_SUCCESS, tvpCmdQueue(c, b));
    p.say("OK\r\n* \"x\"\r\nOK\r\n");
    // Two commands are held, so the drain has to send them and then pass two final lines before
    // the pending flag may clear.
    ASSERT_EQ(TVP_SUCCESS, tvpDrain(c));
    EXPECT_EQ(0u, tvpFlags(c) & TVP_FLAG_PENDING);
    EXPECT_EQ("SET USER \"a@b.org\"\r\nVCARD \"a@b.org\"\r\n", p.heard());
    tvpCmdFree(a);
    tvpCmdFree(b);
}

TEST(Tvp, QueueKeepsTheOrderOfLargeAndHeldCommands) {
    Pair p;
    TvpConn* c = p.conn();
    TvpCmd* small = quoted("NOTE ?", "first");
    TvpCmd* big = quoted("NOTE ?", std::string(40000, 'b'));
    ASSERT_EQ(TVP_SUCCESS, tvpCmdQueue(c, small));
    ASSERT_EQ(TVP_SUCCESS, tvpCmdQueue(c, big)); /* too large to hold: out at once */
    // The two commands are 14 and 40009 bytes. Asking for 40000 keeps the patient wait until
    // nearly all has come, and the short one collects the rest. The held command must come out
    // ahead of the large one.
    std::string heard = p.heard(40000);
    EXPECT_EQ("NOTE \"first\"\r\nNOTE \"" + std::string(40000, 'b') + "\"\r\n", heard);
    p.say("OK\r\nBYE\r\n");
    int s = -1;
    ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(c, &s));
    EXPECT_EQ(TVP_OK, s);
    ASSERT_EQ(TVP_SUCCESS, tvpReadStatus(c, &s));
    // BYE counts as the final answer to the second command, so nothing stays pending although the
    // connection is closed.
    EXPECT_EQ(TVP_BYE, s);
    EXPECT_EQ(0u, tvpFlags(c) & TVP_FLAG_PENDING);
    EXPECT_NE(0u, tvpFlags(c) & TVP_FLAG_CLOSED);
    // A value that would change the command is refused before anything else.
    TvpCmd* bad = quoted("NOTE ?", "a\r\nDELETE");
    // The server has said BYE, so TVP_E_BYE would be due as well; the check of the value comes
    // first and decides the result.
    EXPECT_EQ(TVP_E_INVALID, tvpCmdQueue(c, bad));
    tvpCmdFree(small);
    tvpCmdFree(big);
    tvpCmdFree(bad);
}

TEST(Tvp, ByeWhileDrainingEndsTheCommand) {
    Pair p;
    ASSERT_EQ(TVP_SUCCESS, tvpSimpleCmd(p.conn(), -1, "LOG 0"));
    p.say("* \"x\"\r\nBYE\r\n");
    // The BYE turns up among the replies still owed to LOG 0, so the call ends there and NOOP is
    // not written.
    EXPECT_EQ(TVP_E_BYE, tvpSimpleCmd(p.conn(), -1, "NOOP"));
    EXPECT_EQ("LOG 0\r\n", p.heard());
}

TEST(Tvp, SimpleCommandChecks) {
    Pair p;
    // A CR or LF inside the text would split it into two commands, and one that is empty after
    // trimming has nothing to send. The NUL case needs the explicit 3, as a plain C string would
    // stop after the A.
    for (std::string bad : {std::string(""), std::string(" \r\n"), std::string("A\r\nB"),
                            std::string("A\rB"), std::string("A\0B", 3)})
        EXPECT_EQ(TVP_E_INVALID, tvpSimpleCmd(p.conn(), static_cast<int>(bad.size()), bad.data()));
    EXPECT_EQ("", p.heard());
    EXPECT_EQ(0u, tvpFlags(p.conn()) & TVP_FLAG_PENDING);
}

TEST(Tvp, CompileTemplates) {
    struct Case {
        // A "?" inside quotes is plain text, and a placeholder may touch the text around it. Eight
        // are allowed and a ninth makes the compile fail. A template that already ends in LF goes
        // out as it is, without an added CR LF.
        const char* tmpl;
        bool ok;
        std::vector<std::string> args; // raw values, one per "?"
        std::string sent;
    } cases[] = {
        {"SET USER ? PASSWORD ?", true, {"u", "p"}, "SET USER u PASSWORD p\r\n"},
        {"SET USER ?", true, {"x"}, "SET USER x\r\n"},
        {"SUBST ? LIST\n", true, {"d"}, "SUBST d LIST\n"},
        {"LIST USERS:? ? ?", true, {"a.org", "0", "251"}, "LIST USERS:a.org 0 251\r\n"},
        {"SET \"a?b\" ?", true, {"1"}, "SET \"a?b\" 1\r\n"},
        {"NOOP", true, {}, "NOOP\r\n"},
        {"????????", true, {"1", "2", "3", "4", "5", "6", "7", "8"}, "12345678\r\n"},
        {"?????????", false, {}, ""},
    };
    for (const Case& k : cases) {
        TvpCmd* cmd = tvpCmdCompile(-1, k.tmpl);
        ASSERT_EQ(k.ok, cmd != nullptr) << k.tmpl;
        if (cmd == nullptr) continue;
        for (size_t i = 0; i < k.args.size(); ++i)
            ASSERT_EQ(0,
                      tvpCmdSetArg(cmd, static_cast<int>(i), TVP_ARG_RAW, -1, k.args[i].c_str()));
        // Arguments count from 0, so the number of placeholders is the first index out of range.
        // The refusal leaves the command fit to send.
        EXPECT_EQ(2, tvpCmdSetArg(cmd, static_cast<int>(k.args.size()), TVP_ARG_RAW, -1, "x"));
        Pair p;
        ASSERT_EQ(TVP_SUCCESS, tvpCmdSend(p.conn(), cmd)) << k.tmpl;
        EXPECT_EQ(k.sent, p.heard()) << k.tmpl;
        tvpCmdFree(cmd);
    }
}

TEST(Tvp, ArgumentKindsOnTheWire) {
    TvpCmd* cmd = tvpCmdCompile(-1, "SET USER ? PASSWORD ? LIMIT ?");
    ASSERT_NE(nullptr, cmd);
    // Passed as TVP_ARG_BORROWED, so this string must live and stay unchanged until the last send
    // of cmd.
    std::string user = "a\"b\\c@example.org";
    EXPECT_EQ(0, tvpCmdSetArg(cmd, 0, TVP_ARG_QUOTED | TVP_ARG_BORROWED, -1, user.c_str()));
    // The length 9 is 3 for "new", 2 for CR LF and 4 for "pass". A literal may hold a line end
    // because the receiver goes by the count, here announced as {9+}.
    EXPECT_EQ(0, tvpCmdSetArg(cmd, 1, TVP_ARG_LITERAL, 9, "new\r\npass"));
    EXPECT_EQ(0, tvpCmdSetNum(cmd, 2, UINT64_MAX));
    // Two of these refused calls name argument 0, and the bytes sent below still carry its earlier
    // value, so a failed set does not clear what was there.
    EXPECT_EQ(2, tvpCmdSetArg(cmd, 0, TVP_ARG_QUOTED, -1, nullptr));
    EXPECT_EQ(2, tvpCmdSetArg(cmd, 0, 0x20, -1, "x"));
    EXPECT_EQ(2, tvpCmdSetArg(cmd, -1, TVP_ARG_RAW, -1, "x"));
    Pair p;
    ASSERT_EQ(TVP_SUCCESS, tvpCmdSend(p.conn(), cmd));
    EXPECT_EQ("SET USER \"a\\\"b\\\\c@example.org\" PASSWORD {9+}\r\nnew\r\npass LIMIT "
              "18446744073709551615\r\n",
              p.heard());
    // Sent again after the server answered: the same bytes.
    p.say("OK\r\n");
    ASSERT_EQ(TVP_SUCCESS, tvpCmdSend(p.conn(), cmd));
    EXPECT_EQ(0u, p.heard().find("SET USER \"a"));
    tvpCmdFree(cmd);
}

TEST(Tvp, ArgumentsRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        int kind;
        std::string value;
        int result;
    } cases[] = {
        {"raw blank", TVP_ARG_RAW, "a b", TVP_E_INVALID},
        {"raw tab", TVP_ARG_RAW, "a\tb", TVP_E_INVALID},
        {"raw CR", TVP_ARG_RAW, "a\rb", TVP_E_INVALID},
        {"raw LF", TVP_ARG_RAW, "a\nb", TVP_E_INVALID},
        {"raw NUL", TVP_ARG_RAW, std::string("a\0b", 3), TVP_E_INVALID},
        {"raw quote", TVP_ARG_RAW, "a\"", TVP_E_INVALID},
        {"raw parenthesis", TVP_ARG_RAW, "(a", TVP_E_INVALID},
        {"raw brace", TVP_ARG_RAW, "{5}", TVP_E_INVALID},
        {"quoted CR LF", TVP_ARG_QUOTED, "a\r\nOK", TVP_E_INVALID},
        {"quoted NUL", TVP_ARG_QUOTED, std::string("a\0b", 3), TVP_E_INVALID},
        {"file missing", TVP_ARG_FILE, "/nonexistent/tavelin-test", TVP_E_ABORTED},
        {"file is a directory", TVP_ARG_FILE, "/", TVP_E_ABORTED},
        {"raw empty is allowed", TVP_ARG_RAW, "", TVP_SUCCESS},
        {"literal takes anything", TVP_ARG_LITERAL, std::string("\0\r\n\"", 4), TVP_SUCCESS},
    };
    for (const Case& k : cases) {
        TvpCmd* cmd = tvpCmdCompile(-1, "A ? B ?");
        // The first argument is good on purpose. If arguments were checked while being written, A
        // "first" B would already be on the wire when the second one is refused.
        ASSERT_EQ(0, tvpCmdSetArg(cmd, 0, TVP_ARG_QUOTED, -1, "first"));
        // Setting succeeds for every row, even for a bad value or a missing file; the verdict
        // comes from tvpCmdSend.
        ASSERT_EQ(0,
                  tvpCmdSetArg(cmd, 1, k.kind, static_cast<int>(k.value.size()), k.value.data()));
        Pair p;
        EXPECT_EQ(k.result, tvpCmdSend(p.conn(), cmd)) << k.name;
        if (k.result != TVP_SUCCESS) {
            EXPECT_EQ("", p.heard()) << k.name;
            // With neither flag set the connection is as it was before the call: no reply is owed
            // and it can carry the next command.
            EXPECT_EQ(0u, tvpFlags(p.conn()) & (TVP_FLAG_PENDING | TVP_FLAG_IOERROR)) << k.name;
        }
        tvpCmdFree(cmd);
    }
    TvpCmd* cmd = tvpCmdCompile(-1, "A ? B ?");
    // Only argument 1 is set, so the send finds argument 0 without a value and refuses. This
    // differs from the raw empty value above, which is set and allowed.
    ASSERT_EQ(0, tvpCmdSetArg(cmd, 1, TVP_ARG_RAW, -1, "x"));
    Pair p;
    EXPECT_EQ(TVP_E_UNSET, tvpCmdSend(p.conn(), cmd));
    EXPECT_EQ("", p.heard());
    tvpCmdFree(cmd);
}

std::string tempPath(const char* name) {
    const char* dir = getenv("TMPDIR");
    // The process number keeps test programs running at the same time from sharing a file. An
    // empty TMPDIR counts as unset.
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/tvp_test." +
           std::to_string(getpid()) + "." + name;
}

TEST(Tvp, FileLiteralAndLargeValuesGoOutWhole) {
    const std::string card = pattern(100000);
    std::string path = tempPath("card");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(card.data(), 1, card.size(), f);
    fclose(f);
    const std::string big = pattern(40000);
    TvpCmd* cmd = tvpCmdCompile(-1, "VCARD ? ? ?");
    ASSERT_EQ(0, tvpCmdSetArg(cmd, 0, TVP_ARG_QUOTED, -1, "u@example.org"));
    ASSERT_EQ(0, tvpCmdSetArg(cmd, 1, TVP_ARG_FILE, -1, path.c_str()));
    ASSERT_EQ(0, tvpCmdSetArg(cmd, 2, TVP_ARG_LITERAL, static_cast<int>(big.size()), big.data()));
    Pair p;
    std::string got;
    const std::string want =
        "VCARD \"u@example.org\" {100000+}\r\n" + card + " {40000+}\r\n" + big + "\r\n";
    // The reader has to run during the send: more than 140000 bytes go out, and a full socket
    // would block the client until somebody reads.
    std::thread reader([&] { got = p.heard(want.size()); });
    ASSERT_EQ(TVP_SUCCESS, tvpCmdSend(p.conn(), cmd));
    reader.join();
    EXPECT_TRUE(got == want) << got.size() << " bytes";
    tvpCmdFree(cmd);
    unlink(path.c_str());
}

TEST(Tvp, FileThatShrinksFailsTheConnection) {
    std::string path = tempPath("shrinks");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    const std::string card = pattern(50000);
    fwrite(card.data(), 1, card.size(), f);
    fclose(f);
    // A literal larger than the socket's buffers goes first, so the file is opened (and
    // its size announced) long before it is read: the peer cuts it in between.
    const std::string big = pattern(8 << 20);
    TvpCmd* cmd = tvpCmdCompile(-1, "X ? ?");
    ASSERT_EQ(0, tvpCmdSetArg(cmd, 0, TVP_ARG_LITERAL | TVP_ARG_BORROWED,
                              static_cast<int>(big.size()), big.data()));
    ASSERT_EQ(0, tvpCmdSetArg(cmd, 1, TVP_ARG_FILE, -1, path.c_str()));
    Pair p;
    size_t got = 0;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n = read(p.peer(), buf, sizeof buf); // the send has begun
        if (n > 0) got += static_cast<size_t>(n);
        // The first bytes have arrived but most of the 8388608 byte literal is still waiting for
        // room, so the client has not yet come to the file's contents. Cut to 100 bytes, the file
        // can no longer supply the announced 50000.
        if (truncate(path.c_str(), 100) != 0) return;
        while ((n = read(p.peer(), buf, sizeof buf)) > 0)
            got += static_cast<size_t>(n);
    });
    EXPECT_EQ(TVP_E_ABORTED, tvpCmdSend(p.conn(), cmd));
    // The peer was promised a count that cannot be met and would take any later command for file
    // data, so the connection must not be used again.
    EXPECT_NE(0u, tvpFlags(p.conn()) & TVP_FLAG_IOERROR);
    // Ends the stream for the reader, whose read then returns 0. Otherwise it would wait for the 5
    // second receive timeout before the join could finish.
    shutdown(tvpSocket(p.conn()), SHUT_WR);
    reader.join();
    // Pieces of up to 32768 bytes may still have been buffered when the read failed.
    EXPECT_GT(got, big.size() - 32768);
    EXPECT_LT(got, big.size() + 100) << "fewer bytes than announced went out";
    tvpCmdFree(cmd);
    unlink(path.c_str());
}

TEST(Tvp, ErrorTexts) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {TVP_SUCCESS, nullptr},
        {TVP_E_NOMEM, nullptr},
        {TVP_E_INVALID, "Invalid address"},
        {TVP_E_NOHOST, "Host not found"},
        {TVP_E_CONNECT, "Unable to connect"},
        {TVP_E_NOSTARTTLS, "TLS is not supported by the server"},
        {TVP_E_TLS, "Unable to establish a secure connection"},
        {TVP_E_CERT, "Invalid certificate"},
        {TVP_E_LOST, "The connection to the server was unexpectedly terminated"},
        {TVP_E_PROTOCOL, "Protocol error"},
        {TVP_E_REFUSED, nullptr},
        {TVP_E_BYE, nullptr},
        {99, nullptr},
    };
    for (const Case& c : cases) {
        const char* got = tvpErrorText(c.code);
        // A std::string must not be built from a null pointer, so null is shown as "(none)" on
        // both sides. Codes without a text of their own, such as the unknown 99, expect null.
        EXPECT_EQ(std::string(c.text == nullptr ? "(none)" : c.text),
                  std::string(got == nullptr ? "(none)" : got))
            << c.code;
    }
}

// Sessions are made on the context while start-up or a re-configuration replaces it.
TEST(Tvp, TlsContextReplacedWhileSessionsAreMade) {
    ASSERT_EQ(TVP_SUCCESS, tvpTlsInit(nullptr));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            // tvpTlsSession may return null in the gaps, and SSL_free accepts null, so the threads
            // need no test of their own.
            for (int i = 0; i < 200; ++i)
                SSL_free(tvpTlsSession()); // none while there is no context
        });
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(TVP_SUCCESS, tvpTlsInit(nullptr));
        // The context is taken away at i = 0, 5, 10 and 15, so the threads meet replacement as
        // well as absence. The last turn, i = 19, leaves one in place, which the session kept
        // below depends on.
        if (i % 5 == 0) tvpTlsDone();
    }
    for (std::thread& t : threads)
        t.join();
    SSL* kept = tvpTlsSession();
    tvpTlsDone();
    EXPECT_EQ(nullptr, tvpTlsSession());
    EXPECT_NE(nullptr, kept);
    SSL_free(kept); // a session outlives the context it was made on
}

TEST(Tvp, ModulesAndUserWithoutLogon) {
    Pair p;
    // An attached connection has been through no greeting or logon, so it has no modules, user or
    // level to report. The calls after these show that a null connection is accepted too.
    EXPECT_EQ(0, tvpHasModule(p.conn(), -1, "AB"));
    EXPECT_EQ(nullptr, tvpUser(p.conn()));
    EXPECT_EQ(0u, tvpFlags(p.conn()) & TVP_LEVEL_MASK);
    EXPECT_EQ(0u, tvpFlags(nullptr));
    EXPECT_EQ(-1, tvpSocket(nullptr));
    tvpClose(nullptr);
}

} // namespace
