// The queue thread: hands every mail file the server stored to the newmail.cmd of the
// folder that received it.
#pragma once
#include "kvl/CFailureEpisode.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/CStopSwitch.h"
#include "kvl/CThread.h"

namespace KVL {
class CService;
}

class CQueueThread : public KVL::CThread {
public:
    // jobs: full paths of stored mail files, oldest first; producers append at the tail.
    CQueueThread(KVL::CStringList& jobs, KVL::CService& service) : KVL::CThread(false), m_jobs(jobs), m_service(service) {}

    // The folder whose newmail.cmd a stored file gets: the queue or the filter folder;
    // empty for a path below neither.
    static KVL::CString FolderOf(const KVL::CString& path, const KVL::CString& queueDir, const KVL::CString& filterDir);
    // Appends the non-empty mail files waiting in folder (start-up scan).
    static void ScanFolder(const KVL::CString& folder, KVL::CStringList& jobs);

    bool WaitFinished(KVL::DWORD ms) { return m_evFinished.Wait(ms); }
    // The thread's id once it runs (it is known only from then on).
    KVL::DWORD WaitForThreadId() {
        m_evRunning.Wait(1000);
        return GetThreadId();
    }

protected:
    void Run() override;
    // A newmail.cmd waited for is killed at once: a stop or reload never waits on it, and
    // its file is found again by the scan of the next start.
    void OnStop() override { m_programStop.Set(); }

private:
    bool ShouldRun() { return m_evRunning.Wait(0) && !m_evStop.Wait(0); }
    void ProcessJobs(const KVL::CString& queueDir, const KVL::CString& filterDir, bool async);

    KVL::CStringList& m_jobs;
    KVL::CService& m_service;
    KVL::CFailureEpisode m_failures{"the newmail.cmd run"};
    KVL::CStopSwitch m_programStop;
};
