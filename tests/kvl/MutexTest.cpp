// Named mutexes: lock file names, recursion, exclusion between threads and processes,
// and a lock whose holder was killed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "LockHolder.h"
#include "kvl/CMutex.h"

using KVL::CMutex;

namespace {

// Each test gets its own temporary folder as MAILCONFIGDIR, so lock files land there; TearDown
// puts the variable back as it was and deletes the folder.
class MutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the six X's in place, so the template must be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/kvl-mutex-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        const char* old = std::getenv("MAILCONFIGDIR");
        // Keeping a separate flag tells an unset variable apart from one set to an empty string,
        // so TearDown can restore either exactly.
        m_hadOld = old != nullptr;
        if (old) m_old = old;
        setenv("MAILCONFIGDIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        if (m_hadOld) setenv("MAILCONFIGDIR", m_old.c_str(), 1);
        else unsetenv("MAILCONFIGDIR");
        // The path is quoted for the shell; mkdtemp's names hold no quote character.
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string m_dir, m_old;
    bool m_hadOld = false;
};

// The names show the escaping: '/', space, backslash and a leading dot become '%' and two hex
// digits, and ".lock" is appended. An empty name still yields a non-empty file name, "%.lock".
TEST(MutexName, LockFileNames) {
    struct Case {
        const char* name;
        const char* file;
    } cases[] = {
        {"queue", "queue.lock"},
        {"/var/spool/a.eml", "%2Fvar%2Fspool%2Fa.eml.lock"},
        {"..", "%2E..lock"},
        {".hidden", "%2Ehidden.lock"},
        {"a b\\c", "a%20b%5Cc.lock"},
        {"", "%.lock"},
        {"\xE4-x", "%E4-x.lock"},
    };
    for (const auto& c : cases) EXPECT_STREQ(CMutex::LockFileName(c.name), c.file) << c.name;
}

// Two 250-byte names that differ only in their last byte must map to distinct names that repeat
// exactly on a second call.
TEST(MutexName, LongNamesAreHashedAndKeptApart) {
    std::string a(250, 'x'), b(250, 'x');
    b.back() = 'y';
    KVL::CSimpleString fa = CMutex::LockFileName(a.c_str()), fb = CMutex::LockFileName(b.c_str());
    // 200 characters at most for the stem, plus the five of ".lock".
    EXPECT_LE(fa.GetLength(), 200u + 5u);
    EXPECT_STRNE(fa, fb);
    EXPECT_STREQ(fa, CMutex::LockFileName(a.c_str()));
    // 67 bytes that escape to three characters each are over 200 too.
    EXPECT_LE(CMutex::LockFileName(std::string(67, '/').c_str()).GetLength(), 205u);
}

TEST_F(MutexTest, FolderIsCreatedPrivateAndNameLengthIsChecked) {
    // A 260-byte name is accepted and a 261-byte one throws, so the limit applies to the name as
    // given, before escaping or hashing.
    CMutex m(std::string(260, 'n').c_str());
    struct stat st {};
    ASSERT_EQ(stat((m_dir + "/locks").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // rfind with position 0 only matches at the start, so this is a starts-with test.
    EXPECT_EQ(std::string(m.GetLockFilePath()).rfind(m_dir + "/locks/", 0), 0u);
    EXPECT_THROW(CMutex(std::string(261, 'n').c_str()), KVL::CInvalidParameterException);
}

TEST_F(MutexTest, OwnerTakesItAgainAndMustReleaseAsOften) {
    CMutex a("recursive"), b("recursive");
    ASSERT_TRUE(a.Lock());
    // The count is kept per name and per thread, not per object, so this second Lock succeeds
    // without waiting.
    ASSERT_TRUE(b.Lock(0));  // the same name through another object counts too
    ASSERT_TRUE(a.Unlock());
    std::atomic<int> got{-1};
    // One hold is still left, so another thread waits its 20 ms and gets false.
    std::thread([&] { got = CMutex("recursive").Lock(20) ? 1 : 0; }).join();
    EXPECT_EQ(got, 0);
    ASSERT_TRUE(b.Unlock());
    EXPECT_FALSE(a.Unlock());  // not held any more
    std::thread([&] {
        CMutex m("recursive");
        got = m.Lock(0) ? 1 : 0;
        m.Unlock();
    }).join();
    EXPECT_EQ(got, 1);
}

// An Unlock from a thread that does not hold the mutex returns false and leaves it held, so the
// owner's own Unlock still succeeds.
TEST_F(MutexTest, OnlyTheHoldingThreadUnlocks) {
    CMutex m("owned");
    ASSERT_TRUE(m.Lock());
    bool foreign = true;
    std::thread([&] { foreign = m.Unlock(); }).join();
    EXPECT_FALSE(foreign);
    EXPECT_TRUE(m.Unlock());
}

TEST_F(MutexTest, ThreadsExcludeEachOther) {
    CMutex m("counter");
    int counter = 0;
    std::vector<std::thread> threads;
    // Four threads times 200 increments give 800. The read, yield and write widen the gap in which
    // a second thread could step in, so any lapse in exclusion loses increments.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // A failing ASSERT here only returns from the lambda and does not stop the
                // thread's test.
                ASSERT_TRUE(m.Lock());
                int v = counter;
                std::this_thread::yield();
                counter = v + 1;
                m.Unlock();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 800);
}

// A child process takes the mutex and waits; the parent's timed wait fails after at least
// the time it was given, and succeeds at once after the child is killed.
TEST_F(MutexTest, HeldByAnotherProcessTimesOutAndIsFreeAfterKill) {
    pid_t child = HoldInChild([] { return CMutex("/var/spool/tolvane/queue/held.eml").Lock(0); });
    ASSERT_GT(child, 0);

    CMutex m("/var/spool/tolvane/queue/held.eml");
    // The steady clock is used so that a change to the system time cannot make the measured wait
    // look longer or shorter.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m.Lock(300));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

    ASSERT_TRUE(KillHolder(child));
    // Once the holding process is gone, the lock is free at once with no wait at all.
    EXPECT_TRUE(m.Lock(0));
    EXPECT_TRUE(m.Unlock());
}

TEST_F(MutexTest, OnlyARegularFileAtTheNameIsALockFile) {
    std::string victim = m_dir + "/victim";
    { std::ofstream(victim) << "keep"; }
    // What another user could plant where a lock file will be made.
    struct Case {
        const char* name;
        int (*plant)(const char* at, const char* victim);
    } cases[] = {
        {"link", [](const char* at, const char* target) { return symlink(target, at); }},
        {"fifo", [](const char* at, const char*) { return mkfifo(at, 0666); }},
        {"folder", [](const char* at, const char*) { return mkdir(at, 0700); }},
        {"hard link", [](const char* at, const char* target) { return link(target, at); }},
    };
    // Each case uses its own name and so its own lock path. The plant must succeed, which shows
    // that constructing a CMutex does not create its file yet.
    for (const Case& c : cases) {
        CMutex m(c.name);
        ASSERT_EQ(c.plant(m.GetLockFilePath(), victim.c_str()), 0) << c.name;
        // Lock must refuse what it finds at the path with a CSystemException; the victim file's
        // text is checked after the loop to show it was never opened for writing.
        EXPECT_THROW(m.Lock(0), KVL::CSystemException) << c.name;
    }
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep");
}

TEST_F(MutexTest, AnUnusableLockFolderIsNamedInItsError) {
    { std::ofstream(m_dir + "/locks") << "not a folder"; }
    try {
        CMutex m("queue");
        FAIL() << "a file in place of the lock folder was taken";
    } catch (const KVL::CLockFolderException& e) {
        char text[512];
        e.Format(text, sizeof text);
        EXPECT_EQ(std::string(text), "lock folder \"" + m_dir + "/locks\" cannot be used: it is not a folder");
    }
}

}  // namespace
