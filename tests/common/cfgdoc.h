// tests/common/cfgdoc -- configuration documents written from text into a temporary
// file and loaded with the real reader (so messages name a file and line), and a
// capture of what the code reports: configuration messages and log records.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/log/log.h"

// A loaded document; root is none when loading failed. path: the file it came from
// (removed again when the object goes).
struct TestDoc {
    xmlDocPtr doc = nullptr;
    xmlNodePtr root = nullptr;
    std::string path;

    TestDoc(const std::string& text, const char* rootName) {
        char name[] = "/tmp/cfgdocXXXXXX";
        int fd = mkstemp(name);
        path = name;
        std::string full = "<?xml version=\"1.0\"?>\n" + text + "\n";
        EXPECT_EQ(write(fd, full.data(), full.size()), static_cast<ssize_t>(full.size()));
        close(fd);
        doc = cfgLoad(name, rootName, &root);
    }
    ~TestDoc() {
        cfgFree(doc);
        unlink(path.c_str());
    }
    TestDoc(const TestDoc&) = delete;
    TestDoc& operator=(const TestDoc&) = delete;

    // The first element of that name anywhere below the root (depth first), or none.
    xmlNodePtr find(const char* name) const { return find(root, name); }

private:
    static xmlNodePtr find(xmlNodePtr node, const char* name) {
        for (xmlNodePtr c = node ? node->children : nullptr; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            if (xmlStrcmp(c->name, reinterpret_cast<const xmlChar*>(name)) == 0) return c;
            if (xmlNodePtr f = find(c, name)) return f;
        }
        return nullptr;
    }
};

// Collects configuration messages ("<level> <text>") and log records ("<level>
// <facility> <text>" as the log writes them, without the date) from its creation
// until it goes. One at a time.
class Captured {
public:
    Captured() {
        static std::once_flag once;
        std::call_once(once, [] {
            logInit(onRecord);
            logSetup(nullptr, 0, 5, 0, 0);
        });
        {
            std::lock_guard<std::mutex> lock(mutex());
            lines().clear();
        }
        cfgSetSink(onConfig);
    }
    ~Captured() { cfgSetSink(nullptr); }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;

    // Everything so far, one line each.
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex());
        std::string all;
        for (const auto& l : lines())
            all += l + "\n";
        return all;
    }
    bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
    // Number of lines that hold part.
    int count(const std::string& part) const {
        std::lock_guard<std::mutex> lock(mutex());
        int n = 0;
        for (const auto& l : lines())
            n += l.find(part) != std::string::npos;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(std::move(line));
    }
    static void onConfig(unsigned level, const char* text) {
        add("cfg " + std::to_string(level) + " " + text);
    }
    // The prefix is "YYYYMMDD HHMMSS L FACILITY ": the date is dropped.
    static void onRecord(int prefixLength, const char* prefix, int lineLength, const char* line) {
        std::string p(prefix, static_cast<size_t>(prefixLength));
        if (p.size() > 16) p = p.substr(16);
        add("log " + p + std::string(line, static_cast<size_t>(lineLength)));
    }
};
