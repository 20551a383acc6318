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

protected:
    void Run() override;

private:
    bool ScanQueue();
    void DeliverQueued();
    void DeleteDelivered();
    // False: move the queue file to the error folder.
    bool DeliverFile(const KVL::CString& path);
    bool DeliverToAccount(CMail& copy, const KVL::CString& account, const KVL::CString& recipient,
                          const KVL::CString& recipientName);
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
};

// A text made safe as one file-name component: bytes outside [A-Za-z0-9._@+-] become "_",
// and so do leading dots (no ".", ".." or hidden name).
KVL::CString SanitizeFileNameComponent(const char* text);
