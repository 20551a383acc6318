// A failure that repeats at every turn of a thread's loop is told once per cause: again when
// the cause changes or after the work went well, never at every turn; and the thread goes on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "kvl/CConfigFile.h"
#include "kvl/CFailureEpisode.h"
#include "kvl/CLogger.h"
#include "kvl/CMutex.h"

namespace {

class CCollectLog : public KVL::ILogDestination {
public:
    void Write(int, const char* text, int) override { lines.emplace_back(text); }
    void Flush() override {}
    std::vector<std::string> lines;
};

class FailureEpisodeTest : public ::testing::Test {
protected:
    void SetUp() override { KVL::GetLogger().SetDestination(m_log); }
    void TearDown() override { KVL::GetLogger().SetDestination(nullptr); }
    std::vector<std::string>& Lines() { return m_log->lines; }

private:
    std::shared_ptr<CCollectLog> m_log = std::make_shared<CCollectLog>();
};

[[noreturn]] void LockFileRefused(const char* path, const char* reason) {
    throw KVL::CLockFileException(1, 5, path, reason);
}

TEST_F(FailureEpisodeTest, EachCauseIsToldOnceUntilTheWorkGoesWell) {
    KVL::CFailureEpisode episode("remote delivery", 0);
    // (what the turn does, whether it succeeds, how many lines the log gains)
    struct Turn {
        const char* what;
        void (*work)();
        bool ok;
        std::size_t told;
    } turns[] = {
        {"first lock failure", [] { LockFileRefused("/cfg/locks/mailfile-001.lock", "Permission denied"); }, false, 1},
        {"the same cause again", [] { LockFileRefused("/cfg/locks/mailfile-001.lock", "Permission denied"); }, false, 0},
        {"another lock file of the folder", [] { LockFileRefused("/cfg/locks/mailfile-7ff.lock", "Permission denied"); },
         false, 0},
        {"another cause", [] { LockFileRefused("/cfg/locks/mailfile-7ff.lock", "No space left on device"); }, false, 1},
        {"memory short", [] { throw std::bad_alloc(); }, false, 1},
        {"memory short again", [] { throw std::bad_alloc(); }, false, 0},
        {"a file of the class library", [] { KVL::ThrowFileException("x", 1, 28, 112); }, false, 1},
        {"the work goes well", [] {}, true, 1},
        {"well again", [] {}, true, 0},
        {"the first cause once more", [] { LockFileRefused("/cfg/locks/mailfile-001.lock", "Permission denied"); },
         false, 1},
    };
    for (const Turn& turn : turns) {
        std::size_t before = Lines().size();
        EXPECT_EQ(episode.Run("out.eml", turn.work), turn.ok) << turn.what;
        EXPECT_EQ(Lines().size() - before, turn.told) << turn.what;
        EXPECT_EQ(episode.IsFailing(), !turn.ok) << turn.what;
    }
    ASSERT_FALSE(Lines().empty());
    EXPECT_EQ(Lines()[0],
              "remote delivery of 'out.eml' failed: lock file '/cfg/locks/mailfile-001.lock' cannot be used: "
              "Permission denied; tried again later, not told again until it works");
    EXPECT_NE(Lines()[4].find("works again after 7 failed turns"), std::string::npos) << Lines()[4];
}

TEST_F(FailureEpisodeTest, AnEpisodeEndsOnlyOnceTheWorkHasGoneWellForTheHoldTime) {
    std::int64_t now = 1000;
    KVL::CFailureEpisode episode("local delivery", 60, [&now] { return now; });
    auto fail = [] { LockFileRefused("/cfg/locks/mailfile-001.lock", "No space left on device"); };
    // (seconds later, whether the turn fails, lines the log gains)
    struct Turn {
        int later;
        bool fails;
        std::size_t told;
    } turns[] = {
        {0, true, 1},    // the episode begins
        {5, false, 0},   // old lock files work: the ground is not whole yet
        {5, true, 0},    // a new one fails again: the same episode
        {50, false, 0},  // works again; the hold starts anew from here
        {59, false, 0},  // not yet held for a whole hold time
        {1, false, 1},   // held: the end, told once
        {1, false, 0},
    };
    for (const Turn& turn : turns) {
        now += turn.later;
        std::size_t before = Lines().size();
        episode.Run("q.eml", turn.fails ? std::function<void()>(fail) : [] {});
        EXPECT_EQ(Lines().size() - before, turn.told) << "at " << now;
    }
    EXPECT_NE(Lines().back().find("local delivery works again after 2 failed turns"), std::string::npos);
    EXPECT_FALSE(episode.IsFailing());

    // With no unit after the last that went well, the loop's look ends it.
    episode.Run("q.eml", fail);
    now += 1;
    episode.Run("q.eml", [] {});
    EXPECT_TRUE(episode.IsFailing());
    episode.Poll();
    EXPECT_TRUE(episode.IsFailing());
    now += 60;
    episode.Poll();
    EXPECT_FALSE(episode.IsFailing());
}

TEST(MutexRefusal, ALockFolderThatRefusesIsToldOnceUntilALockItRefusedWorks) {
    // Told again at once once a refused lock works: no hold time.
    KVL::GetConfig().SetString("Log.Failure.Hold", "0");
    char tmpl[] = "/tmp/kvl-refusal-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    setenv("MAILCONFIGDIR", dir.c_str(), 1);
    auto shared = std::make_shared<CCollectLog>();
    CCollectLog& log = *shared;
    KVL::GetLogger().SetDestination(shared);
    {
        KVL::CMutex mutex("refused"), other("refused-too"), fine("fine");
        // A symbolic link at the lock file's name: refused at every try, told at the first.
        ASSERT_EQ(symlink("elsewhere", mutex.GetLockFilePath()), 0);
        for (int i = 0; i < 3; ++i) EXPECT_THROW(mutex.Lock(0), KVL::CLockFileException);
        EXPECT_EQ(log.lines.size(), 1u);
        // Another file of the folder refused for the same reason (a folder out of inodes
        // refuses every file it lacks) adds no line; a lock that never failed working
        // meanwhile does not make it news.
        ASSERT_EQ(symlink("elsewhere", other.GetLockFilePath()), 0);
        EXPECT_THROW(other.Lock(0), KVL::CLockFileException);
        ASSERT_TRUE(fine.Lock(0));
        fine.Unlock();
        EXPECT_THROW(other.Lock(0), KVL::CLockFileException);
        EXPECT_EQ(log.lines.size(), 1u);
        // The lock works once, then is refused again.
        auto worksThenRefused = [&mutex] {
            ASSERT_EQ(unlink(mutex.GetLockFilePath()), 0);
            ASSERT_TRUE(mutex.Lock(0));
            mutex.Unlock();
            ASSERT_EQ(unlink(mutex.GetLockFilePath()), 0);
            ASSERT_EQ(symlink("elsewhere", mutex.GetLockFilePath()), 0);
            EXPECT_THROW(mutex.Lock(0), KVL::CLockFileException);
        };
        // Once a refused lock works, a refusal is news again.
        worksThenRefused();
        EXPECT_EQ(log.lines.size(), 2u);
        // With a hold time, a lock that worked for less than it leaves the refusal told.
        KVL::GetConfig().SetString("Log.Failure.Hold", "3600");
        worksThenRefused();
        EXPECT_EQ(log.lines.size(), 2u);
    }
    KVL::GetConfig().SetString("Log.Failure.Hold", "60");
    KVL::GetLogger().SetDestination(nullptr);
    unsetenv("MAILCONFIGDIR");
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
