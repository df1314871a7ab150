/* webadmin/fcgi/fcgi -- the records of one FastCGI connection: header and pair codecs,
 * the record loop, the body reader and the buffered output writer. Everything here
 * runs on the worker that owns the connection; the state word is the only field
 * another thread writes (see fcgi.h). */
#include "webadmin/fcgi/fcgi.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>

#include "common/base/kv.h"

namespace {

/* Room for the largest record (header, 65535 content bytes, 255 padding bytes) and
 * then some, so that one receive usually brings several small records. */
constexpr size_t kInputBuffer = 128 * 1024;
/* Output records are collected up to this size before they are sent. */
constexpr size_t kOutputBuffer = 16 * 1024;
/* Before END_REQUEST the unread rest of a request body is read and dropped, so the
 * peer never meets a reset; at most this much and for this long. */
constexpr uint64_t kDrainBytes = uint64_t(1) << 31;
constexpr int kDrainMillis = 10000;
/* A connection closed with input still unread waits this long for the peer's end. */
constexpr int kLingerMillis = 1000;
// 1 MiB. Whichever limit is reached first, time or bytes, ends the wait in closeGracefully.
constexpr uint64_t kLingerBytes = 1u << 20;

// Source of the padding bytes. The longest padding field is 255, and emit needs at most 7.
const uint8_t kZeros[256] = {};

// The monotonic clock keeps deadlines valid when the system time is set. 12 s and 345678901 ns
// give 12345.
int64_t nowMillis() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

/* ---- socket I/O ---------------------------------------------------------------- */

ssize_t socketRead(void* context, void* buffer, size_t size, int timeoutMs) {
    int fd = static_cast<FcgiRequest*>(context)->socket;
    // A negative timeout skips poll and lets recv block. Otherwise a timeout returns -1 just like
    // an error, and callers treat both as the end of the input. A result of 0 from recv means that
    // the peer has finished sending.
    if (timeoutMs >= 0) {
        pollfd p{fd, POLLIN, 0};
        int n;
        do {
            n = poll(&p, 1, timeoutMs);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return -1;
    }
    ssize_t n;
    do {
        n = recv(fd, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t socketWritev(void* context, const iovec* vectors, int count) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(vectors);
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // could end the whole process. The call may send only a part, which writeAll continues.
        n = sendmsg(static_cast<FcgiRequest*>(context)->socket, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

/* ---- connection state ------------------------------------------------------------ */

int serverState(const FcgiRequest* r) {
    // Without a server attached the connection counts as running. The state is read anew on each
    // call, since it can change during a request.
    return r->serverState != nullptr ? r->serverState->load(std::memory_order_acquire)
                                     : FCGI_SERVER_RUNNING;
}

// Only this state breaks off reading and writing. Any other state than running lets the current
// request finish and merely prevents the connection from being kept.
bool stopped(const FcgiRequest* r) { return serverState(r) == FCGI_SERVER_STOPPED; }

// The unread bytes are those from inStart up to inEnd; both stay within the buffer, with inStart
// never above inEnd.
size_t available(const FcgiRequest* r) { return r->inEnd - r->inStart; }

/* Waits until at least n (at most the buffer size) unread bytes are buffered;
 * deadline 0: none, else a monotonic time in ms. */
bool ensure(FcgiRequest* r, size_t n, int64_t deadline = 0) {
    // Data that is already buffered is served without a look at the server state or the clock.
    // Since a call may move or overwrite the buffer, pointers into it are good only until the next
    // ensure.
    while (available(r) < n) {
        if (stopped(r)) return false;
        if (r->inStart == r->inEnd) {
            r->inStart = r->inEnd = 0;
        } else if (r->in.size() - r->inStart < n) {
            // Unread bytes move to the front only if n would not fit behind inStart. With 131072
            // bytes of buffer and inStart at 131000, a need of 8 fits in the remaining 72, while a
            // need of 300 causes the move.
            memmove(r->in.data(), r->in.data() + r->inStart, available(r));
            r->inEnd -= r->inStart;
            r->inStart = 0;
        }
        int timeout = -1;
        // A deadline in the past becomes a timeout of 0, which still takes what has already
        // arrived but does not wait.
        if (deadline != 0) timeout = static_cast<int>(std::max<int64_t>(0, deadline - nowMillis()));
        ssize_t got =
            r->io.read(r->io.context, r->in.data() + r->inEnd, r->in.size() - r->inEnd, timeout);
        if (got <= 0) return false;
        r->inEnd += static_cast<size_t>(got);
    }
    return true;
}

/* Drops n bytes of input, reading as needed. */
bool skip(FcgiRequest* r, size_t n, int64_t deadline = 0) {
    while (n > 0) {
        // Asking for one byte at a time lets n be larger than the buffer. With n of 0 nothing is
        // read and the result is true.
        if (!ensure(r, 1, deadline)) return false;
        size_t take = std::min(n, available(r));
        r->inStart += take;
        n -= take;
    }
    return true;
}

/* Reads the next header. An idle connection turns busy once the first byte is
 * there, unless the server cancelled it meanwhile. */
bool readHeader(FcgiRequest* r, FcgiHeader* h, int64_t deadline = 0) {
    if (!ensure(r, 1, deadline)) return false;
    int idle = FCGI_CONN_IDLE;
    // The claim is made after the first byte has arrived, so an idle connection can be cancelled
    // while it waits. When the exchange fails, idle receives the actual state: busy is fine and
    // goes on, cancelled ends the connection. During a request the connection is already busy and
    // the step is left out.
    if (r->activeId < 0 && !r->state.compare_exchange_strong(idle, FCGI_CONN_BUSY) &&
        idle == FCGI_CONN_CANCELLED)
        return false;
    if (!ensure(r, 8, deadline)) return false;
    fcgiDecodeHeader(r->in.data() + r->inStart, h);
    r->inStart += 8;
    return true;
}

// Changes the vectors while it sends. With vectors of 8 and 100 bytes and 50 sent, the first is
// passed over, 42 remain in done, and the second shrinks to its last 58 bytes. Empty vectors drop
// out because done >= 0 holds for them.
bool writeAll(FcgiRequest* r, iovec* v, int count) {
    while (count > 0) {
        if (stopped(r)) return false;
        ssize_t n = r->io.writev(r->io.context, v, count);
        if (n < 0) return false;
        size_t done = static_cast<size_t>(n);
        while (count > 0 && done >= v->iov_len) {
            done -= v->iov_len;
            ++v;
            --count;
        }
        if (count > 0) {
            v->iov_base = static_cast<char*>(v->iov_base) + done;
            v->iov_len -= done;
        }
    }
    return true;
}

bool flush(FcgiRequest* r) {
    if (r->out.empty()) return true;
    iovec v{r->out.data(), r->out.size()};
    bool ok = writeAll(r, &v, 1);
    // Cleared also after a failure: part of it may have been sent, so it could not be sent again
    // without spoiling the record stream. ioError then blocks further output of the request.
    r->out.clear();
    if (!ok) r->ioError = true;
    return ok;
}

/* Queues one record (content at most 65535 bytes), padded to a multiple of 8. A
 * record that does not fit the buffer is sent with what is buffered, uncopied. */
bool emit(FcgiRequest* r, uint8_t type, int id, const void* data, size_t length) {
    // A length of 13 gives 3 bytes of padding and a length of 16 gives none; the outer modulo
    // turns 8 into 0. The header has 8 bytes itself, so the whole record stays a multiple of 8.
    size_t padding = (8 - length % 8) % 8;
    uint8_t header[8];
    fcgiEncodeHeader(header, type, static_cast<uint16_t>(id), static_cast<uint16_t>(length),
                     static_cast<uint8_t>(padding));
    if (r->out.size() + 8 + length + padding <= kOutputBuffer) {
        r->out.append(reinterpret_cast<const char*>(header), 8);
        r->out.append(static_cast<const char*>(data), length);
        r->out.append(reinterpret_cast<const char*>(kZeros), padding);
        return true;
    }
    // What is buffered goes first in the same write, which keeps the records in order. The data is
    // used only during the call, so the caller's buffer is free again afterwards.
    iovec v[4] = {{r->out.data(), r->out.size()},
                  {header, 8},
                  {const_cast<void*>(data), length},
                  {const_cast<uint8_t*>(kZeros), padding}};
    bool ok = writeAll(r, v, 4);
    r->out.clear();
    if (!ok) r->ioError = true;
    return ok;
}

/* Sends END_REQUEST for id with the protocol status. */
bool endRequest(FcgiRequest* r, int id, uint8_t status) {
    // The first four bytes are the application status, here 0, and the fifth is the protocol
    // status. The flush matters because the peer waits for this record before it regards the
    // request as done.
    uint8_t body[8] = {0, 0, 0, 0, status, 0, 0, 0};
    return emit(r, FCGI_END_REQUEST, id, body, sizeof body) && flush(r);
}

/* Ends the connection without a reset that could destroy what was sent: the sending
 * side is shut down and input is dropped until the peer ends, within a bound. */
void closeGracefully(FcgiRequest* r) {
    flush(r);
    // Tells the peer that nothing more will come, so that it can finish and close. The descriptor
    // itself stays open here.
    if (r->socket >= 0) shutdown(r->socket, SHUT_WR);
    int64_t deadline = nowMillis() + kLingerMillis;
    uint64_t dropped = 0;
    // Input already buffered is of no more use, and giving it up makes the whole buffer available
    // for the reads below.
    r->inStart = r->inEnd = 0;
    while (dropped < kLingerBytes && !stopped(r)) {
        int timeout = static_cast<int>(std::max<int64_t>(0, deadline - nowMillis()));
        ssize_t got = r->io.read(r->io.context, r->in.data(), r->in.size(), timeout);
        if (got <= 0) break;
        dropped += static_cast<uint64_t>(got);
    }
}

int addParam(const char* name, uint32_t nameLength, const char* value, uint32_t valueLength,
             void* user) {
    // The result of kvSet becomes the answer to the decoder: 0 makes fcgiParamsFeed fail and the
    // request is then refused.
    return kvSet(static_cast<KvList*>(user), 0, static_cast<int>(nameLength), name,
                 static_cast<int>(valueLength), value);
}

// Clears what belongs to one request. Socket, buffers, ioError, the state word and the request
// count belong to the connection and are left to fcgiAttach.
void resetRequest(FcgiRequest* r) {
    kvFree(r->params);
    r->params = nullptr;
    r->activeId = -1;
    r->keepConnection = false;
    r->aborted = false;
    r->endOfInput = false;
    r->stdinLeft = 0;
    r->stdinPadding = 0;
    r->paramsDecoder = FcgiParamsDecoder{};
}

/* Reads and drops what is left of the body before END_REQUEST. false when it could
 * not be read to its end (the connection is then closed gracefully). */
bool drainBody(FcgiRequest* r) {
    /* After ABORT_REQUEST the peer sends no more of this body. */
    if (r->endOfInput || r->aborted) return true;
    if (r->ioError) return false;
    int64_t deadline = nowMillis() + kDrainMillis;
    uint64_t dropped = 0;
    while (!r->endOfInput) {
        // The byte count is checked between records, so the total may pass the limit by up to one
        // record. The time limit applies inside each read as well, through the deadline.
        if (dropped > kDrainBytes || nowMillis() > deadline) return false;
        if (r->stdinLeft == 0) {
            if (!skip(r, r->stdinPadding, deadline)) return false;
            r->stdinPadding = 0;
            FcgiHeader h;
            if (!readHeader(r, &h, deadline)) return false;
            if (h.version != FCGI_VERSION_1 || h.requestId != r->activeId) return false;
            if (h.type == FCGI_STDIN && h.contentLength == 0) {
                r->endOfInput = true;
                r->stdinPadding = h.paddingLength;
                break;
            }
            if (h.type == FCGI_ABORT_REQUEST) {
                // The peer gives up the request, so no more of the body will come. The rest of
                // this record is dropped and the drain counts as complete.
                r->aborted = true;
                return skip(r, h.contentLength + h.paddingLength, deadline);
            }
            if (h.type == FCGI_STDIN) {
                r->stdinLeft = h.contentLength;
                // Other record types are passed over whole, so that the next header is found where
                // it begins.
                r->stdinPadding = h.paddingLength;
            } else if (!skip(r, h.contentLength + h.paddingLength, deadline)) {
                return false;
            }
            continue;
        }
        size_t n = r->stdinLeft;
        if (!skip(r, n, deadline)) return false;
        r->stdinLeft = 0;
        dropped += n;
    }
    return skip(r, r->stdinPadding, deadline);
}

/* GET_VALUES: answers the names this program knows, in the order asked. */
int collectValue(const char* name, uint32_t nameLength, const char*, uint32_t, void* user) {
    static const struct {
        const char* name;
        const char* value;
    } known[] = {{"FCGI_MAX_CONNS", "64"}, {"FCGI_MAX_REQS", "64"}, {"FCGI_MPXS_CONNS", "0"}};
    // The name is not terminated by a zero byte, hence the compare by length first. Names not in
    // the table get no answer, and returning 1 lets the decoder go on to the next pair.
    for (const auto& k : known)
        if (nameLength == strlen(k.name) && memcmp(name, k.name, nameLength) == 0)
            fcgiEncodePair(static_cast<std::string*>(user), k.name, strlen(k.name), k.value,
                           strlen(k.value));
    return 1;
}

// A pair cut off at the end of the record is left in the local decoder and gets no answer. The
// result is only queued here; closeGracefully, which follows in both outcomes, sends it.
void answerValues(FcgiRequest* r, const FcgiHeader& h, const uint8_t* content) {
    std::string pairs;
    FcgiParamsDecoder decoder;
    fcgiParamsFeed(&decoder, content, h.contentLength, collectValue, &pairs);
    if (pairs.size() <= 65535)
        emit(r, FCGI_GET_VALUES_RESULT, h.requestId, pairs.data(), pairs.size());
}

// Continue reads the next record. Close sends the buffered output and ends, CloseGracefully also
// waits for the peer's end, and Drop ends at once without sending what is still buffered.
enum class Next { Continue, Close, CloseGracefully, Drop };

/* One record whose header was read. */
Next handleRecord(FcgiRequest* r, const FcgiHeader& h, FcgiHandler handler) {
    if (h.version != FCGI_VERSION_1) {
        endRequest(r, h.requestId, FCGI_OVERLOADED);
        return Next::CloseGracefully;
    }
    // The whole record is buffered before it is looked at, at most 65535 + 255 bytes, which fits
    // the input buffer. The content pointer holds until the next read, so each case must be done
    // with it before it calls the handler or drains.
    if (!ensure(r, static_cast<size_t>(h.contentLength) + h.paddingLength)) return Next::Drop;
    const uint8_t* content = r->in.data() + r->inStart;
    r->inStart += static_cast<size_t>(h.contentLength) + h.paddingLength;

    switch (h.type) {
    case FCGI_BEGIN_REQUEST: {
        // A second request on a busy connection is refused, in line with the "0" given for
        // FCGI_MPXS_CONNS. Leaving the switch leads to the refusal at the end of the function.
        if (r->activeId >= 0 || h.contentLength < 8) break;
        int role = content[0] << 8 | content[1];
        if (role != FCGI_RESPONDER) {
            // Only this request is turned down and the connection goes on. readHeader had marked
            // it busy, so it has to be set back to idle.
            if (!endRequest(r, h.requestId, FCGI_UNKNOWN_ROLE)) return Next::Drop;
            r->state.store(FCGI_CONN_IDLE);
            return Next::Continue;
        }
        resetRequest(r);
        r->params = kvCreate();
        if (r->params == nullptr) break;
        r->activeId = h.requestId;
        r->keepConnection = (content[2] & FCGI_KEEP_CONN) != 0;
        return Next::Continue;
    }
    case FCGI_PARAMS:
        if (r->activeId < 0 || h.requestId != r->activeId) break;
        if (h.contentLength > 0) {
            if (!fcgiParamsFeed(&r->paramsDecoder, content, h.contentLength, addParam, r->params))
                break;
            return Next::Continue;
        }
        // An empty PARAMS record ends the parameters. Bytes of an unfinished pair at this point
        // mean a truncated list, and the handler is not run.
        if (!fcgiParamsEnd(&r->paramsDecoder)) break;
        // Runs on this thread before the body has been read; the handler fetches it through
        // fcgiReadStdin. What it leaves is dropped by drainBody.
        handler(r);
        r->requests++;
        if (r->ioError) return Next::Drop;
        {
            bool drained = drainBody(r);
            // Keeping the connection takes all three: the peer asked for it, the body was read to
            // its end, and the server still runs. With an unread rest, the next header could not
            // be found.
            bool keep = r->keepConnection && drained && serverState(r) == FCGI_SERVER_RUNNING;
            if (!endRequest(r, r->activeId, FCGI_REQUEST_COMPLETE)) return Next::Drop;
            if (!keep) return drained ? Next::Close : Next::CloseGracefully;
        }
        // Comes after END_REQUEST, which needs activeId, and before the connection is shown as
        // idle.
        resetRequest(r);
        r->state.store(FCGI_CONN_IDLE);
        return Next::Continue;
    // Reached when the abort comes before the handler runs. During the body it is fcgiReadStdin or
    // drainBody that meets it.
    case FCGI_ABORT_REQUEST: {
        bool keep = r->keepConnection && serverState(r) == FCGI_SERVER_RUNNING;
        if (!endRequest(r, h.requestId, FCGI_REQUEST_COMPLETE)) return Next::Drop;
        if (!keep) return Next::CloseGracefully;
        resetRequest(r);
        r->state.store(FCGI_CONN_IDLE);
        return Next::Continue;
    }
    case FCGI_STDIN:
    case FCGI_DATA:
        // Late body records between requests are dropped. The connection returns to idle because
        // their header had made it busy.
        if (r->activeId < 0) r->state.store(FCGI_CONN_IDLE);
        return Next::Continue;
    case FCGI_GET_VALUES:
        answerValues(r, h, content);
        return Next::CloseGracefully;
    default:
        break;
    }
    // Cases that leave the switch with break end here: the request is refused and the connection
    // is given up, since the peer no longer follows the expected order.
    endRequest(r, h.requestId, FCGI_OVERLOADED);
    return Next::CloseGracefully;
}

} // namespace

// The input buffer gets its full size once and is reused by each connection attached to this
// object.
FcgiRequest::FcgiRequest() : in(kInputBuffer) {}

FcgiRequest::~FcgiRequest() { kvFree(params); }

void fcgiDecodeHeader(const uint8_t* b, FcgiHeader* out) {
    out->version = b[0];
    out->type = b[1];
    // Numbers travel with the high byte first: 0x01 and 0x02 give 258. The eighth byte is reserved
    // and not read.
    out->requestId = static_cast<uint16_t>(b[2] << 8 | b[3]);
    out->contentLength = static_cast<uint16_t>(b[4] << 8 | b[5]);
    out->paddingLength = b[6];
}

void fcgiEncodeHeader(uint8_t* b, uint8_t type, uint16_t requestId, uint16_t contentLength,
                      uint8_t paddingLength) {
    b[0] = FCGI_VERSION_1;
    b[1] = type;
    b[2] = static_cast<uint8_t>(requestId >> 8);
    b[3] = static_cast<uint8_t>(requestId);
    b[4] = static_cast<uint8_t>(contentLength >> 8);
    b[5] = static_cast<uint8_t>(contentLength);
    b[6] = paddingLength;
    b[7] = 0;
}

namespace {

/* Reads a pair length at p (end e): 1 byte below 128, else 4; 0 when incomplete. */
size_t pairLength(const uint8_t* p, const uint8_t* e, uint32_t* length) {
    // The second length of a pair may start exactly at the end of the data, so this also covers an
    // empty rest.
    if (p >= e) return 0;
    if ((*p & 0x80) == 0) {
        *length = *p;
        return 1;
    }
    // The top bit marks the long form and is masked off: 0x80 0x00 0x01 0x2C gives 300.
    if (e - p < 4) return 0;
    *length = static_cast<uint32_t>(p[0] & 0x7f) << 24 | static_cast<uint32_t>(p[1]) << 16 |
              static_cast<uint32_t>(p[2]) << 8 | p[3];
    return 4;
}

/* Decodes the complete pairs of [data, data + length); returns the bytes used, or -1
 * when fn refused a pair. */
ptrdiff_t decodePairs(const uint8_t* data, size_t length, FcgiPairFn fn, void* user) {
    const uint8_t* p = data;
    const uint8_t* e = data + length;
    for (;;) {
        uint32_t nameLength, valueLength;
        size_t a = pairLength(p, e, &nameLength);
        if (a == 0) break;
        size_t b = pairLength(p + a, e, &valueLength);
        if (b == 0) break;
        /* 64-bit sums: two lengths of up to 2^31 - 1 cannot wrap. */
        uint64_t need = uint64_t(a) + b + nameLength + valueLength;
        if (need > static_cast<uint64_t>(e - p)) break;
        const char* name = reinterpret_cast<const char*>(p + a + b);
        // Both texts point into the input and have no terminating zero, so fn has to go by the
        // lengths and copy what it wants to keep.
        if (!fn(name, nameLength, name + nameLength, valueLength, user)) return -1;
        p += need;
    }
    return p - data;
}

} // namespace

// Takes the parameter stream in pieces of any size, so a pair may be split over several records.
// Returns 0 on failure, and failed then stays set and makes later calls return 0 too. The limit
// counts raw bytes over all calls, which bounds what a request can pile up.
int fcgiParamsFeed(FcgiParamsDecoder* d, const uint8_t* data, size_t length, FcgiPairFn fn,
                   void* user) {
    if (d->failed) return 0;
    d->total += length;
    if (d->total > d->limit) {
        d->failed = true;
        return 0;
    }
    try {
        // With nothing left over, the pairs are decoded straight from the input and only an
        // unfinished tail is copied. If a 10-byte pair arrives as 6 and 4 bytes, the first call
        // stores 6, and the second appends 4 and decodes the pair from pending.
        if (d->pending.empty()) {
            ptrdiff_t used = decodePairs(data, length, fn, user);
            if (used < 0) {
                d->failed = true;
                return 0;
            }
            d->pending.assign(reinterpret_cast<const char*>(data) + used,
                              length - static_cast<size_t>(used));
            return 1;
        }
        d->pending.append(reinterpret_cast<const char*>(data), length);
        ptrdiff_t used = decodePairs(reinterpret_cast<const uint8_t*>(d->pending.data()),
                                     d->pending.size(), fn, user);
        if (used < 0) {
            d->failed = true;
            return 0;
        }
        // Removed only after decoding, because the names and values given to fn point into this
        // string.
        d->pending.erase(0, static_cast<size_t>(used));
        // Success says nothing about completeness; an unfinished pair may still be waiting, which
        // fcgiParamsEnd finds out.
        return 1;
    } catch (...) {
        d->failed = true;
        return 0;
    }
}

int fcgiParamsEnd(const FcgiParamsDecoder* d) { return !d->failed && d->pending.empty(); }

void fcgiEncodePair(std::string* out, const char* name, size_t nameLength, const char* value,
                    size_t valueLength) {
    // Both lengths come before both texts. Below 128 one byte is enough; 300 is written as 0x80
    // 0x00 0x01 0x2C. Lengths must be below 2^31, as the top bit is the marker.
    for (size_t n : {nameLength, valueLength}) {
        if (n < 128) {
            out->push_back(static_cast<char>(n));
        } else {
            out->push_back(static_cast<char>(0x80 | (n >> 24)));
            out->push_back(static_cast<char>(n >> 16));
            out->push_back(static_cast<char>(n >> 8));
            out->push_back(static_cast<char>(n));
        }
    }
    out->append(name, nameLength);
    out->append(value, valueLength);
}

// Prepares the object for a new socket, so one FcgiRequest can serve many connections in turn.
// ioError is cleared here and not between requests, since a failed connection stays failed.
void fcgiAttach(FcgiRequest* r, int socket) {
    resetRequest(r);
    r->socket = socket;
    r->ioError = false;
    // A new connection starts busy, so readHeader goes on with it at once; it turns idle only
    // after a request or record has been dealt with.
    r->state.store(FCGI_CONN_BUSY);
    r->io = FcgiIo{socketRead, socketWritev, r};
    r->inStart = r->inEnd = 0;
    r->out.clear();
    r->requests = 0;
}

void fcgiServe(FcgiRequest* r, FcgiHandler handler) {
    // Fills in the socket functions only if none are set, so other ones put there beforehand are
    // used.
    if (r->io.read == nullptr) r->io = FcgiIo{socketRead, socketWritev, r};
    Next next = Next::Continue;
    while (next == Next::Continue) {
        FcgiHeader h;
        if (stopped(r) || !readHeader(r, &h)) {
            next = Next::Drop;
            break;
        }
        next = handleRecord(r, h, handler);
    }
    // Closing a TCP socket with unread input can cause a reset that destroys the reply on its way,
    // so a plain Close with bytes left over is made graceful. After Drop neither branch runs.
    if (next == Next::CloseGracefully || (next == Next::Close && available(r) > 0))
        closeGracefully(r);
    else if (next == Next::Close)
        flush(r);
    resetRequest(r);
}

// Returns the number of bytes, 0 at the end of the body or for a length of 0, and -1 after an
// abort, an error or a server stop. Callers must repeat the call until 0, since one call takes
// bytes from one record only: with 100 left and a buffer of 60 the results are 60, then 40.
int fcgiReadStdin(FcgiRequest* r, void* buffer, size_t length) {
    if (r->aborted || r->ioError || stopped(r)) return -1;
    while (!r->endOfInput && r->stdinLeft == 0) {
        // The padding of the previous record lies before the next header, so it has to go first.
        if (!skip(r, r->stdinPadding)) {
            r->ioError = true;
            return -1;
        }
        r->stdinPadding = 0;
        FcgiHeader h;
        if (!readHeader(r, &h)) {
            r->ioError = true;
            return -1;
        }
        if (h.version != FCGI_VERSION_1 || h.requestId != r->activeId) {
            r->ioError = true;
            return -1;
        }
        if (h.type == FCGI_STDIN) {
            r->stdinLeft = h.contentLength;
            r->stdinPadding = h.paddingLength;
            if (h.contentLength == 0) r->endOfInput = true;
        } else if (h.type == FCGI_ABORT_REQUEST) {
            r->aborted = true;
            if (!skip(r, h.contentLength + h.paddingLength)) r->ioError = true;
            // An abort is no I/O error: the connection stays usable, and handleRecord still
            // answers with END_REQUEST.
            return -1;
        } else if (!skip(r, h.contentLength + h.paddingLength)) {
            r->ioError = true;
            return -1;
        }
    }
    if (r->endOfInput || length == 0) return 0;
    // Waits for a single byte and then hands out what is there, so a slow sender does not hold up
    // data that has already arrived.
    if (!ensure(r, 1)) {
        r->ioError = true;
        return -1;
    }
    // The last bound keeps the count within the int that is returned.
    size_t n = std::min(
        {length, static_cast<size_t>(r->stdinLeft), available(r), static_cast<size_t>(0x7fffffff)});
    memcpy(buffer, r->in.data() + r->inStart, n);
    r->inStart += n;
    r->stdinLeft -= static_cast<uint32_t>(n);
    return static_cast<int>(n);
}

// Returns 1 when everything was sent or queued, which does not mean that the peer has it. After a
// 0, earlier pieces may already have gone out.
int fcgiWrite(FcgiRequest* r, int stream, int length, const void* data) {
    if (r->ioError || r->aborted || stopped(r) || r->activeId < 0) return 0;
    // A negative length means text ended by a zero byte, and null then counts as empty. With 0
    // bytes the loop does not run, which matters because an empty record would mark the end of the
    // stream.
    size_t n = length < 0 ? (data != nullptr ? strlen(static_cast<const char*>(data)) : 0)
                          : static_cast<size_t>(length);
    const auto* p = static_cast<const uint8_t*>(data);
    uint8_t type = stream == 0 ? FCGI_STDOUT : FCGI_STDERR;
    while (n > 0) {
        size_t chunk = std::min(n, kFcgiRecordMax);
        if (!emit(r, type, r->activeId, p, chunk)) return 0;
        p += chunk;
        n -= chunk;
    }
    return 1;
}
