// The local agent: queue scan, delivery of one queue file, intercept copies.
#include "LocalAgent.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <set>
#include <unordered_set>
#include <vector>
#include <cstring>

#include <cerrno>
#include <utility>
#include <ctime>
#include <string>

#include "DeferralReason.h"
#include "DeliveryPrograms.h"
#include "ParkedMail.h"
#include "ReplyJob.h"
#include "RetryPace.h"
#include "common/AccountMailbox.h"
#include "common/AccountRemoval.h"
#include "common/Address.h"
#include "common/Aliases.h"
#include "common/Defaults.h"
#include "common/ExceptionLog.h"
#include "common/MailFilter.h"
#include "common/MailHlpr.h"
#include "common/Users.h"
#include "kvl/CConfigFile.h"
#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CFileFind.h"
#include "kvl/CLogger.h"
#include "kvl/CMutex.h"
#include "kvl/CRealClock.h"
#include "kvl/CService.h"
#include "smtpclient/SMTPSendThread.h"

namespace {

const char* const kSource = "LocalAgent";

KVL::CConfigFile& Config() { return KVL::GetConfig(); }

KVL::CString ConfigPath(const char* key, const char* def) { return Config().GetPath(key, def); }

// Scripts.Execution.Parallel (older: AsyncScripts): non-zero starts programs without
// waiting for them.
bool IsAsyncMode() { return Config().GetInt("Scripts.Execution.Parallel", "AsyncScripts", 1) != 0; }

KVL::CString Lower(KVL::CString text) {
    text.MakeLower();
    return text;
}

// Where a recipient's copy goes: a local one is replaced by its final target (an account,
// or an address elsewhere it is forwarded to); one elsewhere stays as it is.
KVL::CString ResolveTarget(const KVL::CString& recipient) {
    return IsLocalAddress(recipient) ? ResolveRecipient(Lower(recipient)) : recipient;
}

// An account whose folder is no more (removed, its folder renamed away under its lock, while
// the mail was on the way), also when an account of the same name was made meanwhile: the
// mail is refused as for an unknown account, never kept for a later try that would store
// it into the new one. Only a spool folder that is gone itself keeps the mail.
bool IsRemovedAccount(const CAccountMailbox& mailbox) {
    struct stat st {};
    return mailbox.IsGone() && ::stat(GetUsers().GetSpoolFolder(), &st) == 0;
}

CLocalAgent::Outcome RefuseRemovedAccount(const KVL::CString& recipient) {
    CDeferralReason::Refuse("5.1.1", "no mailbox here for <%s>", recipient.GetBuffer());
    return CLocalAgent::Outcome::failed;
}

const char* FirstRecipient(const CMail& mail) {
    static thread_local KVL::CString first;
    first = mail.m_lstRecipients.IsEmpty() ? KVL::CString() : mail.m_lstRecipients.GetHead();
    return first.GetBuffer();
}

}  // namespace

CLocalAgent::CLocalAgent()
    : KVL::CThread(false), m_pQueueMonitor(nullptr), m_lstStrange(false), m_nCounter(0),
      m_nScans(0), m_bLockRetryPending(false), m_bQueueChanged(false) {
    m_strQueueDir = ConfigPath("QueueDir", Defaults::kQueueFolder);
    m_strSpoolDir = ConfigPath("SpoolDir", Defaults::kSpoolFolder);
    m_strErrorDir = ConfigPath("ErrorDir", Defaults::kErrorFolder);
    m_strFilterDir = ConfigPath("FilterDir", Defaults::kFilteredFolder);
    m_strOutgoingDir = ConfigPath("OutgoingDir", Defaults::kOutgoingFolder);
    m_strInterceptDir = ConfigPath("InterceptDir", Defaults::kInterceptedFolder);
    m_lstIntercept.Load(KVL::CFile::CombinePath(ConfigPath("InterceptAddressesFile", "intercept_addresses"),
                                                KVL::CConfigFile::GetConfigFolder()));
    m_localHost.Resolve();
    // Without a watch the monitor compares the folder's times, so an idle queue is never
    // listed; only mail files count.
    m_pQueueMonitor = new KVL::CFileChangeMonitor(m_strQueueDir, ".eml");
}

CLocalAgent::~CLocalAgent() {
    // Normally Run has ended them; after a terminated agent thread they are stopped here,
    // before anything they use goes away.
    m_lanes.Close();
    for (auto& worker : m_workers)
        if (!worker->Stop()) worker->Terminate();
    m_workers.clear();
    delete m_pQueueMonitor;
}

int CLocalAgent::GetWorkerCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int processors = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(processors, kMinWorkers, kMaxWorkers);
}

void CLocalAgent::ReloadInterceptList() {
    if (m_lstIntercept.IsModified()) m_lstIntercept.ReloadIfModified();
}

bool CLocalAgent::IsServicePaused() {
    KVL::CService* service = KVL::CService::FindInstance();
    return service != nullptr && service->IsPaused() && service->IsRunning();
}

bool CLocalAgent::SleepWhileRunning(int milliseconds) { return !m_evStop.Wait(static_cast<KVL::DWORD>(milliseconds)); }

bool CLocalAgent::WaitForQueueChange(int milliseconds) {
    // Short steps, so that a new mail is taken at once rather than after the whole pause.
    for (int waited = 0; waited < milliseconds; waited += kQueuePollMilliseconds) {
        if (m_pQueueMonitor->HasChanged()) {
            m_bQueueChanged = true;
            return true;
        }
        if (!SleepWhileRunning(kQueuePollMilliseconds)) return false;
    }
    return false;
}

void CLocalWorker::Run() { m_agent.ServeLanes(); }

void CLocalAgent::OnStop() { m_lanes.Close(); }

void CLocalAgent::StartWorkers() {
    int count = GetWorkerCount();
    for (int i = 1; i <= count; ++i) {
        auto worker = std::make_unique<CLocalWorker>(*this);
        if (!worker->Start()) {
            KVL::GetLogger().Error("could not start local delivery worker %d, error 0x%08X", i,
                                   static_cast<unsigned>(KVL::ErrnoToSystemError(errno)));
            continue;
        }
        m_workers.push_back(std::move(worker));
    }
}

void CLocalAgent::StopWorkers() {
    // Each worker finishes the mail in hand; none is cut off in the middle of a delivery.
    m_lanes.Close();
    for (auto& worker : m_workers) {
        while (!worker->WaitFinished(500)) {
        }
        worker->Stop();
    }
    m_workers.clear();
}

void CLocalAgent::SweepAccounts() {
    CAccountRemoval::SweepLeftovers(GetUsers().GetSpoolFolder());
    try {
        KVL::CFileFind find(KVL::CFile::CombinePath("*", GetUsers().GetSpoolFolder()));
        while (find.FindNext() && IsRunning()) {
            KVL::CString name = find.GetFileName();
            if (!find.IsDirectory() || !IsValidAccountName(name)) continue;
            CAccountMailbox mailbox(GetUsers().GetAccountFolder(name));
            if (mailbox.Open()) RemoveStaleFiles(mailbox, name);
        }
    } catch (const KVL::CException&) {
        // No spool folder yet: nothing was left in it.
    }
}

void CLocalAgent::RemoveStaleFiles(CAccountMailbox& mailbox, const KVL::CString& account) {
    std::int64_t now = KVL::CTime::GetSteadySeconds();
    {
        std::lock_guard<std::mutex> guard(m_mxFiles);
        auto last = m_staleChecks.find(account.GetBuffer());
        if (last != m_staleChecks.end() && now - last->second < kStaleTempSeconds) return;
        m_staleChecks[account.GetBuffer()] = now;
    }
    for (const KVL::CString& name : mailbox.RemoveStaleHidden(kStaleTempSeconds))
        KVL::GetLogger().Warning("removed \"%s\", left behind by an interrupted delivery",
                                 KVL::CFile::CombinePath(name, mailbox.GetFolder()).GetBuffer());
}

void CLocalAgent::Run() {
    KVL::GetLogger().Notice("local delivery agent (id %04X) started", GetThreadId());
    m_scanFailures.Run(nullptr, [this] { SweepAccounts(); });
    StartWorkers();
    while (IsRunning()) {
        while (IsServicePaused() && IsRunning()) SleepWhileRunning(500);
        if (!IsRunning()) break;
        // The queue folder itself failed (removed, unreadable): the agent waits for it.
        m_scanFailures.Run(m_strQueueDir, [this] {
            ScanQueue();
            // Delivered mail whose queue files could not be removed goes once it can.
            m_pServed->Sweep(KVL::CTime::GetSteadySeconds());
        });
        // Deliveries that went well for the hold time end their episode, however few came.
        m_deliveryFailures.Poll();
        // Without a worker the agent's own thread delivers.
        std::string name;
        while (m_workers.empty() && IsRunning() && m_lanes.Take(name, 0)) DeliverAndFinish(name);
        if (IsRunning())
            WaitForQueueChange(m_settle.GetWatchedCount() > 0 ? CQueueSettle::kWriterPollMilliseconds : 1000);
    }
    StopWorkers();
    KVL::GetLogger().Notice("local delivery agent (id %04X) stopped", GetThreadId());
}

void CLocalAgent::ServeLanes() {
    std::string name;
    while (IsRunning()) {
        if (IsServicePaused()) {
            SleepWhileRunning(500);
            continue;
        }
        if (m_lanes.Take(name, 500)) DeliverAndFinish(name);
    }
}

bool CLocalAgent::ScanQueue() {
    // The folder's change notice starts a listing; so does a mail left behind because its
    // lock could not be had, and, as a safety net, the passing of kFullRescanSeconds.
    bool changed = m_pQueueMonitor->HasChanged() || m_bQueueChanged;
    m_bQueueChanged = changed;  // kept until a listing takes it
    bool listedLately = std::chrono::steady_clock::now() - m_lastListing <
                        std::chrono::milliseconds(kBacklogListingMilliseconds);
    bool backlog = listedLately && m_lanes.GetCount() >= kBacklogFiles;
    std::int64_t age = (KVL::CTime::GetCurrentTime() - m_timeLastListing).GetTotalSeconds();
    std::int64_t now = KVL::CTime::GetSteadySeconds();
    bool retryDue = false;
    {
        std::lock_guard<std::mutex> guard(m_mxFiles);
        for (const auto& entry : m_retries) retryDue = retryDue || entry.second.next <= now;
    }
    bool lookDue = changed || retryDue || m_settle.IsLookDue();
    bool due = m_nScans == 0 || (lookDue && !backlog) ||
               (m_bLockRetryPending && age >= kLockRetrySeconds) || age >= kFullRescanSeconds || age < 0;
    // A folder put in place of the queue meanwhile may be another agent's: listed only once held.
    if (due && m_pClaims != nullptr && !m_pClaims->Confirm("queue", m_strQueueDir)) return false;
    if (due) {
        m_bQueueChanged = false;
        m_bLockRetryPending = false;
        m_timeLastListing = KVL::CTime::GetCurrentTime();
        m_lastListing = std::chrono::steady_clock::now();
        std::vector<std::string> names;
        std::unordered_set<std::string> found;  // full paths: a backlog is checked in one pass
        KVL::CFileFind find(KVL::CFile::CombinePath("*.eml", m_strQueueDir));
        KVL::CStringList strange(false);
        std::vector<std::string> empty;
        while (find.FindNext()) {
            KVL::CString name = find.GetFileName();
            // A link at a queue name could hand the agent any file it can read; a FIFO
            // would stall it; a folder is no mail. Such entries stay where they are, told once.
            if (find.IsDirectory() || !find.IsRegular()) {
                strange.AddTail(name);
                if (!m_lstStrange.Contains(name))
                    KVL::GetLogger().Warning(find.IsDirectory() ? "queue entry \"%s\" is a folder, skipped"
                                                                : "queue entry \"%s\" is no regular file, skipped",
                                             KVL::CFile::CombinePath(name, m_strQueueDir).GetBuffer());
                continue;
            }
            (find.GetFileSize() == 0 ? empty : names).emplace_back(name.GetBuffer());
            found.insert(KVL::CFile::CombinePath(name, m_strQueueDir).GetBuffer());
        }
        m_lstStrange.RemoveAll();
        m_lstStrange.Append(strange);
        // Queue file names begin with the time they were written: in name order, the mails
        // of one account are stored in the order they came.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) Enqueue(name.c_str());
        for (const std::string& name : empty) ParkEmptyFile(m_settle, name.c_str(), m_strQueueDir, m_strErrorDir, "queue");
        names.insert(names.end(), empty.begin(), empty.end());
        std::sort(names.begin(), names.end());
        m_settle.Keep(names);
        std::lock_guard<std::mutex> guard(m_mxFiles);
        for (auto it = m_retries.begin(); it != m_retries.end();) {
            if (found.count(KVL::CFile::CombinePath(it->first.c_str(), m_strQueueDir).GetBuffer()) != 0) ++it;
            else it = m_retries.erase(it);
        }
    }
    ++m_nScans;
    return true;
}

void CLocalAgent::Enqueue(const KVL::CString& name) {
    // In this order: a worker records a file as delivered or deferred before it lets go
    // of it in the lanes, so a file the lanes no longer hold is found in those records.
    if (m_lanes.Holds(name.GetBuffer())) return;
    KVL::CString path = KVL::CFile::CombinePath(name, m_strQueueDir);
    if (m_pServed->IsServed(path) || IsWaitingForRetry(name)) return;
    // A file still being written (copied in by hand) is taken once it is whole.
    if (m_settle.Look(name.GetBuffer(), path.GetBuffer()) != CQueueSettle::State::still) return;
    bool gone = false;
    std::vector<std::string> accounts = ListAccounts(path, gone);
    if (!gone) m_lanes.Add(name.GetBuffer(), accounts);
}

std::vector<std::string> CLocalAgent::ListAccounts(const KVL::CString& path, bool& gone) {
    // Only the order of deliveries depends on this reading: the worker reads the file
    // again under its lock, and the account lock guards each mailbox.
    std::vector<std::string> accounts;
    CMail mail;
    try {
        KVL::CFile file;
        file.Open(path, KVL::CFile::typeBinary | KVL::CFile::modeRead | KVL::CFile::modeRegularOnly, 0600);
        if (!mail.Read(file, true)) return accounts;
    } catch (const KVL::CException&) {
        gone = !KVL::CFile::Exists(path);
        return accounts;
    }
    for (int i = 0; i < mail.m_lstRecipients.GetCount(); ++i) {
        KVL::CString target = ResolveTarget(mail.m_lstRecipients.GetAt(i));
        if (IsLocalAddress(target)) accounts.emplace_back(Lower(target).GetBuffer());
    }
    return accounts;
}

bool CLocalAgent::IsWaitingForRetry(const KVL::CString& name) {
    std::lock_guard<std::mutex> guard(m_mxFiles);
    auto retry = m_retries.find(name.GetBuffer());
    return retry != m_retries.end() && retry->second.next > KVL::CTime::GetSteadySeconds();
}

CLocalAgent::Outcome CLocalAgent::DeliverTaken(const KVL::CString& name) {
    KVL::CString path = KVL::CFile::CombinePath(name, m_strQueueDir);
    Outcome outcome = Outcome::kept;
    CDeferralReason::Clear();
    if (m_deliveryFailures.Run(path, [&] { outcome = Settle(name, path, DeliverFile(path)); })) return outcome;
    // What failed beyond the delivery's outcome (a lock or file that cannot be used, memory
    // short) puts the mail off as a passing failure does: it waits its retry time.
    try {
        Defer(name, path);
    } catch (const KVL::CException& e) {
        m_deliveryFailures.Failed(path, e);
    }
    return Outcome::deferred;
}

CLocalAgent::Outcome CLocalAgent::Settle(const KVL::CString& name, const KVL::CString& path, Outcome outcome) {
    switch (outcome) {
        case Outcome::failed:
        case Outcome::unreadable: {
            const std::string& reason = CDeferralReason::Get();
            KVL::GetLogger().Error("delivering mail '%s' failed, placing in error: %s", path.GetBuffer(),
                                   reason.empty() ? "the mail could not be delivered" : reason.c_str());
            ParkAndReport(name, path, reason.c_str(), false, outcome == Outcome::failed);
            break;
        }
        case Outcome::deferred:
            Defer(name, path);
            break;
        case Outcome::done: {
            std::lock_guard<std::mutex> guard(m_mxFiles);
            m_retries.erase(name.GetBuffer());
            m_pAges->Forget(name);
        }
            // Removed as soon as it is served: a crash then repeats at most the mails
            // in hand, not every mail served since the listing.
            RemoveDelivered(path);
            break;
        case Outcome::kept:
            break;
    }
    return outcome;
}

void CLocalAgent::DeliverAndFinish(const std::string& name) {
    Outcome outcome = DeliverTaken(name.c_str());
    m_lanes.Finish(name);
    // Set once the lanes let go of it, so that the next listing finds the file left in the
    // queue (a busy lock) and puts it back; so is a new file under the same name, queued
    // while this one was in hand (the listing passed it over).
    bool requeued = (outcome == Outcome::done || outcome == Outcome::failed || outcome == Outcome::unreadable) &&
                    KVL::CFile::Exists(KVL::CFile::CombinePath(name.c_str(), m_strQueueDir));
    if (outcome == Outcome::kept || requeued) m_bLockRetryPending = true;
}

void CLocalAgent::ParkAndReport(const KVL::CString& name, const KVL::CString& path, const char* reason, bool givenUp,
                                bool report) {
    {
        std::lock_guard<std::mutex> guard(m_mxFiles);
        m_retries.erase(name.GetBuffer());
        m_pAges->Forget(name);
    }
    // A mail parked earlier under the same name stays: this one gets a number.
    KVL::CString parked = ParkInErrorFolder(path, name, m_strErrorDir);
    if (parked != KVL::CFile::CombinePath(name, m_strErrorDir))
        KVL::GetLogger().Warning("mail '%s' placed in error as \"%s\"", path.GetBuffer(), parked.GetBuffer());
    if (!report) return;
    const std::string& status = CDeferralReason::GetStatus();
    ReportParkedMail(parked, reason, status.empty() ? "5.0.0" : status.c_str(), m_strErrorDir, givenUp);
}

void CLocalAgent::Defer(const KVL::CString& name, const KVL::CString& path) {
    // The queue file's time is when the mail was queued: a rewrite keeps it. From its first
    // deferral on its age is real time (CMailAges): a clock stepped forward ages no mail.
    std::int64_t age = 0;
    try {
        KVL::CFileStatus status;
        KVL::CFile::GetStatus(path, status);
        std::int64_t boot = KVL::CClockReading::BootSeconds();
        age = boot - m_pAges->BornAt(name, status.m_timeModified.GetTime(), KVL::CTime().GetTime(), boot);
    } catch (const KVL::CFileException&) {
        return;  // gone meanwhile
    }
    int maxAge = Config().GetInt("Delivery.Local.MaxAge", RetryPace::kDefaultMaxAgeSeconds);
    if (age >= maxAge) {
        KVL::GetLogger().Error("delivering mail '%s' failed for %lld seconds, placing in error", path.GetBuffer(),
                               static_cast<long long>(age));
        const std::string& lastError = CDeferralReason::Get();
        KVL::CString reason;
        reason.Format("not delivered within %lld seconds, the longest a mail is kept for another try%s%s",
                      static_cast<long long>(age), lastError.empty() ? "" : "; the last error: ", lastError.c_str());
        ParkAndReport(name, path, reason, true);
        return;
    }
    int delay = 0;
    {
        std::lock_guard<std::mutex> guard(m_mxFiles);
        Retry& retry = m_retries[name.GetBuffer()];
        retry.delay = RetryPace::NextWait(retry.delay);
        retry.next = KVL::CTime::GetSteadySeconds() + retry.delay;
        delay = retry.delay;
    }
    KVL::GetLogger().Warning("delivering mail '%s' deferred, next try in %d seconds", path.GetBuffer(), delay);
}

CLocalAgent::Outcome CLocalAgent::DeliverFile(const KVL::CString& path) {
    CMail mail;
    {
        // Taken here first so that a busy lock (a writer still at work) is told apart from
        // a mail that cannot be read; the load takes the same lock again.
        KVL::CMutex lock(CMessage::MakeLockName(path));
        if (!lock.Lock(CMessage::kLockTimeout)) {
            KVL::GetLogger().Warning("Looks like lock on file \"%s\" failed, retrying later!\n", path.GetBuffer());
            return Outcome::kept;
        }
        errno = 0;
        // The body stays in the file: every copy is written from there in pieces.
        bool loaded = mail.LoadKeepingBody(path);
        int err = errno;
        lock.Unlock();
        if (!loaded && mail.IsHeaderTooLarge()) {
            // Parked as it is: its sender cannot be read without holding the block.
            CDeferralReason::Refuse("5.3.4", "its header block is larger than %zu bytes", CMessage::kMaxHeaderBlockRead);
            return Outcome::unreadable;
        }
        if (!loaded) {
            if (err == ENOENT) return Outcome::kept;  // taken away meanwhile (another agent, an administrator)
            KVL::GetLogger().Error("error in %s:%d, errno=%d file=\"%s\"\n", kSource, 226, err, path.GetBuffer());
            CDeferralReason::Note("the queue file could not be read: %s", std::strerror(err));
            return IsPassingReadError(err) ? Outcome::deferred : Outcome::failed;
        }
    }
    // A NUL would cut an address short and hide the recipients after it.
    if (mail.HasBrokenEnvelope()) {
        CDeferralReason::Refuse("5.6.0", "its envelope (X-Envelope-To or X-Envelope-From) holds a control byte");
        return Outcome::failed;
    }
    // Recipients served at an earlier try whose queue file could not be rewritten without
    // them are not served again.
    if (!LeaveOutServed(mail, path)) return Outcome::done;
    if (mail.m_lstRecipients.IsEmpty()) {
        KVL::GetLogger().Error("no receivers found in mail");
        CDeferralReason::Refuse("5.1.3", "the mail names no envelope recipient (X-Envelope-To)");
        return Outcome::failed;
    }
    bool async = IsAsyncMode();

    // Content filter: the whole mail, with all its recipients, goes to the filter folder.
    KVL::CString entry;
    bool filter = Config().GetInt("FilterContent", 1) != 0 && !GetMailFilter().IsEmpty();
    if (filter && !mail.LoadBody()) return Outcome::deferred;
    if (filter && MatchMailFilterInMessage(mail, entry)) {
        KVL::CString name = MakeFilterName();
        KVL::CString target = KVL::CFile::CombinePath(name, m_strFilterDir);
        if (!mail.SaveNew(target, CMessage::modeEnvelope)) {
            KVL::GetLogger().Error("error in %s:%d, errno=%d file=\"%s\" msgid=<%s> from=<%s> to=<%s>\n", kSource, 247,
                                   errno, target.GetBuffer(), mail.m_strMessageID.GetBuffer(),
                                   mail.m_strEnvelopeFrom.GetBuffer(), FirstRecipient(mail));
            CDeferralReason::Note("it could not be stored in the filter folder: %s", std::strerror(errno));
            return Outcome::deferred;
        }
        KVL::GetLogger().Warning("mail <%s> from <%s> to <%s> has been filtered due to \"%s\"",
                                 mail.m_strMessageID.GetBuffer(), mail.m_strEnvelopeFrom.GetBuffer(),
                                 FirstRecipient(mail), entry.GetBuffer());
        RunNewMailHook(m_strFilterDir, name, async);
        return Outcome::done;
    }

    KVL::CString sender = Lower(mail.m_strEnvelopeFrom);
    if (!sender.IsEmpty() && m_lstIntercept.Contains(sender)) InterceptMail(mail, sender, "sent");

    // Every recipient is tried: one that fails does not hold up the others.
    // Each kept in one block of text: a file may name 100,000 recipients.
    CHeaderLines deferred, refused, invalid, served;
    std::string refusal, refusalStatus;  // why the last refused recipient was refused
    bool servedAny = false;
    // Taken out of the mail: each recipient's copy of it is made without them, or a file
    // naming 100,000 would copy them 100,000 times.
    CHeaderLines recipients = std::move(mail.m_lstRecipients);
    mail.m_lstRecipients.RemoveAll();
    // A recipient whose delivery failed beyond its outcome (a lock or file that cannot be
    // used, memory short) waits like a deferred one; the failure goes on to the caller once
    // the recipients served are recorded, so that none of them is served again.
    std::exception_ptr failure;
    for (int i = 0; i < recipients.GetCount(); ++i) {
        const KVL::CString& recipient = recipients.GetAt(i);
        Outcome outcome = Outcome::deferred;
        try {
            outcome = DeliverRecipient(mail, recipient, async, invalid);
        } catch (const KVL::CException&) {
            failure = std::current_exception();
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        switch (outcome) {
            case Outcome::deferred:
                deferred.AddTail(recipient);
                break;
            case Outcome::failed:
                refused.AddTail(recipient);
                refusal = CDeferralReason::Get();
                refusalStatus = CDeferralReason::GetStatus();
                break;
            default:
                served.AddTail(recipient);
                servedAny = true;
                break;
        }
    }
    // One line per mail, however many recipients it names.
    if (invalid.GetCount() == 1)
        KVL::GetLogger().Error("recipient in mail <%s> from <%s> to <%s> not valid", mail.m_strMessageID.GetBuffer(),
                               mail.m_strEnvelopeFrom.GetBuffer(), invalid.GetHead().GetBuffer());
    else if (invalid.GetCount() > 1)
        KVL::GetLogger().Error("%d recipients in mail <%s> from <%s> not valid: <%s>", invalid.GetCount(),
                               mail.m_strMessageID.GetBuffer(), mail.m_strEnvelopeFrom.GetBuffer(),
                               SummariseAddresses(invalid).GetBuffer());
    if (!refused.IsEmpty()) CDeferralReason::Refuse(refusalStatus.c_str(), "%s", refusal.c_str());
    if (deferred.IsEmpty() && refused.IsEmpty()) return Outcome::done;
    // Nothing served and one kind of failure: the file stays as it is, queued or in error.
    if (!servedAny && refused.IsEmpty()) {
        if (failure) std::rethrow_exception(failure);
        return Outcome::deferred;
    }
    if (!servedAny && deferred.IsEmpty()) return Outcome::failed;
    // Lists no longer needed go before the report of the refused ones reads their copy.
    recipients = CHeaderLines();
    invalid = CHeaderLines();
    Outcome outcome = KeepUnserved(mail, path, deferred, refused, served);
    if (failure) std::rethrow_exception(failure);
    return outcome;
}

CLocalAgent::Outcome CLocalAgent::KeepUnserved(const CMail& mail, const KVL::CString& path, CHeaderLines& deferred,
                                               const CHeaderLines& refused, const CHeaderLines& served) {
    bool parked = false;  // the refused ones, with their report
    const char* slash = std::strrchr(path.GetBuffer(), '/');
    KVL::CString name = slash ? KVL::CString(slash + 1) : path;
    if (!refused.IsEmpty()) {
        // The error folder gets a copy for the refused recipients only: sent back to the
        // queue, it does not repeat the recipients already served. A mail parked earlier
        // under the same name stays.
        KVL::CString target;
        bool saved = false;
        {
            // Let go before the report, which reads the parked copy again.
            CMail rest(mail);
            rest.SetRecipients(refused);
            for (int attempt = 0; attempt < 100 && !saved; ++attempt) {
                target = FreeErrorPath(name, m_strErrorDir);
                saved = !target.IsEmpty() && rest.SaveNew(target, CMessage::modeEnvelope);
                if (!saved && (target.IsEmpty() || !KVL::CFile::Exists(target))) break;
            }
        }
        KVL::CString reason = CDeferralReason::Get().c_str();
        KVL::CString status = CDeferralReason::GetStatus().c_str();
        if (saved) {
            parked = true;
            KVL::GetLogger().Error("delivering mail '%s' failed for <%s>, placing in error: %s", path.GetBuffer(),
                                   SummariseAddresses(refused).GetBuffer(), reason.GetBuffer());
            ReportParkedMail(target, reason, status.IsEmpty() ? "5.0.0" : status.GetBuffer(), m_strErrorDir);
        } else {
            // They stay queued with the deferred ones rather than be lost.
            KVL::GetLogger().Error("could not write \"%s\", <%s> stay in the queue", target.GetBuffer(),
                                   SummariseAddresses(refused).GetBuffer());
            for (CHeaderLines::CIterator it(refused); it.HasNext(); it.Advance()) deferred.AddTail(it.Current());
        }
    }
    if (deferred.IsEmpty()) return Outcome::done;
    // The queue file is replaced in one step by one that names only the recipients still
    // to serve; it keeps its time, from which its age is counted.
    CMail rest(mail);
    rest.SetRecipients(deferred);
    struct stat queued {};
    bool hasTime = ::stat(path, &queued) == 0;
    if (!rest.Save(path, CMessage::modeEnvelope)) {
        // Recorded apart from the file instead, so that the next try leaves them out.
        std::vector<std::string> done;
        for (CHeaderLines::CIterator it(served); it.HasNext(); it.Advance()) done.emplace_back(it.Current());
        for (CHeaderLines::CIterator it(refused); parked && it.HasNext(); it.Advance()) done.emplace_back(it.Current());
        if (m_pServed->AddRecipients(path, done))
            KVL::GetLogger().Error("could not record the recipients left in \"%s\": the %zu served are recorded as "
                                   "served, and left out of its next try",
                                   path.GetBuffer(), done.size());
        else
            KVL::GetLogger().Error("could not record the recipients left in \"%s\"", path.GetBuffer());
        CDeferralReason::Note("the recipients left could not be recorded in the queue file");
        return Outcome::deferred;
    }
    m_pServed->Forget(path);
    if (hasTime) {
        struct timespec times[2] = {queued.st_atim, queued.st_mtim};
        ::utimensat(AT_FDCWD, path, times, 0);
    }
    KVL::GetLogger().Info("mail '%s' keeps <%s> to deliver", path.GetBuffer(), SummariseAddresses(deferred).GetBuffer());
    return Outcome::deferred;
}

CLocalAgent::Outcome CLocalAgent::DeliverRecipient(const CMail& mail, const KVL::CString& recipient, bool async,
                                                   CHeaderLines& invalid) {
    // A recipient that is no valid address (a quoted local part that needs its quotes, as
    // "john doe"@x) names no one here: not the catch-all of its domain, not a local name.
    if (!IsValidAddress(recipient)) {
        invalid.AddTail(recipient);
        CDeferralReason::Refuse("5.1.3", "<%s> is no valid address", recipient.GetBuffer());
        return Outcome::failed;
    }
    CMail copy(mail);
    copy.SetRecipients(recipient);
    KVL::CString recipientName = MakeRecipientName();
    if (Config().GetInt("Header.Received.Create", 1) != 0) AddReceivedHeader(copy, recipient);

    KVL::CString target = ResolveTarget(recipient);
    if (IsLocalAddress(target)) {
        Outcome stored = DeliverToAccount(copy, target, recipient, recipientName);
        if (stored != Outcome::done) return stored;
    } else {
        if (!IsValidAddress(target)) {
            invalid.AddTail(recipient);
            if (target.IsEmpty())
                CDeferralReason::Refuse("5.1.1", "no mailbox here for <%s>", recipient.GetBuffer());
            else
                CDeferralReason::Refuse("5.1.3", "<%s> leads to \"%s\", which is no valid address", recipient.GetBuffer(),
                                        target.GetBuffer());
            return Outcome::failed;
        }
        if (target != recipient) RewriteForwarded(copy, recipient);
        copy.SetRecipients(target);
        // A taken name is never overwritten: the next name is tried instead.
        KVL::CString outgoing = KVL::CFile::CombinePath(recipientName, m_strOutgoingDir);
        bool saved = false;
        for (int attempt = 0; attempt < 100 && !saved; ++attempt) {
            if (attempt > 0) {
                recipientName = MakeRecipientName();
                outgoing = KVL::CFile::CombinePath(recipientName, m_strOutgoingDir);
            }
            errno = 0;
            saved = copy.SaveNew(outgoing, CMessage::modeEnvelope);
            if (!saved && (errno == EFBIG || !KVL::CFile::Exists(outgoing))) break;
        }
        if (!saved && errno == EFBIG) return RefuseHeaderBlock();
        if (!saved) {
            KVL::GetLogger().Error("error in %s:%d, errno=%d file=\"%s\" msgid=<%s> from=<%s> to=<%s>\n", kSource,
                                   306, errno, outgoing.GetBuffer(), copy.m_strMessageID.GetBuffer(),
                                   copy.m_strEnvelopeFrom.GetBuffer(), target.GetBuffer());
            CDeferralReason::Note("the copy for <%s> could not be put into the outgoing folder: %s",
                                  target.GetBuffer(), std::strerror(errno));
            return Outcome::deferred;
        }
        KVL::GetLogger().Info("mail <%s> from <%s> to <%s> saved in outgoing", copy.m_strMessageID.GetBuffer(),
                              copy.m_strEnvelopeFrom.GetBuffer(), target.GetBuffer());
        if (Config().GetInt("AutoTransport", 1) == 0) RunNewMailHook(m_strOutgoingDir, recipientName, async);
    }

    if (!target.IsEmpty()) {
        KVL::CString lowered = Lower(target);
        if (m_lstIntercept.Contains(lowered)) InterceptMail(copy, lowered, "received");
    }
    return Outcome::done;
}

CLocalAgent::Outcome CLocalAgent::RefuseHeaderBlock() {
    // The copy with this agent's lines would not be read again: refused, so that the
    // sender hears of it, rather than left to be parked unread.
    CDeferralReason::Refuse("5.3.4", "its header block would be larger than %zu bytes", CMessage::kMaxHeaderBlockRead);
    return Outcome::failed;
}

CLocalAgent::Outcome CLocalAgent::DeliverToAccount(CMail& copy, const KVL::CString& account,
                                                   const KVL::CString& recipient, const KVL::CString& recipientName) {
    // Spelt as every other writer of the account spells it: the account lock is named after it.
    KVL::CString folder = GetUsers().GetAccountFolder(account);
    CAccountMailbox mailbox(folder);
    if (!IsValidAccountName(account)) {
        KVL::GetLogger().Error("couldn't load account config: %s (error=%s)", mailbox.GetConfigPath().GetBuffer(),
                               KVL::DescribeErrno(ENOENT).c_str());
        CDeferralReason::Refuse("5.1.1", "no mailbox here for <%s>", recipient.GetBuffer());
        return Outcome::failed;
    }
    // A missing or unreadable "config" passes once the administrator mends it; making one
    // here would start NextUID again at 1.
    if (!mailbox.Open()) {
        KVL::GetLogger().Error("couldn't load account config: %s (error=%s)", mailbox.GetConfigPath().GetBuffer(),
                               KVL::DescribeErrno(mailbox.GetError()).c_str());
        if (IsRemovedAccount(mailbox)) return RefuseRemovedAccount(recipient);
        CDeferralReason::Note("the mailbox of <%s> could not be opened: %s", recipient.GetBuffer(),
                              std::strerror(mailbox.GetError()));
        return Outcome::deferred;
    }
    RemoveStaleFiles(mailbox, account);
    KVL::CConfigFile& keys = mailbox.GetConfig();
    bool async = IsAsyncMode();
    bool saveEnvelope = keys.GetInt("SaveEnvelope", 0) != 0;
    bool runSpamFilter = keys.GetInt("RunKelvoran", 0) != 0;
    bool runReply = keys.GetInt("RunDuviz", 0) != 0;
    KVL::CString replyTemplate = keys.GetPath("RunDuvizTemplate", "");
    // The reply program needs the envelope.
    int mode = saveEnvelope || runReply ? CMessage::modeEnvelope : CMessage::modeReturnPath;

    // The spam filter sees the mail before any reader can: it may rewrite the file, and a
    // mail client must never fetch it half rewritten.
    CAccountMailbox::BeforeVisible filter;
    if (runSpamFilter)
        filter = [&](const char* hidden) {
            SpamVerdict verdict = RunSpamFilter(hidden, folder);
            if (verdict == SpamVerdict::spam)
                KVL::GetLogger().Info("mail <%s> to <%s> judged spam", copy.m_strMessageID.GetBuffer(),
                                      recipient.GetBuffer());
            return verdict != SpamVerdict::stopped;
        };
    unsigned uid = 0;
    KVL::CString path;
    bool stored = mailbox.AddMail([&](KVL::CFile& file) { return copy.Write(file, mode); }, filter, uid, path);
    if (!stored && mailbox.GetError() == EFBIG) return RefuseHeaderBlock();
    // Cut off unjudged by a stop: delivered at the next try, never unfiltered.
    if (!stored && mailbox.GetError() == ECANCELED) {
        CDeferralReason::Note("the spam filter was cut off: the agent stops");
        return Outcome::deferred;
    }
    if (!stored) {
        KVL::GetLogger().Error("error in %s:%d, errno=%d file=\"%s\" msgid=<%s> from=<%s> to=<%s>\n", kSource, 371,
                               mailbox.GetError(), path.GetBuffer(), copy.m_strMessageID.GetBuffer(),
                               copy.m_strEnvelopeFrom.GetBuffer(), recipient.GetBuffer());
        if (IsRemovedAccount(mailbox)) return RefuseRemovedAccount(recipient);
        // A full disk, an unwritable folder, an I/O error: all may pass.
        CDeferralReason::Note("the mail could not be written into the mailbox of <%s>: %s", recipient.GetBuffer(),
                              std::strerror(mailbox.GetError()));
        return Outcome::deferred;
    }
    KVL::GetLogger().Info("mail <%s> from <%s> to <%s> saved in <%s>", copy.m_strMessageID.GetBuffer(),
                          copy.m_strEnvelopeFrom.GetBuffer(), recipient.GetBuffer(), account.GetBuffer());
    // The mail is in place and NextUID saved: the programs below run without the account
    // lock, which the reply program takes for its record and a newmail.cmd may take
    // through the tools it starts; waited for under it, they would wait for the agent.
    mailbox.Close();

    KVL::CString name = CAccountMailbox::MailFileName(uid);
    if (runReply && !replyTemplate.IsEmpty()) {
        KVL::CString output = KVL::CFile::CombinePath(KVL::CString("r_") + recipientName.GetBuffer(), m_strQueueDir);
        KVL::CString templatePath = KVL::CFile::CombinePath(replyTemplate, folder);
        struct stat status {};
        if (::stat(templatePath, &status) != 0)
            KVL::GetLogger().Warning("automatic reply of account \"%s\" not sent: template \"%s\" not found",
                                     account.GetBuffer(), templatePath.GetBuffer());
        else
            RunAutoReply(path, templatePath, output, folder, async);
    }
    RunNewMailHook(folder, name, async);
    return Outcome::done;
}
