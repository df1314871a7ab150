// Tests of the name-value lists and the delimited-text parser.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/base/kv.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lets unique_ptr release a list through kvFree, also when an ASSERT leaves the test early.
struct ListDeleter {
    void operator()(KvList* list) const { kvFree(list); }
};
using List = std::unique_ptr<KvList, ListDeleter>;

// Flags 0 append without a search, so the order is kept and names that match, such as "a" and "A",
// can both be in the list. A length of -1 means that the text ends at its NUL.
List makeList(const Pairs& pairs) {
    List list(kvCreate());
    for (const auto& [name, value] : pairs)
        EXPECT_EQ(1, kvSet(list.get(), 0, -1, name.c_str(), -1, value.c_str()));
    return list;
}

Pairs contents(KvList* list) {
    Pairs out;
    kvForEach(
        list,
        [](int nameLength, const char* name, const char* value, void* user) -> int {
            static_cast<Pairs*>(user)->emplace_back(std::string(name, nameLength),
                                                    value ? value : "<none>");
            return 0;
        },
        &out);
    return out;
}

// Flattens the pairs to text such as "a=x;b=y;", so that a failed comparison prints both lists
// readably.
std::string show(const Pairs& pairs) {
    std::string s;
    for (const auto& [n, v] : pairs)
        s += n + "=" + v + ";";
    return s;
}

// Every case starts from a=x, b=y, A=z, where "a" and "A" are the same name to a search. The
// search takes the first match: KV_INSERT_AFTER with "A" puts A=n behind a=x, not behind A=z.
// KV_REPLACE also takes over the new spelling, so a=x becomes A=n, while KV_APPEND_VALUE keeps the
// old name and yields a=xn. KV_FRONT decides the place only when the pair is newly added without a
// match to act on.
TEST(KvSet, Flags) {
    struct Case {
        const char* name;
        unsigned flags;
        const char* setName;
        const char* setValue;
        int wantResult;
        Pairs want;
    } cases[] = {
        {"append", 0, "a", "n", 1, {{"a", "x"}, {"b", "y"}, {"A", "z"}, {"a", "n"}}},
        {"front without search",
         KV_FRONT,
         "a",
         "n",
         1,
         {{"a", "n"}, {"a", "x"}, {"b", "y"}, {"A", "z"}}},
        {"remove all then add", KV_REMOVE_ALL, "A", "n", 1, {{"b", "y"}, {"A", "n"}}},
        {"remove all then front", KV_REMOVE_ALL | KV_FRONT, "a", "n", 1, {{"a", "n"}, {"b", "y"}}},
        {"add new exists", KV_ADD_NEW, "B", "n", 0, {{"a", "x"}, {"b", "y"}, {"A", "z"}}},
        {"add new missing",
         KV_ADD_NEW,
         "c",
         "n",
         1,
         {{"a", "x"}, {"b", "y"}, {"A", "z"}, {"c", "n"}}},
        {"insert after first",
         KV_INSERT_AFTER,
         "a",
         "n",
         1,
         {{"a", "x"}, {"a", "n"}, {"b", "y"}, {"A", "z"}}},
        {"insert after last pair",
         KV_INSERT_AFTER,
         "A",
         "n",
         1,
         {{"a", "x"}, {"A", "n"}, {"b", "y"}, {"A", "z"}}},
        {"insert before first",
         KV_INSERT_BEFORE,
         "b",
         "n",
         1,
         {{"a", "x"}, {"b", "n"}, {"b", "y"}, {"A", "z"}}},
        {"replace first", KV_REPLACE, "A", "n", 1, {{"A", "n"}, {"b", "y"}, {"A", "z"}}},
        {"append value", KV_APPEND_VALUE, "a", "n", 1, {{"a", "xn"}, {"b", "y"}, {"A", "z"}}},
        {"replace missing appends",
         KV_REPLACE,
         "c",
         "n",
         1,
         {{"a", "x"}, {"b", "y"}, {"A", "z"}, {"c", "n"}}},
        {"insert before missing goes front",
         KV_INSERT_BEFORE | KV_FRONT,
         "c",
         "n",
         1,
         {{"c", "n"}, {"a", "x"}, {"b", "y"}, {"A", "z"}}},
        {"front ignored when found",
         KV_REPLACE | KV_FRONT,
         "b",
         "n",
         1,
         {{"a", "x"}, {"b", "n"}, {"A", "z"}}},
    };
    for (const auto& c : cases) {
        List list = makeList({{"a", "x"}, {"b", "y"}, {"A", "z"}});
        EXPECT_EQ(c.wantResult, kvSet(list.get(), c.flags, -1, c.setName, -1, c.setValue))
            << c.name;
        Pairs got = contents(list.get());
        EXPECT_EQ(show(c.want), show(got)) << c.name;
        // The count is compared with the pairs found by walking, so the two can't drift apart
        // unnoticed.
        EXPECT_EQ(c.want.size(), kvCount(list.get())) << c.name;
        // The tail link must stay right: a later append lands at the end.
        ASSERT_EQ(1, kvSet(list.get(), 0, -1, "end", -1, "e")) << c.name;
        got = contents(list.get());
        EXPECT_EQ("end", got.back().first) << c.name;
    }
}

TEST(KvSet, AddNewTwiceIgnoresCase) {
    List list(kvCreate());
    EXPECT_EQ(1, kvSet(list.get(), KV_ADD_NEW, -1, "Path", -1, "/one"));
    // KV_ADD_NEW reports 0 for a name already there and leaves its value alone, so "/one" remains.
    EXPECT_EQ(0, kvSet(list.get(), KV_ADD_NEW, -1, "PATH", -1, "/two"));
    EXPECT_STREQ("/one", kvGet(list.get(), "path"));
    EXPECT_EQ(1u, kvCount(list.get()));
}

// The pair is first and last at once here, so lengthening its value must leave both ends of the
// list intact and the count at 1.
TEST(KvSet, AppendValueOnSinglePair) {
    List list = makeList({{"a", "x"}});
    EXPECT_EQ(1, kvSet(list.get(), KV_APPEND_VALUE, -1, "a", -1, "y"));
    EXPECT_EQ("a=xy;", show(contents(list.get())));
    EXPECT_EQ(1u, kvCount(list.get()));
}

TEST(KvSet, LengthsEmptyNamesAndValues) {
    List list(kvCreate());
    EXPECT_EQ(0, kvSet(nullptr, 0, -1, "a", -1, "b"));
    // An empty name, given as length 0, as null or as "", is accepted with result 1 but stores
    // nothing; only the missing list above yields 0.
    EXPECT_EQ(1, kvSet(list.get(), 0, 0, "a", -1, "b"));
    EXPECT_EQ(1, kvSet(list.get(), 0, -1, nullptr, -1, "b"));
    EXPECT_EQ(1, kvSet(list.get(), 0, -1, "", -1, "b"));
    EXPECT_EQ(0u, kvCount(list.get()));

    // Explicit lengths cut the texts: 3 of "keyXX" gives "key" and 2 of "valYY" gives "va".
    EXPECT_EQ(1, kvSet(list.get(), 0, 3, "keyXX", 2, "valYY"));
    EXPECT_EQ(1, kvSet(list.get(), 0, -1, "none", -1, nullptr));
    EXPECT_STREQ("va", kvGet(list.get(), "KEY"));
    EXPECT_EQ(nullptr, kvGet(list.get(), "keyXX"));
    EXPECT_STREQ("", kvGet(list.get(), "none"));
    EXPECT_EQ(nullptr, kvGet(list.get(), "missing"));
    EXPECT_EQ("key=va;none=<none>;", show(contents(list.get())));
}

TEST(KvSet, RemoveAllWithNameAndValueFromTheList) {
    // The texts handed in live in pairs that the call removes.
    List list = makeList({{"a", "1"}, {"b", "2"}, {"A", "3"}});
    // The value "1" belongs to a=1, which goes together with A=3. The new pair must get its text
    // before the old one is freed, or it would read released memory.
    EXPECT_EQ(1, kvSet(list.get(), KV_REMOVE_ALL, -1, "a", -1, kvGet(list.get(), "a")));
    EXPECT_EQ("b=2;a=1;", show(contents(list.get())));

    // Fetches a pointer to the name inside the first pair, not a copy; KV_STOP ends the walk
    // there.
    const char* name = nullptr;
    kvForEach(
        list.get(),
        [](int, const char* n, const char*, void* user) -> int {
            *static_cast<const char**>(user) = n;
            return KV_STOP;
        },
        &name);
    ASSERT_STREQ("b", name);
    // Now the name is the text at risk: it lies in b=2, the pair being removed. Its length is
    // given as 1, and KV_FRONT puts the new pair ahead of a=1.
    EXPECT_EQ(1, kvSet(list.get(), KV_REMOVE_ALL | KV_FRONT, 1, name, -1, "x"));
    EXPECT_EQ("b=x;a=1;", show(contents(list.get())));
}

TEST(KvRemove, IgnoresCaseButNotPrefix) {
    List list = makeList({{"a", "1"}, {"ab", "2"}, {"A", "3"}, {"b", "4"}, {"a", "5"}});
    // The result is the number of pairs removed: a=1, A=3 and a=5. The name "ab" only begins with
    // the one sought and stays.
    EXPECT_EQ(3, kvRemove(list.get(), -1, "A"));
    EXPECT_EQ("ab=2;b=4;", show(contents(list.get())));
    EXPECT_EQ(2u, kvCount(list.get()));
    EXPECT_EQ(0, kvRemove(list.get(), -1, "a"));
    // Length 1 reduces "bogus" to "b". This removes the last pair, so the append that follows
    // shows whether the end of the list was moved back to ab=2.
    EXPECT_EQ(1, kvRemove(list.get(), 1, "bogus"));
    EXPECT_EQ("ab=2;", show(contents(list.get())));
    ASSERT_EQ(1, kvSet(list.get(), 0, -1, "z", -1, "9"));
    EXPECT_EQ("ab=2;z=9;", show(contents(list.get())));
}

// The callback plays back a list of results, one per visited pair. KV_DELETE removes the current
// pair and the walk still reaches the next one, so removing all four takes four calls. KV_STOP
// makes kvForEach return 0 instead of 1, and combined with KV_DELETE it removes the pair before
// stopping.
TEST(KvForEach, RemoveAndStop) {
    struct Case {
        const char* name;
        std::vector<int> results; // per visited pair
        int wantResult;
        int wantCalls;
        Pairs want;
    } cases[] = {
        {"visit all", {0, 0, 0, 0}, 1, 4, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
        {"remove first and last", {KV_DELETE, 0, 0, KV_DELETE}, 1, 4, {{"b", "2"}, {"c", "3"}}},
        {"remove all", {KV_DELETE, KV_DELETE, KV_DELETE, KV_DELETE}, 1, 4, {}},
        {"stop at second", {0, KV_STOP}, 0, 2, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
        {"remove and stop", {0, KV_DELETE | KV_STOP}, 0, 2, {{"a", "1"}, {"c", "3"}, {"d", "4"}}},
    };
    for (const auto& c : cases) {
        List list = makeList({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
        struct State {
            const std::vector<int>* results;
            int calls;
        } state{&c.results, 0};
        int result = kvForEach(
            list.get(),
            [](int, const char*, const char*, void* user) -> int {
                auto* s = static_cast<State*>(user);
                // Calls beyond the scripted results get 0, so a walk that runs too far shows up in
                // the call count and not as a read past the vector.
                int r =
                    s->calls < static_cast<int>(s->results->size()) ? (*s->results)[s->calls] : 0;
                ++s->calls;
                return r;
            },
            &state);
        EXPECT_EQ(c.wantResult, result) << c.name;
        EXPECT_EQ(c.wantCalls, state.calls) << c.name;
        EXPECT_EQ(show(c.want), show(contents(list.get()))) << c.name;
        EXPECT_EQ(c.want.size(), kvCount(list.get())) << c.name;
        // An append after the walk checks the end of the list where the last pair, or every pair,
        // was removed.
        ASSERT_EQ(1, kvSet(list.get(), 0, -1, "z", -1, "9")) << c.name;
        EXPECT_EQ("z", contents(list.get()).back().first) << c.name;
    }
}

// The quotes text is read in groups of three: opening character, closing character, escape. A
// blank closing character means the same as the opening one, and a blank or absent escape means
// none. In "[] <>\\" brackets have no escape while angle brackets use the backslash, so <1\>2>
// gives 1>2. An escape is dropped only before a closing character or another escape; in x\ny the
// backslash stays. Separators inside quotes are plain text, and white space around names and
// values is trimmed.
TEST(KvParse, Texts) {
    struct Case {
        const char* name;
        const char* text;
        char nameSep;
        char pairSep;
        const char* quotes;
        Pairs want;
    } cases[] = {
        {"directives with escapes",
         "a=1,b=\"x\\\"y\",c",
         '=',
         ',',
         "\"\"\\",
         {{"a", "1"}, {"b", "x\"y"}, {"c", "<none>"}}},
        {"white space around",
         "  a = 1 ,, ,b=  two words  ,",
         '=',
         ',',
         "\"\"\\",
         {{"a", "1"}, {"b", "two words"}}},
        {"escape before other char stays",
         "a=\"x\\ny\\\\z\"",
         '=',
         ',',
         "\"\"\\",
         {{"a", "x\\ny\\z"}}},
        {"header parameters",
         "text/plain; charset=\"utf-8\"; x=\"a\\\"",
         '=',
         ';',
         "\"",
         {{"text/plain", "<none>"}, {"charset", "utf-8"}, {"x", "a\\"}}},
        {"blank closing means same char",
         "a='q,r',b=2",
         '=',
         ',',
         "' x",
         {{"a", "q,r"}, {"b", "2"}}},
        {"other closing char",
         "a=[x,y],b=<1\\>2>",
         '=',
         ',',
         "[] <>\\",
         {{"a", "x,y"}, {"b", "1>2"}}},
        {"no quotes", "a=\"x,y\"", '=', ',', nullptr, {{"a", "\"x"}, {"y\"", "<none>"}}},
        {"empty names skipped", "=1,b=2", '=', ',', nullptr, {{"b", "2"}}},
        {"unterminated quote runs to end", "a=\"x,y", '=', ',', "\"\"\\", {{"a", "x,y"}}},
        {"empty text", "", '=', ',', nullptr, {}},
    };
    for (const auto& c : cases) {
        List list(kvCreate());
        // The result is 1 even where nothing is stored, as for the empty text.
        EXPECT_EQ(1, kvParse(list.get(), 0, c.text, c.nameSep, c.pairSep, c.quotes)) << c.name;
        EXPECT_EQ(show(c.want), show(contents(list.get()))) << c.name;
    }
}

TEST(KvParse, KvSetFailureStops) {
    List list(kvCreate());
    // A=3 meets the a=1 stored before, so kvSet refuses it under KV_ADD_NEW and kvParse returns 0
    // at once. The pairs already added stay, and c=4 is not reached.
    EXPECT_EQ(0, kvParse(list.get(), KV_ADD_NEW, "a=1,b=2,A=3,c=4", '=', ',', nullptr));
    EXPECT_EQ("a=1;b=2;", show(contents(list.get())));
}

// With a null list each call returns its empty or failure result: 0 pairs, no value, 0 removed,
// and 0 from the parser even though its text is well formed.
TEST(KvList, MissingListIsHarmless) {
    kvFree(nullptr);
    EXPECT_EQ(0u, kvCount(nullptr));
    EXPECT_EQ(nullptr, kvGet(nullptr, "a"));
    EXPECT_EQ(0, kvRemove(nullptr, -1, "a"));
    EXPECT_EQ(0, kvParse(nullptr, 0, "a=1", '=', ',', nullptr));
}

} // namespace
