// saslbench -- whole SASL exchanges and message identifiers per second per thread.
//
//   saslbench MODE [--threads N] [--seconds S] [--rounds R]
//
// MODE: cram (CRAM-MD5), digest (DIGEST-MD5), scram (SCRAM-SHA-256), msgid
// (msgIdCreate). An exchange is what a module and its client do for one logon, both
// sides in this process: saslCreate in base64 mode, the challenge, the client's
// answer computed from it (HMAC-MD5, the DIGEST-MD5 response, the SCRAM proof), the
// server's check, the acknowledgement where the mechanism has one, saslDestroy. Every
// exchange must succeed. N threads run side by side for S seconds per round; each
// round prints the median rate per thread and the spread over the threads, and the
// last line the median of the rounds. msgid also checks that threads never make the
// same identifier: one batch of 65535 identifiers across all threads (the counter
// shows 16 bits, so identifiers of one second repeat after 65536) must be distinct.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/base64.h"
#include "common/crypto/crypto.h"
#include "server/ident/msgid.h"
#include "server/sasl/sasl.h"

namespace {

const char kUser[] = "tim";
const char kPassword[] = "tanstaaftanstaaf";

int getSecret(SaslExchange*, int, const char*, int size, char* buffer) {
    const int n = static_cast<int>(sizeof kPassword - 1);
    std::memcpy(buffer, kPassword, static_cast<size_t>(std::min(n, size)));
    return n;
}

const SaslCallbacks kCallbacks = {"bench.example", nullptr, getSecret, nullptr, nullptr, nullptr};

std::string b64(const std::string& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = b64Encode(static_cast<int>(data.size()), data.data(), static_cast<int>(out.size()),
                      out.data());
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string unb64(const char* text, int length) {
    std::string out(static_cast<size_t>(length), '\0');
    int n = b64Decode(length, text, length, out.data());
    out.resize(static_cast<size_t>(n < 0 ? 0 : n));
    return out;
}

std::string md5Hex(const std::string& text) {
    unsigned char d[CRYPTO_MD5_SIZE];
    cryptoMd5(text.size(), text.data(), d);
    char hex[2 * CRYPTO_MD5_SIZE + 1];
    cryptoHex(sizeof d, d, hex);
    return hex;
}

[[noreturn]] void fail(const char* what, int rc) {
    std::fprintf(stderr, "saslbench: %s failed with %d\n", what, rc);
    std::exit(1);
}

// One step; the challenge decoded.
std::string step(SaslExchange* ex, const std::string& response, bool none, int want,
                 const char* what) {
    int length = 0;
    const char* challenge = nullptr;
    int rc = saslStep(ex, none ? 0 : static_cast<int>(response.size()),
                      none ? nullptr : response.data(), &length, &challenge);
    if (rc != want) fail(what, rc);
    return unb64(challenge, length);
}

void cramExchange() {
    SaslExchange* ex =
        saslCreate(&kCallbacks, -1, "CRAM-MD5", SASL_CRAM_MD5 | SASL_BASE64, nullptr);
    const std::string challenge = step(ex, "", true, SASL_RC_CONTINUE, "CRAM-MD5 challenge");
    unsigned char mac[CRYPTO_MD5_SIZE];
    cryptoHmacMd5(sizeof kPassword - 1, kPassword, challenge.size(), challenge.data(), mac);
    char hex[2 * CRYPTO_MD5_SIZE + 1];
    cryptoHex(sizeof mac, mac, hex);
    step(ex, b64(std::string(kUser) + " " + hex), false, SASL_RC_SUCCESS, "CRAM-MD5 response");
    saslDestroy(ex);
}

void digestExchange() {
    SaslExchange* ex =
        saslCreate(&kCallbacks, -1, "DIGEST-MD5", SASL_DIGEST_MD5 | SASL_BASE64, nullptr);
    const std::string challenge = step(ex, "", true, SASL_RC_CONTINUE, "DIGEST-MD5 challenge");
    const size_t at = challenge.find("nonce=\"") + 7;
    const std::string nonce = challenge.substr(at, challenge.find('"', at) - at);
    const std::string cnonce = "OA6MHXh6VqTrRk", uri = "smtp/bench.example";
    unsigned char h[CRYPTO_MD5_SIZE];
    const std::string hText = std::string(kUser) + ":bench.example:" + kPassword;
    cryptoMd5(hText.size(), hText.data(), h);
    const std::string a1 =
        std::string(reinterpret_cast<const char*>(h), sizeof h) + ":" + nonce + ":" + cnonce;
    const std::string response = md5Hex(md5Hex(a1) + ":" + nonce + ":00000001:" + cnonce +
                                        ":auth:" + md5Hex("AUTHENTICATE:" + uri));
    const std::string text = "username=\"tim\",realm=\"bench.example\",nonce=\"" + nonce +
                             "\",cnonce=\"" + cnonce + "\",nc=00000001,qop=auth,digest-uri=\"" +
                             uri + "\",response=" + response + ",charset=utf-8";
    step(ex, b64(text), false, SASL_RC_SUCCESS, "DIGEST-MD5 response");
    step(ex, "", false, SASL_RC_SUCCESS, "DIGEST-MD5 acknowledgement");
    saslDestroy(ex);
}

std::string hmac256(const std::string& key, const std::string& text) {
    unsigned char out[CRYPTO_SHA256_SIZE];
    const CryptoPart part = {text.data(), text.size()};
    cryptoHmac(CRYPTO_SHA256, key.size(), key.data(), 1, &part, out);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

void scramExchange() {
    SaslExchange* ex =
        saslCreate(&kCallbacks, -1, "SCRAM-SHA-256", SASL_SCRAM_SHA_256 | SASL_BASE64, nullptr);
    const std::string bare = "n=tim,r=rOprNGfwEbeRWgbNEkqO";
    const std::string first = step(ex, b64("n,," + bare), false, SASL_RC_CONTINUE, "SCRAM first");
    const size_t s = first.find(",s=") + 3, i = first.find(",i=");
    const std::string nonce = first.substr(2, first.find(',') - 2);
    const std::string salt = unb64(first.data() + s, static_cast<int>(i - s));
    std::string salted(CRYPTO_SHA256_SIZE, '\0');
    cryptoPbkdf2(CRYPTO_SHA256, sizeof kPassword - 1, kPassword, salt.size(), salt.data(), 4096,
                 salted.size(), reinterpret_cast<unsigned char*>(salted.data()));
    const std::string clientKey = hmac256(salted, "Client Key");
    std::string stored(CRYPTO_SHA256_SIZE, '\0');
    cryptoSha256(clientKey.size(), clientKey.data(),
                 reinterpret_cast<unsigned char*>(stored.data()));
    const std::string without = "c=biws,r=" + nonce;
    const std::string signature = hmac256(stored, bare + "," + first + "," + without);
    std::string proof = clientKey;
    for (size_t k = 0; k < proof.size(); ++k)
        proof[k] = static_cast<char>(proof[k] ^ signature[k]);
    step(ex, b64(without + ",p=" + b64(proof)), false, SASL_RC_SUCCESS, "SCRAM final");
    step(ex, "", false, SASL_RC_SUCCESS, "SCRAM acknowledgement");
    saslDestroy(ex);
}

void msgIdOnce() {
    char buffer[64];
    msgIdCreate("bench.example", sizeof buffer, buffer);
}

// One round: every thread runs the operation for the given time; rates per thread.
std::vector<double> round(void (*op)(), int threads, double seconds) {
    std::atomic<bool> go{false}, stop{false};
    std::vector<double> rates(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            long count = 0;
            const auto start = std::chrono::steady_clock::now();
            while (!stop.load(std::memory_order_relaxed)) {
                for (int k = 0; k < 16; ++k)
                    op();
                count += 16;
            }
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            rates[static_cast<size_t>(t)] = static_cast<double>(count) / took.count();
        });
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& thread : pool)
        thread.join();
    return rates;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One batch of 65535 identifiers made by all threads at once must hold no duplicate.
bool msgIdDistinct(int threads) {
    const int each = 65535 / threads;
    std::vector<std::vector<std::string>> made(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    msgIdSetCounter(0);
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            char buffer[64];
            auto& mine = made[static_cast<size_t>(t)];
            mine.reserve(static_cast<size_t>(each));
            for (int k = 0; k < each; ++k) {
                msgIdCreate("bench.example", sizeof buffer, buffer);
                mine.emplace_back(buffer);
            }
        });
    for (auto& thread : pool)
        thread.join();
    // Compare the counter parts: within the batch they are all different, whatever
    // second each identifier was made in.
    std::set<std::string> counters;
    size_t total = 0;
    for (const auto& list : made)
        for (const auto& id : list) {
            counters.insert(id.substr(14, 4));
            ++total;
        }
    std::printf("msgid distinct: %zu identifiers from %d threads, %zu distinct counter parts\n",
                total, threads, counters.size());
    return counters.size() == total;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: saslbench cram|digest|scram|msgid [--threads N] "
                             "[--seconds S] [--rounds R]\n");
        return 2;
    }
    const std::string mode = argv[1];
    int threads = 1, rounds = 5;
    double seconds = 1.0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--threads")
            threads = std::max(1, std::atoi(argv[i + 1]));
        else if (opt == "--seconds")
            seconds = std::max(0.05, std::atof(argv[i + 1]));
        else if (opt == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "saslbench: unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    void (*op)() = mode == "cram"     ? cramExchange
                   : mode == "digest" ? digestExchange
                   : mode == "scram"  ? scramExchange
                   : mode == "msgid"  ? msgIdOnce
                                      : nullptr;
    if (!op) {
        std::fprintf(stderr, "saslbench: unknown mode %s\n", mode.c_str());
        return 2;
    }
    op(); // fails loudly before any timing when the exchange does not succeed
    std::vector<double> medians;
    for (int r = 0; r < rounds; ++r) {
        const std::vector<double> rates = round(op, threads, seconds);
        const double m = median(rates);
        medians.push_back(m);
        std::printf("%s round %d: %d threads, per thread median %.0f/s (min %.0f, max %.0f)\n",
                    mode.c_str(), r + 1, threads, m, *std::min_element(rates.begin(), rates.end()),
                    *std::max_element(rates.begin(), rates.end()));
    }
    std::printf("%s: %d threads, per thread %.0f/s (median of %d rounds, %.0f to %.0f)\n",
                mode.c_str(), threads, median(medians), rounds,
                *std::min_element(medians.begin(), medians.end()),
                *std::max_element(medians.begin(), medians.end()));
    if (mode == "msgid" && !msgIdDistinct(threads)) return 1;
    return 0;
}
