// tests/common/logconfig_test -- the shared "logging" element: which children count,
// their limits, what stays when a child is absent, and the two reading flags.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/log/logconfig.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> messages;
void collect(unsigned level, const char* text) {
    messages.push_back(std::to_string(level) + " " + text);
}

class LogConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and dir_ can
        // take the name only after the call.
        std::string pattern = (fs::temp_directory_path() / "tavlogcfg-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        dir_ = pattern;
        ASSERT_EQ(0, chdir(dir_.c_str()));
        messages.clear();
        cfgSetSink(collect);
    }
    void TearDown() override {
        cfgSetSink(nullptr);
        if (doc_) cfgFree(doc_);
        std::error_code ec;
        // The process leaves the directory before it is deleted, so the next test doesn't start in
        // a removed working directory. The error_code overloads keep a failed cleanup from
        // throwing.
        fs::current_path(fs::temp_directory_path(), ec);
        fs::remove_all(dir_, ec);
    }
    // Reads <logging>body</logging> into settings.
    int read(const std::string& body, LogSettings* settings, uint32_t max, unsigned flags) {
        std::ofstream("l.xml") << "<x>\n<logging>" << body << "</logging></x>";
        // The document of the previous call is released here and doc_ is overwritten by the next
        // load, so TearDown frees just the last one.
        if (doc_) cfgFree(doc_);
        xmlNodePtr root = nullptr;
        doc_ = cfgLoad("l.xml", "x", &root);
        // -1 differs from both results the tables expect, so a document that fails to load can't
        // pass as a rejected value.
        if (!doc_) return -1;
        return logConfigRead(cfgChild(root, "logging"), settings, max, flags);
    }
    fs::path dir_;
    xmlDocPtr doc_ = nullptr;
};

TEST_F(LogConfig, ChildrenAndLimits) {
    // In rows with ok 0 the columns after it are placeholders that are not compared.
    struct Case {
        const char* body;
        unsigned flags;
        int ok;
        int echo;
        uint32_t threshold, history;
        uint64_t size;
        const char* file;
    } cases[] = {
        {"", 0, 1, 1, 5, 0, 0, ""},
        {"<file> web.log </file><screen>no</screen><level>2</level><history>7</history>"
         "<size-max>2 KB</size-max>",
         0, 1, 0, 2, 7, 2048, "web.log"},
        {"<file>l\\w.log</file>", 0, 1, 1, 5, 0, 0, "l/w.log"},
        {"<screen>off</screen>", 0, 1, 0, 5, 0, 0, ""},
        // Without a file "screen" does not count when the flag says so.
        {"<screen>off</screen>", LOG_CONFIG_SCREEN_WITH_FILE, 1, 1, 5, 0, 0, ""},
        {"<file>a.log</file><screen>off</screen>", LOG_CONFIG_SCREEN_WITH_FILE, 1, 0, 5, 0, 0,
         "a.log"},
        {"<level>6</level>", 0, 0, 1, 5, 0, 0, ""},
        {"<level>x</level>", 0, 0, 1, 5, 0, 0, ""},
        {"<screen>maybe</screen>", 0, 0, 1, 5, 0, 0, ""},
        {"<size-max>lots</size-max>", 0, 0, 1, 5, 0, 0, ""},
        {"<file>0123456789a</file>", 0, 0, 1, 5, 0, 0, ""},
        {"<file>0123456789</file>", 0, 1, 1, 5, 0, 0, "0123456789"},
    };
    for (const auto& t : cases) {
        LogSettings s;
        // Rows without <level> expect this 5 back, so an absent child must leave the caller's
        // value alone.
        s.threshold = 5;
        messages.clear();
        // The limit of 10 applies to the file name: "0123456789" has 10 characters and passes,
        // "0123456789a" has 11 and is refused.
        EXPECT_EQ(t.ok, read(t.body, &s, 10, t.flags)) << t.body;
        if (!t.ok) {
            EXPECT_EQ(1u, messages.size()) << t.body << ": one message for the bad value";
            continue;
        }
        EXPECT_EQ(t.echo, s.consoleEcho) << t.body;
        EXPECT_EQ(t.threshold, s.threshold) << t.body;
        EXPECT_EQ(t.history, s.history) << t.body;
        EXPECT_EQ(t.size, s.sizeLimit) << t.body;
        EXPECT_EQ(std::string(t.file), s.file) << t.body;
        EXPECT_TRUE(messages.empty()) << t.body;
    }
}

TEST_F(LogConfig, FileMustOpenWhenAsked) {
    // A directory can't be opened for writing even by root, so the expected failure doesn't depend
    // on who runs the test.
    ASSERT_EQ(0, mkdir("dir", 0755));
    LogSettings s;
    EXPECT_EQ(1, read("<file>dir</file>", &s, CFG_NO_LIMIT, 0)) << "not tried without the flag";
    messages.clear();
    EXPECT_EQ(0, read("<file>dir</file>", &s, CFG_NO_LIMIT, LOG_CONFIG_OPEN_FILE));
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("0 l.xml:2 <file>, Unable to create or open log file: dir", messages[0]);
    // Here opening really creates the file, unlike LOG_CONFIG_CHECK_FILE in
    // CheckingTheFileCreatesNothing.
    EXPECT_EQ(1, read("<file>new.log</file>", &s, CFG_NO_LIMIT, LOG_CONFIG_OPEN_FILE));
    EXPECT_TRUE(fs::exists("new.log"));
}

TEST_F(LogConfig, SyslogFacility) {
    // -1 stands for no syslog. "yes" gives the same facility as "mail", and case doesn't matter
    // ("Daemon", "LOCAL0"). "kern" is refused although syslog defines it, and "local8" is one past
    // the last local facility.
    struct Case {
        const char* body;
        int ok;
        int facility;
    } cases[] = {
        {"", 1, -1},
        {"<syslog>mail</syslog>", 1, LOG_MAIL},
        {"<syslog>yes</syslog>", 1, LOG_MAIL},
        {"<syslog>off</syslog>", 1, -1},
        {"<syslog>Daemon</syslog>", 1, LOG_DAEMON},
        {"<syslog>user</syslog>", 1, LOG_USER},
        {"<syslog>LOCAL0</syslog>", 1, LOG_LOCAL0},
        {"<syslog>local7</syslog>", 1, LOG_LOCAL7},
        {"<syslog>kern</syslog>", 0, -1},
        {"<syslog>local8</syslog>", 0, -1},
    };
    for (const auto& t : cases) {
        // A fresh object for each row keeps the facility of one row from satisfying the next.
        LogSettings s;
        messages.clear();
        EXPECT_EQ(t.ok, read(t.body, &s, CFG_NO_LIMIT, 0)) << t.body;
        if (t.ok) {
            EXPECT_EQ(t.facility, s.syslogFacility) << t.body;
        } else {
            EXPECT_EQ(1u, messages.size()) << t.body << ": one message for the bad value";
        }
    }
}

TEST_F(LogConfig, CheckingTheFileCreatesNothing) {
    ASSERT_EQ(0, mkdir("dir", 0755));
    std::ofstream("old.log") << "kept\n";
    struct Case {
        const char* file;
        int ok;
    } cases[] = {
        {"new.log", 1},     // may be created: its directory is writable
        {"dir/new.log", 1}, // the same below a directory
        {"old.log", 1},     // opens for appending
        {"dir", 0},         // a directory is no log file
        {"nodir/new.log", 0},
    };
    for (const auto& t : cases) {
        LogSettings s;
        std::string body = std::string("<file>") + t.file + "</file>";
        EXPECT_EQ(t.ok, read(body, &s, CFG_NO_LIMIT, LOG_CONFIG_CHECK_FILE)) << t.file;
    }
    EXPECT_FALSE(fs::exists("new.log"));
    EXPECT_FALSE(fs::exists("dir/new.log"));
    // "kept" and its line feed make 5 bytes; a check that truncated the file would leave 0, and
    // one that wrote to it would leave more.
    EXPECT_EQ(5u, fs::file_size("old.log"));
}

} // namespace
