// Unit tests of webadmin/sess: the file codec, identifier shapes and drawing, opening
// and logging on (cookies, no fixation), values and their limits, persistence across a
// restart, concurrent requests of one session, the idle pass (dead connections, the
// round, old files) and the checks of the directory and its files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/kv.h"
#include "common/base/text.h"
#include "webadmin/fcgi/request.h"
#include "webadmin/site/sess.h"
#include "webadmin/tvp/tvp.h"

namespace fs = std::filesystem;

namespace {

// The store's directory lives in $TMP, which the process reads once: a private
// temporary directory is set before anything asks for it.
const std::string g_tmp = [] {
    char pattern[] = "/tmp/sesstest-XXXXXX";
    const char* dir = mkdtemp(pattern);
    setenv("TMP", dir, 1);
    return std::string(dir);
}();

struct TvpPair {
    TvpConn* conn = nullptr;
    int peer = -1;
};

// A TVP connection over a socket pair; the peer end stands for the server.
TvpPair tvpPair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    return {tvpAttach(sv[0]), sv[1]};
}

// A request that presents the cookie (none: no SESSID).
struct FakeRequest {
    Request r;
    explicit FakeRequest(const char* sessid = nullptr, bool secure = false) {
        r.cookies = kvCreate();
        r.query = kvCreate();
        r.secure = secure;
        if (sessid != nullptr) kvSet(r.cookies, 0, -1, "SESSID", -1, sessid);
    }
    std::string headers() const { return std::string(r.header.text, r.header.length); }
};

class Sess : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(g_tmp + "/tavweb");
        ASSERT_EQ(sessStart(), 1);
        ASSERT_EQ(sessDirectory(), g_tmp + "/tavweb");
        sessSetWaitLimit(0);
        sessSetClock(nullptr);
    }
    void TearDown() override {
        sessStop();
        for (int fd : peers)
            close(fd);
    }
    // A logged-on session: a new one for a fresh connection. Its identifier.
    std::string logon(const char* presented = nullptr, std::string* headers = nullptr) {
        FakeRequest req(presented);
        TvpPair p = tvpPair();
        peers.push_back(p.peer);
        Session* s = sessOpen(&req.r, p.conn);
        EXPECT_NE(s, nullptr);
        if (s == nullptr) return {};
        std::string id = sessId(s);
        if (headers) *headers = req.headers();
        sessRelease(s);
        return id;
    }
    std::string file(const std::string& id) { return g_tmp + "/tavweb/" + id; }
    std::vector<int> peers;
};

TEST(SessCodec, RoundTrip) {
    std::vector<SessValue> values = {
        {"msg-id", true, 0, "TVP-CODE:EXISTS"},
        {"apply", false, 7, ""},
        {"empty", true, 0, ""},
        {std::string(32, 'n'), false, 0xFFFFFFFFu, ""},
        {"big", true, 0, std::string(65535, 'x')},
    };
    std::string bytes = sessEncode(values);
    // count, then "msg-id": type 0x1000F, name length 6, name, text.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x05\0\0\0", 4));
    EXPECT_EQ(bytes.substr(4, 8), std::string("\x0f\0\x01\0\x06\0\0\0", 8));
    std::vector<SessValue> back = sessDecode(bytes);
    ASSERT_EQ(back.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(back[i].name, values[i].name);
        EXPECT_EQ(back[i].isText, values[i].isText);
        EXPECT_EQ(back[i].number, values[i].number);
        EXPECT_EQ(back[i].text, values[i].text);
    }
}

TEST(SessCodec, DamagedFilesHaveNoValues) {
    std::string good = sessEncode({{"a", false, 1, ""}, {"b", true, 0, "xy"}});
    auto with = [&](size_t at, std::string bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    struct Case {
        const char* name;
        std::string bytes;
        size_t want;
    } cases[] = {
        {"the file as written", good, 2},
        {"empty (a new session)", "", 0},
        {"short count", std::string("\x01\0", 2), 0},
        {"count 0", std::string(4, '\0'), 0},
        {"count 300", with(0, std::string("\x2c\x01\0\0", 4)), 0},
        {"count larger than the values", with(0, std::string("\x03\0\0\0", 4)), 0},
        {"number of length 3", with(4, std::string("\x03\0\0\0", 4)), 0},
        {"name length 33", with(8, std::string("\x21\0\0\0", 4)), 0},
        {"text cut short", good.substr(0, good.size() - 1), 0},
        {"header cut short", good.substr(0, 10), 0},
        {"bytes after the values are ignored", good + "junk", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sessDecode(c.bytes).size(), c.want) << c.name;
}

TEST(SessId, Shapes) {
    struct Case {
        std::string id;
        bool valid;
    } cases[] = {
        {"0123456789abcdefghijklmn", true},
        {"../../../../../etc/hosts", false}, // 24 characters
        {"0123456789abcdefghijklm", false},
        {"0123456789abcdefghijklmno", false},
        {"0123456789ABCDEFGHIJKLMN", false},
        {"0123456789abcdefghijklm/", false},
        {"0123456789abcdefghijklm.", false},
        {std::string("0123456789abcdefghijklm\0", 24), false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sessIdValid(c.id), c.valid) << c.id;
}

TEST(SessId, DrawnIdentifiers) {
    std::set<std::string> seen;
    std::set<char> chars;
    for (int i = 0; i < 2000; ++i) {
        std::string id = sessNewId();
        ASSERT_TRUE(sessIdValid(id)) << id;
        seen.insert(id);
        chars.insert(id.begin(), id.end());
    }
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(chars.size(), 36u); // every character of the alphabet comes up
}

TEST_F(Sess, NoCookieNoConnectionNoSession) {
    FakeRequest req;
    int result = -1;
    EXPECT_EQ(sessOpen(&req.r, nullptr, &result), nullptr);
    EXPECT_EQ(result, SESS_NONE);
    EXPECT_EQ(req.headers(), "Status: 200 OK\r\n");
    EXPECT_FALSE(fs::exists(g_tmp + "/tavweb")); // made only for a new session
}

TEST_F(Sess, LogonMakesSessionCookieAndPrivateFiles) {
    struct Case {
        bool secure;
        const char* attributes;
    } cases[] = {
        {false, "; HttpOnly; SameSite=Lax\r\n"},
        {true, "; Secure; HttpOnly; SameSite=Lax\r\n"},
    };
    for (const Case& c : cases) {
        FakeRequest req(nullptr, c.secure);
        TvpPair p = tvpPair();
        peers.push_back(p.peer);
        int result = -1;
        Session* s = sessOpen(&req.r, p.conn, &result);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(result, SESS_FOUND);
        std::string id = sessId(s);
        EXPECT_TRUE(sessIdValid(id));
        EXPECT_EQ(sessTvp(s), p.conn);
        EXPECT_EQ(req.headers(), "Status: 200 OK\r\nSet-Cookie: SESSID=" + id + c.attributes);
        sessRelease(s);
        struct stat st;
        ASSERT_EQ(lstat(file(id).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        ASSERT_EQ(lstat((g_tmp + "/tavweb").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST_F(Sess, LogonNeverKeepsThePresentedSession) {
    // With a connection in memory, and as a file alone (no connection): both go, and
    // the new identifier is another one.
    std::string old = logon();
    FakeRequest req(old.c_str());
    Session* s = sessOpen(&req.r, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(sessSetStr(s, "domain", -1, "a.example"), 1);
    sessRelease(s);
    std::string headers;
    std::string fresh = logon(old.c_str(), &headers);
    EXPECT_NE(fresh, old);
    EXPECT_FALSE(fs::exists(file(old)));
    EXPECT_NE(headers.find("SESSID=" + fresh), std::string::npos);
    FakeRequest again(fresh.c_str());
    s = sessOpen(&again.r, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sessGetStr(s, "domain"), nullptr); // nothing carried over
    sessRelease(s);

    // A session that exists only as its file (the program restarted).
    sessStop();
    ASSERT_EQ(sessCount(), 0u);
    std::string third = logon(fresh.c_str());
    EXPECT_NE(third, fresh);
    EXPECT_FALSE(fs::exists(file(fresh)));
    // A cookie of the wrong shape is just no cookie: nothing is touched.
    ASSERT_TRUE(sessIdValid(third));
    std::string fourth = logon("../../../../../etc/hosts");
    EXPECT_TRUE(fs::exists(file(third)));
    EXPECT_NE(fourth, third);
}

TEST_F(Sess, ValuesAndLimits) {
    std::string id = logon();
    FakeRequest req(id.c_str());
    Session* s = sessOpen(&req.r, nullptr);
    ASSERT_NE(s, nullptr);
    std::string name32(32, 'n'), name33(33, 'n');
    struct Case {
        const char* what;
        int got;
        int want;
    } cases[] = {
        {"text", sessSetStr(s, "msg-id", -1, "TVP-CODE:EXISTS"), 1},
        {"number", sessSetInt(s, "apply", 42), 1},
        {"name of 32 bytes", sessSetStr(s, name32.c_str(), 1, "x"), 1},
        {"name of 33 bytes", sessSetStr(s, name33.c_str(), 1, "x"), 0},
        {"empty name", sessSetInt(s, "", 1), 0},
        {"text of 65535 bytes", sessSetStr(s, "big", 65535, std::string(65535, 'b').c_str()), 1},
        {"text of 65536 bytes", sessSetStr(s, "bigger", 65536, std::string(65536, 'b').c_str()), 0},
        {"text with a number", sessSetStr(s, "count", -1, "0815"), 1},
        {"empty text", sessSetStr(s, "nothing", -1, ""), 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_STREQ(sessGetStr(s, "msg-id"), "TVP-CODE:EXISTS");
    EXPECT_EQ(sessGetStr(s, "apply"), nullptr);
    uint32_t n = 0;
    EXPECT_EQ(sessGetInt(s, "apply", &n), 1);
    EXPECT_EQ(n, 42u);
    EXPECT_EQ(sessGetInt(s, "count", &n), 1);
    EXPECT_EQ(n, 815u);
    EXPECT_EQ(sessGetInt(s, "nothing", &n), 1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(sessGetInt(s, "msg-id", &n), 0);
    EXPECT_EQ(sessGetInt(s, "missing", &n), 0);
    char* copy = sessDupStr(s, "msg-id");
    EXPECT_STREQ(copy, "TVP-CODE:EXISTS");
    free(copy);
    EXPECT_EQ(sessSetStr(s, "msg-id", -1, nullptr), 1); // no text deletes
    EXPECT_EQ(sessGetStr(s, "msg-id"), nullptr);
    EXPECT_EQ(sessDelete(s, "apply"), 1);
    EXPECT_EQ(sessDelete(s, "apply"), 0);
    // 255 values at most: the 256th is refused, replacing one still works.
    for (int i = 0; i < 300; ++i)
        sessSetInt(s, ("v" + std::to_string(i)).c_str(), 1);
    EXPECT_EQ(sessSetInt(s, "one-more", 1), 0);
    EXPECT_EQ(sessSetInt(s, "v0", 2), 1);
    sessRelease(s);
    // What was saved reads back whole.
    sessStop();
    FakeRequest later(id.c_str());
    s = sessOpen(&later.r, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sessGetInt(s, "v0", &n), 1);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(sessGetStr(s, "big"), std::string(65535, 'b'));
    sessRelease(s);
}

TEST_F(Sess, ValuesSurviveARestartTheConnectionDoesNot) {
    std::string id = logon();
    {
        FakeRequest req(id.c_str());
        Session* s = sessOpen(&req.r, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_NE(sessTvp(s), nullptr);
        sessSetStr(s, "domain", -1, "a.example");
        sessRelease(s);
    }
    sessStop(); // the program ends; the file stays
    ASSERT_EQ(sessStart(), 1);
    FakeRequest req(id.c_str());
    Session* s = sessOpen(&req.r, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sessTvp(s), nullptr);
    EXPECT_STREQ(sessGetStr(s, "domain"), "a.example");
    sessRelease(s);
    EXPECT_EQ(sessCount(), 0u); // without a connection it does not stay in memory
}

TEST_F(Sess, DestroyRemovesFileAndCookie) {
    std::string id = logon();
    FakeRequest req(id.c_str(), true);
    Session* s = sessOpen(&req.r, nullptr);
    ASSERT_NE(s, nullptr);
    sessDestroy(s, &req.r);
    EXPECT_EQ(
        req.headers(),
        "Status: 200 OK\r\nSet-Cookie: SESSID=; Max-Age=0; Secure; HttpOnly; SameSite=Lax\r\n");
    sessRelease(s);
    EXPECT_FALSE(fs::exists(file(id)));
    EXPECT_EQ(sessCount(), 0u);
    FakeRequest after(id.c_str());
    EXPECT_EQ(sessOpen(&after.r, nullptr), nullptr);
}

TEST_F(Sess, FailedConnectionIsDroppedAtOpen) {
    std::string id = logon();
    FakeRequest req(id.c_str());
    Session* s = sessOpen(&req.r, nullptr);
    ASSERT_NE(s, nullptr);
    close(peers.back());
    peers.pop_back();
    int status;
    EXPECT_NE(tvpReadStatus(sessTvp(s), &status), TVP_SUCCESS); // marks it failed
    sessRelease(s);
    FakeRequest next(id.c_str());
    s = sessOpen(&next.r, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sessTvp(s), nullptr);
    sessRelease(s);
}

TEST_F(Sess, ConcurrentRequestsOfOneSessionTakeTurns) {
    std::string id = logon();
    std::atomic<int> inside{0}, most{0}, served{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            FakeRequest req(id.c_str());
            Session* s = sessOpen(&req.r, nullptr);
            if (s == nullptr) return;
            int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            sessSetInt(s, "turn", static_cast<uint32_t>(served.load()));
            --inside;
            ++served;
            sessRelease(s);
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(served.load(), 6);
    EXPECT_EQ(most.load(), 1);
}

TEST_F(Sess, WaitForABusySessionIsBounded) {
    sessSetWaitLimit(300);
    std::string id = logon();
    FakeRequest holder(id.c_str());
    Session* s = sessOpen(&holder.r, nullptr);
    ASSERT_NE(s, nullptr);
    std::vector<std::thread> waiters;
    std::atomic<int> busy{0};
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            FakeRequest req(id.c_str());
            int result = -1;
            Session* other = sessOpen(&req.r, nullptr, &result);
            if (other == nullptr && result == SESS_BUSY) ++busy;
            sessRelease(other);
        });
    }
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(busy.load(), 3);
    sessRelease(s);
    // Free again: the next request gets it at once.
    FakeRequest req(id.c_str());
    s = sessOpen(&req.r, nullptr);
    EXPECT_NE(s, nullptr);
    sessRelease(s);
}

TEST_F(Sess, IdleDropsDeadConnectionsInTurns) {
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i)
        ids.push_back(logon());
    ASSERT_EQ(sessCount(), 40u);
    sessIdle();
    EXPECT_EQ(sessCount(), 40u);
    // The server side of one connection closes; which one is in the first 33 of the
    // order the pass starts in is not known, so two passes must find it.
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    size_t victim = std::find(ids.begin(), ids.end(), sorted[35]) - ids.begin();
    close(peers[victim]);
    peers[victim] = -1;
    sessIdle();
    sessIdle();
    EXPECT_EQ(sessCount(), 39u);
    EXPECT_TRUE(fs::exists(file(sorted[35]))); // the file stays
    // A busy session is never looked at (one whose connection is still up: the
    // identifiers are random, and the first may be the one dropped above).
    size_t busy = victim == 0 ? 1 : 0;
    FakeRequest req(ids[busy].c_str());
    Session* s = sessOpen(&req.r, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(sessTvp(s), nullptr);
    close(peers[busy]);
    peers[busy] = -1;
    for (int i = 0; i < 3; ++i)
        sessIdle();
    EXPECT_NE(sessTvp(s), nullptr);
    sessRelease(s);
    for (int i = 0; i < 3; ++i)
        sessIdle();
    EXPECT_EQ(sessCount(), 38u);
}

time_t g_later = 0;
time_t laterClock() { return g_later; }

TEST_F(Sess, IdleRemovesOldFilesNotInMemory) {
    std::string kept = logon(); // in memory (it has a connection)
    std::string old = logon();
    sessStop();
    ASSERT_EQ(sessStart(), 1);
    std::string inMemory = logon();
    (void)kept;
    // A foreign file with a session's name shape but another kind, and a temporary
    // file, are never removed.
    fs::create_directory(file("zzzzzzzzzzzzzzzzzzzzzzzz"));
    ASSERT_EQ(symlink("/etc/hosts", file("yyyyyyyyyyyyyyyyyyyyyyyy").c_str()), 0);
    g_later = time(nullptr) + kSessFileAge + 10;
    sessSetClock(laterClock);
    sessIdle();
    EXPECT_FALSE(fs::exists(file(old)));
    EXPECT_FALSE(fs::exists(file(kept)));
    EXPECT_TRUE(fs::exists(file(inMemory)));
    EXPECT_TRUE(fs::exists(file("zzzzzzzzzzzzzzzzzzzzzzzz")));
    EXPECT_TRUE(fs::is_symlink(file("yyyyyyyyyyyyyyyyyyyyyyyy")));
    EXPECT_TRUE(fs::exists("/etc/hosts"));
}

TEST_F(Sess, ForeignDirectoryOrFilesAreRefused) {
    struct Case {
        const char* name;
        void (*make)(const std::string& dir);
    } cases[] = {
        {"directory open to others",
         [](const std::string& dir) {
             mkdir(dir.c_str(), 0700);
             chmod(dir.c_str(), 0777);
         }},
        {"directory is a link",
         [](const std::string& dir) {
             std::string target = dir + "-real";
             mkdir(target.c_str(), 0700);
             symlink(target.c_str(), dir.c_str());
         }},
        {"a file in its place",
         [](const std::string& dir) {
             int fd = open(dir.c_str(), O_CREAT | O_WRONLY, 0600);
             close(fd);
         }},
    };
    for (const Case& c : cases) {
        std::string dir = g_tmp + "/tavweb";
        fs::remove_all(dir);
        fs::remove_all(dir + "-real");
        c.make(dir);
        FakeRequest req;
        TvpPair p = tvpPair();
        peers.push_back(p.peer);
        EXPECT_EQ(sessOpen(&req.r, p.conn), nullptr) << c.name;
        EXPECT_EQ(req.headers(), "Status: 200 OK\r\n") << c.name;
        // The connection was closed: the peer reads the end.
        char b;
        EXPECT_EQ(read(p.peer, &b, 1), 0) << c.name;
    }
    fs::remove_all(g_tmp + "/tavweb");
    fs::remove_all(g_tmp + "/tavweb-real");

    // A link planted under a session's name is never read as its file.
    std::string id = logon();
    sessStop();
    fs::remove(file(id));
    ASSERT_EQ(symlink("/etc/hosts", file(id).c_str()), 0);
    FakeRequest req(id.c_str());
    EXPECT_EQ(sessOpen(&req.r, nullptr), nullptr);
}

} // namespace
