// tests/common/testcerts -- test certificates for unit tests: the files that
// tests/integration/certs.py makes ("python3 certs.py DIR"; its module text lists the
// names), made once per build tree in <build>/tests/testcerts and shared by every test
// process under a file lock. A set older than a day is made again, so the
// short-lived ones ("expiring-10") keep their meaning.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>

#ifndef TAVELIN_BINARY_DIR
#error "testcerts.h needs TAVELIN_BINARY_DIR and TAVELIN_SOURCE_DIR"
#endif

// The folder of the certificate set; made on the first call of the process.
inline const std::string& testCertDir() {
    static const std::string dir = [] {
        namespace fs = std::filesystem;
        std::string base = std::string(TAVELIN_BINARY_DIR) + "/tests";
        fs::create_directories(base);
        std::string dir = base + "/testcerts";
        std::string stamp = dir + "/complete";
        int lock = open((base + "/testcerts.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("testcerts: no lock");
        struct stat st {};
        bool fresh = stat(stamp.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtime < 86400;
        if (!fresh) {
            std::string tmp = dir + ".new";
            fs::remove_all(tmp);
            fs::remove_all(dir);
            std::string command = "python3 '" + std::string(TAVELIN_SOURCE_DIR) +
                                  "/tests/integration/certs.py' '" + tmp + "' >/dev/null";
            if (std::system(command.c_str()) != 0) {
                close(lock);
                throw std::runtime_error("testcerts: " + command + " failed");
            }
            FILE* f = std::fopen((tmp + "/complete").c_str(), "w");
            if (f) std::fclose(f);
            fs::rename(tmp, dir);
        }
        close(lock);
        return dir;
    }();
    return dir;
}

// Path of one file of the set, e.g. testCert("server-rsa.chain.pem").
inline std::string testCert(const std::string& name) { return testCertDir() + "/" + name; }

// The password of "server-encrypted.key".
inline const char* testCertKeyPassword() { return "test-key-password"; }
