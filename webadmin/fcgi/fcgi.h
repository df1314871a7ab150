/* webadmin/fcgi/fcgi -- one FastCGI connection in the responder role: the record and
 * name-value pair decoders (pure functions, also driven by the fuzz target), the
 * record loop that assembles one request at a time and hands it to the request
 * layer, the body reader and the output writer.
 *
 * An FcgiRequest belongs to the worker thread that serves its connection; nothing in
 * it is shared except its state word, which the server's main thread changes to
 * cancel a connection that is idle between requests. */
#ifndef TAVELIN_WEBADMIN_FCGI_H
#define TAVELIN_WEBADMIN_FCGI_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <string>
#include <vector>

#include "tavelin/base.h"

/* Record types and values of the FastCGI 1.0 specification. */
enum {
    FCGI_VERSION_1 = 1,
    FCGI_BEGIN_REQUEST = 1,
    FCGI_ABORT_REQUEST = 2,
    FCGI_END_REQUEST = 3,
    FCGI_PARAMS = 4,
    FCGI_STDIN = 5,
    FCGI_STDOUT = 6,
    FCGI_STDERR = 7,
    FCGI_DATA = 8,
    FCGI_GET_VALUES = 9,
    FCGI_GET_VALUES_RESULT = 10,
    FCGI_RESPONDER = 1,
    FCGI_KEEP_CONN = 1,
    FCGI_REQUEST_COMPLETE = 0,
    FCGI_OVERLOADED = 2,
    FCGI_UNKNOWN_ROLE = 3,
};

/* Content bytes of one output record (a multiple of 8, so full records need no
 * padding). */
constexpr size_t kFcgiRecordMax = 65520;
/* The most bytes of name-value pairs one request may send. */
constexpr uint64_t kFcgiParamsMax = 1u << 20;

struct FcgiHeader {
    uint8_t version;
    uint8_t type;
    uint16_t requestId;
    uint16_t contentLength;
    uint8_t paddingLength; /* 0 to 255 */
};

/* Decodes the 8 bytes of a record header. */
void fcgiDecodeHeader(const uint8_t* bytes, FcgiHeader* out);
/* Encodes a header (version 1, reserved byte 0) into 8 bytes. */
void fcgiEncodeHeader(uint8_t* bytes, uint8_t type, uint16_t requestId, uint16_t contentLength,
                      uint8_t paddingLength);

/* Receives one name-value pair; 0 stops the decoding as a failure. */
typedef int (*FcgiPairFn)(const char* name, uint32_t nameLength, const char* value,
                          uint32_t valueLength, void* user);

/* Decoder of one stream of name-value pairs (1-byte lengths below 128, else 4 bytes
 * with the high bit set). A pair may be split between the pieces fed. */
struct FcgiParamsDecoder {
    std::string pending; /* start of a pair that is not complete yet */
    uint64_t total = 0;  /* bytes fed so far */
    uint64_t limit = kFcgiParamsMax;
    bool failed = false;
};

/* Feeds the next piece of the stream: every complete pair is handed to fn in
 * order; the rest is kept for the next piece. 0 (and the decoder stays failed) when
 * the stream passes the limit, or fn refused a pair. */
int fcgiParamsFeed(FcgiParamsDecoder* decoder, const uint8_t* data, size_t length, FcgiPairFn fn,
                   void* user);
/* The end of the stream: 1 when nothing incomplete is left and it never failed. */
int fcgiParamsEnd(const FcgiParamsDecoder* decoder);
/* Appends one pair in the encoding above. */
void fcgiEncodePair(std::string* out, const char* name, size_t nameLength, const char* value,
                    size_t valueLength);

/* How a connection reads and writes; the socket one is the default. read waits up to
 * timeoutMs (-1: as long as the socket's receive time-out) and returns the bytes
 * read, 0 at the end, -1 on error or time-out. writev returns the bytes written
 * (possibly fewer) or -1. */
struct FcgiIo {
    ssize_t (*read)(void* context, void* buffer, size_t size, int timeoutMs);
    ssize_t (*writev)(void* context, const struct iovec* vectors, int count);
    void* context;
};

/* State word of a connection. */
enum { FCGI_CONN_IDLE = 0, FCGI_CONN_BUSY = 1, FCGI_CONN_CANCELLED = 2 };
/* State of the server that a connection looks at. */
enum { FCGI_SERVER_RUNNING = 0, FCGI_SERVER_DRAINING = 1, FCGI_SERVER_STOPPED = 2 };

/* One connection and the request it serves. */
struct FcgiRequest {
    /* flags */
    bool keepConnection = false; /* from BEGIN_REQUEST */
    bool aborted = false;        /* ABORT_REQUEST came while the body was read */
    bool ioError = false;        /* a read or write failed, or a foreign record came in the body */
    bool endOfInput = false;     /* the empty STDIN record was seen */

    int socket = -1;
    int activeId = -1;         /* request id of the active request, -1 between requests */
    KvList* params = nullptr;  /* CGI variables of the active request */
    uint32_t stdinLeft = 0;    /* content bytes left in the current STDIN record */
    uint32_t stdinPadding = 0; /* its padding, skipped before the next header */

    /* Idle between requests, busy in one, or cancelled by the server. A connection
     * the server cancels while idle ends before it reads its next record. */
    std::atomic<int> state{FCGI_CONN_IDLE};
    /* FCGI_SERVER_*; none counts as running. Draining: the request in progress is
     * finished, the connection then closed. Stopped: everything fails at once. */
    const std::atomic<int>* serverState = nullptr;

    FcgiIo io{};
    /* Input buffer: bytes [inStart, inEnd) are read but not yet used. */
    std::vector<uint8_t> in;
    size_t inStart = 0, inEnd = 0;
    std::string out; /* records not yet sent */
    FcgiParamsDecoder paramsDecoder;
    uint64_t requests = 0; /* served on this connection */

    FcgiRequest();
    ~FcgiRequest();
    FcgiRequest(const FcgiRequest&) = delete;
    FcgiRequest& operator=(const FcgiRequest&) = delete;
};

/* Prepares the record for a new connection on socket: state busy (a new connection
 * is not idle until its first request is done), nothing buffered, the socket I/O.
 * Buffers are kept for reuse. */
void fcgiAttach(FcgiRequest* request, int socket);

/* Runs one complete request (its parameters are in params); called on the worker. */
typedef void (*FcgiHandler)(FcgiRequest* request);

/* Serves the connection: reads records until it ends (peer closed, error, protocol
 * error, stop, no keep-connection), running handler for each complete request. The
 * caller closes the socket afterwards. With io.read none, the socket is used. The
 * parameters of the last request are freed before it returns. */
void fcgiServe(FcgiRequest* request, FcgiHandler handler);

/* Reads up to length bytes of the request body: the count, 0 at the end of the
 * body, -1 when the request was aborted, on an I/O error or while the server stops.
 * Worker thread of the request. */
int fcgiReadStdin(FcgiRequest* request, void* buffer, size_t length);

/* Writes data as STDOUT (stream 0) or STDERR (other streams) records of at most
 * 65520 content bytes, each padded to a multiple of 8; length -1: a NUL-terminated
 * text; nothing is sent for empty data. Records may wait in the connection's buffer
 * until the request ends or more output comes. 1, or 0 once an I/O error happened,
 * the request was aborted or the server is stopping. Worker thread of the request. */
int fcgiWrite(FcgiRequest* request, int stream, int length, const void* data);

#endif
