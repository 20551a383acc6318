// The local agent: the delivery agent's thread that empties the queue folder into account
// mailboxes, the outgoing folder (mail for other servers) and the filter folder.
#pragma once
#include "common/LocalHost.h"
#include "common/Message.h"
#include "kvl/CFileChangeMonitor.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/CStorableStringList.h"
#include "kvl/CThread.h"
#include "kvl/CTime.h"

#include <ctime>
#include <map>
#include <string>

class CLocalAgent : public KVL::CThread {
public:
    // Reads the folders and the intercept list from the program configuration.
    CLocalAgent();
    ~CLocalAgent() override;

    // Loads the intercept list again when its file changed (the service's reload pass).
    void ReloadInterceptList();
    // True once the thread has ended, waiting at most ms.
    bool WaitFinished(KVL::DWORD ms) { return m_evFinished.Wait(ms); }

    // A queue that holds a mail whose lock could not be had is listed again after this
    // long even when the folder reports no change; any queue is listed at least every
    // kFullRescanSeconds.
    static constexpr int kLockRetrySeconds = 5;
    static constexpr int kFullRescanSeconds = 60;
    // While the queue is idle, how often its change notice is looked at.
    static constexpr int kQueuePollMilliseconds = 20;
    // A mail whose delivery failed for a passing reason is tried again after
    // "Delivery.Local.Retry" seconds, the wait doubling up to kMaxRetrySeconds, until it
    // has been in the queue for "Delivery.Local.MaxAge" seconds.
    static constexpr int kDefaultRetrySeconds = 60;
    static constexpr int kMaxRetrySeconds = 3600;
    static constexpr int kDefaultMaxAgeSeconds = 4 * 24 * 3600;

    // How the delivery of a queue file (or of one of its recipients) ended.
    enum class Outcome {
        done,      // served: the queue file is deleted
        kept,      // left in the queue untouched (lock busy, file gone)
        deferred,  // a passing failure: the file stays queued, holding only the recipients not served
        failed,    // a lasting failure: the file moves to the error folder
    };

protected:
    void Run() override;

private:
    bool ScanQueue();
    void DeliverQueued();
    void DeleteDelivered();
    Outcome DeliverFile(const KVL::CString& path);
    Outcome DeliverRecipient(const CMail& mail, const KVL::CString& recipient, bool async);
    Outcome DeliverToAccount(CMail& copy, const KVL::CString& account, const KVL::CString& recipient,
                             const KVL::CString& recipientName);
    // After a partial delivery: the recipients refused for good go to the error folder,
    // the queue file keeps only the deferred ones.
    Outcome KeepUnserved(const CMail& mail, const KVL::CString& path, KVL::CStringList& deferred,
                         const KVL::CStringList& refused);
    void MoveToError(const KVL::CString& name, const KVL::CString& path);
    // Schedules the next try of a deferred file, or gives it up when it is too old.
    void Defer(const KVL::CString& name, const KVL::CString& path);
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
    KVL::CStringList m_lstQueued;
    KVL::CStringList m_lstDone;
    KVL::CStringList m_lstStrange;  // queue entries that are no regular file, already logged
    KVL::CStorableStringList m_lstIntercept;
    KVL::CString m_strQueueDir;
    KVL::CString m_strSpoolDir;
    KVL::CString m_strErrorDir;
    KVL::CString m_strFilterDir;
    KVL::CString m_strOutgoingDir;
    KVL::CString m_strInterceptDir;
    int m_nCounter;
    int m_nScans;
    CLocalHost m_localHost;
    KVL::CTime m_timeLastListing;
    bool m_bLockRetryPending;
    bool m_bQueueChanged;
    struct Retry {
        std::time_t next = 0;  // not tried again before
        int delay = 0;         // seconds of the last wait
    };
    std::map<std::string, Retry> m_retries;  // deferred queue files by name
};

// A text made safe as one file-name component: bytes outside [A-Za-z0-9._@+-] become "_",
// and so do leading dots (no ".", ".." or hidden name).
KVL::CString SanitizeFileNameComponent(const char* text);
