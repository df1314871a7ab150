// The recount on any store files of one user: storage.dat, the list.dat of the
// mailboxes 1, 2 and 3 and user.dat (parts split by "====" lines), with a few
// message files in each mailbox. user.dat must end with exactly one storage_used
// line and keep every other line it had, in order.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "migrate/migrate.h"

namespace fs = std::filesystem;

namespace {

std::string store, user;

// The lines of a text, each without its LF; with stripCr also without the one CR
// before that LF (how the recount reads a line: a last line without LF keeps a CR at
// its end; it writes LF alone).
std::vector<std::string> lines(const std::string& text, bool stripCr) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (stripCr && !in.eof() && !line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzQuiet();
    store = fuzzScratch() + "/store";
    user = store + "/r.example/u";
    for (const char* mailbox : {"1", "2", "3"}) {
        fs::create_directories(user + "/" + mailbox);
        for (int uid = 1; uid <= 3; uid++)
            fuzzWriteFile(user + "/" + mailbox + "/" + std::to_string(uid) + ".eml",
                          std::string(static_cast<size_t>(uid) * 10, 'm'));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts = fuzzParts(input, 5);
    parts.resize(5);
    fuzzWriteFile(user + "/storage.dat", parts[0]);
    for (int i = 1; i <= 3; i++)
        fuzzWriteFile(user + "/" + std::to_string(i) + "/list.dat", parts[static_cast<size_t>(i)]);
    fuzzWriteFile(user + "/user.dat", parts[4]);
    recountStorage(store.c_str());

    std::ifstream f(user + "/user.dat", std::ios::binary);
    std::stringstream got;
    got << f.rdbuf();
    std::vector<std::string> after = lines(got.str(), false);
    FUZZ_CHECK(!after.empty() && after.back().compare(0, 13, "storage_used ") == 0,
               "user.dat does not end with storage_used: " + fuzzShow(got.str()));
    std::vector<std::string> kept;
    for (const std::string& line : lines(std::string(parts[4]), true))
        if (!line.empty() && line.compare(0, 13, "storage_used ") != 0) kept.push_back(line);
    after.pop_back();
    FUZZ_CHECK(after == kept, "user.dat lost or changed lines: " + fuzzShow(got.str()));
    return 0;
}
