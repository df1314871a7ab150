// Server configuration reading: the keys of tavelin.xml, their limits and defaults,
// checked on small files in a temporary directory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "server/core/srvconfig.h"
#include "server/dns/resolver.h"

namespace {

// Collects "level text" entries, so a wanted text starting with "2 " also checks the level. It is
// global because the sink is a plain function without a context argument.
std::vector<std::string> g_messages;
void captureSink(unsigned level, const char* text) {
    g_messages.push_back(std::to_string(level) + " " + text);
}

class SrvConfigRead : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/srvconfig-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The vector outlives the fixture object, so messages of an earlier test would otherwise
        // be found by this one.
        g_messages.clear();
        cfgSetSink(captureSink);
    }
    void TearDown() override {
        // The sink is a process-wide setting; resetting it keeps later tests' messages out of
        // g_messages.
        cfgSetSink(nullptr);
        std::filesystem::remove_all(dir_);
    }
    // Writes <server>body</server> and reads it; the record or none.
    ServerConfig* read(const std::string& body) {
        path_ = dir_ + "/tavelin.xml";
        std::ofstream(path_) << "<?xml version=\"1.0\"?>\n<server>\n" << body << "\n</server>\n";
        return srvConfigRead(path_.c_str());
    }
    std::string messages() const {
        std::string all;
        for (const auto& m : g_messages)
            all += m + "\n";
        return all;
    }
    std::string dir_, path_;
};

struct Released {
    // The record goes back through srvConfigRelease instead of delete. unique_ptr skips the
    // deleter for null, so a failed read needs no special handling.
    void operator()(ServerConfig* c) const { srvConfigRelease(c); }
};
using ConfigPtr = std::unique_ptr<ServerConfig, Released>;

TEST_F(SrvConfigRead, DefaultsWithoutElements) {
    ConfigPtr c(read(""));
    ASSERT_TRUE(c) << messages();
    EXPECT_EQ(c->pidFileMode, PID_FILE_NONE);
    EXPECT_EQ(c->logging, nullptr);
    // -1 stands for a switch that was not given, as distinct from the 0 that "no" produces in
    // NameResolution.
    EXPECT_EQ(c->useHostsFirst, -1);
    EXPECT_EQ(c->dnsServers, nullptr);
    EXPECT_EQ(c->domains, nullptr);
    EXPECT_EQ(c->threadsKeep, 5u);
    EXPECT_EQ(c->threadsMax, 16u);
    EXPECT_EQ(c->moduleDir, ".");
    // 512 x 1024 x 1024 bytes, so 512 MB.
    EXPECT_EQ(c->contextMemoryLimit, 536870912u);
    EXPECT_EQ(c->programTimeout, 300u);
    EXPECT_EQ(c->filePath, path_);
}

TEST_F(SrvConfigRead, ContextAndProgramLimits) {
    // Rows with a message expect no record; their zeros for memory and timeout are fillers, since
    // the loop goes on before comparing them. "64 MB" is 64 x 1024 x 1024 = 67108864 and "2 min"
    // is 120 seconds. A memory limit of 0 is accepted while a timeout of 0 is refused as too
    // short.
    struct Case {
        const char* body;
        uint64_t memory;
        uint32_t timeout;
        const char* message; // none: read
    } cases[] = {
        {"<context-memory-limit>64 MB</context-memory-limit>", 67108864, 300, nullptr},
        {"<context-memory-limit>0</context-memory-limit>", 0, 300, nullptr},
        {"<program-timeout>2 min</program-timeout>", 536870912, 120, nullptr},
        {"<program-timeout>1</program-timeout>", 536870912, 1, nullptr},
        {"<program-timeout>0</program-timeout>", 0, 0,
         ":3 <program-timeout>, The time period is too short"},
        {"<program-timeout>2 days</program-timeout>", 0, 0,
         ":3 <program-timeout>, The time period is too long"},
        {"<context-memory-limit>lots</context-memory-limit>", 0, 0, ":3 <context-memory-limit>"},
    };
    for (const auto& t : cases) {
        // Without this, a message of an earlier row could satisfy the search for this one.
        g_messages.clear();
        ConfigPtr c(read(t.body));
        if (t.message != nullptr) {
            EXPECT_FALSE(c) << t.body;
            EXPECT_NE(messages().find(t.message), std::string::npos)
                << t.body << ": got " << messages() << ", want " << t.message;
            continue;
        }
        ASSERT_TRUE(c) << t.body << ": " << messages();
        EXPECT_EQ(c->contextMemoryLimit, t.memory) << t.body;
        EXPECT_EQ(c->programTimeout, t.timeout) << t.body;
    }
}

// A search domain the resolver cannot use is left out with a warning: the file still
// reads, and a check of it shows the name.
TEST_F(SrvConfigRead, SearchDomains) {
    std::string longName; // 366 characters, beyond the 320 a name may have
    // Labels of 60 letters stay within the 63 that DNS allows, so the name is refused for its
    // total length and not for a single label.
    for (int i = 0; i < 6; ++i)
        longName += std::string(60, 'a' + i) + ".";
    // Dropping the last dot leaves no empty label at the end that could be the cause of the
    // warning instead.
    longName.pop_back();
    // The first row holds usable names: blanks and semicolons separate them, and both a run of
    // hyphens and a UTF-8 letter are accepted. The other rows mix usable names with an empty
    // label, a leading dot and an overlong name.
    struct Row {
        std::string body;
        std::vector<std::string> warned; // names in "Invalid domain name" warnings
    } rows[] = {
        {"<domain>a.test b.test</domain><domain>r4---sn-x.test;b\xc3\xbc"
         "cher.test</domain>",
         {}},
        {"<domain>a.test a..test</domain>", {"a..test"}},
        {"<domain>x.test;.lead.test</domain><domain>" + longName + "</domain>",
         {".lead.test", longName}},
    };
    for (const auto& t : rows) {
        g_messages.clear();
        ConfigPtr c(read(std::string("<name-resolution>") + t.body + "</name-resolution>"));
        ASSERT_TRUE(c) << t.body << ": " << messages();
        // The exact number is compared as well as the names, so a warning about a usable neighbour
        // such as "x.test" would fail the row.
        size_t warnings = 0;
        for (const auto& m : g_messages)
            if (m.find("Invalid domain name") != std::string::npos) ++warnings;
        EXPECT_EQ(warnings, t.warned.size()) << t.body << ": " << messages();
        for (const auto& name : t.warned)
            EXPECT_NE(messages().find("2 " + path_ +
                                      ":3 <name-resolution>, Invalid domain name \"" + name +
                                      "\" left out"),
                      std::string::npos)
                << t.body << ": got " << messages();
    }
}

TEST_F(SrvConfigRead, Threads) {
    // With 5 and 16 as defaults, "threads" of 20 without a maximum lifts the maximum to 20, and 3
    // leaves it at 16. A maximum that is written down is not adjusted: 4 below a "threads" of 8 is
    // an error, and so is 2 below the default of 5. Equal values pass, and the limit lies between
    // 2048, accepted, and 2049, refused.
    struct Case {
        const char* body;
        bool ok;
        uint32_t keep, max;
        const char* message;
    } cases[] = {
        {"<threads>20</threads>", true, 20, 20, nullptr},
        {"<threads>3</threads>", true, 3, 16, nullptr},
        {"<threads>8</threads><threads-max>4</threads-max>", false, 0, 0,
         ":3 <threads-max>, The value is too small"},
        {"<threads>8</threads><threads-max>8</threads-max>", true, 8, 8, nullptr},
        {"<threads-max>2</threads-max>", false, 0, 0, ":3 <threads-max>, The value is too small"},
        {"<threads>0</threads><threads-max>2048</threads-max>", true, 0, 2048, nullptr},
        {"<threads>3000</threads>", false, 0, 0, ":3 <threads>, The value is too large"},
        {"<threads>5</threads><threads-max>2049</threads-max>", false, 0, 0,
         ":3 <threads-max>, The value is too large"},
    };
    for (const auto& t : cases) {
        g_messages.clear();
        ConfigPtr c(read(t.body));
        if (!t.ok) {
            EXPECT_FALSE(c) << t.body;
            EXPECT_NE(messages().find(t.message), std::string::npos)
                << t.body << ": got " << messages() << ", want " << t.message;
            continue;
        }
        ASSERT_TRUE(c) << t.body << ": " << messages();
        EXPECT_EQ(c->threadsKeep, t.keep) << t.body;
        EXPECT_EQ(c->threadsMax, t.max) << t.body;
    }
}

TEST_F(SrvConfigRead, ModuleDirCleaning) {
    struct Case {
        const char* value;
        const char* want;
    } cases[] = {
        {"mods\\\\ ", "mods"},
        {"mods", "mods"},
        {"lib/tavelin/", "lib/tavelin"},
        {"C:\\tavelin\\mods\\", "C:/tavelin/mods"},
        {"\\\\", "."},
        {"/ \\ /", "."},
    };
    for (const auto& t : cases) {
        ConfigPtr c(read(std::string("<module-dir>") + t.value + "</module-dir>"));
        ASSERT_TRUE(c) << t.value << ": " << messages();
        EXPECT_EQ(c->moduleDir, t.want) << "module-dir " << t.value;
    }
    g_messages.clear();
    // An element without text is an error, unlike one made of separators, which ends up as ".".
    // Wrapping the result in ConfigPtr releases the record if the read succeeds unexpectedly.
    EXPECT_FALSE(ConfigPtr(read("<module-dir></module-dir>")));
    EXPECT_NE(messages().find("<module-dir>, The value cannot be empty"), std::string::npos)
        << messages();
}

TEST_F(SrvConfigRead, PidFileMode) {
    // The attribute counts by the number it starts with, not as a word: "yes" and "true" keep an
    // existing file, while "1", " 1" and "10" overwrite it. The path gets its backslashes turned
    // into slashes, and an element without text leaves it empty.
    struct Case {
        const char* element;
        int mode;
        const char* path;
    } cases[] = {
        {"<pid-file/>", PID_FILE_KEEP, ""},
        {"<pid-file>run\\t.pid</pid-file>", PID_FILE_KEEP, "run/t.pid"},
        {"<pid-file overwrite=\"yes\"/>", PID_FILE_KEEP, ""},
        {"<pid-file overwrite=\"true\"/>", PID_FILE_KEEP, ""},
        {"<pid-file overwrite=\"1\"/>", PID_FILE_OVERWRITE, ""},
        {"<pid-file overwrite=\" 1\"/>", PID_FILE_OVERWRITE, ""},
        {"<pid-file overwrite=\"10\">x.pid</pid-file>", PID_FILE_OVERWRITE, "x.pid"},
    };
    for (const auto& t : cases) {
        ConfigPtr c(read(t.element));
        ASSERT_TRUE(c) << t.element << ": " << messages();
        EXPECT_EQ(c->pidFileMode, t.mode) << t.element;
        EXPECT_EQ(c->pidFilePath, t.path) << t.element;
        // Reading the settings alone does not claim a pid file.
        EXPECT_FALSE(c->pidFileOwned) << t.element;
    }
}

TEST_F(SrvConfigRead, Logging) {
    {
        // Without a file the console cannot be switched off.
        ConfigPtr c(read("<logging><screen>0</screen><level>2</level></logging>"));
        ASSERT_TRUE(c) << messages();
        ASSERT_TRUE(c->logging);
        EXPECT_EQ(c->logging->consoleEcho, 1);
        EXPECT_EQ(c->logging->file, "");
        EXPECT_EQ(c->logging->threshold, 2u);
        // The tail capacity when <tail> is absent; the block below shows that 20 is accepted, and
        // the table after it that 19 is too small.
        EXPECT_EQ(c->logging->tailCapacity, 1000u);
    }
    {
        std::string file = dir_ + "/logs.log";
        ConfigPtr c(read("<logging><file>" + file +
                         "</file><screen>off</screen><history>3</history>"
                         "<size-max>2 MB</size-max><tail>20</tail></logging>"));
        ASSERT_TRUE(c) << messages();
        EXPECT_EQ(c->logging->consoleEcho, 0);
        EXPECT_EQ(c->logging->file, file);
        // No <level> is given here, so this is the default threshold.
        EXPECT_EQ(c->logging->threshold, 4u);
        EXPECT_EQ(c->logging->history, 3u);
        EXPECT_EQ(c->logging->sizeLimit, 2u * 1024 * 1024);
        EXPECT_EQ(c->logging->tailCapacity, 20u);
        EXPECT_TRUE(std::filesystem::exists(file)) << "the test-open creates the file";
    }
    // The wanted texts are built from path_, which the reads above have already set to the same
    // file name that these reads use. An unusable log file or a bad value inside <logging> fails
    // the whole configuration instead of falling back to a default.
    struct Bad {
        std::string body;
        std::string message;
    } bad[] = {
        {"<logging><file>" + dir_ + "/no/such/dir.log</file></logging>",
         "0 " + path_ + ":3 <file>, Unable to create or open log file: " + dir_ +
             "/no/such/dir.log"},
        {"<logging><level>6</level></logging>", "<level>, The value is too large"},
        {"<logging><tail>19</tail></logging>", "<tail>, The value is too small"},
        {"<logging><file>" + dir_ + "/a.log</file><screen>maybe</screen></logging>",
         "<screen>, Invalid switch value"},
    };
    for (const auto& t : bad) {
        g_messages.clear();
        path_ = dir_ + "/tavelin.xml";
        EXPECT_FALSE(ConfigPtr(read(t.body))) << t.body;
        EXPECT_NE(messages().find(t.message), std::string::npos)
            << t.body << ": got " << messages() << ", want " << t.message;
    }
}

TEST_F(SrvConfigRead, NameResolution) {
    ConfigPtr c(read("<name-resolution><use-hosts-first>no</use-hosts-first>"
                     "<server>192.0.2.1</server><server> 192.0.2.2:5353 </server>"
                     "<domain>a.example; b.example</domain><domain>c.example</domain>"
                     "</name-resolution>"));
    ASSERT_TRUE(c) << messages();
    EXPECT_EQ(c->useHostsFirst, 0);
    ASSERT_NE(c->dnsServers, nullptr);
    const std::vector<sockaddr_in>& servers = c->dnsServers->servers;
    ASSERT_EQ(servers.size(), 2u);
    // inet_addr returns network byte order, the same as s_addr, so the two compare directly; the
    // ports need ntohs. The first server names no port and gets 53, and the blanks around the
    // second are dropped.
    EXPECT_EQ(servers[0].sin_addr.s_addr, inet_addr("192.0.2.1"));
    EXPECT_EQ(ntohs(servers[0].sin_port), 53);
    EXPECT_EQ(ntohs(servers[1].sin_port), 5353);
    ASSERT_NE(c->domains, nullptr);
    // Names from both <domain> elements share one block, each ended by a zero byte, with an empty
    // name closing the list: 3 x (9 + 1) + 1 = 31 bytes. The length is passed explicitly because a
    // plain string comparison would stop at the first zero.
    EXPECT_EQ(std::string(c->domains, 31), std::string("a.example\0b.example\0c.example\0\0", 31));

    // An IPv6 address, a host name, port 0, a port that is no number and an empty element are
    // refused. Unlike an unusable search domain, a bad server leaves no record.
    for (const char* server : {"[::1]", "ns.example", "192.0.2.1:0", "192.0.2.1:x", ""}) {
        g_messages.clear();
        EXPECT_FALSE(ConfigPtr(read(std::string("<name-resolution><server>") + server +
                                    "</server></name-resolution>")))
            << server;
        EXPECT_NE(messages().find("1 " + path_ + ":3 <server>, Invalid server address"),
                  std::string::npos)
            << server << ": " << messages();
    }
}

// The apply step hands the settings to the resolver. ETC names an empty directory,
// so switching to the system's files finds no servers there.
TEST_F(SrvConfigRead, NameResolutionHandover) {
    // Both variables are settled before dnsInit and the steps, so the machine's own resolver files
    // and environment do not decide the outcome.
    ASSERT_EQ(setenv("ETC", dir_.c_str(), 1), 0);
    unsetenv("USE_HOSTS_FIRST");
    dnsInit();
    // The steps share one resolver and build on each other, so their order matters: the third
    // still counts the server and lists the domain that the second put in force.
    struct Step {
        const char* body;
        size_t servers;
        bool systemFiles;
        bool hostsFirst;
        std::vector<std::string> domains;
    } steps[] = {
        {"", 0, true, false, {}},
        {"<name-resolution><server>192.0.2.1</server><use-hosts-first>0</use-hosts-first>"
         "<domain>a.example</domain></name-resolution>",
         1,
         false,
         false,
         {"a.example"}},
        // Without servers neither the switch nor the domains change; the servers
        // in force stay, since the system's files name none.
        {"<name-resolution><use-hosts-first>1</use-hosts-first><domain>b.example</domain>"
         "</name-resolution>",
         1,
         true,
         false,
         {"a.example"}},
        // Servers without the switch turn hosts-first on; no domains clear them.
        {"<name-resolution><server>192.0.2.1</server><server>192.0.2.2</server>"
         "</name-resolution>",
         2,
         false,
         true,
         {}},
        // Domains reach the resolver in their ASCII form.
        {"<name-resolution><server>192.0.2.1</server><domain>b\xc3\xbc"
         "cher.example</domain>"
         "</name-resolution>",
         1,
         false,
         true,
         {"xn--bcher-kva.example"}},
    };
    for (const auto& t : steps) {
        ConfigPtr c(read(t.body));
        ASSERT_TRUE(c) << t.body << ": " << messages();
        srvApplyNameResolution(c.get());
        DnsSettings r = dnsTestSettings();
        EXPECT_EQ(r.servers.size(), t.servers) << t.body;
        EXPECT_EQ(r.systemFiles, t.systemFiles) << t.body;
        EXPECT_EQ(r.hostsFirst, t.hostsFirst) << t.body;
        EXPECT_EQ(r.domains, t.domains) << t.body;
        // This holds even for the third step, whose domains the resolver does not take over.
        EXPECT_EQ(c->dnsServers, nullptr) << "the record keeps no servers";
        EXPECT_EQ(c->domains, nullptr) << "the record keeps no domains";
    }
    // The resolver and the variable are process-wide, so both are put back for the tests that
    // follow.
    dnsDone();
    unsetenv("ETC");
}

} // namespace
