// Queue thread: start-up scan of the queue folder, then one newmail.cmd run per stored file.
#include "dranmoor/QueueThread.h"

#include "common/Defaults.h"
#include "common/MailHlpr.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CFileFind.h"
#include "kvl/CLogger.h"
#include "kvl/CService.h"

KVL::CString CQueueThread::FolderOf(const KVL::CString& path, const KVL::CString& queueDir,
                                    const KVL::CString& filterDir) {
    // A folder's own files only: "/queue" must not claim "/queue2/x.eml".
    auto below = [&path](const KVL::CString& folder) {
        unsigned n = folder.GetLength();
        if (n == 0 || path.GetLength() <= n || !path.StartsWith(folder)) return false;
        return folder[n - 1] == '/' || path[n] == '/';
    };
    if (below(queueDir)) return queueDir;
    if (below(filterDir)) return filterDir;
    return KVL::CString();
}

void CQueueThread::ScanFolder(const KVL::CString& folder, KVL::CStringList& jobs) {
    KVL::CString pattern = KVL::CFile::CombinePath("*.eml", folder);
    try {
        KVL::CFileFind find(pattern);
        while (find.FindNext()) {
            if (find.IsDirectory() || find.GetFileSize() == 0) continue;
            jobs.AddTail(KVL::CFile::CombinePath(find.GetFileName(), folder));
        }
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Log(7, "KVL::CFileFind failed: path = %s, liberror = %d, syserror = %s", pattern.GetBuffer(),
                             e.GetLibError(), e.DescribeError().c_str());
    }
}

void CQueueThread::Run() {
    KVL::CConfigFile& config = KVL::GetConfig();
    KVL::CString queueDir = config.GetPath("QueueDir", Defaults::kQueueFolder);
    KVL::CString filterDir = config.GetPath("FilterDir", Defaults::kFilteredFolder);
    // Set by the last stop; a stop asked since this start has set the stop event too, and
    // no script is started after that.
    m_programStop.Reset();
    ScanFolder(queueDir, m_jobs);

    while (ShouldRun()) {
        while (m_service.IsPaused() && m_service.IsRunning() && ShouldRun()) m_evStop.Wait(500);
        if (!ShouldRun()) break;
        if (m_jobs.IsEmpty()) {
            m_failures.Poll();
            m_evStop.Wait(1000);
            continue;
        }
        bool async = config.GetInt("Scripts.Execution.Parallel", 0) != 0;
        ProcessJobs(queueDir, filterDir, async);
    }
    // Jobs still listed are lost with the process; their files are found again by the
    // start-up scan of the next start.
}

void CQueueThread::ProcessJobs(const KVL::CString& queueDir, const KVL::CString& filterDir, bool async) {
    while (ShouldRun()) {
        KVL::CString path;
        {
            KVL::CAutoLock lock(m_jobs);
            if (m_jobs.IsEmpty()) return;
            path = m_jobs.GetHead();
            m_jobs.RemoveAt(0);
        }
        KVL::CString folder = FolderOf(path, queueDir, filterDir);
        if (folder.IsEmpty()) {
            KVL::GetLogger().Warning("got strange path \"%s\" from m_QueueJobs", path.GetBuffer());
            continue;
        }
        // A file or program that fails (memory short, a lock) costs this job, not the
        // thread: the next job is run, the failure told once while it lasts.
        m_failures.Run(path, [&] { RunNewMailScript(folder, path, async, kNewMailScriptTimeLimit, &m_programStop); });
    }
}
