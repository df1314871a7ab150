/* webadmin/fcgi/form -- the spool file of a form body, the URL-encoded and multipart
 * spoolers, and the readers of spooled values. Private to one request's worker. */
#include "webadmin/fcgi/form.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "common/base/kv.h"

namespace {

/* Spool writes are collected up to this size. */
constexpr size_t kSpoolBuffer = 64 * 1024;
/* A part's header line, and all its header lines together, may not be longer. */
constexpr size_t kHeaderLineMax = 32768;
constexpr size_t kHeaderBlockMax = 65536;

// Gives -1 for a byte that is no hexadecimal figure, so callers can tell it from the figure "0".
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Streaming form decoder that keeps a "%" without a complete escape as it stands. */
struct LenientDecoder {
    // The phase outlives a call, so an escape split between two reads still decodes: "%4" at the
    // end of one piece and "1" at the start of the next give 4 * 16 + 1 = 65, "A". Each value
    // therefore needs a decoder in phase 0.
    int phase = 0; /* 0 text, 1 after "%", 2 after "%" and one figure */
    char figure = 0;

    /* Decodes c, handing each byte to out (which returns false to stop). */
    template <typename Out>
    bool feed(char c, Out&& out) {
        if (phase == 1) {
            if (hexValue(static_cast<unsigned char>(c)) >= 0) {
                figure = c;
                phase = 2;
                return true;
            }
            // The held "%" was plain text. It goes out first and control falls through, so c is
            // looked at afresh: "%%41" gives "%A", because the second "%" opens an escape of its
            // own.
            phase = 0;
            if (!out('%')) return false;
        } else if (phase == 2) {
            // A byte that is no figure releases both held characters and is then handled as text
            // below, so "%4x" comes out unchanged.
            int low = hexValue(static_cast<unsigned char>(c));
            phase = 0;
            if (low >= 0)
                return out(
                    static_cast<char>(hexValue(static_cast<unsigned char>(figure)) * 16 + low));
            if (!out('%') || !out(figure)) return false;
        }
        if (c == '%') {
            phase = 1;
            return true;
        }
        return out(c == '+' ? ' ' : c);
    }
    // Releases what an escape cut off by the end of the text still holds: "100%" keeps its "%",
    // and a final "%4" stays "%4". Without this call those characters would be lost.
    template <typename Out>
    bool finish(Out&& out) {
        int p = phase;
        phase = 0;
        if (p >= 1 && !out('%')) return false;
        if (p == 2 && !out(figure)) return false;
        return true;
    }
};

// Loops because write may take only part of the data. The store's size is left alone here, since
// spoolWrite counted these bytes when it accepted them.
bool spoolFlush(FormStore* s) {
    size_t done = 0;
    while (done < s->pending.size()) {
        ssize_t n = write(s->fd, s->pending.data() + done, s->pending.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    s->pending.clear();
    return true;
}

// Appends to the spool. The store's size counts accepted bytes, buffered or written, so it is the
// file offset the next byte will have; the spoolers take the positions of variables from it before
// anything is flushed.
bool spoolWrite(FormStore* s, const char* data, size_t n) {
    // Flushing first keeps the file in order: a large piece written directly below must not
    // overtake bytes still pending. With nothing pending, a piece of exactly the buffer size skips
    // the flush and loses nothing.
    if (s->pending.size() + n > kSpoolBuffer && !spoolFlush(s)) return false;
    if (n >= kSpoolBuffer) {
        /* Large pieces go to the file without a copy. */
        while (n > 0) {
            ssize_t w = write(s->fd, data, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data += w;
            n -= static_cast<size_t>(w);
            s->size += static_cast<uint64_t>(w);
        }
        return true;
    }
    s->pending.append(data, n);
    s->size += n;
    return true;
}

/* Reads the body within its limit. */
struct BodyReader {
    FormReadFn read;
    void* user;
    uint64_t left;

    /* Bytes read, 0 at the end of the body or the limit, -1 on failure. */
    int next(char* buffer, size_t size) {
        // Once the limit is used up the source is not called again, and the spoolers see an
        // ordinary end of the body.
        if (left == 0) return 0;
        size_t want = static_cast<size_t>(std::min<uint64_t>(size, left));
        int n = read(user, buffer, want);
        if (n > 0) left -= static_cast<uint64_t>(n);
        return n;
    }
};

/* ---- URL-encoded bodies ------------------------------------------------------------ */

struct UrlSpooler {
    FormStore* store = nullptr;
    std::string rawName;
    bool inValue = false;
    // Tells a variable without "=" from no variable at all: the body "a" ends with one to
    // complete, while "a=1&" leaves nothing after the "&".
    bool started = false; /* a byte of the current variable was seen */
    uint64_t start = 0;

    // Records the variable that ends at the current spool position. Values lie in the file back to
    // back without separators: "a=1&b=22" spools "122", with a at offset 0, length 1, and b at
    // offset 1, length 2. A name without "=" gets an empty value.
    void complete() {
        FormVar v;
        v.offset = inValue ? start : store->size;
        v.length = store->size - v.offset;
        formDecodeLenient(rawName, &v.name);
        if (v.name.size() > kFormNameMax) v.name.resize(kFormNameMax);
        store->vars.push_back(std::move(v));
        rawName.clear();
        inValue = false;
        started = false;
    }
};

/* ---- multipart bodies ---------------------------------------------------------------- */

struct PartHandler {
    FormStore* store = nullptr;
    enum { HEADERS, VALUE, IGNORED } state = HEADERS;
    bool preamble = true; /* the bytes before the first delimiter */
    std::string line;
    size_t headerBytes = 0;
    // Kept apart from name because an empty name counts as given too; the first name found in a
    // part's headers wins.
    bool haveName = false;
    std::string name;
    std::optional<std::string> fileName, contentType;
    uint64_t start = 0;
    bool failed = false;

    // Takes one complete header line without its line end. Lines without a colon and headers other
    // than the two listed below are ignored.
    void header(std::string_view text) {
        size_t colon = text.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view key = text.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.remove_suffix(1);
        std::string_view value = text.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        int which = wordIndex(-1, "Content-Disposition Content-Type", static_cast<int>(key.size()),
                              key.data());
        if (which == 0) {
            KvList* params = kvCreate();
            std::string copy(value);
            if (params != nullptr && kvParse(params, 0, copy.c_str(), '=', ';', "\"")) {
                const char* n = kvGet(params, "name");
                if (n != nullptr && !haveName) {
                    haveName = true;
                    name.assign(n, std::min(strlen(n), kFormNameMax));
                }
                const char* f = kvGet(params, "filename");
                if (f != nullptr && !fileName)
                    fileName.emplace(f, std::min(strlen(f), kFormFileNameMax));
            }
            kvFree(params);
        } else if (which == 1 && !contentType) {
            contentType.emplace(value.substr(0, kFormContentTypeMax));
        }
    }

    /* A piece of the current part. */
    void data(const char* p, size_t n) {
        // A part arrives in pieces of any size, so a header line is gathered in line until its
        // line feed comes. The loop stops at the empty line, and what remains of the same piece is
        // already value.
        if (preamble || failed) return;
        while (n > 0 && state == HEADERS) {
            const char* lf = static_cast<const char*>(memchr(p, '\n', n));
            size_t take = lf != nullptr ? static_cast<size_t>(lf - p) : n;
            // The line feed is counted too, so even a run of very short header lines reaches the
            // block limit.
            headerBytes += take + (lf != nullptr);
            if (line.size() + take > kHeaderLineMax || headerBytes > kHeaderBlockMax) {
                // Drops this part alone: further pieces fall through without effect, end() stores
                // no variable for it, and the next part starts again with its headers.
                state = IGNORED;
                return;
            }
            line.append(p, take);
            if (lf == nullptr) return;
            p += take + 1;
            n -= take + 1;
            // The "\r" is removed only once the line is whole, so a line end split between two
            // pieces is still recognised, and a bare line feed is accepted as well.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) {
                state = VALUE;
                start = store->size;
            } else {
                header(line);
            }
            line.clear();
        }
        if (state == VALUE && n > 0 && !spoolWrite(store, p, n)) failed = true;
    }

    /* The end of the current part: a variable when its headers ended. */
    void end() {
        if (!preamble && state == VALUE && store->vars.size() < kFormVarsMax) {
            FormVar v;
            v.offset = start;
            v.length = store->size - start;
            v.name = std::move(name);
            v.fileName = std::move(fileName);
            v.contentType = std::move(contentType);
            store->vars.push_back(std::move(v));
        }
        // The first delimiter only ends the preamble. The resets below also give the moved-from
        // strings a known state, so nothing of this part reaches the next one.
        preamble = false;
        state = HEADERS;
        line.clear();
        headerBytes = 0;
        haveName = false;
        name.clear();
        fileName.reset();
        contentType.reset();
    }
};

} // namespace

// The file's name is already removed, so closing the descriptor also lets the system free its
// space. The store must outlive all reading of its variables.
FormStore::~FormStore() {
    if (fd >= 0) close(fd);
}

// Expects a store without an open file, because fd is overwritten without being closed.
int formOpen(FormStore* store) {
    std::string name = std::string(tempDir()) + "/????????";
    int fd = tempFileOpen(name.data(), 0);
    if (fd < 0) return 0;
    /* The name goes at once: what users send (passwords too) never outlives the
     * request on disk, not even after a crash. */
    unlink(name.c_str());
    // From here the file is reached through fd; path is no longer a way to open it.
    store->fd = fd;
    store->path = std::move(name);
    return 1;
}

// Appends to out without clearing it, so a caller that wants just this text passes an empty
// string. 0 means an exception such as lack of memory, and out may then hold part of the text.
int formDecodeLenient(std::string_view text, std::string* out) {
    try {
        LenientDecoder d;
        auto put = [out](char c) {
            out->push_back(c);
            return true;
        };
        for (char c : text)
            d.feed(c, put);
        d.finish(put);
        return 1;
    } catch (...) {
        return 0;
    }
}

int formSpoolUrlEncoded(FormStore* store, FormReadFn read, void* user, uint64_t limit) {
    // Values are spooled as they came and decoded by reqReadVar, which goes by this flag; names
    // are decoded here.
    store->encoded = true;
    BodyReader body{read, user, limit};
    std::vector<char> buffer(kFormReadChunk);
    UrlSpooler u;
    u.store = store;
    try {
        for (;;) {
            int n = body.next(buffer.data(), buffer.size());
            if (n < 0) return 0;
            if (n == 0) break;
            const char* p = buffer.data();
            const char* e = p + n;
            while (p < e) {
                if (!u.inValue) {
                    const char* stop = p;
                    while (stop < e && *stop != '=' && *stop != '&')
                        ++stop;
                    // The raw name may be three times the permitted length, since one decoded byte
                    // can take three characters ("%41"). Anything beyond is skipped, yet the scan
                    // still runs to the delimiter.
                    size_t room = kFormNameMax * 3 - std::min(u.rawName.size(), kFormNameMax * 3);
                    u.rawName.append(p, std::min(room, static_cast<size_t>(stop - p)));
                    if (stop > p) u.started = true;
                    p = stop;
                    if (p == e) break;
                    // Set for a delimiter alone too, so "=x" gives a variable with an empty name,
                    // and so does the gap in "a=1&&b=2".
                    u.started = true;
                    if (*p == '=') {
                        u.inValue = true;
                        u.start = store->size;
                        ++p;
                        continue;
                    }
                } else {
                    const char* amp =
                        static_cast<const char*>(memchr(p, '&', static_cast<size_t>(e - p)));
                    const char* stop = amp != nullptr ? amp : e;
                    if (!spoolWrite(store, p, static_cast<size_t>(stop - p))) return 0;
                    p = stop;
                    if (p == e) break;
                }
                /* at "&" */
                ++p;
                u.complete();
                if (store->vars.size() >= kFormVarsMax) {
                    store->truncated = true;
                    return spoolFlush(store);
                }
            }
        }
        // The last variable has no "&" after it and is completed here.
        if (u.started || u.inValue) u.complete();
    } catch (...) {
        return 0;
    }
    // The readers use pread on the file, so pending bytes must be written before the store is
    // handed on.
    return spoolFlush(store);
}

int formSpoolMultipart(FormStore* store, FormReadFn read, void* user, uint64_t limit,
                       std::string_view boundary) {
    // An empty boundary would make every line that starts with "--" a candidate delimiter; 70
    // characters is the longest that MIME permits.
    if (boundary.empty() || boundary.size() > 70) return 0;
    store->encoded = false;
    BodyReader body{read, user, limit};
    try {
        const std::string delimiter = "\r\n--" + std::string(boundary);
        const size_t dl = delimiter.size();
        // At most dl + 1 bytes are carried over between reads, so a buffer of two chunks plus dl +
        // 2 always has room for a full chunk.
        const size_t chunk = std::max<size_t>(kFormReadChunk, boundary.size() + 14);
        /* Unscanned bytes are buf[head, tail). The body is read as if a line end
         * came first, so the opening boundary is found like every other. */
        std::vector<char> buf(2 * chunk + dl + 2);
        size_t head = 0, tail = 2;
        buf[0] = '\r';
        buf[1] = '\n';
        size_t from = 0; /* offset from head where the search goes on */
        bool eof = false;
        PartHandler part;
        part.store = store;
        for (;;) {
            const char* base = buf.data() + head;
            size_t len = tail - head;
            const char* hit = from < len ? static_cast<const char*>(memFind(base + from, len - from,
                                                                            delimiter.data(), dl))
                                         : nullptr;
            if (hit != nullptr) {
                size_t i = static_cast<size_t>(hit - base);
                // The two bytes after the delimiter decide what it is: a line end opens another
                // part, "--" closes the body.
                if (i + dl + 2 <= len) {
                    const char* after = base + i + dl;
                    bool next = after[0] == '\r' && after[1] == '\n';
                    bool last = after[0] == '-' && after[1] == '-';
                    if (!next && !last) {
                        from = i + 1; /* boundary-like bytes inside the data */
                        continue;
                    }
                    part.data(base, i);
                    part.end();
                    if (part.failed) return 0;
                    // Skips the data, the delimiter and the two bytes after it. The line end
                    // before the boundary belongs to the delimiter and so never becomes part of a
                    // value.
                    head += i + dl + 2;
                    from = 0;
                    if (last) return spoolFlush(store); /* the rest is the epilogue */
                    if (store->vars.size() >= kFormVarsMax) {
                        store->truncated = true;
                        return spoolFlush(store);
                    }
                    continue;
                }
                /* Too few bytes to tell what follows the delimiter: the data before
                 * it goes now, the rest waits for more input. */
                part.data(base, i);
                head += i;
                from = 0;
            } else {
                /* A delimiter may begin in the last dl + 1 bytes. */
                size_t keep = std::min(len, dl + 1);
                part.data(base, len - keep);
                head += len - keep;
                from = 0;
            }
            if (part.failed) return 0;
            if (eof) {
                /* The body ended inside a part: that part is dropped. */
                return spoolFlush(store);
            }
            if (head > 0) {
                memmove(buf.data(), buf.data() + head, tail - head);
                tail -= head;
                head = 0;
            }
            int n = body.next(buf.data() + tail, std::min(chunk, buf.size() - tail));
            if (n < 0) return 0;
            // One more pass runs after the end of the input, to scan what is buffered before
            // giving up.
            if (n == 0)
                eof = true;
            else
                tail += static_cast<size_t>(n);
        }
    } catch (...) {
        return 0;
    }
}

// Finds the next variable of that name behind after, or the first when after is null; passing each
// result back in walks through repeated names. The pointers lead into vars and become invalid when
// it grows.
const FormVar* reqFindVar(const FormStore* store, const FormVar* after, const char* name) {
    if (store == nullptr || name == nullptr) return nullptr;
    const FormVar* begin = store->vars.data();
    const FormVar* end = begin + store->vars.size();
    const FormVar* p = begin;
    if (after != nullptr) {
        if (after < begin || after >= end) return nullptr;
        p = after + 1;
    }
    for (; p < end; ++p)
        if (p->name == name) return p;
    return nullptr;
}

// The spooled length: for a URL-encoded form "a%20b" counts 5, though reading it yields 3 bytes.
uint64_t reqVarLength(const FormVar* var) { return var != nullptr ? var->length : 0; }

// Returns 0 for the whole value, 1 when reading or memory fails, 2 for unusable arguments and 3
// when the value was cut at limit. The limit counts decoded bytes, and pread leaves the write
// position of the file alone.
int reqReadVar(const FormStore* store, const FormVar* var, size_t limit, StrBuf* out) {
    if (store == nullptr || var == nullptr || out == nullptr || store->fd < 0) return 2;
    out->length = 0;
    if (!sbGrow(out, 0)) return 1;
    out->text[0] = '\0';
    char raw[4096];
    uint64_t at = var->offset;
    uint64_t left = var->length;
    LenientDecoder decoder;
    bool cut = false, failed = false;
    auto put = [&](char c) {
        // The cut is noted when a byte too many arrives, not when the limit is reached, so a value
        // of exactly limit bytes still returns 0.
        if (out->length >= limit) {
            cut = true;
            return false;
        }
        if (!sbAppendChar(out, static_cast<unsigned char>(c))) {
            failed = true;
            return false;
        }
        return true;
    };
    while (left > 0 && !cut && !failed) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, sizeof raw));
        ssize_t n = pread(store->fd, raw, want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        // An end of file here means the file is shorter than the variable's record says, which
        // counts as a failure.
        if (n <= 0) return 1;
        at += static_cast<uint64_t>(n);
        left -= static_cast<uint64_t>(n);
        if (store->encoded) {
            for (ssize_t i = 0; i < n && !cut && !failed; ++i)
                decoder.feed(raw[i], put);
        } else {
            size_t room = limit - out->length;
            size_t take = std::min(static_cast<size_t>(n), room);
            if (take > 0 && !sbAppend(out, static_cast<int>(take), raw)) return 1;
            if (take < static_cast<size_t>(n)) cut = true;
        }
    }
    // This may still hit the limit: "ab%" with limit 2 has its "%" refused here and returns 3.
    if (!cut && !failed && store->encoded) decoder.finish(put);
    if (failed) return 1;
    return cut ? 3 : 0;
}

// Null means failure, while an empty value gives an empty string. A value cut at limit is returned
// like a whole one, so a caller that must know the difference uses reqReadVar. The caller owns the
// result.
char* reqGetVar(const FormStore* store, const FormVar* var, size_t limit) {
    StrBuf value{};
    int r = reqReadVar(store, var, limit, &value);
    if (r == 1 || r == 2) {
        sbFree(&value);
        return nullptr;
    }
    if (value.length == 0) {
        sbFree(&value);
        return strdup("");
    }
    return sbDetach(&value);
}

// Returns the count of bytes stored; 0 stands for an empty value and for a failure alike, and on
// failure the buffer is left untouched.
size_t reqGetVarBuf(const FormStore* store, const FormVar* var, size_t size, char* buffer) {
    if (buffer == nullptr || size == 0) return 0;
    StrBuf value{};
    int r = reqReadVar(store, var, size, &value);
    size_t n = 0;
    if (r == 0 || r == 3) {
        n = value.length;
        memcpy(buffer, value.text, n);
        // The value may fill the whole buffer, and then no terminator follows: "abcd" with size 4
        // returns 4 unterminated, with size 8 it is terminated. Callers go by the count.
        if (n < size) buffer[n] = '\0';
    }
    sbFree(&value);
    return n;
}
