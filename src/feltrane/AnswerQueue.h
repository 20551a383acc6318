// What the delivery agent has the reply program send (delivery status reports, automatic
// replies) and could not send yet: each is tried again at the pace of the local agent's
// retries until it goes, is refused for good, or is older than the longest the agent keeps
// anything for another try. Every job keeps itself where a restart finds it again.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MailAges.h"
#include "kvl/CFailureEpisode.h"
#include "kvl/CSimpleString.h"
#include "kvl/CThread.h"
#include "kvl/CTime.h"

class CAgentClock;

enum class AnswerResult {
    done,   // sent, or nothing (left) to send
    later,  // not sent for a reason that passes
    never,  // refused for good
};

// One answer for the reply program to send.
class IAnswerJob {
public:
    virtual ~IAnswerJob() = default;
    // Runs the reply program for it once (and logs what came of it).
    virtual AnswerResult Run() = 0;
    // It is not sent (why: refused for good, or too old): parked or dropped, and logged.
    // False when that cannot be done now (a mail that cannot be parked yet): it waits.
    virtual bool GiveUp(const char* why) = 0;
    // Put off: kept where the next start finds it, where it is not yet.
    virtual void PutOff() {}
    // Its file, which tells it apart from every other job, and that file's time (seconds
    // since 1970), from which its age counts.
    virtual const KVL::CString& GetKey() const = 0;
    virtual std::int64_t GetFileTime() const = 0;
};

using AnswerJobs = std::vector<std::unique_ptr<IAnswerJob>>;

class CAnswerQueue {
public:
    // what: the answers, as the log names them ("delivery reports").
    explicit CAnswerQueue(const char* what) : m_strWhat(what), m_failures((std::string("sending ") + what).c_str()) {}
    CAnswerQueue(const CAnswerQueue&) = delete;
    CAnswerQueue& operator=(const CAnswerQueue&) = delete;

    // Ages on the agent's real clock (CMailAges::SetRealClock).
    void SetRealClock(std::int64_t realLessBoot, CAgentClock* clock) { m_ages.SetRealClock(realLessBoot, clock); }
    // The clock of the rounds (KVL::CTime::GetSteadySeconds unless a test sets another).
    void SetSteadyClock(std::function<std::int64_t()> clock) { m_steady = std::move(clock); }

    // Tries the jobs now, in the calling thread and in order; the first one put off and
    // those after it wait for the next round. One that went tells that the reply program
    // works again: the jobs waiting are tried at once.
    void RunHere(AnswerJobs jobs);
    // Tried first thing by the thread that serves the queue (an answer no caller waits for).
    void Queue(std::unique_ptr<IAnswerJob> job);
    // Waits for a round without a try now: the first round (one found at the agent's start),
    // or the next one at the queue's pace (one that cannot be tried yet).
    void Hold(std::unique_ptr<IAnswerJob> job);
    void Defer(std::unique_ptr<IAnswerJob> job);
    // Whether a job of that key is in the queue (waiting, queued or being tried).
    bool Knows(const KVL::CString& key) const;
    std::size_t GetWaitingCount() const;

    // One step of a serving thread: the next queued job, or the round when it is due (one
    // thread at a time makes it; several may serve queued jobs at once). The milliseconds
    // until there is something to do (0: go on at once); running tells whether the thread
    // is to go on, and a round ends early when it is not.
    KVL::DWORD Serve(const std::function<bool()>& running);
    // The queued jobs not tried yet, at a stop: put off for the next start.
    void PutOffQueued();
    // A serving thread's rest between two looks: from the look that began when the count
    // of wakes was seen, until the queue is woken or ms have passed. A wake (a job queued,
    // a round due early, a serving thread asked to stop) ends the rest of every thread, so
    // that no thread can take from another a wake that was meant for it.
    std::uint64_t GetWakeCount() const;
    void Rest(std::uint64_t seen, KVL::DWORD ms);
    void Wake();

private:
    // Runs the job once unless it is too old; true when it is through (sent, refused or
    // given up), false when it is put off. What fails beyond the job's result (a lock file
    // that cannot be made, a file, memory) puts it off as a passing failure does, told once
    // until the jobs go again: every try of a job, in whichever thread, comes here.
    bool Try(IAnswerJob& job);
    bool TryOnce(IAnswerJob& job);
    // Appends jobs (put off) to the waiting line and makes sure a round is due.
    void Wait(AnswerJobs& jobs, std::size_t from);
    // A round: every job waiting at its start tried once; those put off go to the end of
    // the line.
    void RunRound(const std::function<bool()>& running);
    // The job of key is no longer in a thread's hand. Under m_mutex.
    void Release(const KVL::CString& key);
    // Wake, under m_mutex.
    void WakeHeld();

    std::string m_strWhat;
    KVL::CFailureEpisode m_failures;
    std::function<std::int64_t()> m_steady = [] { return KVL::CTime::GetSteadySeconds(); };
    CMailAges m_ages;
    mutable std::mutex m_mutex;
    std::deque<std::unique_ptr<IAnswerJob>> m_queued;
    std::deque<std::unique_ptr<IAnswerJob>> m_waiting;
    std::vector<KVL::CString> m_inHand;  // the keys of the jobs the serving threads try
    bool m_bRound = false;               // a serving thread makes a round
    std::int64_t m_nNextRound = 0;   // steady seconds; 0: none due
    int m_nWait = 0;                 // seconds of the last wait between rounds (RetryPace)
    std::condition_variable m_cvWake;
    std::uint64_t m_nWakes = 0;  // under m_mutex
};

// A thread that serves a queue: its queued jobs at once, its rounds when due.
class CAnswerThread : public KVL::CThread {
public:
    explicit CAnswerThread(CAnswerQueue& queue) : KVL::CThread(false), m_queue(queue) {}
    bool WaitFinished(KVL::DWORD ms) { return m_evFinished.Wait(ms); }

protected:
    void Run() override;
    void OnStop() override { m_queue.Wake(); }

private:
    CAnswerQueue& m_queue;
};

// The delivery agent's two queues: its delivery status reports, and the automatic replies
// of its accounts (apart, so that a report the SMTP server keeps waiting holds up no reply;
// the replies no caller waits for are served by as many threads as the local agent has
// workers).
CAnswerQueue& GetReportQueue();
CAnswerQueue& GetReplyQueue();
