// Tests of the XML configuration reader: loading with includes, messages that name
// file, line and element, navigation, the typed readers, and hostile input files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/config/addrlist.h"
#include "common/config/config.h"

namespace {

namespace fs = std::filesystem;

// One report as the sink received it: the level number and the finished text, which already holds
// file, line and element when an element was given.
struct Message {
    unsigned level;
    std::string text;
};
// Global because the sink is a plain function without a user pointer. SetUp empties it, and tests
// that try several inputs clear it between rounds.
std::vector<Message> g_messages;

void collect(unsigned level, const char* text) { g_messages.push_back({level, text}); }

// Puts the messages in the form "<level> <text>", one per line, so that a comparison with the
// empty string proves silence and a failed assertion can print what was reported.
std::string allMessages() {
    std::string all;
    for (const auto& m : g_messages)
        all += std::to_string(m.level) + " " + m.text + "\n";
    return all;
}

// A test runs inside a fresh temporary directory that is also the working directory, so documents
// load by relative name and messages carry the short names the tests compare. The fixture holds
// one document at a time: nodes from an earlier load() or value() are gone after the next one.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable string and
        // dir_ can be set only after the call.
        std::string pattern = (fs::temp_directory_path() / "tavcfg-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        dir_ = pattern;
        ASSERT_EQ(0, chdir(dir_.c_str()));
        g_messages.clear();
        cfgSetSink(collect);
    }
    void TearDown() override {
        cfgSetSink(nullptr);
        if (doc_ != nullptr) cfgFree(doc_);
        std::error_code ec;
        // The process leaves the directory before it is deleted. The calls that take an error code
        // keep a cleanup problem from throwing out of TearDown.
        fs::current_path(fs::temp_directory_path(), ec);
        fs::remove_all(dir_, ec);
    }
    // Creates missing parent directories, so a name such as conf/hosts.xml works, and replaces an
    // existing file. The stream closes on return, so the file is complete before load() reads it.
    void write(const std::string& name, const std::string& text) {
        fs::create_directories((dir_ / name).parent_path());
        std::ofstream out(dir_ / name, std::ios::binary);
        out << text;
    }
    // Loads a file of the working directory by its relative name.
    xmlNodePtr load(const std::string& name, const char* rootName = "server") {
        // The old tree is freed before the new load, so node pointers taken from it must not be
        // used past this point.
        if (doc_ != nullptr) cfgFree(doc_);
        xmlNodePtr root = nullptr;
        doc_ = cfgLoad(name.c_str(), rootName, &root);
        return doc_ != nullptr ? root : nullptr;
    }
    // Loads <server><value>text</value></server> and returns the value element.
    xmlNodePtr value(const std::string& text) {
        write("v.xml", "<server><value>" + text + "</value></server>");
        xmlNodePtr root = load("v.xml");
        return root != nullptr ? cfgChild(root, "value") : nullptr;
    }

    fs::path dir_;
    // Owned by the fixture: load() frees and replaces it, TearDown frees the last one. It is null
    // before the first load and after a failed one.
    xmlDocPtr doc_ = nullptr;
};

TEST_F(ConfigTest, IncludedElementsNameTheirFileAndLine) {
    write("tavelin.xml", "<?xml version=\"1.0\"?>\n"
                         "<server xmlns:xi=\"http://www.w3.org/2001/XInclude\">\n"
                         "  <threads>x</threads>\n"
                         "  <xi:include href=\"conf/hosts.xml\"/>\n"
                         "  <after>1</after>\n"
                         "</server>\n");
    write("conf/hosts.xml", "<?xml version=\"1.0\"?>\n"
                            "<!-- hosts of the mail service -->\n"
                            "<hosts>\n"
                            "  <host>\n"
                            "\n"
                            "\n"
                            "    <port>70000</port>\n"
                            "  </host>\n"
                            "</hosts>\n");
    xmlNodePtr root = load("tavelin.xml");
    ASSERT_NE(nullptr, root) << allMessages();
    EXPECT_EQ("", allMessages());

    uint32_t n = 0;
    EXPECT_FALSE(cfgUInt(cfgChild(root, "threads"), 1, 100, &n));
    xmlNodePtr hosts = cfgChild(root, "hosts");
    ASSERT_NE(nullptr, hosts);
    xmlNodePtr port = cfgChild(cfgChild(hosts, "host"), "port");
    EXPECT_FALSE(cfgUInt(port, 1, 65535, &n));
    // The included root element itself belongs to the including file.
    cfgError(1, hosts, "Here");
    cfgError(1, cfgChild(root, "after"), "After");
    // Two failed reads and two direct reports give four messages, in the order of the calls.
    ASSERT_EQ(4u, g_messages.size()) << allMessages();
    EXPECT_EQ("tavelin.xml:3 <threads>, Invalid positive integer value", g_messages[0].text);
    EXPECT_EQ(1u, g_messages[0].level);
    EXPECT_EQ("conf/hosts.xml:7 <port>, The value is too large", g_messages[1].text);
    EXPECT_EQ("tavelin.xml:3 <hosts>, Here", g_messages[2].text)
        << "the included root keeps its own line but is attributed to the including file";
    EXPECT_EQ("tavelin.xml:5 <after>, After", g_messages[3].text);
    EXPECT_STREQ("conf/hosts.xml", cfgNodeFile(port));
    EXPECT_STREQ("tavelin.xml", cfgNodeFile(root));
}

// The 2001 and 2003 XInclude namespaces work side by side in one document. No directory sub exists
// here, so the path has to be reduced before two.xml can be opened, yet the message shows the href
// unreduced.
TEST_F(ConfigTest, BothXIncludeNamespacesAndHrefAsWritten) {
    write("main.xml", "<server xmlns:a=\"http://www.w3.org/2001/XInclude\""
                      " xmlns:b=\"http://www.w3.org/2003/XInclude\">\n"
                      "<a:include href=\"one.xml\"/>\n"
                      "<b:include href=\"./sub/../two.xml\"/>\n"
                      "</server>\n");
    write("one.xml", "<one>\n<v>1</v></one>");
    write("two.xml", "<two>\n\n<v>2</v></two>");
    xmlNodePtr root = load("main.xml");
    ASSERT_NE(nullptr, root) << allMessages();
    xmlNodePtr one = cfgChild(root, "one");
    xmlNodePtr two = cfgChild(root, "two");
    ASSERT_NE(nullptr, one);
    ASSERT_NE(nullptr, two);
    cfgError(1, cfgChild(one, "v"), "m1");
    cfgError(1, cfgChild(two, "v"), "m2");
    ASSERT_EQ(2u, g_messages.size());
    EXPECT_EQ("one.xml:2 <v>, m1", g_messages[0].text);
    EXPECT_EQ("./sub/../two.xml:3 <v>, m2", g_messages[1].text);
    // Markers stay in the tree but do not count as the administrator's elements.
    EXPECT_EQ(2, cfgCount(root, nullptr));
    // Asking for X-include by name finds the two includes that the count without a name leaves
    // out.
    EXPECT_EQ(2, cfgCount(root, "X-include"));
    EXPECT_EQ(1, cfgCount(root, "ONE"));
}

// The document is well formed, so this refusal comes from the root name alone. Level 0 also marks
// parse errors, while a bad value in a loaded document is reported at level 1.
TEST_F(ConfigTest, WrongRootIsReportedAtLevelZero) {
    write("tavelin.xml", "<config/>");
    EXPECT_EQ(nullptr, load("tavelin.xml", "server"));
    ASSERT_EQ(1u, g_messages.size());
    EXPECT_EQ(0u, g_messages[0].level);
    EXPECT_EQ("Unknown root node <config> in tavelin.xml", g_messages[0].text);
}

TEST_F(ConfigTest, SyntaxErrorNamesFileAndLineWithoutLineFeed) {
    write("bad.xml", "<server>\n  <a>1</a>\n  <b>2</c>\n</server>\n");
    EXPECT_EQ(nullptr, load("bad.xml"));
    ASSERT_FALSE(g_messages.empty());
    const std::string& text = g_messages[0].text;
    EXPECT_EQ(0u, g_messages[0].level);
    // rfind with position 0 can match only at the start of the text, so a result of 0 means that
    // the text has this prefix.
    EXPECT_EQ(0u, text.rfind("Error parsing file: bad.xml:3, ", 0)) << text;
    EXPECT_NE(std::string::npos, text.find("mismatch")) << text;
    // libxml2 ends its error texts with a line feed; the reader has to remove it, since a message
    // here is one line without an end mark.
    EXPECT_NE('\n', text.back());
    EXPECT_NE(' ', text.back());
}

TEST_F(ConfigTest, LongTextsAreCutOnlyForParseErrors) {
    // The element name is repeated in libxml2's mismatch text, so 600 characters are enough to
    // push the message past the limit. The 511 characters include the prefix with file and line.
    const std::string tag(600, 't');
    write("long.xml", "<server><" + tag + "></c></server>");
    EXPECT_EQ(nullptr, load("long.xml"));
    ASSERT_FALSE(g_messages.empty());
    EXPECT_EQ(511u, g_messages[0].text.size()) << g_messages[0].text;
    EXPECT_EQ(0u, g_messages[0].text.rfind("Error parsing file: long.xml:1, ", 0));

    g_messages.clear();
    // The same 600 characters and the exclamation mark arrive complete, as 601 characters.
    cfgErrorF(1, nullptr, "%s!", tag.c_str());
    ASSERT_EQ(1u, g_messages.size());
    EXPECT_EQ(tag + "!", g_messages[0].text) << "formatted messages are not cut";
}

// A main file that cannot be opened gives null and no message, so the caller has to report it. A
// missing included file is different: the reader reports that one itself.
TEST_F(ConfigTest, MissingFileIsLeftToTheCaller) {
    EXPECT_EQ(nullptr, load("nothing-here.xml"));
    EXPECT_EQ("", allMessages());
}

// With no sink set, a message is printed as level, space, text and line feed, the same form that
// allMessages() builds.
TEST_F(ConfigTest, WithoutSinkMessagesGoToStandardOutput) {
    cfgSetSink(nullptr);
    write("bad.xml", "<server>\n<a>\n</server>\n");
    write("v.xml", "<server><n>x</n></server>");
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, load("bad.xml"));
    xmlNodePtr root = load("v.xml");
    uint32_t n;
    EXPECT_FALSE(cfgUInt(cfgChild(root, "n"), 0, 10, &n));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, out.rfind("0 Error parsing file: bad.xml:3, ", 0)) << out;
    // Searching for the whole line between two line feeds keeps the check independent of how many
    // lines the parse error before it printed.
    EXPECT_NE(std::string::npos, out.find("\n1 v.xml:1 <n>, Invalid positive integer value\n"))
        << out;
}

// The number is readable only if the parser replaces &port; by its text. Otherwise the element
// would hold an entity reference node in place of the text 25.
TEST_F(ConfigTest, EntitiesAreSubstituted) {
    write("e.xml", "<!DOCTYPE server [<!ENTITY port \"25\">]>\n<server><p>&port;</p></server>");
    xmlNodePtr root = load("e.xml");
    ASSERT_NE(nullptr, root) << allMessages();
    uint32_t n = 0;
    EXPECT_TRUE(cfgUInt(cfgChild(root, "p"), 1, 65535, &n));
    EXPECT_EQ(25u, n);
}

TEST_F(ConfigTest, Navigation) {
    write("n.xml", "<server a=\"  yes\" b=\"maybe\" c=\"\">\n"
                   "  <item>one</item><!-- c --><Item>two</Item>\n"
                   "  <item>  three  </item>\n"
                   "  <empty/>\n"
                   "</server>");
    xmlNodePtr root = load("n.xml");
    ASSERT_NE(nullptr, root);
    xmlNodePtr first = cfgChild(root, "item");
    ASSERT_NE(nullptr, first);
    EXPECT_STREQ("one", cfgText(first));
    // The step from the first <item> passes over the comment and over <Item>, whose name differs
    // in case.
    xmlNodePtr second = cfgNext(first, "item");
    ASSERT_NE(nullptr, second);
    EXPECT_STREQ("three  ", cfgText(second)) << "leading space skipped, trailing kept";
    EXPECT_EQ(nullptr, cfgNext(second, "item"));
    EXPECT_EQ(nullptr, cfgChild(root, "ITEM")) << "cfgChild compares exactly";
    EXPECT_EQ(3, cfgCount(root, "ITEM")) << "cfgCount ignores case";
    // The three items and <empty> make four; the comment and the white space between the elements
    // are not counted.
    EXPECT_EQ(4, cfgCount(root, nullptr));
    EXPECT_EQ(0, cfgCount(first->children, nullptr)) << "a text node has no counted children";
    // An element without text gives null. For attributes, null means missing, and one that is
    // present but empty gives an empty string.
    EXPECT_EQ(nullptr, cfgText(cfgChild(root, "empty")));
    EXPECT_STREQ("yes", cfgAttr(root, "a"));
    EXPECT_STREQ("", cfgAttr(root, "c"));
    EXPECT_EQ(nullptr, cfgAttr(root, "d"));
    // An unknown word and a missing attribute both read as off, and neither is reported, unlike
    // with cfgSwitch on an element.
    EXPECT_EQ(1, cfgAttrSwitch(root, "a"));
    EXPECT_EQ(0, cfgAttrSwitch(root, "b"));
    EXPECT_EQ(0, cfgAttrSwitch(root, "d"));
    // Null is accepted in place of an element, so lookups can be nested, as in
    // cfgChild(cfgChild(hosts, "host"), "port"), without a check after each step.
    EXPECT_EQ(nullptr, cfgChild(nullptr, "item"));
    EXPECT_EQ(nullptr, cfgText(nullptr));
    EXPECT_EQ("", allMessages()) << "navigation never reports";

    // XPath names are case-sensitive, so <Item> is not among the two nodes. A result belongs to
    // the caller and must be freed with xmlXPathFreeObject; an empty set and a result of another
    // kind, such as a number, both come back as null.
    xmlXPathObjectPtr found = cfgXPath(doc_, "/server/item");
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(2, found->nodesetval->nodeNr);
    xmlXPathFreeObject(found);
    EXPECT_EQ(nullptr, cfgXPath(doc_, "/server/none"));
    EXPECT_EQ(nullptr, cfgXPath(doc_, "count(/server/item)")) << "not a node set";
}

TEST_F(ConfigTest, ErrorWithoutElementAndFormatted) {
    // No document is loaded yet at this point: without an element the text passes through
    // unchanged, with no file or line in front.
    cfgError(2, nullptr, "plain");
    write("n.xml", "<server>\n<x/></server>");
    xmlNodePtr root = load("n.xml");
    cfgErrorF(1, cfgChild(root, "x"), "bad %s %d", "thing", 7);
    ASSERT_EQ(2u, g_messages.size());
    EXPECT_EQ(2u, g_messages[0].level);
    EXPECT_EQ("plain", g_messages[0].text);
    EXPECT_EQ("n.xml:2 <x>, bad thing 7", g_messages[1].text);
}

// want matters only when ok is true, message only when it is false.
struct UIntCase {
    const char* text;
    uint32_t min, max;
    bool ok;
    uint32_t want;
    const char* message;
};

// Numbers follow the C prefixes, so 0x10 is 16 and 010 is octal 8. 4294967296 does not fit in 32
// bits and is refused as invalid; "too large" is kept for a readable number above max. The upper
// bound itself is accepted: 10 passes for 5 to 10.
TEST_F(ConfigTest, UIntReader) {
    const UIntCase cases[] = {
        {"  12  ", 0, CFG_NO_LIMIT, true, 12, ""},
        {"0x10", 0, CFG_NO_LIMIT, true, 16, ""},
        {"010", 0, CFG_NO_LIMIT, true, 8, ""},
        {"4294967295", 0, CFG_NO_LIMIT, true, 4294967295u, ""},
        {"12abc", 0, CFG_NO_LIMIT, false, 0, "Invalid positive integer value"},
        {"-1", 0, CFG_NO_LIMIT, false, 0, "Invalid positive integer value"},
        {"4294967296", 0, CFG_NO_LIMIT, false, 0, "Invalid positive integer value"},
        {"99999999999999999999999", 0, CFG_NO_LIMIT, false, 0, "Invalid positive integer value"},
        {"", 0, CFG_NO_LIMIT, false, 0, "Invalid positive integer value"},
        {"   ", 0, CFG_NO_LIMIT, false, 0, "Invalid positive integer value"},
        {"0x", 0, CFG_NO_LIMIT, false, 0, "Invalid positive integer value"},
        {"1 2", 0, CFG_NO_LIMIT, false, 0, "Invalid positive integer value"},
        {"4", 5, 10, false, 0, "The value is too small"},
        {"11", 5, 10, false, 0, "The value is too large"},
        {"10", 5, 10, true, 10, ""},
    };
    for (const auto& c : cases) {
        g_messages.clear();
        xmlNodePtr element = value(c.text);
        ASSERT_NE(nullptr, element) << c.text;
        // The start value 777 must survive a failed read, so a caller can put a default in the
        // variable first and keep it when the text is bad.
        uint32_t got = 777;
        EXPECT_EQ(c.ok, cfgUInt(element, c.min, c.max, &got) == 1) << "text \"" << c.text << "\"";
        EXPECT_EQ(c.ok ? c.want : 777u, got) << "text \"" << c.text << "\"";
        std::string want = c.ok ? "" : std::string("1 v.xml:1 <value>, ") + c.message + "\n";
        EXPECT_EQ(want, allMessages()) << "text \"" << c.text << "\"";
    }
}

// element is the whole element with its tags, so that <value/> and <value></value> can be tested
// apart.
struct StringCase {
    const char* element; // whole element text
    uint32_t min, max;
    bool ok;
    const char* want; // nullptr: none
    const char* message;
};

// Spaces at both ends are removed before the length is checked, so " abc " passes a maximum of 3.
// With a minimum of 1, an element without text has a message of its own, while one with only
// spaces is too short; with a minimum of 0 both succeed and set the result to null.
TEST_F(ConfigTest, StringReader) {
    const StringCase cases[] = {
        {"<value>  mail  </value>", 1, CFG_NO_LIMIT, true, "mail", ""},
        {"<value></value>", 1, CFG_NO_LIMIT, false, "keep", "The value cannot be empty"},
        {"<value/>", 0, CFG_NO_LIMIT, true, nullptr, ""},
        {"<value>   </value>", 1, CFG_NO_LIMIT, false, "keep", "String value is too short"},
        {"<value>   </value>", 0, CFG_NO_LIMIT, true, nullptr, ""},
        {"<value>ab</value>", 3, CFG_NO_LIMIT, false, "keep", "String value is too short"},
        {"<value> abcd </value>", 0, 3, false, "keep", "String value is too long"},
        {"<value> abc </value>", 0, 3, true, "abc", ""},
    };
    for (const auto& c : cases) {
        g_messages.clear();
        write("s.xml", std::string("<server>") + c.element + "</server>");
        xmlNodePtr root = load("s.xml");
        ASSERT_NE(nullptr, root);
        // The address of this array marks an untouched result: a failed read must leave got
        // pointing here.
        char keep[] = "keep";
        char* got = keep;
        EXPECT_EQ(c.ok, cfgString(cfgChild(root, "value"), c.min, c.max, &got) == 1) << c.element;
        if (c.want == nullptr) {
            EXPECT_EQ(nullptr, got) << c.element;
        } else {
            ASSERT_NE(nullptr, got) << c.element;
            EXPECT_STREQ(c.want, got) << c.element;
        }
        // A string from the reader is on the heap and belongs to the caller. The local array must
        // not reach free, while the null of an empty value may.
        if (got != keep) std::free(got);
        std::string want = c.ok ? "" : std::string("1 s.xml:1 <value>, ") + c.message + "\n";
        EXPECT_EQ(want, allMessages()) << c.element;
    }
}

// One table drives four readers. Periods are in seconds and must lie between 60 and 86400: "1h
// 30m" is 3600 + 1800 = 5400, and "2 days" is 172800, so too long. Sizes must lie between 1024
// bytes and 1 GiB, and "1.5 k" is 1.5 * 1024 = 1536.
TEST_F(ConfigTest, SwitchWordPeriodSizeReaders) {
    struct Case {
        const char* reader;
        const char* text;
        bool ok;
        uint64_t want;
        const char* message;
    };
    const Case cases[] = {
        {"switch", "Yes", true, 1, ""},
        {"switch", " off ", true, 0, ""},
        {"switch", "2", false, 0, "Invalid switch value"},
        {"switch", "", false, 0, "Invalid switch value"},
        {"word", "Permit", true, 1, ""},
        {"word", "allow", false, 0, "Unknown value"},
        {"word", "", false, 0, "Unknown value"},
        {"period", "1h 30m", true, 5400, ""},
        {"period", "10", false, 0, "The time period is too short"},
        {"period", "2 days", false, 0, "The time period is too long"},
        {"period", "soon", false, 0, "Invalid timer value"},
        {"period", "", false, 0, "Invalid timer value"},
        {"size", "1.5 k", true, 1536, ""},
        {"size", "100", false, 0, "The specified size is too small"},
        {"size", "2 GB", false, 0, "The specified size is too large"},
        {"size", "lots", false, 0, "Incorrect value"},
        {"size", "", false, 0, "Incorrect value"},
    };
    for (const auto& c : cases) {
        g_messages.clear();
        xmlNodePtr element = value(c.text);
        ASSERT_NE(nullptr, element);
        std::string reader = c.reader;
        uint64_t got = 777;
        int ok = 0;
        if (reader == "switch") {
            int v = 777;
            ok = cfgSwitch(element, &v);
            // Copied after a failure as well, so that the check below sees 777 if the reader left
            // its variable alone.
            got = static_cast<uint64_t>(v);
        } else if (reader == "word") {
            int v = 777;
            // The result is the position of the word in the list, counted from 0 and matched
            // without regard to case, so "Permit" gives 1.
            ok = cfgWord(element, -1, "DENY PERMIT", &v);
            got = static_cast<uint64_t>(v);
        } else if (reader == "period") {
            uint32_t v = 777;
            ok = cfgPeriod(element, 60, 86400, &v);
            got = v;
        } else {
            ok = cfgSize(element, 1024, 1024 * 1024 * 1024ull, &got);
        }
        EXPECT_EQ(c.ok, ok == 1) << reader << " \"" << c.text << "\"";
        EXPECT_EQ(c.ok ? c.want : 777u, got) << reader << " \"" << c.text << "\"";
        std::string want = c.ok ? "" : std::string("1 v.xml:1 <value>, ") + c.message + "\n";
        EXPECT_EQ(want, allMessages()) << reader << " \"" << c.text << "\"";
    }
}

// Items are gathered from the <search> children in document order, past the <other> between them.
// Empty elements and runs of separators add nothing, so ";;d.example" gives a single item.
TEST_F(ConfigTest, ListAndMultiString) {
    write("l.xml", "<server>\n"
                   "  <search> a.example ; b.example  c.example;</search>\n"
                   "  <other>x</other>\n"
                   "  <search>   </search>\n"
                   "  <search/>\n"
                   "  <search>;;d.example</search>\n"
                   "</server>");
    xmlNodePtr root = load("l.xml");
    ASSERT_NE(nullptr, root);
    std::vector<std::string> items;
    // Copies by the given length, so the result does not depend on what follows the item in the
    // text. Returning 1 asks for the next item.
    auto take = [](int length, const char* item, void* user) -> int {
        static_cast<std::vector<std::string>*>(user)->emplace_back(item,
                                                                   static_cast<size_t>(length));
        return 1;
    };
    EXPECT_EQ(1, cfgList(root, "search", " ;", take, &items));
    EXPECT_EQ((std::vector<std::string>{"a.example", "b.example", "c.example", "d.example"}),
              items);

    items.clear();
    auto stopAtSecond = [](int length, const char* item, void* user) -> int {
        auto* v = static_cast<std::vector<std::string>*>(user);
        v->emplace_back(item, static_cast<size_t>(length));
        // Becomes 0 when the second item is stored. That ends the walk at once, and cfgList passes
        // the 0 on as its own result.
        return v->size() < 2;
    };
    EXPECT_EQ(0, cfgList(root, "search", " ;", stopAtSecond, &items));
    EXPECT_EQ(2u, items.size());

    char* block = cfgMultiString(root, "search", " ;");
    ASSERT_NE(nullptr, block);
    const char want[] = "a.example\0b.example\0c.example\0d.example\0";
    // The literal ends with a written NUL and the compiler adds another. sizeof counts both, so
    // the comparison covers the empty item that marks the end of the block.
    EXPECT_EQ(0, std::memcmp(want, block, sizeof want)) << "items each ended by NUL, one NUL more";
    std::free(block);
    // Without a matching element the result is null, not an empty block, so a caller has to test
    // for null before walking the items.
    EXPECT_EQ(nullptr, cfgMultiString(root, "missing", " ;"));
    EXPECT_EQ(nullptr, cfgMultiString(root, "nothing", nullptr));
}

// Hostile or broken input files: each must end quickly with a refusal (or a
// bounded read) instead of hanging, crashing or filling memory.

// A local include copies its target as it stood before the includes inside it were
// resolved; those are resolved afterwards, so an access list entry that reaches a
// host through a nested include takes effect.
TEST_F(ConfigTest, IncludesInsideALocalIncludeAreResolved) {
    // <host> copies the <acl> of this same document through an include without href, and that
    // <acl> in turn takes its first entry from acl.xml through an include in the other namespace.
    write("tavelin.xml", "<server xmlns:xi=\"http://www.w3.org/2001/XInclude\">\n"
                         "  <defs><acl><xi:include xmlns:xi=\"http://www.w3.org/2003/XInclude\"\n"
                         "                href=\"acl.xml\" xpointer=\"xpointer(/list/addr)\"/>\n"
                         "    <addr type=\"deny\">10.0.0.0/8</addr></acl></defs>\n"
                         "  <host><xi:include xpointer=\"xpointer(/server/defs/acl)\"/></host>\n"
                         "</server>\n");
    write("acl.xml", "<list><addr type=\"permit\">10.1.0.0/16</addr></list>\n");
    xmlNodePtr root = load("tavelin.xml");
    ASSERT_NE(nullptr, root) << allMessages();
    EXPECT_EQ("", allMessages());
    IpMap map;
    ipMapInit(&map, 1, 0);
    ASSERT_EQ(1, aclRead(cfgChild(cfgChild(root, "host"), "acl"), &map));
    uint32_t peer = htonl(0x0A010203); // 10.1.2.3: the included entry comes first
    EXPECT_EQ(ACL_PERMIT, ipMapLookup(&map, TAV_AF_INET, &peer));
    peer = htonl(0x0A020304); // 10.2.3.4: denied
    EXPECT_EQ(ACL_DENY, ipMapLookup(&map, TAV_AF_INET, &peer));
    ipMapFree(&map);
    // Exactly two entries show that the nested include was neither left out nor applied twice.
    EXPECT_EQ(2, cfgCount(cfgChild(cfgChild(root, "host"), "acl"), "addr"));
}

// One include that cannot be loaded refuses the whole document. The message gives the position of
// the include element, where the wrong name can be corrected.
TEST_F(ConfigTest, IncludeOfMissingFileIsRefused) {
    write("main.xml", "<server xmlns:xi=\"http://www.w3.org/2001/XInclude\">\n"
                      "  <xi:include href=\"gone.xml\"/>\n"
                      "</server>");
    EXPECT_EQ(nullptr, load("main.xml"));
    ASSERT_EQ(1u, g_messages.size()) << allMessages();
    EXPECT_EQ("Error parsing file: main.xml:2, could not load gone.xml, and no fallback was found",
              g_messages[0].text);
}

TEST_F(ConfigTest, FileIncludingItselfIsRefused) {
    write("self.xml", "<server xmlns:xi=\"http://www.w3.org/2003/XInclude\">\n"
                      "  <xi:include href=\"self.xml\"/>\n"
                      "</server>");
    EXPECT_EQ(nullptr, load("self.xml"));
    ASSERT_FALSE(g_messages.empty());
    EXPECT_EQ(0u, g_messages[0].text.rfind("Error parsing file: self.xml:2, ", 0)) << allMessages();
}

// The load starts at a.xml, but the message points to the include in b.xml, the one that closes
// the loop.
TEST_F(ConfigTest, IncludeLoopOverTwoFilesIsRefused) {
    write("a.xml", "<server xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include "
                   "href=\"b.xml\"/></server>");
    write("b.xml",
          "<b xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"a.xml\"/></b>");
    EXPECT_EQ(nullptr, load("a.xml"));
    ASSERT_EQ(1u, g_messages.size()) << allMessages();
    EXPECT_EQ("Error parsing file: b.xml:1, detected a recursion in a.xml", g_messages[0].text);
}

TEST_F(ConfigTest, MissingFileTwoIncludesDeepIsRefused) {
    write("a.xml", "<server xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include "
                   "href=\"b.xml\"/></server>");
    write("b.xml",
          "<b xmlns:xi=\"http://www.w3.org/2001/XInclude\">\n<xi:include href=\"gone.xml\"/></b>");
    EXPECT_EQ(nullptr, load("a.xml"));
    ASSERT_EQ(1u, g_messages.size()) << allMessages();
    EXPECT_EQ("Error parsing file: b.xml:2, could not load gone.xml, and no fallback was found",
              g_messages[0].text);
}

// Each of l1 to l9 refers ten times to the entity below it, so &l9; would grow to 10^9 copies of
// "lol", about 3 GB of text from a file of less than a kilobyte.
TEST_F(ConfigTest, EntityExpansionBombIsRefused) {
    std::string dtd = "<!DOCTYPE server [\n<!ENTITY l0 \"lol\">\n";
    for (int i = 1; i <= 9; ++i)
        dtd += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
            std::string refs;
            for (int k = 0; k < 10; ++k)
                refs += "&l" + std::to_string(i - 1) + ";";
            return refs;
        }() + "\">\n";
    write("lol.xml", dtd + "]>\n<server><v>&l9;</v></server>\n");
    EXPECT_EQ(nullptr, load("lol.xml"));
    ASSERT_FALSE(g_messages.empty());
    EXPECT_EQ(0u, g_messages[0].text.rfind("Error parsing file: lol.xml:", 0)) << allMessages();
}

TEST_F(ConfigTest, HundredMegabyteFileIsRefusedByTheBudget) {
    {
        // The inner scope closes the stream, so the file has its full length on disk before its
        // size is checked and it is loaded.
        std::ofstream out(dir_ / "big.xml", std::ios::binary);
        out << "<server>\n";
        const std::string line(1023, 'x');
        std::string chunk;
        // A line has 3 + 1015 + 5 = 1023 bytes and a chunk 1024 lines, so a hundred chunks come to
        // about 104.7 million bytes, above the 100 million checked below.
        for (int i = 0; i < 1024; ++i)
            chunk += "<a>" + line.substr(0, 1023 - 8) + "</a>\n";
        for (int i = 0; i < 100; ++i)
            out << chunk; // 100 MiB
        out << "</server>\n";
    }
    EXPECT_GT(fs::file_size(dir_ / "big.xml"), 100u * 1000 * 1000);
    EXPECT_EQ(nullptr, load("big.xml"));
    ASSERT_EQ(1u, g_messages.size()) << allMessages();
    // The limit is 8 * 1024 * 1024 bytes. It concerns the amount read and not a place in the text,
    // so the message names a file but no line.
    EXPECT_EQ("Error parsing file: big.xml, the configuration is larger than 8388608 bytes",
              g_messages[0].text);
    fs::remove(dir_ / "big.xml");
}

// main.xml is tiny; the ten texts of 1 MiB in big.xml make more than 10 million bytes and pass the
// limit of 8388608. The message names the included file, where the limit was reached.
TEST_F(ConfigTest, BudgetCoversIncludedFiles) {
    write("main.xml", "<server xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include "
                      "href=\"big.xml\"/></server>");
    {
        std::ofstream out(dir_ / "big.xml", std::ios::binary);
        out << "<big>";
        const std::string text(1 << 20, 'y');
        for (int i = 0; i < 10; ++i)
            out << "<t>" << text << "</t>";
        out << "</big>";
    }
    EXPECT_EQ(nullptr, load("main.xml"));
    ASSERT_EQ(1u, g_messages.size()) << allMessages();
    EXPECT_EQ("Error parsing file: big.xml, the configuration is larger than 8388608 bytes",
              g_messages[0].text);
    // The next load starts with a fresh budget.
    g_messages.clear();
    write("small.xml", "<server/>");
    // If the amount read were carried over from the refused load, even this one small element
    // would be turned down.
    EXPECT_NE(nullptr, load("small.xml")) << allMessages();
}

} // namespace
