// The remote agent: watches the outgoing folder, keeps the work lists the delivery threads
// take mail files from (new mail before retries) and paces the retry rounds.
#pragma once
#include <cstdint>

#include "QueueSettle.h"
#include "kvl/CFileChangeMonitor.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/CThread.h"
#include "kvl/ISyncObject.h"

class CRemoteAgent : public KVL::CThread {
public:
    // Reads OutgoingDir and the retry times (AutoTransRetryMin, AutoTransRetryMax, both
    // defaulting to AutoTransRetry, 60 minutes) from the program configuration.
    CRemoteAgent();
    ~CRemoteAgent() override;

    // The retry round and the folder scan; the number of names added to the new list.
    int Scan();
    int Scan(std::int64_t now);
    // For the delivery threads: the next name (new mail first, then retries); false when
    // there is nothing to do.
    bool TakeNext(KVL::CString& name);
    // The attempt failed for the time being: the name waits for the next retry round.
    bool Defer(const char* name);
    // The attempt is over for good.
    void Done(const char* name);

    bool WaitFinished(KVL::DWORD ms) { return m_evFinished.Wait(ms); }
    // Counts for tests and logs.
    int GetNewCount() const { return m_lstNew.GetCount(); }
    int GetDeferredCount() const { return m_lstDeferred.GetCount(); }

protected:
    void Run() override;

private:
    bool IsRunning() { return m_evRunning.Wait(0) && !m_evStop.Wait(0); }
    bool IsListed(const KVL::CString& name) const;

    KVL::CFileChangeMonitor* m_pOutgoingMonitor;
    KVL::CStringList m_lstNew;
    KVL::CStringList m_lstRetry;
    KVL::CStringList m_lstDeferred;
    KVL::CStringList m_lstActive;
    // Makes each move between the four lists one step; taken before the lists' own locks.
    KVL::CCriticalSection m_lock;
    KVL::CString m_strOutgoingDir;
    std::int64_t m_timeLastRound;
    int m_nRetryMin;
    int m_nRetryMax;
    bool m_bFirstScan;
    CQueueSettle m_settle;  // files still being written into the folder (scan only)
};
