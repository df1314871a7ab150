// The TVP client's reply readers on any byte stream from the server: the stream goes
// into one end of a socket pair, the client (tvpAttach on the other end) logs on or
// reads, as the first byte says, statuses, tokens and literals until a call fails.
// Every result is a listed code; once the connection is failed every call says so,
// once it is closed by BYE every status read says so; tokens are of known types and
// sizes; a streamed literal delivers exactly its announced count.
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz.h"
#include "webadmin/tvp/tvp.h"

namespace {

struct Literal {
    uint64_t announced = 0;
    uint64_t got = 0;
    bool refuse = false;
    static int size(void* c, uint64_t n) {
        static_cast<Literal*>(c)->announced = n;
        return 1;
    }
    static int data(void* c, const char*, size_t n) {
        Literal* l = static_cast<Literal*>(c);
        l->got += n;
        return !l->refuse || l->got < 3;
    }
};

bool listed(int r) { return r >= TVP_SUCCESS && r <= TVP_E_BYE; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 150000) return 0; // the stream must fit the socket's buffers
    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    int sndbuf = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    size_t at = 1;
    while (at < size) {
        ssize_t n = write(fds[0], data + at, size - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    shutdown(fds[0], SHUT_WR); // the server says no more: every read ends
    TvpConn* c = tvpAttach(fds[1]);
    FUZZ_CHECK(c != nullptr, "attach");
    const uint8_t mode = data[0];

    int r = TVP_SUCCESS;
    if (mode & 0x80) {
        r = tvpLogin(c, "user@example.org", "password");
        FUZZ_CHECK(listed(r), "login result");
        unsigned level = tvpFlags(c) & TVP_LEVEL_MASK;
        FUZZ_CHECK((r == TVP_SUCCESS) == (level != 0), "level after login");
        FUZZ_CHECK((r == TVP_SUCCESS) == (tvpUser(c) != nullptr), "user after login");
    }
    for (int step = 0; step < 10000; ++step) {
        int status = -1;
        r = tvpReadStatus(c, &status);
        FUZZ_CHECK(listed(r), "status result");
        if (r != TVP_SUCCESS) break;
        FUZZ_CHECK(status >= TVP_UNTAGGED && status <= TVP_BYE, "status");
        // Read some of the line: tokens, or a literal when the mode asks.
        for (int k = 0; k < (mode & 7); ++k) {
            if ((mode & 0x08) && k == 1) {
                Literal l;
                l.refuse = (mode & 0x10) != 0;
                int lr = tvpReadLiteral(c, Literal::size, Literal::data, &l);
                FUZZ_CHECK(listed(lr), "literal result");
                if (lr == TVP_SUCCESS) FUZZ_CHECK(l.got == l.announced, "literal count");
                if (lr != TVP_SUCCESS && lr != TVP_E_PROTOCOL && lr != TVP_E_ABORTED) break;
                continue;
            }
            TvpToken t{};
            int tr = tvpNextToken(c, &t);
            FUZZ_CHECK(listed(tr), "token result");
            if (tr != TVP_SUCCESS) break;
            FUZZ_CHECK(t.type >= TVP_TOK_EOL && t.type <= TVP_TOK_CLOSE && t.length <= 65535,
                       "token");
            if (t.type == TVP_TOK_EOL) break;
        }
    }
    unsigned flags = tvpFlags(c);
    int status = -1;
    TvpToken t{};
    if (flags & TVP_FLAG_CLOSED) {
        FUZZ_CHECK(tvpReadStatus(c, &status) == TVP_E_BYE, "closed stays closed");
    } else if (flags & TVP_FLAG_IOERROR) {
        FUZZ_CHECK(tvpReadStatus(c, &status) == TVP_E_LOST, "failed stays failed");
        FUZZ_CHECK(tvpNextToken(c, &t) == TVP_E_LOST, "failed stays failed");
        FUZZ_CHECK(tvpSimpleCmd(c, -1, "NOOP") == TVP_E_LOST, "failed stays failed");
    }
    tvpClose(c);
    close(fds[0]);
    return 0;
}
