// Worker threads: start, stop with its bounded wait, the events, restart and the one-sided
// cleanup of auto-delete threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "kvl/CThread.h"
#include "WaitUntil.h"

using namespace KVL;

namespace {

// Counts destructions so a test sees who deleted an auto-delete object, and how often.
std::atomic<int> g_destroyed{0};

class CLoopThread : public CThread {
public:
    explicit CLoopThread(bool autoDelete) : CThread(autoDelete) {}
    ~CLoopThread() override { ++g_destroyed; }
    std::atomic<int> m_nRuns{0};
    std::atomic<bool> m_bOnStop{false};
    CEvent& Running() { return m_evRunning; }
    CEvent& Finished() { return m_evFinished; }
    CEvent& StopRequested() { return m_evStop; }

protected:
    void Run() override {
        ++m_nRuns;
        while (m_evRunning.Wait(0)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void OnStop() override { m_bOnStop = true; }
};

// Blocks on its own event until OnStop wakes it.
class CBlockingThread : public CThread {
public:
    CBlockingThread() : CThread(false) {}
    CEvent m_evWake;

protected:
    void Run() override { m_evWake.Wait(INFINITE); }
    void OnStop() override { m_evWake.Set(); }
};

// Returns at once, or when released. With mayDie, a deletion by its own thread waits for
// that event, so a racing Stop never meets a freed object.
class CShortThread : public CThread {
public:
    explicit CShortThread(bool autoDelete, CEvent* release = nullptr, CEvent* mayDie = nullptr)
        : CThread(autoDelete), m_pRelease(release), m_pMayDie(mayDie), m_owner(std::this_thread::get_id()) {}
    ~CShortThread() override {
        if (m_pMayDie && std::this_thread::get_id() != m_owner) m_pMayDie->Wait(INFINITE);
        ++g_destroyed;
    }
    CEvent& Finished() { return m_evFinished; }

protected:
    void Run() override {
        if (m_pRelease) m_pRelease->Wait(INFINITE);
    }
    CEvent* m_pRelease;
    CEvent* m_pMayDie;
    std::thread::id m_owner;
};

// Ignores every stop request until released.
class CDeafThread : public CThread {
public:
    CDeafThread() : CThread(false) {}
    CEvent m_evRelease;

protected:
    void Run() override { m_evRelease.Wait(INFINITE); }
};

// Asks for a stack far below the least a thread can have: its start always fails.
class CUnstartableThread : public CThread {
public:
    CUnstartableThread() : CThread(false, 1) {}
};

bool WaitFor(const std::atomic<int>& value, int expected) {
    return WaitUntil([&] { return value.load() == expected; }, std::chrono::seconds(30), std::chrono::milliseconds(5));
}

}  // namespace

TEST(ThreadTest, StartRunsAndStopEndsTheLoop) {
    CLoopThread thread(false);
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.Running().Wait(30000));
    EXPECT_NE(thread.GetThreadId(), 0u);
    EXPECT_FALSE(thread.Start()) << "a running thread cannot be started twice";
    EXPECT_TRUE(thread.Running().Wait(0)) << "a refused start leaves the running thread alone";

    EXPECT_TRUE(thread.Stop());
    EXPECT_TRUE(thread.m_bOnStop);
    EXPECT_TRUE(thread.Finished().Wait(0));
    EXPECT_TRUE(thread.StopRequested().Wait(0));
    EXPECT_FALSE(thread.Running().Wait(0));
    EXPECT_EQ(thread.GetThreadId(), 0u);
    EXPECT_EQ(thread.m_nRuns, 1);
}

TEST(ThreadTest, StopRightAfterStartEndsTheThread) {
    // The stop may come before the new thread has even begun Run.
    for (int round = 0; round < 50; ++round) {
        CLoopThread thread(false);
        ASSERT_TRUE(thread.Start());
        ASSERT_TRUE(thread.Stop()) << "round " << round;
    }
}

TEST(ThreadTest, StopWakesABlockedRunThroughOnStop) {
    CBlockingThread thread;
    ASSERT_TRUE(thread.Start());
    EXPECT_TRUE(thread.Stop());
}

TEST(ThreadTest, ARestartedThreadRunsAgainWithFreshEvents) {
    CLoopThread thread(false);
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.Stop());
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.Running().Wait(30000));
    EXPECT_FALSE(thread.Finished().Wait(0)) << "the previous run's end must not show on the new run";
    EXPECT_FALSE(thread.StopRequested().Wait(0));
    EXPECT_TRUE(thread.Stop());
    EXPECT_EQ(thread.m_nRuns, 2);
}

TEST(ThreadTest, StopTimesOutOnAThreadThatIgnoresIt) {
    CDeafThread thread;
    ASSERT_TRUE(thread.Start());
    EXPECT_FALSE(thread.Stop());
    EXPECT_NE(thread.GetThreadId(), 0u) << "the object stays valid and the thread keeps running";
    thread.m_evRelease.Set();
    EXPECT_TRUE(thread.Stop()) << "a second Stop collects the thread once it has ended";
}

TEST(ThreadTest, AutoDeleteThreadDeletesItselfWhenRunReturns) {
    g_destroyed = 0;
    CShortThread* thread = new CShortThread(true);
    ASSERT_TRUE(thread->Start());
    EXPECT_TRUE(WaitFor(g_destroyed, 1));
}

TEST(ThreadTest, NonAutoDeleteThreadOnlyForgetsItsHandle) {
    g_destroyed = 0;
    CShortThread thread(false);
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.Finished().Wait(30000));
    EXPECT_EQ(g_destroyed, 0);
    // Start is allowed again once the thread has ended by itself.
    ASSERT_TRUE(WaitUntil([&] { return thread.GetThreadId() == 0; }));
    EXPECT_TRUE(thread.Start());
    EXPECT_TRUE(thread.Finished().Wait(30000));
}

TEST(ThreadTest, AutoDeleteThreadStoppedWhileEndingIsDeletedExactlyOnce) {
    // Stop races with Run returning by itself: whichever side sees the end first cleans
    // up, the other leaves the object alone. Many rounds give both orders a chance.
    for (int round = 0; round < 200; ++round) {
        g_destroyed = 0;
        CEvent release, mayDie;
        CShortThread* thread = new CShortThread(true, &release, &mayDie);
        ASSERT_TRUE(thread->Start());
        std::thread releaser([&release] { release.Set(); });
        thread->Stop();
        mayDie.Set();
        releaser.join();
        ASSERT_TRUE(WaitFor(g_destroyed, 1)) << "round " << round;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(g_destroyed, 1) << "round " << round;
    }
}

TEST(ThreadTest, AutoDeleteThreadStoppedIsDeletedByStop) {
    g_destroyed = 0;
    CLoopThread* thread = new CLoopThread(true);
    ASSERT_TRUE(thread->Start());
    ASSERT_TRUE(thread->Running().Wait(30000));
    EXPECT_TRUE(thread->Stop());
    EXPECT_EQ(g_destroyed, 1);
}

TEST(ThreadTest, TerminateEndsAThreadBlockedInAWait) {
    CDeafThread thread;
    EXPECT_FALSE(thread.Terminate()) << "no thread yet";
    ASSERT_TRUE(thread.Start());
    EXPECT_TRUE(thread.Terminate());
    EXPECT_EQ(thread.GetThreadId(), 0u);
}

TEST(ThreadTest, AThreadThatNeverRanIsStoppedAtOnce) {
    // A start fails when the machine has no memory or processes left; the caller then stops
    // what it started, this one included, and must not wait for an end that cannot come.
    CUnstartableThread failed;
    errno = 0;
    EXPECT_FALSE(failed.Start());
    EXPECT_EQ(errno, EINVAL) << "the reason is left in errno for the caller's log line";
    EXPECT_TRUE(failed.Stop());
    EXPECT_TRUE(failed.Stop());
    CLoopThread never(false);
    EXPECT_TRUE(never.Stop());
    EXPECT_EQ(never.m_nRuns, 0);
}
