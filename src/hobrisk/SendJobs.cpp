// RunSMTPSendJobs: a fixed number of slots, each running one send job at a time.
#include "hobrisk/SendJobs.h"

#include <memory>
#include <unistd.h>
#include <vector>

#include "smtpclient/SMTPSendThread.h"

namespace {

// A send thread whose end can be polled without blocking, so that one loop can watch every slot.
class CSendJob : public CSMTPSendThread {
public:
    CSendJob(const char* path, bool deleteFile) : CSMTPSendThread(path, deleteFile) {}
    // Wait(0) checks the finished event and returns at once: true only when the job's thread has
    // signalled it.
    bool IsFinished() { return m_evFinished.Wait(0); }
};

}  // namespace

int RunSMTPSendJobs(KVL::CStringList& files, const CSendJobSettings& settings) {
    // No more slots than mails: each is a job pointer whatever the count asked for.
    int slots = settings.m_nSlots > 0 ? settings.m_nSlots : 1;
    // With 5 slots asked for and 3 files, 3 slots are made; an empty list still gets one slot, so
    // the loop runs once and ends.
    if (slots > files.GetCount()) slots = files.GetCount() > 0 ? files.GetCount() : 1;
    std::vector<std::unique_ptr<CSendJob>> jobs(static_cast<std::size_t>(slots));
    int result = 0;
    for (;;) {
        bool busy = false;
        for (auto& job : jobs) {
            // A free slot takes the head file. The file leaves the list before its job starts, so
            // a job that cannot start does not take it again in this run.
            if (job == nullptr && !files.IsEmpty()) {
                KVL::CString path = files.GetHead();
                files.RemoveAt(0);
                job = std::make_unique<CSendJob>(path, !settings.m_bKeep);
                job->m_strHeloName = settings.m_pszFqdn ? settings.m_pszFqdn : "";
                job->m_strInterface = settings.m_pszLocalHost4 ? settings.m_pszLocalHost4 : "";
                job->m_strInterface6 = settings.m_pszLocalHost6 ? settings.m_pszLocalHost6 : "";
                job->m_strSender = settings.m_pszSender ? settings.m_pszSender : "";
                job->m_strRecipient = settings.m_pszRecipient ? settings.m_pszRecipient : "";
                job->m_nTimeout = settings.m_nTimeout;
                job->m_bUseTLS = settings.m_bStartTls ? 1 : 0;
                job->m_dwProtocols = settings.m_dwProtocols;
                if (!job->Start()) {
                    // A job that cannot start leaves its file for a later run.
                    result = result < kSendStopped ? kSendStopped : result;
                    job.reset();
                    continue;
                }
            }
            if (job != nullptr) busy = true;
        }
        ::usleep(5000);
        for (auto& job : jobs) {
            if (job != nullptr && job->IsFinished()) {
                // Results combine by their maximum, so a higher-numbered failure of any job
                // outweighs 0.
                if (job->m_nResult > result) result = job->m_nResult;
                job.reset();
            }
        }
        // busy was judged before the reaping pass, so after the last jobs are reaped the loop runs
        // once more, finds every slot empty and stops.
        if (!busy && files.IsEmpty()) break;
    }
    return result;
}
