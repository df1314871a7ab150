// tests/common/fcgitest -- FastCGI records for tests of tavweb: builders of records
// and pairs, a parser of what a connection wrote, and a connection in memory whose
// input comes from a string (in pieces of a chosen size) and whose output is kept.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "webadmin/fcgi/fcgi.h"

namespace fcgitest {

inline std::string record(uint8_t type, uint16_t id, const std::string& content = "",
                          int padding = -1, uint8_t version = 1) {
    if (padding < 0) padding = static_cast<int>((8 - content.size() % 8) % 8);
    std::string r;
    r.push_back(static_cast<char>(version));
    r.push_back(static_cast<char>(type));
    r.push_back(static_cast<char>(id >> 8));
    r.push_back(static_cast<char>(id));
    r.push_back(static_cast<char>(content.size() >> 8));
    r.push_back(static_cast<char>(content.size()));
    r.push_back(static_cast<char>(padding));
    r.push_back('\0');
    return r + content + std::string(static_cast<size_t>(padding), '\0');
}

inline std::string pair(const std::string& name, const std::string& value) {
    std::string out;
    fcgiEncodePair(&out, name.data(), name.size(), value.data(), value.size());
    return out;
}

inline std::string pairs(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out;
    for (const auto& [n, v] : items)
        out += pair(n, v);
    return out;
}

inline std::string begin(uint16_t id, bool keep = false, uint16_t role = FCGI_RESPONDER) {
    std::string body = {static_cast<char>(role >> 8),
                        static_cast<char>(role),
                        static_cast<char>(keep ? 1 : 0),
                        0,
                        0,
                        0,
                        0,
                        0};
    return record(FCGI_BEGIN_REQUEST, id, body);
}

// data in records of at most chunk bytes and the empty record that ends the stream.
inline std::string stream(uint8_t type, uint16_t id, const std::string& data, size_t chunk = 65535,
                          int padding = -1) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += chunk)
        out += record(type, id, data.substr(i, chunk), padding);
    return out + record(type, id, "", padding);
}

inline std::string params(uint16_t id,
                          const std::vector<std::pair<std::string, std::string>>& items) {
    return stream(FCGI_PARAMS, id, pairs(items));
}

// A whole request: BEGIN_REQUEST, PARAMS and STDIN.
inline std::string request(uint16_t id,
                           const std::vector<std::pair<std::string, std::string>>& items,
                           const std::string& body = "", bool keep = false) {
    return begin(id, keep) + params(id, items) + stream(FCGI_STDIN, id, body);
}

struct Record {
    uint8_t type;
    uint16_t id;
    std::string content;
    uint8_t padding;
};

// Every complete record of the bytes; a partial one at the end is left out.
inline std::vector<Record> parse(const std::string& data) {
    std::vector<Record> out;
    size_t i = 0;
    while (i + 8 <= data.size()) {
        FcgiHeader h;
        fcgiDecodeHeader(reinterpret_cast<const uint8_t*>(data.data() + i), &h);
        size_t end = i + 8 + h.contentLength + h.paddingLength;
        if (end > data.size()) break;
        out.push_back({h.type, h.requestId, data.substr(i + 8, h.contentLength), h.paddingLength});
        i = end;
    }
    return out;
}

// The STDOUT bytes of all records.
inline std::string stdoutOf(const std::vector<Record>& records) {
    std::string out;
    for (const auto& r : records)
        if (r.type == FCGI_STDOUT) out += r.content;
    return out;
}

// The protocol status of each END_REQUEST, in order.
inline std::vector<int> endStatuses(const std::vector<Record>& records) {
    std::vector<int> out;
    for (const auto& r : records)
        if (r.type == FCGI_END_REQUEST && r.content.size() == 8)
            out.push_back(static_cast<unsigned char>(r.content[4]));
    return out;
}

// A connection in memory: reads take at most `step` bytes of the input.
struct MemoryConn {
    std::string input;
    size_t pos = 0;
    size_t step = SIZE_MAX;
    size_t reads = 0;
    std::string output;
    FcgiRequest request;

    explicit MemoryConn(std::string in, size_t readStep = SIZE_MAX)
        : input(std::move(in)), step(readStep) {
        request.io = FcgiIo{read, writev, this};
        request.state.store(FCGI_CONN_BUSY);
    }

    static ssize_t read(void* context, void* buffer, size_t size, int) {
        auto* c = static_cast<MemoryConn*>(context);
        c->reads++;
        size_t n = std::min({size, c->step, c->input.size() - c->pos});
        std::copy_n(c->input.data() + c->pos, n, static_cast<char*>(buffer));
        c->pos += n;
        return static_cast<ssize_t>(n);
    }

    static ssize_t writev(void* context, const iovec* v, int count) {
        auto* c = static_cast<MemoryConn*>(context);
        ssize_t total = 0;
        for (int i = 0; i < count; ++i) {
            c->output.append(static_cast<const char*>(v[i].iov_base), v[i].iov_len);
            total += static_cast<ssize_t>(v[i].iov_len);
        }
        return total;
    }

    std::vector<Record> records() const { return parse(output); }
};

} // namespace fcgitest
