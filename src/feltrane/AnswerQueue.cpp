// CAnswerQueue: the tries now, the rounds at the local agent's pace, and the give-up by age.
#include "AnswerQueue.h"

#include <algorithm>
#include <chrono>

#include "RetryPace.h"
#include "kvl/CLogger.h"
#include "kvl/CRealClock.h"
#include "kvl/CTime.h"

namespace {

// The longest rest of the serving thread between two looks at its queue.
constexpr std::int64_t kMostRestSeconds = 60;

}  // namespace

bool CAnswerQueue::Try(IAnswerJob& job) {
    bool through = false;
    m_failures.Run(job.GetKey(), [&] { through = TryOnce(job); });
    return through;
}

bool CAnswerQueue::TryOnce(IAnswerJob& job) {
    std::int64_t boot = KVL::CClockReading::BootSeconds();
    std::int64_t age = boot - m_ages.BornAt(job.GetKey(), job.GetFileTime(), KVL::CTime().GetTime(), boot);
    std::int64_t longest = RetryPace::LongestGiveUpSeconds();
    bool through = true;
    if (age > longest) {
        KVL::CString why;
        why.Format("not sent within %lld seconds, the longest a mail is kept for another try",
                   static_cast<long long>(longest));
        through = job.GiveUp(why);
    } else {
        AnswerResult result = job.Run();
        if (result == AnswerResult::later) return false;
        if (result == AnswerResult::never) through = job.GiveUp("refused for good");
    }
    if (through) m_ages.Forget(job.GetKey());
    return through;
}

void CAnswerQueue::Wait(AnswerJobs& jobs, std::size_t from) {
    // A note that cannot be written leaves the job waiting in memory, never lost.
    for (std::size_t i = from; i < jobs.size(); ++i) m_failures.Run(jobs[i]->GetKey(), [&] { jobs[i]->PutOff(); });
    std::lock_guard<std::mutex> guard(m_mutex);
    for (std::size_t i = from; i < jobs.size(); ++i) m_waiting.push_back(std::move(jobs[i]));
    if (m_nNextRound == 0) {
        m_nWait = RetryPace::NextWait(m_nWait);
        m_nNextRound = m_steady() + m_nWait;
        // The serving thread rests until its next look: it looks again for the new round.
        WakeHeld();
    }
}

void CAnswerQueue::RunHere(AnswerJobs jobs) {
    bool went = false;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (Try(*jobs[i])) {
            went = true;
            continue;
        }
        Wait(jobs, i);
        return;
    }
    if (!went) return;
    // The reply program works again: what waits goes now rather than at its round.
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_waiting.empty()) return;
    m_nWait = 0;
    m_nNextRound = m_steady();
    WakeHeld();
}

void CAnswerQueue::Queue(std::unique_ptr<IAnswerJob> job) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_queued.push_back(std::move(job));
    WakeHeld();
}

void CAnswerQueue::Hold(std::unique_ptr<IAnswerJob> job) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_waiting.push_back(std::move(job));
    if (m_nNextRound == 0) m_nNextRound = m_steady();
    WakeHeld();
}

void CAnswerQueue::Defer(std::unique_ptr<IAnswerJob> job) {
    AnswerJobs jobs;
    jobs.push_back(std::move(job));
    Wait(jobs, 0);
}

bool CAnswerQueue::Knows(const KVL::CString& key) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (std::find(m_inHand.begin(), m_inHand.end(), key) != m_inHand.end()) return true;
    auto same = [&key](const std::unique_ptr<IAnswerJob>& job) { return job->GetKey() == key; };
    return std::any_of(m_waiting.begin(), m_waiting.end(), same) ||
           std::any_of(m_queued.begin(), m_queued.end(), same);
}

std::size_t CAnswerQueue::GetWaitingCount() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_waiting.size();
}

void CAnswerQueue::RunRound(const std::function<bool()>& running) {
    bool went = false;
    bool putOff = false;
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        count = m_waiting.size();
    }
    // Each job once, those put off again included: one that keeps failing for a cause of its
    // own holds none behind it back. Jobs that came meanwhile wait behind, for the next round.
    std::size_t tried = 0;
    for (; tried < count; ++tried) {
        std::unique_ptr<IAnswerJob> job;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_waiting.empty() || !running()) break;
            job = std::move(m_waiting.front());
            m_waiting.pop_front();
            m_inHand.push_back(job->GetKey());
        }
        bool through = Try(*job);
        std::lock_guard<std::mutex> guard(m_mutex);
        Release(job->GetKey());
        if (through) {
            went = true;
            continue;
        }
        m_waiting.push_back(std::move(job));
        putOff = true;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bRound = false;
    if (m_waiting.empty()) {
        m_nWait = 0;
        m_nNextRound = 0;
        return;
    }
    // Stopped in between, or jobs came meanwhile and none was put off: due again at once.
    if (!putOff || tried < count) {
        m_nNextRound = m_steady();
        return;
    }
    // A round in which none went waits longer each time; one in which some went starts the
    // pace again.
    m_nWait = RetryPace::NextWait(went ? 0 : m_nWait);
    m_nNextRound = m_steady() + m_nWait;
    KVL::GetLogger().Notice("%zu %s wait, tried again in %d seconds", m_waiting.size(), m_strWhat.c_str(), m_nWait);
}

void CAnswerQueue::Release(const KVL::CString& key) {
    auto it = std::find(m_inHand.begin(), m_inHand.end(), key);
    if (it != m_inHand.end()) m_inHand.erase(it);
}

KVL::DWORD CAnswerQueue::Serve(const std::function<bool()>& running) {
    std::unique_ptr<IAnswerJob> job;
    bool round = false;
    std::int64_t rest = kMostRestSeconds;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::int64_t now = m_steady();
        if (!m_queued.empty()) {
            job = std::move(m_queued.front());
            m_queued.pop_front();
            m_inHand.push_back(job->GetKey());
        } else if (m_bRound) {
            // Another thread makes the round; this one waits for queued jobs.
        } else if (m_nNextRound != 0 && now >= m_nNextRound) {
            round = m_bRound = true;
        } else if (m_nNextRound != 0) {
            rest = std::min(rest, m_nNextRound - now);
        }
    }
    if (job != nullptr) {
        KVL::CString key = job->GetKey();
        AnswerJobs jobs;
        jobs.push_back(std::move(job));
        RunHere(std::move(jobs));
        std::lock_guard<std::mutex> guard(m_mutex);
        Release(key);
        return 0;
    }
    if (round) {
        RunRound(running);
        return 0;
    }
    return static_cast<KVL::DWORD>(rest * 1000);
}

void CAnswerQueue::PutOffQueued() {
    std::deque<std::unique_ptr<IAnswerJob>> queued;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        queued.swap(m_queued);
    }
    AnswerJobs jobs;
    for (auto& job : queued) jobs.push_back(std::move(job));
    if (!jobs.empty()) Wait(jobs, 0);
}

std::uint64_t CAnswerQueue::GetWakeCount() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_nWakes;
}

void CAnswerQueue::Rest(std::uint64_t seen, KVL::DWORD ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cvWake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_nWakes != seen; });
}

void CAnswerQueue::Wake() {
    std::lock_guard<std::mutex> guard(m_mutex);
    WakeHeld();
}

void CAnswerQueue::WakeHeld() {
    ++m_nWakes;
    m_cvWake.notify_all();
}

void CAnswerThread::Run() {
    auto running = [this] { return m_evRunning.Wait(0) && !m_evStop.Wait(0); };
    while (running()) {
        // Seen before the look: a wake from then on ends the rest that follows it.
        std::uint64_t seen = m_queue.GetWakeCount();
        KVL::DWORD rest = m_queue.Serve(running);
        if (rest > 0 && running()) m_queue.Rest(seen, rest);
    }
    m_queue.PutOffQueued();
}

CAnswerQueue& GetReportQueue() {
    static CAnswerQueue queue("delivery reports");
    return queue;
}

CAnswerQueue& GetReplyQueue() {
    static CAnswerQueue queue("automatic replies");
    return queue;
}
