// Tests of the module loader through its own interface: the reference-counted
// registry, interface lookup, "load-module" path rules and the apply/release order,
// with the purpose-built modules of tests/modules and the log as witness.
#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/log/log.h"
#include "server/core/modules.h"
#include "server/core/services.h"

namespace {

// Guards both lines and cfgMessages. The two callbacks append under it and the two take functions
// swap under it, so a message from another thread cannot corrupt a vector while a test empties it.
std::mutex linesLock;
std::vector<std::string> lines; // every log line since the last take()
std::vector<std::string> cfgMessages;

// The text is copied by lineLength, so the captured string does not depend on a terminating NUL in
// the logger's buffer. The callback has no access to a fixture, which is why the captured lines
// live at namespace scope.
void hook(int, const char*, int lineLength, const char* line) {
    std::lock_guard<std::mutex> lock(linesLock);
    lines.emplace_back(line, static_cast<size_t>(lineLength));
}

void sink(unsigned, const char* text) {
    std::lock_guard<std::mutex> lock(linesLock);
    cfgMessages.emplace_back(text);
}

// Swapping with an empty vector returns the captured lines and clears the store in one locked
// step. A test therefore calls it either to read what the last step logged or, ignoring the
// result, to discard what came before the next step.
std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(linesLock);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
}

std::vector<std::string> takeCfg() {
    std::lock_guard<std::mutex> lock(linesLock);
    std::vector<std::string> out;
    out.swap(cfgMessages);
    return out;
}

// Puts each line in brackets followed by a space: "a" and "b" give "[a] [b] ", and an empty list
// gives "". With the brackets, a search for "[text]" matches a whole line and not merely a part of
// one, and comparing the full string checks order and number at once.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& line : v)
        s += "[" + line + "] ";
    return s;
}

std::string modDir() { return std::string(TAVELIN_BINARY_DIR) + "/tests/modules"; }
std::string modPath(const char* file) { return modDir() + "/" + file; }

class Loader : public ::testing::Test {
protected:
    // Runs once for the whole suite. The hook and the sink stay installed between tests, so what
    // separates one test's messages from the next is the draining in SetUp.
    static void SetUpTestSuite() {
        logInit(hook);
        logSetup(nullptr, 0, 5, 0, 0);
        cfgSetSink(sink);
    }
    // Both stores are global to the process, so lines left by an earlier test would otherwise show
    // up in the exact comparisons of this one.
    void SetUp() override {
        take();
        takeCfg();
    }
    // The documents go only after the test body has ended. Entry lists read from their nodes are
    // released inside the body, so no document disappears under a list still in use.
    void TearDown() override {
        for (xmlDocPtr doc : docs)
            xmlFreeDoc(doc);
    }

    /* Root element of a parsed "server" document kept until the end of the test. */
    xmlNodePtr parse(const std::string& xml) {
        xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "test.xml", nullptr,
                                      XML_PARSE_NONET);
        // An EXPECT is used because the ASSERT macros return without a value and do not compile in
        // a function that returns one. After a failed parse the test carries on with whatever root
        // follows.
        EXPECT_NE(doc, nullptr);
        docs.push_back(doc);
        return xmlDocGetRootElement(doc);
    }

    /* Reads every "load-module" child of root into list; 0 at the first failure. */
    int readAll(ModuleEntryList* list, xmlNodePtr root, const char* dir) {
        // The root is passed along with each element because a module's own settings are siblings
        // of "load-module": in the dependency test beta takes its tag from <module-beta> under the
        // same root.
        for (xmlNodePtr e = cfgChild(root, "load-module"); e != nullptr;
             e = cfgNext(e, "load-module"))
            if (modReadElement(list, dir, e, root) == 0) return 0;
        return 1;
    }

    // Owns each document made by parse(); TearDown frees them.
    std::vector<xmlDocPtr> docs;
};

TEST_F(Loader, RegistryCountsReferences) {
    std::string path = modPath("tm_gamma.so");
    ModuleRec* first = modLoad(path.c_str());
    ASSERT_NE(first, nullptr);
    ModuleRec* second = modLoad(path.c_str());
    EXPECT_EQ(second, first) << "the same path must give the same record";
    // Another spelling of the same file is the same library too.
    std::string other = modDir() + "/./tm_gamma.so";
    // The string differs from the first path but names the same file, so a registry that compared
    // only the text of paths would create a second record here.
    ModuleRec* third = modLoad(other.c_str());
    EXPECT_EQ(third, first);
    // Three loads produce a single init line: the second and third only add a reference.
    EXPECT_EQ(joined(take()), "[gamma: init] ");

    // Interface lookup ignores case but wants the whole name: "GAMMA" is found, the prefix "gam"
    // is not, and a null name gives null.
    EXPECT_STREQ(static_cast<const char*>(modFindInterface("GAMMA")), "interface of gamma");
    EXPECT_EQ(modFindInterface("gam"), nullptr);
    EXPECT_EQ(modFindInterface(nullptr), nullptr);

    // All three pointers are the same record, so the order of these calls does not matter, only
    // their number. The count goes 3, 2, 1, and the module must stay initialised and findable
    // until the last call below.
    modUnload(third);
    modUnload(second);
    EXPECT_EQ(joined(take()), "") << "done before the last reference went";
    EXPECT_NE(modFindInterface("gamma"), nullptr);
    modUnload(first);
    EXPECT_EQ(joined(take()), "[gamma: done] ");
    EXPECT_EQ(modFindInterface("gamma"), nullptr);
}

TEST_F(Loader, LoadFailures) {
    struct Case {
        const char* file;
        std::string want;
    } cases[] = {
        {"tm_noinit.so", "modInit was not found in module " + modPath("tm_noinit.so")},
        {"tm_initnone.so", modPath("tm_initnone.so") + " module initialization error"},
        {"tm_absent.so", modPath("tm_absent.so") + " module loading error"},
    };
    // The expected text is searched with its brackets, so it must be a complete log line, while
    // other lines logged during the same failure are tolerated. Draining inside the loop ties each
    // message to its own file.
    for (const Case& c : cases) {
        EXPECT_EQ(modLoad(modPath(c.file).c_str()), nullptr) << c.file;
        std::string got = joined(take());
        EXPECT_NE(got.find("[" + c.want + "]"), std::string::npos)
            << c.file << ": got " << got << ", want " << c.want;
    }
    EXPECT_EQ(modLoad(nullptr), nullptr);
}

TEST_F(Loader, ApplyInDependencyOrderReleaseInReverse) {
    // The elements stand in the opposite order to the one expected from apply: alpha, beta, gamma
    // are read, and gamma, beta, alpha are applied. Applying in document order would therefore
    // fail the test.
    xmlNodePtr root =
        parse("<server><load-module>tm_alpha.so</load-module><load-module>tm_beta.so</load-module>"
              "<load-module>tm_gamma.so</load-module>"
              "<module-beta><tag>b</tag></module-beta></server>");
    std::string dir = modDir();
    ModuleEntryList list;
    modEntriesInit(&list);
    ASSERT_EQ(readAll(&list, root, dir.c_str()), 1);
    EXPECT_EQ(list.count, 3u);
    EXPECT_EQ(modCheckDependencies(&list), 1);
    // Throws away the lines logged while the modules were loaded and read, so that the next take()
    // covers modApplyAll alone.
    take();
    ASSERT_EQ(modApplyAll(&list), 1);
    std::vector<std::string> applied;
    // Modules may log other things while being applied; only the applyConfig lines are kept for
    // the order check.
    for (const auto& line : take())
        if (line.find("applyConfig") != std::string::npos) applied.push_back(line);
    EXPECT_EQ(joined(applied),
              "[gamma: applyConfig] [beta: applyConfig tag b] [alpha: applyConfig] ");
    // A second apply of the same entries does nothing.
    EXPECT_EQ(modApplyAll(&list), 1);
    EXPECT_EQ(joined(take()), "");

    // Release runs opposite to the apply order, so a module goes before the ones it depends on.
    // Each module gets freeConfig before done, and the list ends empty.
    modReleaseAll(&list);
    EXPECT_EQ(joined(take()), "[alpha: freeConfig] [alpha: done] [beta: freeConfig] [beta: done] "
                              "[gamma: freeConfig] [gamma: done] ");
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.count, 0u);
}

TEST_F(Loader, ElementRules) {
    std::string dir = modDir();
    std::string tooLong(260 - dir.size(), 'x'); // dir + "/" + text = 261 characters
    // One character is left for the slash and three for ".so". With a directory of 30 characters
    // this makes 225 letters, and 30 + 1 + 225 + 3 = 259.
    std::string fits(259 - dir.size() - 1 - 3, 'y');
    struct Case {
        std::string text;
        int want;
        std::string message; // substring of a configuration message, or ""
    } cases[] = {
        {"", 1, ""},
        {"   ", 1, ""},
        {tooLong, 0, "The path to the '" + tooLong + "' module is too long."},
        // 259 characters is still allowed (and then simply not found).
        {fits + ".so", 0, ""},
    };
    for (const Case& c : cases) {
        xmlNodePtr root = parse("<server><load-module>" + c.text + "</load-module></server>");
        ModuleEntryList list;
        modEntriesInit(&list);
        // Empty and blank elements count as success although they add nothing, so a result of 1
        // does not mean that a module was loaded; the count below stays 0 in all four cases.
        EXPECT_EQ(readAll(&list, root, dir.c_str()), c.want) << c.text;
        std::string messages = joined(takeCfg());
        if (!c.message.empty())
            EXPECT_NE(messages.find(c.message), std::string::npos)
                << "got " << messages << ", want " << c.message;
        else
            EXPECT_EQ(messages.find("too long"), std::string::npos) << messages;
        EXPECT_EQ(list.count, 0u);
        modReleaseAll(&list);
    }
    // The loop drains only the configuration messages, so the log still holds the lines of all the
    // cases. The loading error with the complete path shows that the name of 259 characters got
    // past the length rule and reached the loader.
    std::string logged = joined(take());
    EXPECT_NE(logged.find(dir + "/" + fits + ".so module loading error"), std::string::npos)
        << logged;
}

TEST_F(Loader, SameModuleTwiceAndRequiredDependency) {
    // Three spellings of one module: a plain name, the same name after a space, and an absolute
    // path, which must not have the directory put in front of it.
    xmlNodePtr root =
        parse("<server><load-module>tm_needlog.so</load-module><load-module> tm_needlog.so"
              "</load-module><load-module>" +
              modPath("tm_needlog.so") + "</load-module></server>");
    std::string dir = modDir();
    ModuleEntryList list;
    modEntriesInit(&list);
    // Duplicates are reported but are not errors: reading succeeds, one entry remains, and each of
    // the two repeats leaves its own message. The second search starts one character after the
    // first hit so that it cannot find the same message again.
    ASSERT_EQ(readAll(&list, root, dir.c_str()), 1);
    EXPECT_EQ(list.count, 1u);
    std::string messages = joined(takeCfg());
    size_t first = messages.find("Module 'needlog' has already been loaded");
    ASSERT_NE(first, std::string::npos) << messages;
    EXPECT_NE(messages.find("Module 'needlog' has already been loaded", first + 1),
              std::string::npos)
        << messages;

    EXPECT_EQ(modCheckDependencies(&list), 0);
    std::string logged = joined(take());
    EXPECT_NE(logged.find("[Module needlog depends on not loaded module log]"), std::string::npos)
        << logged;
    // Applying anyway fails at the same dependency and never calls applyConfig.
    EXPECT_EQ(modApplyAll(&list), 0);
    logged = joined(take());
    EXPECT_NE(logged.find("[Module needlog depends on not loaded module log]"), std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("needlog: applyConfig"), std::string::npos) << logged;
    // Release still calls freeConfig and done for a module whose applyConfig was never reached.
    modReleaseAll(&list);
    EXPECT_EQ(joined(take()), "[needlog: freeConfig] [needlog: done] ");
}

TEST_F(Loader, CycleFailsAndReleaseTerminates) {
    xmlNodePtr root =
        parse("<server><load-module>tm_cycb.so</load-module><load-module>tm_cyca.so</load-module>"
              "</server>");
    std::string dir = modDir();
    ModuleEntryList list;
    modEntriesInit(&list);
    ASSERT_EQ(readAll(&list, root, dir.c_str()), 1);
    // The dependency check passes, since both modules of the cycle are present; it looks for
    // missing modules, and the cycle itself is found only by modApplyAll.
    EXPECT_EQ(modCheckDependencies(&list), 1);
    take();
    EXPECT_EQ(modApplyAll(&list), 0);
    std::string logged = joined(take());
    EXPECT_NE(logged.find("[A cyclic dependence of modules cyca and cycb was found]"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("applyConfig"), std::string::npos) << logged;
    // Following dependencies without marking visited entries would go round forever here. Each
    // module must be released exactly once.
    modReleaseAll(&list);
    EXPECT_EQ(joined(take()), "[cyca: freeConfig] [cyca: done] [cycb: freeConfig] [cycb: done] ");
}

TEST_F(Loader, FailingApplyNamesTheModule) {
    xmlNodePtr root = parse("<server><load-module>tm_gamma.so</load-module>"
                            "<module-gamma><fail-apply>yes</fail-apply></module-gamma></server>");
    std::string dir = modDir();
    ModuleEntryList list;
    modEntriesInit(&list);
    ASSERT_EQ(readAll(&list, root, dir.c_str()), 1);
    take();
    EXPECT_EQ(modApplyAll(&list), 0);
    std::string logged = joined(take());
    EXPECT_NE(logged.find("[Application of gamma module configuration failed.]"), std::string::npos)
        << logged;
    // A module that failed to apply stays in the list and is released like the others, with
    // freeConfig and then done.
    modReleaseAll(&list);
    EXPECT_EQ(joined(take()), "[gamma: freeConfig] [gamma: done] ");
}

TEST_F(Loader, KeptModuleIsNotInitialisedAgain) {
    std::string dir = modDir();
    xmlNodePtr rootA = parse("<server><load-module>tm_gamma.so</load-module></server>");
    xmlNodePtr rootB = parse("<server><load-module>tm_gamma.so</load-module>"
                             "<load-module>tm_delta.so</load-module></server>");
    ModuleEntryList oldList, newList;
    modEntriesInit(&oldList);
    modEntriesInit(&newList);
    ASSERT_EQ(readAll(&oldList, rootA, dir.c_str()), 1);
    ASSERT_EQ(modApplyAll(&oldList), 1);
    take();
    // A re-configuration: the new entries are read before the old ones go.
    ASSERT_EQ(readAll(&newList, rootB, dir.c_str()), 1);
    modReleaseAll(&oldList);
    ASSERT_EQ(modApplyAll(&newList), 1);
    std::vector<std::string> got;
    for (const auto& line : take())
        if (line.find("sees") == std::string::npos) got.push_back(line);
    // There is no init or done line for gamma, only for delta an init. The old configuration of
    // gamma is freed after the new one is read and before the new one is applied, so for a while
    // two configurations of one module exist.
    EXPECT_EQ(joined(got), "[gamma: readConfig none] [delta: init] [delta: readConfig none] "
                           "[gamma: freeConfig] [gamma: applyConfig] [delta: applyConfig] ");
    modReleaseAll(&newList);
    take();
}

} // namespace
