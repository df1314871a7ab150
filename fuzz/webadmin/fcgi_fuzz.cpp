// The FastCGI record loop on any byte stream: the bytes are what a peer sends on one
// connection, read in pieces whose sizes come from the input too; a handler reads
// the body in pieces and writes output. What the connection writes must be well-
// formed records: version 1, padded to 8, STDOUT of at most 65520 bytes, END_REQUEST
// with a known status. The pair decoder must give the same pairs whether a stream
// comes whole or cut in two.
#include <sys/uio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/base/kv.h"
#include "fuzz/fuzz.h"
#include "webadmin/fcgi/fcgi.h"

namespace {

struct Conn {
    std::string_view input;
    size_t pos = 0;
    size_t step = 1;
    std::string output;
};

ssize_t readIn(void* context, void* buffer, size_t size, int) {
    auto* c = static_cast<Conn*>(context);
    size_t n = std::min({size, c->step, c->input.size() - c->pos});
    std::memcpy(buffer, c->input.data() + c->pos, n);
    c->pos += n;
    // Piece sizes vary with what was read so far.
    c->step = 1 + (c->pos * 7919) % 5000;
    return static_cast<ssize_t>(n);
}

ssize_t writeOut(void* context, const iovec* v, int count) {
    auto* c = static_cast<Conn*>(context);
    ssize_t total = 0;
    for (int i = 0; i < count; ++i) {
        c->output.append(static_cast<const char*>(v[i].iov_base), v[i].iov_len);
        total += static_cast<ssize_t>(v[i].iov_len);
    }
    return total;
}

void handler(FcgiRequest* r) {
    char buffer[997];
    size_t total = 0;
    int n;
    while ((n = fcgiReadStdin(r, buffer, 1 + total % sizeof buffer)) > 0)
        total += static_cast<size_t>(n);
    std::string out =
        "Status: 200 OK\r\n\r\n" + std::to_string(kvCount(r->params)) + " " + std::to_string(total);
    fcgiWrite(r, 0, static_cast<int>(out.size()), out.data());
    if (total > 70000) {
        std::string big(total, 'x');
        fcgiWrite(r, 1, static_cast<int>(big.size()), big.data());
    }
}

void checkOutput(const std::string& out) {
    size_t i = 0;
    while (i + 8 <= out.size()) {
        FcgiHeader h;
        fcgiDecodeHeader(reinterpret_cast<const uint8_t*>(out.data() + i), &h);
        FUZZ_CHECK(h.version == 1, "output record version");
        FUZZ_CHECK((h.contentLength + h.paddingLength) % 8 == 0, "output record not padded to 8");
        if (h.type == FCGI_STDOUT || h.type == FCGI_STDERR) {
            FUZZ_CHECK(h.contentLength > 0 && h.contentLength <= 65520, "output record size");
        } else if (h.type == FCGI_END_REQUEST) {
            FUZZ_CHECK(h.contentLength == 8, "END_REQUEST length");
            unsigned char status = static_cast<unsigned char>(out[i + 8 + 4]);
            FUZZ_CHECK(status == 0 || status == 2 || status == 3, "END_REQUEST status");
        } else {
            FUZZ_CHECK(h.type == FCGI_GET_VALUES_RESULT, "unexpected output record type");
        }
        i += 8 + h.contentLength + h.paddingLength;
    }
    FUZZ_CHECK(i == out.size(), "output ends inside a record");
}

using Pairs = std::vector<std::pair<std::string, std::string>>;
int collect(const char* n, uint32_t nl, const char* v, uint32_t vl, void* user) {
    static_cast<Pairs*>(user)->emplace_back(std::string(n, nl), std::string(v, vl));
    return 1;
}

void checkPairs(std::string_view data) {
    auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    FcgiParamsDecoder whole;
    Pairs a;
    fcgiParamsFeed(&whole, bytes, data.size(), collect, &a);
    size_t cut = data.empty() ? 0 : bytes[0] % (data.size() + 1);
    FcgiParamsDecoder split;
    Pairs b;
    fcgiParamsFeed(&split, bytes, cut, collect, &b);
    fcgiParamsFeed(&split, bytes + cut, data.size() - cut, collect, &b);
    FUZZ_CHECK(a == b, "pairs differ when the stream is cut at " + std::to_string(cut));
    FUZZ_CHECK(fcgiParamsEnd(&whole) == fcgiParamsEnd(&split), "end state differs");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    Conn c{input};
    FcgiRequest r;
    r.io = FcgiIo{readIn, writeOut, &c};
    r.state.store(FCGI_CONN_BUSY);
    fcgiServe(&r, handler);
    checkOutput(c.output);
    checkPairs(input);
    return 0;
}
