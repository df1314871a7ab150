// ctxbench -- throughput of one data context that spills, against a plain program
// that writes and reads the same bytes through a file in the same directory.
//
//   ctxbench [--bytes N[K|M|G]] [--rounds R] [--dir D]
//
// Each round runs three passes, alternating: plain, context, plain with large
// writes. Each writes N bytes (default 1 GiB) and reads them back. The context has
// chunks of 4 KiB growing to 64 KiB and a memory limit of 1 MiB, takes 8 KiB
// ctxWrite calls and is read with the pointer readers. The plain program writes
// 8 KiB write(2) calls to a new file and reads it back with 64 KiB read(2) calls;
// the third pass writes 64 KiB calls, as the context does once it spills. Every
// pass checks a sample of the bytes it reads back. It prints MB/s per round, the
// medians with their spread and the ratios.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/base/text.h"
#include "server/context/context.h"

namespace {

constexpr size_t kWrite = 8192;
constexpr size_t kRead = 65536;

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Bytes written at a stream offset: 8-byte words holding their own offset.
void fill(char* data, size_t length, uint64_t offset) {
    for (size_t i = 0; i < length; i += 8) {
        uint64_t word = offset + i;
        memcpy(data + i, &word, 8);
    }
}

// Checks the byte at every 512th stream offset of a run that starts at offset at:
// enough to catch lost, repeated or reordered pieces without making the check the
// larger cost.
bool checkRun(const char* data, size_t length, uint64_t at) {
    for (uint64_t offset = (at + 511) & ~uint64_t{511}; offset < at + length; offset += 512) {
        uint64_t word = offset & ~uint64_t{7};
        if (data[offset - at] != reinterpret_cast<const char*>(&word)[offset & 7]) return false;
    }
    return true;
}

[[noreturn]] void die(const char* what) {
    perror(what);
    exit(1);
}

double plainPass(uint64_t bytes, size_t writeSize) {
    std::string name = std::string(tempDir()) + "/ctxbench-????????.ref";
    int fd = tempFileOpen(name.data(), 0);
    if (fd < 0) die("plain: temporary file");
    std::vector<char> piece(writeSize), block(kRead);
    double start = now();
    for (uint64_t at = 0; at < bytes; at += writeSize) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(writeSize, bytes - at));
        fill(piece.data(), n, at);
        if (write(fd, piece.data(), n) != static_cast<ssize_t>(n)) die("plain: write");
    }
    if (lseek(fd, 0, SEEK_SET) != 0) die("plain: lseek");
    uint64_t at = 0;
    ssize_t n;
    while ((n = read(fd, block.data(), kRead)) > 0) {
        if (!checkRun(block.data(), static_cast<size_t>(n), at)) die("plain: bytes differ");
        at += static_cast<uint64_t>(n);
    }
    double seconds = now() - start;
    close(fd);
    unlink(name.c_str());
    if (at != bytes) die("plain: short read");
    return static_cast<double>(bytes) / seconds / 1e6;
}

double contextPass(uint64_t bytes) {
    DataContext* ctx = ctxCreate(4096, 65536, 1 << 20);
    if (ctx == nullptr) die("context: create");
    std::vector<char> piece(kWrite);
    double start = now();
    for (uint64_t at = 0; at < bytes; at += kWrite) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kWrite, bytes - at));
        fill(piece.data(), n, at);
        if (!ctxWrite(ctx, static_cast<int>(n), piece.data())) die("context: write");
    }
    uint64_t at = 0;
    uint32_t length;
    while (const char* run = ctxReadPtr(ctx, &length)) {
        if (!checkRun(run, length, at)) die("context: bytes differ");
        ctxConsume(ctx, length);
        at += length;
    }
    double seconds = now() - start;
    ctxDestroy(ctx);
    if (at != bytes) die("context: short read");
    return static_cast<double>(bytes) / seconds / 1e6;
}

struct Series {
    const char* name;
    std::vector<double> values;
    double median() const {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    void print() const {
        printf("median %s: %.0f MB/s (%.0f-%.0f)\n", name, median(),
               *std::min_element(values.begin(), values.end()),
               *std::max_element(values.begin(), values.end()));
    }
};

} // namespace

int main(int argc, char** argv) {
    uint64_t bytes = 1ull << 30;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--bytes" && i + 1 < argc) {
            char* end;
            bytes = strtoull(argv[++i], &end, 10);
            if (*end == 'K' || *end == 'k') bytes <<= 10;
            if (*end == 'M' || *end == 'm') bytes <<= 20;
            if (*end == 'G' || *end == 'g') bytes <<= 30;
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, atoi(argv[++i]));
        } else if (a == "--dir" && i + 1 < argc) {
            setenv("TMP", argv[++i], 1); /* before anything reads the directory */
        } else {
            fprintf(stderr, "usage: %s [--bytes N[K|M|G]] [--rounds R] [--dir D]\n", argv[0]);
            return 2;
        }
    }
    if (!ctxInit(CTX_DEFAULT_GLOBAL_LIMIT)) die("ctxInit");
    printf("context throughput: %llu bytes through %s, %d rounds\n",
           static_cast<unsigned long long>(bytes), tempDir(), rounds);
    Series plain{"plain (8 KiB writes)", {}}, context{"context", {}},
        large{"plain (64 KiB writes)", {}};
    for (int r = 1; r <= rounds; ++r) {
        plain.values.push_back(plainPass(bytes, kWrite));
        context.values.push_back(contextPass(bytes));
        large.values.push_back(plainPass(bytes, kRead));
        printf("round %d: plain %.0f MB/s, context %.0f MB/s, plain with 64 KiB writes %.0f MB/s\n",
               r, plain.values.back(), context.values.back(), large.values.back());
        fflush(stdout);
    }
    plain.print();
    context.print();
    large.print();
    double ratio = context.median() / plain.median();
    printf("ratio context/plain: %.2f (target >= 0.80: %s); against 64 KiB writes: %.2f\n", ratio,
           ratio >= 0.8 ? "met" : "MISSED", context.median() / large.median());
    ctxDone();
    return 0;
}
