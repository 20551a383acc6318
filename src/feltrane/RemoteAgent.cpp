// CRemoteAgent: the outgoing folder's work lists and the retry rounds.
#include "RemoteAgent.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/Defaults.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CFileFind.h"
#include "kvl/CLogger.h"
#include "kvl/CService.h"
#include "kvl/CTime.h"

CRemoteAgent::CRemoteAgent()
    : KVL::CThread(false),
      m_pOutgoingMonitor(nullptr),
      m_lstNew(true),
      m_lstRetry(true),
      m_lstDeferred(true),
      m_lstActive(true),
      m_timeLastRound(0),
      m_bFirstScan(true) {
    KVL::CConfigFile& config = KVL::GetConfig();
    m_strOutgoingDir = config.GetPath("OutgoingDir", Defaults::kOutgoingFolder);
    int retry = config.GetInt("AutoTransRetry", 60);
    m_nRetryMin = config.GetInt("AutoTransRetryMin", retry) * 60;
    m_nRetryMax = config.GetInt("AutoTransRetryMax", retry) * 60;
    // A folder that cannot be watched is listed at every scan.
    m_pOutgoingMonitor = new KVL::CFileChangeMonitor(m_strOutgoingDir);
    if (!m_pOutgoingMonitor->IsWatching()) {
        delete m_pOutgoingMonitor;
        m_pOutgoingMonitor = nullptr;
    }
}

CRemoteAgent::~CRemoteAgent() { delete m_pOutgoingMonitor; }

void CRemoteAgent::Run() {
    KVL::GetLogger().Notice("remote delivery agent (id %04X) started", GetThreadId());
    while (IsRunning()) {
        for (;;) {
            KVL::CService* service = KVL::CService::FindInstance();
            if (service == nullptr || !service->IsPaused() || !service->IsRunning() || !IsRunning()) break;
            m_evStop.Wait(500);
        }
        if (!IsRunning()) break;
        int added = 0;
        try {
            added = Scan();
        } catch (const KVL::CFileException& e) {
            KVL::GetLogger().Error("%s(SysError=%u, LibError=%d) at %s:%d caught at %s:%d: could not list \"%s\"",
                                   e.GetName(), e.GetSysError(), e.GetLibError(), e.GetFile(), e.GetLine(),
                                   "RemoteAgent", __LINE__, m_strOutgoingDir.GetBuffer());
        }
        if (added == 0 && IsRunning()) m_evStop.Wait(1000);
    }
    KVL::GetLogger().Notice("remote delivery agent (id %04X) stopped", GetThreadId());
}

int CRemoteAgent::Scan() { return Scan(KVL::CTime::GetCurrentTime().GetTime()); }

bool CRemoteAgent::IsListed(const KVL::CString& name) const {
    return m_lstNew.Contains(name) || m_lstRetry.Contains(name) || m_lstActive.Contains(name) ||
           m_lstDeferred.Contains(name);
}

int CRemoteAgent::Scan(std::int64_t now) {
    bool first = m_bFirstScan;
    m_bFirstScan = false;
    std::int64_t since = now - m_timeLastRound;
    if (since > m_nRetryMin) {
        // While new mail waits, a round is put off until the longest retry time is reached.
        if (m_lstNew.IsEmpty() || since > m_nRetryMax) {
            m_timeLastRound = now;
            KVL::CAutoLock lock(&m_lock);
            m_lstRetry.Append(m_lstDeferred);
            m_lstDeferred.RemoveAll();
        }
    }
    if (!first && m_pOutgoingMonitor != nullptr && !m_pOutgoingMonitor->HasChanged() && !m_settle.IsLookDue())
        return 0;

    int added = 0;
    std::vector<std::string> names;
    KVL::CFileFind find(KVL::CFile::CombinePath("*.eml", m_strOutgoingDir));
    while (find.FindNext()) {
        if (find.IsDirectory() || find.GetFileSize() == 0) continue;
        KVL::CString name = find.GetFileName();
        names.emplace_back(name.GetBuffer());
        {
            KVL::CAutoLock lock(&m_lock);
            if (IsListed(name)) continue;
        }
        // A file still being written (copied in by hand) is taken once it is whole.
        KVL::CString path = KVL::CFile::CombinePath(name, m_strOutgoingDir);
        if (m_settle.Look(name.GetBuffer(), path.GetBuffer()) != CQueueSettle::State::still) continue;
        KVL::CAutoLock lock(&m_lock);
        if (IsListed(name)) continue;
        m_lstNew.AddTail(name);
        ++added;
    }
    std::sort(names.begin(), names.end());
    m_settle.Keep(names);
    return added;
}

bool CRemoteAgent::TakeNext(KVL::CString& name) {
    KVL::CAutoLock lock(&m_lock);
    KVL::CStringList* from = !m_lstNew.IsEmpty() ? &m_lstNew : !m_lstRetry.IsEmpty() ? &m_lstRetry : nullptr;
    if (from == nullptr) return false;
    name = from->GetHead();
    from->RemoveAt(0);
    m_lstActive.AddTail(name);
    return true;
}

bool CRemoteAgent::Defer(const char* name) {
    KVL::CAutoLock lock(&m_lock);
    m_lstActive.Remove(KVL::CString(name));
    m_lstDeferred.AddTail(name);
    return true;
}

void CRemoteAgent::Done(const char* name) {
    KVL::CAutoLock lock(&m_lock);
    m_lstActive.Remove(KVL::CString(name));
}
