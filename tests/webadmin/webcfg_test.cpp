// tests/webadmin/webcfg_test -- tavweb.xml and the command line: every key and rule
// with its message, the defaults, and command-line values over the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/stdout_capture.h"
#include "common/control/control.h"
#include "common/log/log.h"
#include "webadmin/core/webcfg.h"

namespace {

namespace fs = std::filesystem;

// Log lines caught since the last clear. It is a global because the hook is a plain function
// without a context argument.
std::vector<std::string> lines;
// Copies the line by its given length, so nothing depends on a terminator or on how long the
// logger keeps its buffer.
void hook(int, const char*, int length, const char* line) {
    lines.emplace_back(line, static_cast<size_t>(length));
}

// Ends every line with a newline, so a test can also match the end of a message, as the empty
// address in Servers does.
std::string joined() {
    std::string all;
    for (const auto& l : lines)
        all += l + "\n";
    return all;
}

// Gives each test an empty directory of its own as the current one, because the configuration file
// is named relative to it. Log output goes to the hook, so messages can be checked as well as
// values.
class WebCfg : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tavwebcfg-XXXXXX").string();
        // mkdtemp replaces the six X in place, so pattern holds the real name only after this
        // call.
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        dir_ = pattern;
        ASSERT_EQ(0, chdir(dir_.c_str()));
        logInit(hook);
        logSetup(nullptr, 0, 10, 0, 0);
        // Comes after the log set-up, so that a test starts with no lines whatever the set-up
        // wrote.
        lines.clear();
    }
    void TearDown() override {
        std::error_code ec;
        // Leaves the directory before deleting it, so the next test does not start in one that is
        // gone. The error_code forms keep a failed clean-up from throwing.
        fs::current_path(fs::temp_directory_path(), ec);
        fs::remove_all(dir_, ec);
    }
    // Writes the body as tavweb.xml and reads it back; a null result means the configuration was
    // refused. Args must leave the file name at its default or name tavweb.xml, or the file
    // written here is not the one read.
    std::unique_ptr<WebConfig> read(const std::string& body,
                                    const WebCmdLine& args = WebCmdLine()) {
        std::ofstream("tavweb.xml") << "<tavweb>\n" << body << "\n</tavweb>\n";
        // Drops the messages of earlier readings, so that in the table tests each case is matched
        // against its own.
        lines.clear();
        return webCfgRead(args);
    }
    fs::path dir_;
};

// A missing file is no error: the result is a full set of defaults and nothing is logged. The
// timeout is in seconds, so 900 is 15 minutes.
TEST_F(WebCfg, DefaultsWithoutAFile) {
    auto c = webCfgRead(WebCmdLine());
    ASSERT_TRUE(c);
    EXPECT_EQ(1, c->log.consoleEcho);
    EXPECT_EQ(5u, c->log.threshold);
    EXPECT_EQ(0u, c->log.history);
    EXPECT_EQ("", c->log.file);
    EXPECT_TRUE(c->bindings.empty());
    EXPECT_EQ(0u, c->acl.count);
    EXPECT_EQ("./tavweb", c->dataPath);
    EXPECT_EQ(900u, c->xsltTimeout);
    EXPECT_EQ("", c->caFile);
    EXPECT_TRUE(c->servers.empty());
    EXPECT_TRUE(lines.empty()) << joined();
}

// Sets the keys to values other than their defaults, so a key that is ignored shows up. Units are
// converted: 1 MB is 1024 * 1024 = 1048576 bytes and 2 min is 120 seconds. The backslash in the
// data path comes back as a slash, and PERMIT is accepted in capitals.
TEST_F(WebCfg, Keys) {
    auto c = read("<logging><screen>no</screen><level>2</level><history>3</history>"
                  "<size-max>1 MB</size-max><file>w.log</file></logging>\n"
                  "<bind>127.0.0.1:9000</bind><bind "
                  "IPv6only='yes'>web.sock</bind><bind>127.0.0.1:9000</bind>\n"
                  "<bind>*:9001</bind><bind>[10.0.0.1]:9002</bind>\n"
                  "<acl><addr type='PERMIT'>127.0.0.1</addr></acl>\n"
                  "<data-path>data\\web</data-path><XSLT-timeout>2 min</XSLT-timeout>"
                  "<SSL-ca-file>ca.pem</SSL-ca-file>");
    ASSERT_TRUE(c) << joined();
    EXPECT_EQ(0, c->log.consoleEcho);
    EXPECT_EQ(2u, c->log.threshold);
    EXPECT_EQ(3u, c->log.history);
    EXPECT_EQ(1048576u, c->log.sizeLimit);
    EXPECT_EQ("w.log", c->log.file);
    ASSERT_EQ(4u, c->bindings.size()) << "equal bindings are one";
    EXPECT_EQ("127.0.0.1", c->bindings[0].text);
    EXPECT_EQ(9000, c->bindings[0].port);
    EXPECT_EQ("web.sock", c->bindings[1].text);
    // A binding without a port is a local socket, and port 0 marks it.
    EXPECT_EQ(0, c->bindings[1].port);
    EXPECT_TRUE(c->bindings[1].ipv6Only);
    EXPECT_EQ("*", c->bindings[2].text);
    // The brackets only delimit the address and are not part of the stored text.
    EXPECT_EQ("10.0.0.1", c->bindings[3].text);
    EXPECT_EQ(1u, c->acl.count);
    EXPECT_EQ("data/web", c->dataPath);
    EXPECT_EQ(120u, c->xsltTimeout);
    EXPECT_EQ("ca.pem", c->caFile);
    EXPECT_NE(std::string::npos, joined().find("*** Reading the configuration file: tavweb.xml"));
}

// One bad value refuses the whole file rather than falling back to a default. Port 0 cannot be
// written in a binding, as it is the mark of a local socket.
TEST_F(WebCfg, BadValuesFailTheReading) {
    struct Case {
        std::string body;
        const char* message;
    } cases[] = {
        {"<logging><level>6</level></logging>", "tavweb.xml:2 <level>, The value is too large"},
        {"<bind>[1.2.3.4</bind>", "<bind>, Invalid binding address/port specified"},
        {"<bind>1.2.3.4:0</bind>", "<bind>, Invalid binding port specified"},
        {"<acl><addr type='MAYBE'>1.2.3.4</addr></acl>", "Unknown value for 'type': MAYBE"},
        {"<data-path></data-path>", "<data-path>, The value cannot be empty"},
        {"<data-path>" + std::string(261, 'p') + "</data-path>", "String value is too long"},
        {"<SSL-ca-file>" + std::string(261, 'p') + "</SSL-ca-file>", "String value is too long"},
        {"<XSLT-timeout>soon</XSLT-timeout>", "Invalid timer value"},
        {"<logging><file>" + std::string(261, 'f') + "</file></logging>",
         "String value is too long"},
    };
    for (const auto& t : cases) {
        EXPECT_FALSE(read(t.body)) << t.body;
        EXPECT_NE(std::string::npos, joined().find(t.message)) << t.body << ":\n" << joined();
    }
    // Written directly because read() would add the right root element. A file that exists but has
    // another root fails, unlike a missing one.
    std::ofstream("tavweb.xml") << "<other/>";
    EXPECT_FALSE(webCfgRead(WebCmdLine()));
    EXPECT_NE(std::string::npos, joined().find("Could not load configuration from tavweb.xml"));
}

// Rules across the server list. An entry without an address is the local server and needs no
// caption; one with an address must have a caption, which may not be blank or "Local". Addresses,
// captions and change-password documents must each be unique, and an empty addr counts as none, so
// it collides with a plain server element.
TEST_F(WebCfg, Servers) {
    struct Case {
        std::string servers;
        const char* message; // none: accepted
    } cases[] = {
        {"<server/>", nullptr},
        {"<server><caption>Here</caption></server><server "
         "addr='tcp://a:1'><caption>A</caption></server>",
         nullptr},
        {"<server addr='tcp://a:1'/>", "The \"caption\" node is not specified"},
        {"<server addr='tcp://a:1'><caption> </caption></server>",
         "The \"caption\" node is not specified"},
        {"<server addr='tcp://a:1'><caption>Local</caption></server>",
         "The \"Local\" caption cannot be used if the \"addr\" attribute is specified"},
        {"<server/><server addr=''/>", "Duplicate address \n"},
        {"<server addr='x'><caption>A</caption></server><server "
         "addr='x'><caption>B</caption></server>",
         "Duplicate address x"},
        {"<server addr='x'><caption>A</caption></server><server "
         "addr='y'><caption>A</caption></server>",
         "Duplicate caption \"A\""},
        {"<server><change-password method='POST'/></server>",
         "The \"doc\" attribute is not specified"},
        {"<server><change-password doc='/cp' method='PUT'/></server>",
         "The \"method\" attribute must be set to GET or POST"},
        {"<server><change-password doc='/cp'/></server>",
         "The \"method\" attribute must be set to GET or POST"},
        {"<server><change-password doc='/cp' method='post'/></server>"
         "<server addr='x'><caption>X</caption><change-password doc='/cp' method='POST'/></server>",
         "The value \"/cp\" specified for attribute \"doc\" is already in use."},
        {"<server><change-password doc='/cp' method='POST'><var-user>" + std::string(1025, 'u') +
             "</var-user></change-password></server>",
         "String value is too long"},
    };
    // Each case holds one mistake, so the message shows which rule refused it. The lower-case post
    // in the duplicate document case is accepted as a method; only the repeated /cp fails there.
    for (const auto& t : cases) {
        auto c = read("<tvp>" + t.servers + "</tvp>");
        if (t.message == nullptr) {
            EXPECT_TRUE(c) << t.servers << "\n" << joined();
        } else {
            EXPECT_FALSE(c) << t.servers;
            EXPECT_NE(std::string::npos, (joined() + "\n").find(t.message)) << t.servers << "\n"
                                                                            << joined();
        }
    }
}

// Covers what is accepted, partly with a warning: a malformed status line costs only that status,
// and the GET method only draws a message about passwords in the URL.
TEST_F(WebCfg, ServerEntriesAndChangePassword) {
    auto c = read("<tvp><server no-check-cert='1'/>"
                  "<server addr='ssl://mail:4000'><caption>Mail</caption>"
                  "<change-password doc='/chpw' method='POST' https-only='yes'>"
                  "<var-user>u</var-user><var-curpass>c</var-curpass><var-newpass>n</var-newpass>"
                  "<result-authfail status='403 Forbidden'>no</result-authfail>"
                  "<result-badpswd status='99 x'>weak</result-badpswd>"
                  "<result-success status='200OK'>done</result-success>"
                  "</change-password></server>"
                  "<server addr='tcp://b:1'><caption>B</caption>"
                  "<change-password doc='/get' method='GET'/></server></tvp>");
    ASSERT_TRUE(c) << joined();
    ASSERT_EQ(3u, c->servers.size());
    // No addr attribute leaves the address unset, and the caption then becomes "Local" by itself.
    EXPECT_FALSE(c->servers[0].address);
    EXPECT_EQ("Local", c->servers[0].caption);
    EXPECT_TRUE(c->servers[0].noCheckCert);
    const ServerEntry& s = c->servers[1];
    EXPECT_EQ("ssl://mail:4000", *s.address);
    ASSERT_TRUE(s.changePassword);
    const ChangePasswordSpec& cp = *s.changePassword;
    // 1 stands for POST here.
    EXPECT_EQ(1, cp.method);
    EXPECT_TRUE(cp.httpsOnly);
    EXPECT_EQ("u", *cp.varUser);
    EXPECT_EQ("/chpw", cp.doc);
    EXPECT_EQ("403 Forbidden", *cp.results[CPW_AUTHFAIL].status);
    EXPECT_FALSE(cp.results[CPW_BADPSWD].status) << "a two-figure code is dropped";
    // Only the status is dropped; the body given in the same element stays.
    EXPECT_EQ("weak", *cp.results[CPW_BADPSWD].body);
    // "200OK" has no space after the code, so it is dropped like "99 x".
    EXPECT_FALSE(cp.results[CPW_SUCCESS].status);
    std::string all = joined();
    // The second search starts one character after the first hit, so it succeeds only if the
    // warning was logged twice, once for each bad status.
    size_t first = all.find("The status line must contain an HTTP code, a space, and text");
    ASSERT_NE(std::string::npos, first);
    EXPECT_NE(std::string::npos, all.find("The status line must", first + 1)) << "two warnings";
    EXPECT_NE(std::string::npos, all.find("takes passwords in the URL")) << all;
}

// Shows how repeated switches are settled and how the result is laid over the file. Single values
// replace those of the file, while bindings are added to its list.
TEST_F(WebCfg, CommandLineOverTheFile) {
    std::vector<std::string> argv = {"tavweb",
                                     "-b",
                                     "web.sock",
                                     "-b",
                                     "*:8080",
                                     "-L",
                                     "level=7,screen=off,history=2,size=1k",
                                     "-l",
                                     "",
                                     "-l",
                                     "cli.log",
                                     "-l",
                                     "other.log",
                                     "-p",
                                     "pdir",
                                     "-p",
                                     "second",
                                     "-r",
                                     "30",
                                     "-s",
                                     "x",
                                     "-c",
                                     "first.xml",
                                     "-c",
                                     "tavweb.xml"};
    // The parser takes a C argument vector, so the pointers refer to the strings in argv and end
    // with a null. The strings must stay in place while raw is in use.
    std::vector<char*> raw;
    for (auto& a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    WebCmdLine args;
    // -1 means go on with the start; appMain takes any result from 0 up as the exit status.
    ASSERT_EQ(-1, webCfgParseArgs(static_cast<int>(argv.size()), raw.data(), "tavweb", &args));
    EXPECT_EQ("tavweb.xml", args.configFile) << "the last -c counts";
    EXPECT_EQ("cli.log", args.logFile) << "the first non-empty -l";
    EXPECT_EQ("pdir", args.dataPath) << "the first -p";
    // Without -k there is no command to send.
    EXPECT_EQ(-1, args.command);

    // Each value here differs from the command line, so the checks below show which side won:
    // level 1 against 7, history 9 against 2, timeout 60 against 30.
    auto c = read("<logging><level>1</level><history>9</history><file>f.log</file></logging>"
                  "<bind>web.sock</bind><bind>127.0.0.1:9</bind><data-path>d</data-path>"
                  "<XSLT-timeout>60</XSLT-timeout>",
                  args);
    ASSERT_TRUE(c) << joined();
    EXPECT_EQ(7u, c->log.threshold) << "no range check on the command line";
    EXPECT_EQ(0, c->log.consoleEcho);
    EXPECT_EQ(2u, c->log.history);
    EXPECT_EQ(1024u, c->log.sizeLimit);
    EXPECT_EQ("cli.log", c->log.file);
    ASSERT_EQ(3u, c->bindings.size());
    EXPECT_EQ("127.0.0.1", c->bindings[1].text);
    EXPECT_EQ("*", c->bindings[2].text);
    EXPECT_EQ(8080, c->bindings[2].port);
    EXPECT_EQ("pdir", c->dataPath);
    EXPECT_EQ(30u, c->xsltTimeout);

    // Only the values given count.
    WebCmdLine none;
    auto d = read("<logging><level>1</level></logging><data-path>d</data-path>", none);
    ASSERT_TRUE(d);
    EXPECT_EQ(1u, d->log.threshold);
    EXPECT_EQ("d", d->dataPath);
    // Built from the command line alone, for logging before the file has been read, as appMain
    // does.
    LogSettings early = webCfgArgsLog(args);
    EXPECT_EQ(7u, early.threshold);
    EXPECT_EQ("cli.log", early.file);
}

// An accepted line prints nothing and gives -1; a refused one prints its reason and gives 1. The
// command word is matched without regard to case, and -r takes a time with a unit.
TEST_F(WebCfg, ArgumentErrorsAndUsage) {
    struct Case {
        std::vector<std::string> args;
        const char* out;
        int command;
    } cases[] = {
        {{"-k", "Rotate"}, "", CTRL_ROTATE},
        {{"-b", "8080"}, "", -1},
        {{"-r", "1 week"}, "", -1},
        {{"-k", "restart"},
         "-k: Invalid argument\nThe web --help command provides additional information.\n",
         -1},
        {{"--what"}, "Unknown switch --what\n", -1},
    };
    // The strings are built anew for each case, so one parse cannot affect the next.
    for (const auto& t : cases) {
        std::vector<std::string> argv = {"web"};
        argv.insert(argv.end(), t.args.begin(), t.args.end());
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        WebCmdLine args;
        StdoutCapture capture;
        int status = webCfgParseArgs(static_cast<int>(argv.size()), raw.data(), "web", &args);
        std::string out = capture.text();
        // Standard output is put back before the checks, so that their failure messages reach the
        // real output and not the capture.
        capture.restore();
        EXPECT_EQ(t.out, out) << t.args[0];
        // The expected status follows from the expected text: 1 if there is any, otherwise -1.
        EXPECT_EQ(*t.out ? 1 : -1, status) << t.args[0];
        // After a refused line the command field is not looked at.
        if (!*t.out) {
            EXPECT_EQ(t.command, args.command) << t.args[0];
        }
    }
    // "-b 8080" has no colon: a local socket named 8080.
    std::vector<std::string> argv = {"web", "-b", "8080"};
    std::vector<char*> raw = {argv[0].data(), argv[1].data(), argv[2].data(), nullptr};
    WebCmdLine args;
    ASSERT_EQ(-1, webCfgParseArgs(3, raw.data(), "web", &args));
    ASSERT_EQ(1u, args.bindings.size());
    EXPECT_EQ(0, args.bindings[0].port);
    EXPECT_EQ("8080", args.bindings[0].text);
}

// Keeps the shipped example in step with the parser. It is found through the source directory,
// because the fixture has moved to a temporary one. Changing the number of bindings, servers or
// access rules in the sample means changing the counts here.
TEST_F(WebCfg, TheSampleFileReads) {
    WebCmdLine args;
    args.configFile = TAVELIN_SOURCE_DIR "/examples/tavweb.xml";
    auto c = webCfgRead(args);
    ASSERT_TRUE(c) << joined();
    ASSERT_EQ(1u, c->bindings.size());
    // The only binding of the sample is a local socket.
    EXPECT_EQ(0, c->bindings[0].port);
    EXPECT_EQ(2u, c->servers.size());
    EXPECT_EQ(2u, c->acl.count);
    EXPECT_EQ(std::string::npos, joined().find("takes passwords in the URL"))
        << "POST in the sample";
}

} // namespace
