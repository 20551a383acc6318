// The local agent: the delivery agent's thread that lists the queue folder, and its workers
// that empty it into account mailboxes, the outgoing folder (mail for other servers) and
// the filter folder; mails for different accounts are delivered at the same time.
#pragma once
#include "AccountLanes.h"
#include "FolderClaims.h"
#include "MailAges.h"
#include "QueueSettle.h"
#include "ServedFiles.h"
#include "common/AccountMailbox.h"
#include "common/LocalHost.h"
#include "common/Message.h"
#include "kvl/CFailureEpisode.h"
#include "kvl/CFileChangeMonitor.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/CStorableStringList.h"
#include "kvl/CThread.h"
#include "kvl/CTime.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CLocalAgent;

// One of the local agent's delivery workers: delivers the queue files the agent's lanes
// hand out until the agent stops.
class CLocalWorker : public KVL::CThread {
public:
    explicit CLocalWorker(CLocalAgent& agent) : KVL::CThread(false), m_agent(agent) {}
    bool WaitFinished(KVL::DWORD ms) { return m_evFinished.Wait(ms); }

protected:
    void Run() override;

private:
    CLocalAgent& m_agent;
};

class CLocalAgent : public KVL::CThread {
public:
    // Reads the folders and the intercept list from the program configuration.
    CLocalAgent();
    ~CLocalAgent() override;

    // Loads the intercept list again when its file changed (the service's reload pass).
    void ReloadInterceptList();
    // The service's claims: the queue is listed only while it is held (before Start).
    void SetClaims(CFolderClaims* claims) { m_pClaims = claims; }
    // The ages of the queue's mails, kept by the service across reloads (before Start).
    void SetMailAges(CMailAges* ages) { m_pAges = ages; }
    // The record of queue files delivered but not removed, kept by the service over a
    // stop and start (before Start; without it the agent keeps one of its own in memory).
    void SetServedFiles(CServedFiles* served) { m_pServed = served; }
    // True once the thread has ended, waiting at most ms.
    bool WaitFinished(KVL::DWORD ms) { return m_evFinished.Wait(ms); }

    // A queue that holds a mail whose lock could not be had is listed again after this
    // long even when the folder reports no change; any queue is listed at least every
    // kFullRescanSeconds.
    static constexpr int kLockRetrySeconds = 5;
    static constexpr int kFullRescanSeconds = 60;
    // While the queue is idle, how often its change notice is looked at.
    static constexpr int kQueuePollMilliseconds = 20;
    // While the workers have this many files in hand, a change of the queue folder is
    // listed at most every kBacklogListingMilliseconds: a listing reads the whole folder.
    static constexpr std::size_t kBacklogFiles = 64;
    static constexpr int kBacklogListingMilliseconds = 200;
    // A mail whose delivery failed for a passing reason is tried again at the pace of
    // RetryPace, until it has been in the queue for "Delivery.Local.MaxAge" seconds.
    // A hidden mail file of an account at least this old, below its NextUID, was left by
    // a delivery that was killed.
    static constexpr int kStaleTempSeconds = 300;

    // Workers that deliver at the same time: one per processor, within these bounds.
    static constexpr int kMinWorkers = 2;
    static constexpr int kMaxWorkers = 8;
    static int GetWorkerCount();

    // How the delivery of a queue file (or of one of its recipients) ended.
    enum class Outcome {
        done,      // served: the queue file is deleted
        kept,      // left in the queue untouched (lock busy, file gone)
        deferred,  // a passing failure: the file stays queued, holding only the recipients not served
        failed,    // a lasting failure: the file moves to the error folder
        unreadable,  // as failed, for a file that cannot be read to tell its sender (no report)
    };

protected:
    void Run() override;
    // Closes the lanes, so that idle workers end at once.
    void OnStop() override;

private:
    friend class CLocalWorker;

    bool ScanQueue();
    // Puts a listed file into the lanes of the accounts it goes to, unless it is held
    // already, delivered, or waiting for its retry.
    void Enqueue(const KVL::CString& name);
    std::vector<std::string> ListAccounts(const KVL::CString& path, bool& gone);
    // A worker's loop: takes files from the lanes while the agent runs.
    void ServeLanes();
    // Delivers one queue file taken from the lanes and settles its outcome.
    Outcome DeliverTaken(const KVL::CString& name);
    // Parks, defers or removes the file as its outcome says.
    Outcome Settle(const KVL::CString& name, const KVL::CString& path, Outcome outcome);
    // DeliverTaken, then lets go of the file in the lanes.
    void DeliverAndFinish(const std::string& name);
    void StartWorkers();
    void StopWorkers();
    // Deletes a delivered queue file; one that cannot be deleted is recorded as served
    // (m_pServed), passed over by every listing, and deleted once it can be.
    void RemoveDelivered(const KVL::CString& path);
    // True while a deferred file waits for its next try.
    bool IsWaitingForRetry(const KVL::CString& name);
    Outcome DeliverFile(const KVL::CString& path);
    // Leaves the recipients recorded as served out of the mail (m_pServed); false when
    // none is left.
    bool LeaveOutServed(CMail& mail, const KVL::CString& path);
    // A recipient whose target is no valid address is added to invalid (logged per mail).
    Outcome DeliverRecipient(const CMail& mail, const KVL::CString& recipient, bool async, CHeaderLines& invalid);
    Outcome DeliverToAccount(CMail& copy, const KVL::CString& account, const KVL::CString& recipient,
                             const KVL::CString& recipientName);
    // After a partial delivery: the recipients refused for good go to the error folder,
    // the queue file keeps only the deferred ones; served: the recipients delivered to,
    // recorded as served when the file cannot be rewritten without them.
    Outcome KeepUnserved(const CMail& mail, const KVL::CString& path, CHeaderLines& deferred,
                         const CHeaderLines& refused, const CHeaderLines& served);
    // Moves a queue file into the error folder, logs where, and (with report) reports it to
    // its sender (reason; givenUp: not delivered in time rather than refused). A file
    // exception when it could not be moved.
    void ParkAndReport(const KVL::CString& name, const KVL::CString& path, const char* reason, bool givenUp,
                       bool report = true);
    // The refusal of a copy whose header block would be too large to be read again.
    Outcome RefuseHeaderBlock();
    // Schedules the next try of a deferred file, or gives it up when it is too old.
    void Defer(const KVL::CString& name, const KVL::CString& path);
    // Removes what killed deliveries left in the account folders: every account at start,
    // then each account when it is served, at most every kStaleTempSeconds (a file left
    // younger than that goes at a later delivery).
    void SweepAccounts();
    void RemoveStaleFiles(CAccountMailbox& mailbox, const KVL::CString& account);
    void RewriteForwarded(CMail& copy, const KVL::CString& recipient);
    void InterceptMail(const CMail& mail, const KVL::CString& address, const char* direction);
    void AddReceivedHeader(CMail& copy, const KVL::CString& recipient);
    bool IsRunning() { return m_evRunning.Wait(0) && !m_evStop.Wait(0); }
    bool IsServicePaused();
    bool SleepWhileRunning(int milliseconds);
    // Pauses until the queue folder changes or the time is up; true on a change.
    bool WaitForQueueChange(int milliseconds);

    KVL::CString MakeFilterName();
    KVL::CString MakeRecipientName();
    KVL::CString MakeInterceptName(const KVL::CString& messageId, const char* direction);

    KVL::CFileChangeMonitor* m_pQueueMonitor;
    CFolderClaims* m_pClaims = nullptr;
    CAccountLanes m_lanes;  // listed files on their way to the workers
    CQueueSettle m_settle;  // queue files still being written (listing thread only)
    std::vector<std::unique_ptr<CLocalWorker>> m_workers;
    // Guards m_retries and m_staleChecks, which the workers and the listing share.
    std::mutex m_mxFiles;
    CServedFiles m_ownServed;
    CServedFiles* m_pServed = &m_ownServed;
    KVL::CStringList m_lstStrange;  // queue entries that are no regular file, already logged
    KVL::CStorableStringList m_lstIntercept;
    KVL::CString m_strQueueDir;
    KVL::CString m_strSpoolDir;
    KVL::CString m_strErrorDir;
    KVL::CString m_strFilterDir;
    KVL::CString m_strOutgoingDir;
    KVL::CString m_strInterceptDir;
    std::atomic<int> m_nCounter;
    int m_nScans;
    CLocalHost m_localHost;
    KVL::CTime m_timeLastListing;
    std::chrono::steady_clock::time_point m_lastListing;
    std::atomic<bool> m_bLockRetryPending;
    bool m_bQueueChanged;
    // Times kept in memory are KVL::CTime::GetSteadySeconds: a clock set back delays no try.
    struct Retry {
        std::int64_t next = 0;  // not tried again before
        int delay = 0;          // seconds of the last wait
    };
    std::map<std::string, Retry> m_retries;  // deferred queue files by name
    // How long each deferred mail has waited, for Delivery.Local.MaxAge.
    CMailAges m_ownAges;
    CMailAges* m_pAges = &m_ownAges;
    std::map<std::string, std::int64_t> m_staleChecks;  // accounts by the time of their last clean-up
    // Failures beyond a delivery's outcome and of the listing: each cause told once while it lasts.
    KVL::CFailureEpisode m_deliveryFailures{"local delivery"};
    KVL::CFailureEpisode m_scanFailures{"the queue folder's listing"};
};

// A text made safe as one file-name component: bytes outside [A-Za-z0-9._@+-] become "_",
// and so do leading dots (no ".", ".." or hidden name).
KVL::CString SanitizeFileNameComponent(const char* text);
