// bench/log/logbench -- the cost of a log record: THREADS threads each write RECORDS
// records shaped like the server's session records (a facility, a session number and
// a connection text) to one log file, with a hook like the server's log tail.
// Prints wall time and CPU time per record. Usage: bench_log FILE THREADS RECORDS
// [filtered]  ("filtered": the records are above the threshold and never written).
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/log/log.h"

namespace {

LogFacility facility = {"LINEPROTO", -1};
std::atomic<unsigned long> hookBytes{0};

// Stands for the server's log tail: it sees every line.
void hook(int prefixLength, const char*, int lineLength, const char*) {
    hookBytes.fetch_add(static_cast<unsigned long>(prefixLength + lineLength),
                        std::memory_order_relaxed);
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s FILE THREADS RECORDS [filtered]\n", argv[0]);
        return 1;
    }
    const char* file = argv[1];
    int threads = std::atoi(argv[2]);
    long records = std::atol(argv[3]);
    bool filtered = argc > 4 && std::strcmp(argv[4], "filtered") == 0;
    unlink(file);
    logInit(hook);
    if (!logSetup(file, 0, filtered ? 1 : 4, 0, 0)) {
        std::perror(file);
        return 1;
    }
    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([t, records] {
            for (long i = 0; i < records; i++)
                logPrintf(&facility, 3, "%s New client %s on %s", "1a2b", "127.0.0.1",
                          t % 2 ? "127.0.0.1:2525" : "127.0.0.1:2526 (SSL)");
        });
    for (std::thread& t : pool)
        t.join();
    logDone(); // everything written, the file closed
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    double total = static_cast<double>(records) * threads;
    std::printf("%d threads, %.0f records%s: %.0f ns wall per record, %.0f ns CPU per record, "
                "%.2f M records/s\n",
                threads, total, filtered ? " (filtered)" : "", wall * 1e9 / total,
                cpu * 1e9 / total, total / wall / 1e6);
    unlink(file);
    return 0;
}
