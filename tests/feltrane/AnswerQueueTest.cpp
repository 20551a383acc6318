// The queue of reports and replies put off: what waits and in which order, the pace of its
// rounds (the local agent's: doubling, and starting again once one went), the give-up by
// age or refusal, and what a stop keeps.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AnswerQueue.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CMutex.h"
#include "kvl/CTime.h"

namespace {

// What the jobs of a test did, in order: "run a", "off a", "give up a: why".
using Trace = std::vector<std::string>;

class CFakeJob : public IAnswerJob {
public:
    // results: what its runs give, one after the other (the last one again after that).
    CFakeJob(const char* key, Trace& trace, std::vector<AnswerResult> results,
             std::int64_t fileTime = KVL::CTime().GetTime(), bool canGiveUp = true)
        : m_strKey(key), m_trace(trace), m_results(std::move(results)), m_nFileTime(fileTime), m_bCanGiveUp(canGiveUp) {}
    AnswerResult Run() override {
        m_trace.push_back("run " + std::string(m_strKey.GetBuffer()));
        AnswerResult result = m_results[m_nRuns < m_results.size() ? m_nRuns : m_results.size() - 1];
        ++m_nRuns;
        return result;
    }
    bool GiveUp(const char* why) override {
        m_trace.push_back("give up " + std::string(m_strKey.GetBuffer()) + ": " + why);
        return m_bCanGiveUp;
    }
    void PutOff() override { m_trace.push_back("off " + std::string(m_strKey.GetBuffer())); }
    const KVL::CString& GetKey() const override { return m_strKey; }
    std::int64_t GetFileTime() const override { return m_nFileTime; }

protected:
    Trace& GetTrace() { return m_trace; }

private:
    KVL::CString m_strKey;
    Trace& m_trace;
    std::vector<AnswerResult> m_results;
    std::size_t m_nRuns = 0;
    std::int64_t m_nFileTime;
    bool m_bCanGiveUp;
};

// A job whose first run fails beyond its result: it raises what fail raises.
class CFailingJob : public CFakeJob {
public:
    CFailingJob(const char* key, Trace& trace, std::function<void()> fail)
        : CFakeJob(key, trace, {AnswerResult::done}), m_fail(std::move(fail)) {}
    AnswerResult Run() override {
        if (m_fail) {
            auto fail = std::move(m_fail);
            m_fail = nullptr;
            GetTrace().push_back("run " + std::string(GetKey().GetBuffer()));
            fail();
        }
        return CFakeJob::Run();
    }

private:
    std::function<void()> m_fail;
};

constexpr AnswerResult kDone = AnswerResult::done;
constexpr AnswerResult kLater = AnswerResult::later;
constexpr AnswerResult kNever = AnswerResult::never;

class AnswerQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        KVL::GetConfig().RemoveAll();
        KVL::GetConfig().SetAt("Delivery.Local.Retry", "10");
        m_queue.SetSteadyClock([this] { return m_nNow; });
    }
    void TearDown() override { KVL::GetConfig().RemoveAll(); }

    std::unique_ptr<IAnswerJob> Job(const char* key, std::vector<AnswerResult> results,
                                    std::int64_t fileTime = KVL::CTime().GetTime(), bool canGiveUp = true) {
        return std::make_unique<CFakeJob>(key, m_trace, std::move(results), fileTime, canGiveUp);
    }
    void RunHere(std::vector<std::unique_ptr<IAnswerJob>> jobs) {
        AnswerJobs list;
        for (auto& job : jobs) list.push_back(std::move(job));
        m_queue.RunHere(std::move(list));
    }
    // One step of the serving thread at the test's time; the seconds it would rest.
    std::int64_t Serve() { return m_queue.Serve([] { return true; }) / 1000; }
    // Lets the test's time run on until the serving thread makes its next round; the
    // seconds that took.
    std::int64_t UntilRound() {
        std::int64_t waited = 0;
        for (int look = 0; look < 1000; ++look) {
            std::int64_t rest = Serve();
            if (rest == 0) return waited;
            m_nNow += rest;
            waited += rest;
        }
        ADD_FAILURE() << "no round came";
        return waited;
    }
    Trace Take() {
        Trace trace;
        trace.swap(m_trace);
        return trace;
    }

    Trace m_trace;
    std::int64_t m_nNow = 1000;
    CAnswerQueue m_queue{"tests"};
};

TEST_F(AnswerQueueTest, TheFirstPutOffWaitsWithTheRestBehindItForTheNextRound) {
    std::vector<std::unique_ptr<IAnswerJob>> jobs;
    jobs.push_back(Job("a", {kDone}));
    jobs.push_back(Job("b", {kLater, kDone}));
    jobs.push_back(Job("c", {kDone}));
    RunHere(std::move(jobs));
    // c is not tried behind b: whatever kept b may keep it too.
    EXPECT_EQ(Take(), (Trace{"run a", "run b", "off b", "off c"}));
    EXPECT_EQ(m_queue.GetWaitingCount(), 2u);
    EXPECT_TRUE(m_queue.Knows("b"));
    EXPECT_FALSE(m_queue.Knows("a"));
    // Due after the local agent's first wait, not before.
    EXPECT_EQ(Serve(), 10);
    m_nNow += 10;
    EXPECT_EQ(Serve(), 0);
    EXPECT_EQ(Take(), (Trace{"run b", "run c"}));
    EXPECT_EQ(m_queue.GetWaitingCount(), 0u);
    EXPECT_EQ(Serve(), 60);  // nothing due: a look a minute
}

TEST_F(AnswerQueueTest, RoundsWaitLongerWhileNothingGoesAndOneThatFailsGoesBehindTheOthers) {
    std::vector<std::unique_ptr<IAnswerJob>> jobs;
    jobs.push_back(Job("stuck", {kLater}));
    jobs.push_back(Job("x", {kLater, kLater, kDone}));
    RunHere(std::move(jobs));
    EXPECT_EQ(Take(), (Trace{"run stuck", "off stuck", "off x"}));
    // Each round in which nothing went waits twice as long as the one before, and one in
    // which something went starts the pace again.
    std::vector<std::int64_t> waits;
    for (int round = 0; round < 5; ++round) waits.push_back(UntilRound());
    EXPECT_EQ(waits, (std::vector<std::int64_t>{10, 20, 40, 10, 20}));
    EXPECT_EQ(Take(), (Trace{"run stuck", "run x", "run stuck", "run x", "run stuck", "run x", "run stuck",
                             "run stuck"}));
    // The wait is an hour at most.
    for (int round = 0; round < 10; ++round) UntilRound();
    EXPECT_EQ(UntilRound(), 3600);
}

TEST_F(AnswerQueueTest, ARoundTriesEveryWaitingJobOnceWhateverWasPutOffBeforeIt) {
    // (key, what its try in the round gives); a is put off at its try at once, and the
    // others with it untried.
    const std::vector<std::pair<const char*, AnswerResult>> cases = {
        {"a", kLater}, {"b", kDone}, {"c", kLater}, {"d", kNever}, {"e", kDone}, {"f", kLater}};
    std::vector<std::unique_ptr<IAnswerJob>> jobs;
    for (const auto& [key, result] : cases) jobs.push_back(Job(key, {result}));
    RunHere(std::move(jobs));
    EXPECT_EQ(Take(), (Trace{"run a", "off a", "off b", "off c", "off d", "off e", "off f"}));
    EXPECT_EQ(UntilRound(), 10);
    EXPECT_EQ(Take(), (Trace{"run a", "run b", "run c", "run d", "give up d: refused for good", "run e", "run f"}));
    // Those put off again wait, in their order, for the next round, which tries each once.
    EXPECT_EQ(m_queue.GetWaitingCount(), 3u);
    EXPECT_EQ(UntilRound(), 10);
    EXPECT_EQ(Take(), (Trace{"run a", "run c", "run f"}));
}

TEST_F(AnswerQueueTest, AJobWhoseOwnGroundFailsIsPutOffAndTriedAgain) {
    // What a try may raise beyond the job's result: a lock file that cannot be made, a file
    // that cannot be read, memory short.
    const std::vector<std::function<void()>> failures = {
        [] { throw KVL::CLockFileException(1, 112, "/locks/mailfile-001.lock", "No space left on device"); },
        [] { KVL::ThrowFileException("test", 1, 0, 5); },
        [] { throw std::bad_alloc(); },
    };
    for (std::size_t i = 0; i < failures.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<std::unique_ptr<IAnswerJob>> jobs;
        jobs.push_back(std::make_unique<CFailingJob>("x", m_trace, failures[i]));
        jobs.push_back(Job("y", {kDone}));
        RunHere(std::move(jobs));
        EXPECT_EQ(Take(), (Trace{"run x", "off x", "off y"}));
        UntilRound();
        EXPECT_EQ(Take(), (Trace{"run x", "run y"}));
        EXPECT_EQ(m_queue.GetWaitingCount(), 0u);
    }
    // The same in a round.
    m_queue.Hold(std::make_unique<CFailingJob>("z", m_trace, failures[0]));
    UntilRound();
    UntilRound();
    EXPECT_EQ(Take(), (Trace{"run z", "run z"}));
    EXPECT_EQ(m_queue.GetWaitingCount(), 0u);
}

TEST_F(AnswerQueueTest, OneThatGoesLetsTheWaitingGoAtOnce) {
    std::vector<std::unique_ptr<IAnswerJob>> first;
    first.push_back(Job("w", {kLater, kDone}));
    RunHere(std::move(first));
    EXPECT_EQ(Serve(), 10);
    std::vector<std::unique_ptr<IAnswerJob>> next;
    next.push_back(Job("n", {kDone}));
    RunHere(std::move(next));
    EXPECT_EQ(Serve(), 0);
    EXPECT_EQ(Take(), (Trace{"run w", "off w", "run n", "run w"}));
}

TEST_F(AnswerQueueTest, RefusedOrTooOldIsGivenUpAndOneThatCannotBeYetWaits) {
    KVL::GetConfig().SetAt("Delivery.Local.MaxAge", "3600");
    KVL::GetConfig().SetAt("AutoTransTime", "120");  // two hours: the longer of the two
    std::int64_t now = KVL::CTime().GetTime();
    std::vector<std::unique_ptr<IAnswerJob>> jobs;
    jobs.push_back(Job("refused", {kNever}));
    jobs.push_back(Job("old", {kDone}, now - 7201));
    jobs.push_back(Job("young", {kDone}, now - 7100));
    jobs.push_back(Job("stuck", {kNever}, now, false));
    RunHere(std::move(jobs));
    EXPECT_EQ(Take(), (Trace{"run refused", "give up refused: refused for good",
                             "give up old: not sent within 7200 seconds, the longest a mail is kept for another try",
                             "run young", "run stuck", "give up stuck: refused for good", "off stuck"}));
    EXPECT_TRUE(m_queue.Knows("stuck"));
}

TEST_F(AnswerQueueTest, QueuedJobsGoFirstAndAStopPutsOffWhatWasNotTried) {
    m_queue.Queue(Job("q1", {kDone}));
    m_queue.Queue(Job("q2", {kLater}));
    m_queue.Queue(Job("q3", {kDone}));
    m_queue.Hold(Job("found", {kDone}));
    EXPECT_TRUE(m_queue.Knows("q3") && m_queue.Knows("found"));
    EXPECT_EQ(Serve(), 0);
    EXPECT_EQ(Serve(), 0);
    m_queue.PutOffQueued();
    EXPECT_EQ(Take(), (Trace{"run q1", "run q2", "off q2", "off q3"}));
    // One found at the start waits for no pace: its round is due at once, and tries each.
    EXPECT_EQ(Serve(), 0);
    EXPECT_EQ(Take(), (Trace{"run found", "run q2", "run q3"}));
}

TEST_F(AnswerQueueTest, ThreadsServingOneQueueEachEndAtOnceWhenAllAreStopped) {
    // Nothing is due: every thread would rest its longest. The agent's stop asks them one
    // after the other; a thread asked must not rest on because another woke first.
    m_queue.SetSteadyClock([] { return KVL::CTime::GetSteadySeconds(); });
    for (int round = 0; round < 50; ++round) {
        std::vector<std::unique_ptr<CAnswerThread>> threads;
        for (int i = 0; i < 8; ++i) {
            threads.push_back(std::make_unique<CAnswerThread>(m_queue));
            ASSERT_TRUE(threads.back()->Start());
        }
        if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (auto& thread : threads) thread->RequestStop();
        for (std::size_t i = 0; i < threads.size(); ++i)
            ASSERT_TRUE(threads[i]->WaitFinished(20000)) << "thread " << i << " of round " << round << " rests on";
        for (auto& thread : threads) thread->Stop();
    }
}

}  // namespace
