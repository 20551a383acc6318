// In-process locks, the scoped lock and the manual-reset event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kvl/CEvent.h"
#include "kvl/ISyncObject.h"

using namespace KVL;

namespace {

// The owner may lock twice. Other threads fail with waits of 0 and 30 while it holds, and need
// both Unlocks before a try succeeds.
TEST(CriticalSection, TimedLockAndRecursion) {
    CCriticalSection cs;
    ASSERT_TRUE(cs.Lock(0));
    ASSERT_TRUE(cs.Lock(0));  // recursive for the owner
    std::atomic<int> got{-1};
    std::thread([&] { got = cs.Lock(0) ? 1 : 0; }).join();
    EXPECT_EQ(got, 0);
    std::thread([&] { got = cs.Lock(30) ? 1 : 0; }).join();
    EXPECT_EQ(got, 0);
    cs.Unlock();
    cs.Unlock();
    std::thread([&] {
        got = cs.Lock(0) ? 1 : 0;
        if (got) cs.Unlock();
    }).join();
    EXPECT_EQ(got, 1);
}

// Each wait, endless and 0x7FFFFFFF, must return after the holder's 20 ms.
TEST(CriticalSection, LongAndEndlessTimedWaitsSeeTheLockFreed) {
    CCriticalSection cs;
    for (DWORD wait : {INFINITE, 0x7FFFFFFFu}) {
        CEvent held;
        std::thread holder([&] {
            cs.Lock();
            held.Set();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            cs.Unlock();
        });
        // Waiting for held ensures the holder owns the lock before the main thread's Lock starts,
        // so the wait really contends.
        held.Wait(INFINITE);
        EXPECT_TRUE(cs.Lock(wait));  // returns once the holder lets go, not after days
        cs.Unlock();
        holder.join();
    }
}

// CAutoLock keeps cs from the line that builds it to the block's end. The dummy succeeds at
// everything.
TEST(CriticalSection, AutoLockHoldsForTheScope) {
    CCriticalSection cs;
    std::atomic<int> got{-1};
    {
        CAutoLock lock(&cs);
        std::thread([&] { got = cs.Lock(0) ? 1 : 0; }).join();
        EXPECT_EQ(got, 0);
    }
    std::thread([&] {
        got = cs.Lock(0) ? 1 : 0;
        if (got) cs.Unlock();
    }).join();
    EXPECT_EQ(got, 1);
    CDummyCriticalSection dummy;
    EXPECT_TRUE(dummy.Lock(0));
    EXPECT_TRUE(dummy.Lock());
    EXPECT_TRUE(dummy.Unlock());
}

// A set event stays set through any number of Waits until Reset, and Wait(INFINITE) returns once
// another thread sets it.
TEST(Event, ManualReset) {
    CEvent event;
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(0));  // stays set
    event.Reset();
    EXPECT_FALSE(event.Wait(10));
    std::thread setter([&] { event.Set(); });
    EXPECT_TRUE(event.Wait(INFINITE));
    setter.join();
}

}  // namespace
