// The store writer on any imap.xml: one user of one domain whose Weasel directory
// holds a few message files is migrated, then the store is recounted. imap.xml must
// never make the reader load anything else (an entity, a DTD, an include); every
// mailbox line of storage.dat must be one the recount can read, every mailbox
// directory must be listed there once, and storage_used must be the size of all
// the messages written.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "fuzz/fuzz.h"
#include "migrate/migrate.h"

namespace fs = std::filesystem;

namespace {

std::string root, user, imapPath, destination;

std::string readText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Any load libxml2 is asked for means the reader followed something in the file.
int anyMatch(const char*) { return 1; }
void* refuseOpen(const char* uri) {
    FUZZ_CHECK(false, std::string("imap.xml made the reader open ") + (uri ? uri : "(none)"));
    return nullptr;
}
int noRead(void*, char*, int) { return -1; }
int noClose(void*) { return 0; }

void checkStore() {
    const std::string dir = destination + "/f.example/u";
    if (!fs::is_directory(dir)) return; // the user was not put into place
    std::istringstream storage(readText(dir + "/storage.dat"));
    std::string line;
    std::getline(storage, line); // header
    std::set<std::string> listed;
    while (std::getline(storage, line) && line != "S") {
        unsigned long validity = 0;
        unsigned long long size = 0;
        char name[2] = {};
        FUZZ_CHECK(sscanf(line.c_str(), "%lu %llu %1s", &validity, &size, name) == 3,
                   "storage.dat line the recount cannot read: " + fuzzShow(line));
        FUZZ_CHECK(validity != 0 && validity <= 0xFFFFFFFFul,
                   "validity " + std::to_string(validity));
        FUZZ_CHECK(listed.insert(migrBase36(static_cast<uint32_t>(validity))).second,
                   "validity listed twice: " + std::to_string(validity));
    }
    uint64_t total = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        if (!e.is_directory()) continue;
        std::string name = e.path().filename().string();
        FUZZ_CHECK(listed.count(name), "mailbox directory " + name + " missing from storage.dat");
        for (const fs::directory_entry& m : fs::directory_iterator(e.path()))
            if (m.path().extension() == ".eml") total += m.file_size();
    }
    std::string userDat = readText(dir + "/user.dat");
    std::string want = "storage_used " + std::to_string(total) + "\n";
    FUZZ_CHECK(userDat.size() >= want.size() &&
                   userDat.compare(userDat.size() - want.size(), want.size(), want) == 0,
               "user.dat " + fuzzShow(userDat) + ", messages hold " + std::to_string(total));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzQuiet();
    const std::string& scratch = fuzzScratch();
    root = scratch + "/root";
    user = root + "/f.example/u";
    imapPath = user + "/imap/imap.xml";
    destination = scratch + "/store";
    fs::create_directories(user + "/imap");
    fuzzWriteFile(user + "/I.MSG", "Subject: inbox\n\nhello\n");
    fuzzWriteFile(user + "/imap/A.MSG", "a\n");
    fuzzWriteFile(user + "/imap/B.MSG", "bb\r\n..\n");
    fuzzWriteFile(user + "/imap/C.MSG", "no line end");
    migrState.mailRoot = root;
    auto domain = std::make_unique<WeaselDomain>();
    domain->name = "f.example";
    WeaselUser u;
    u.name = "u";
    u.active = 1;
    u.password = "p";
    domain->users.push_back(std::move(u));
    migrState.domains.push_back(std::move(domain));
    xmlRegisterInputCallbacks(anyMatch, refuseOpen, noRead, noClose);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzWriteFile(imapPath, std::string_view(reinterpret_cast<const char*>(data), size));
    std::error_code error;
    fs::remove_all(destination, error);
    fs::create_directories(destination);
    migrState.destination = destination;
    migrateStore();
    // The recount looks at the files, not at what the writer says it wrote.
    migrState.mailboxTotals.clear();
    recountStorage(destination.c_str());
    checkStore();
    return 0;
}
