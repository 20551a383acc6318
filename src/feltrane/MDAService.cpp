// The delivery service object and the program's global objects.
#include "MDAService.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <iterator>
#include <memory>
#include <tuple>
#include <type_traits>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

#include <cerrno>
#include <cstdio>
#include <new>
#include <cstdlib>

#include "AgentClock.h"
#include "DeliveryPrograms.h"
#include "ReplyJob.h"
#include "ParkedMail.h"
#include "ReportRuns.h"
#include "RemoteAgent.h"
#include "SMTPDeliveryThread.h"
#include "Version.h"
#include "common/Aliases.h"
#include "common/Defaults.h"
#include "common/Domains.h"
#include "common/MailFilter.h"
#include "common/MailHlpr.h"
#include "common/Users.h"
#include "smtpclient/SmartHost.h"
#include "kvl/CConfigFile.h"
#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CFileChangeMonitor.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableStringHash.h"
#include "kvl/CProtocolRange.h"
#include "smtpclient/SMTPSendThread.h"

namespace {

// What one delivery thread may hold open at once: its wake-up, its connection, the mail it
// sends and that mail's lock.
constexpr rlim_t kDescriptorsPerThread = 4;
// Left for the rest of the agent: the local agent, the folders watched, the logs.
constexpr rlim_t kDescriptorsKept = 128;

// How many delivery threads the limit of open files leaves room for, once its soft limit
// is raised as far as the hard one lets it.
int ThreadsTheDescriptorsAllow() {
    rlim_t limit = KVL::CService::RaiseOpenFileLimit();
    if (limit == RLIM_INFINITY) return INT_MAX;
    if (limit < kDescriptorsKept + kDescriptorsPerThread) return 1;
    rlim_t room = (limit - kDescriptorsKept) / kDescriptorsPerThread;
    return room > INT_MAX ? INT_MAX : static_cast<int>(room);
}

KVL::CConfigFile& Config() { return KVL::GetConfig(); }

// The masquerading map of MaskFile, read by the send threads.
KVL::CStorableStringHash& g_masquerade = GetMasqueradeMap();

CMDAService g_service;

// Starts a worker thread and, once its id is known, logs "<name> (id ...) started"; false
// after the error line when it cannot start.
bool StartWorker(KVL::CThread& worker, const KVL::CString& name) {
    if (!worker.Start()) {
        KVL::GetLogger().Error("could not start %s, error 0x%08X", name.GetBuffer(),
                               static_cast<unsigned>(KVL::ErrnoToSystemError(errno)));
        return false;
    }
    // The id is known once the thread runs.
    for (int i = 0; i < 200 && worker.GetThreadId() == 0; ++i) usleep(1000);
    KVL::GetLogger().Notice("%s (id %04X) started", name.GetBuffer(), worker.GetThreadId());
    return true;
}

using Clock = std::chrono::steady_clock;

// The longest send time-out (TimeOut): the longest a stop waits for the answer to a mail.
constexpr int kMaxTimeOut = 1200;
// What a worker busy at a stop is given to finish (a mail being written; the programs it
// waits for are cut off at once), counted from the stop: a second, then a minute.
constexpr auto kStopGrace = std::chrono::seconds(61);
// Beyond the time-out of an answer awaited, for the thread to take it in.
constexpr auto kAnswerSlack = std::chrono::seconds(5);

// Whether the worker is a delivery thread whose mail has left whole and that awaits the
// answer to it; due: by when that answer comes at the latest. The answer decides whether
// the mail was taken; cut off, the mail would be sent again.
template <class TWorker>
bool AwaitsAnswer(TWorker& worker, Clock::time_point& due) {
    if constexpr (std::is_same_v<TWorker, CSMTPDeliveryThread>) return worker.IsAwaitingAnswer(&due);
    else return false;
}

// Until when a stopped worker may go on before it is terminated: the grace; for a delivery
// thread, until the answer it awaits is due, and once that answer is in, a grace from then
// for what it calls for (a bounce to write), as the stop gave any work under way.
template <class TWorker>
Clock::time_point StopDeadline(TWorker& worker, Clock::time_point graceEnd) {
    if constexpr (std::is_same_v<TWorker, CSMTPDeliveryThread>) {
        Clock::time_point due;
        if (worker.IsAwaitingAnswer(&due)) return std::max(graceEnd, due + kAnswerSlack);
        return std::max(graceEnd, worker.GetAnswerTime() + kStopGrace);
    }
    return graceEnd;
}

// Stops and deletes a worker thread (the pointer is left null); one still busy is
// terminated only at its StopDeadline, while state (when not 0) is reported to the
// service manager. False when it was terminated. retired (when given) gets a worker that
// ended by itself instead of its deletion.
template <class TWorker>
bool StopWorker(TWorker*& pWorker, const KVL::CString& name, KVL::DWORD state, KVL::CService& service,
                Clock::time_point graceEnd, TWorker** retired = nullptr) {
    TWorker& worker = *pWorker;
    KVL::DWORD id = worker.GetThreadId();
    // Nothing to wait for from a thread that never started or has ended by itself.
    if (worker.RequestStop() && !worker.WaitFinished(1000)) {
        KVL::GetLogger().Warning("stopping %s (id %04X) pending", name.GetBuffer(), id);
        Clock::time_point due;
        if (AwaitsAnswer(worker, due)) {
            Clock::time_point deadline = StopDeadline(worker, graceEnd);
            auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
            KVL::GetLogger().Notice("%s (id %04X) awaits the answer to a mail it sent; the stop waits for it, at most %lld s",
                                    name.GetBuffer(), id, static_cast<long long>(left));
        }
        while (!worker.WaitFinished(0) && Clock::now() < StopDeadline(worker, graceEnd)) {
            if (state != 0) service.ReportStatus(state, 1000);
            worker.WaitFinished(500);
        }
        if (state != 0) service.ReportStatus(state, 1000);
    }
    bool ended = worker.Stop();
    if (!ended) {
        KVL::GetLogger().Error("terminating %s (id %04X)", name.GetBuffer(), id);
        worker.Terminate();
    }
    if (ended && retired != nullptr) *retired = pWorker;
    else delete pWorker;
    pWorker = nullptr;
    KVL::GetLogger().Notice("%s (id %04X) stopped", name.GetBuffer(), id);
    return ended;
}

}  // namespace

CMDAService::CMDAService() : CCommonService(Feltrane::kDisplayName, Feltrane::kServiceName, nullptr), m_pLocalAgent(nullptr) {}

CMDAService::~CMDAService() {
    delete m_pReportThread;
    for (CAnswerThread* thread : m_ppReplyThreads) delete thread;
    delete m_pLocalAgent;
    for (CSMTPDeliveryThread* thread : m_ppDeliveryThreads) delete thread;
    delete m_pRemoteAgent;
    delete m_pRetiredAgent;
}

CServiceVersion CMDAService::GetVersion() const { return {FELTRANE_VERSION_ARGS}; }

bool CMDAService::CheckDirectories(bool strict) {
    KVL::GetLogger().Info("checking directories...");
    struct Folder {
        const char* key;
        const char* def;
    } required[] = {{"QueueDir", Defaults::kQueueFolder},
                    {"SpoolDir", Defaults::kSpoolFolder},
                    {"ErrorDir", Defaults::kErrorFolder},
                    {"OutgoingDir", Defaults::kOutgoingFolder}};
    bool ok = true;
    for (const Folder& folder : required) {
        KVL::CString path = Config().GetPath(folder.key, folder.def);
        bool exists = false;
        try {
            exists = KVL::CDirectory::Exists(path);
        } catch (const KVL::CFileException&) {
        }
        if (!exists) {
            KVL::GetLogger().Error("invalid %s, \"%s\" is missing or no directory", folder.key, path.GetBuffer());
            ok = false;
            if (strict) return false;
        }
    }
    KVL::CString filter = Config().GetPath("FilterDir", Defaults::kFilteredFolder);
    bool exists = false;
    try {
        exists = KVL::CDirectory::Exists(filter);
    } catch (const KVL::CFileException&) {
    }
    if (!exists) KVL::GetLogger().Warning("invalid FilterDir, \"%s\" is missing or no directory", filter.GetBuffer());
    return ok;
}

bool CMDAService::LoadLists(bool strict) {
    KVL::GetLogger().Info("initializing spool manager...");
    if (!GetUsers().Create()) {
        KVL::GetLogger().Error("could not initialize spool manager");
        if (strict) return false;
    }
    ReportPending();
    KVL::GetLogger().Info("loading 'domains'-file...");
    if (!LoadDomains()) {
        if (strict) {
            KVL::GetLogger().Error("could not load 'domains'-file");
            return false;
        }
        KVL::GetLogger().Warning("could not load 'domains'-file");
    }
    KVL::GetLogger().Info("loading 'backupdomains'-file...");
    LoadBackupDomains();
    KVL::GetLogger().Info("loading 'aliases'-file...");
    if (!LoadAliases()) {
        if (strict) {
            KVL::GetLogger().Error("could not load 'aliases'-file");
            return false;
        }
        KVL::GetLogger().Warning("could not load 'aliases'-file");
    }
    KVL::GetLogger().Info("number of faulty aliases: %d", GetAliases().GetFaultyCount());
    KVL::GetLogger().Info("preresolving aliases...");
    PreresolveAliases();
    KVL::GetLogger().Info("loading 'filters'-file...");
    if (!LoadMailFilter(Config().GetPath("FiltersFile", "filters"))) KVL::GetLogger().Warning("could not load 'filters'-file");
    ReportPending();
    KVL::GetLogger().Info("loading optional 'smarthosts'-file...");
    GetSmartHosts().Load(KVL::CFile::CombinePath("smarthosts", m_strConfigFolder));
    ReportPending();
    return true;
}

bool CMDAService::ClaimFolders() {
    std::vector<CFolderClaims::SFolder> folders = {{"queue", Config().GetPath("QueueDir", Defaults::kQueueFolder)}};
    if (Config().GetInt("AutoTransport", 1) != 0)
        folders.push_back({"outgoing", Config().GetPath("OutgoingDir", Defaults::kOutgoingFolder)});
    return m_claims.Prepare(folders);
}

void CMDAService::ReportPending() {
    if (m_bStarting) ReportStatus(KVL::SERVICE_START_PENDING, 1000);
}

bool CMDAService::OnInit() {
    m_bStarting = true;
    if (!IsDebug()) ReportPending();
    SetInitialLogging();
    KVL::GetLogger().Notice("%s %d.%02d.%04d.%d%s launching...", Feltrane::kDisplayName, FELTRANE_VERSION_ARGS);
    // One copy per configuration folder (the queue is claimed once the configuration is read).
    if (!TakePidFile()) return false;
    ReportPending();

    KVL::CString configFile = ChooseConfigFile(Feltrane::kConfigFile);
    m_strConfigFolder = GetConfigFolder();
    if (m_strConfigFolder.IsEmpty()) {
        KVL::GetLogger().Error("could not detect configuration directory");
        return false;
    }
    // The list loaders of the libraries read the folder from the environment: without
    // MAILCONFIGDIR they use the executable's folder as well.
    if (std::getenv(Defaults::kConfigDirVariable) == nullptr) ::setenv(Defaults::kConfigDirVariable, m_strConfigFolder, 1);
    if (::chdir(m_strConfigFolder) != 0) {
        KVL::GetLogger().Error("could not change to configuration directory");
        return false;
    }
    KVL::GetLogger().Info("loading configuration file %s...", configFile.GetBuffer());
    if (!LoadCheckedConfig(configFile)) {
        KVL::GetLogger().Error("could not load configuration");
        return false;
    }
    ReportPending();
    ConfigureLogging();
    ReportPending();
    if (!CheckDirectories(true)) return false;
    // Two delivery agents on one queue would both deliver every mail. The pid file does not
    // keep them apart (none without MAILCONFIGDIR, one per folder), so the queue is claimed.
    if (!ClaimFolders()) return false;
    m_claims.Commit();
    ReportPending();
    if (!LoadLists(true)) return false;
    // The destinations that took mail before the last stop keep their place ahead of first tries.
    m_knownFile.SetPath(KVL::CFile::CombinePath(CKnownDestinationsFile::kFileName, m_strConfigFolder).GetBuffer());
    // Mail that waited while the agent was stopped is aged by real time as far as this boot tells it.
    KVL::CClockReading reading = KVL::CClockReading::Now();
    m_knownFile.Load(m_knownDestinations, KVL::CTime::GetSteadySeconds(), reading);
    // Mail served before whose file stayed is not served again.
    m_servedFiles.SetPath(KVL::CFile::CombinePath(CServedFiles::kFileName, m_strConfigFolder).GetBuffer());
    m_servedFiles.Load();
    SetSentReportRecord(&m_servedFiles);
    std::int64_t real =
        m_agentClock.Start(KVL::CFile::CombinePath(CAgentClock::kFileName, m_strConfigFolder), reading);
    m_mailAges.SetRealClock(real - reading.nBoot, &m_agentClock);
    m_queueAges.SetRealClock(real - reading.nBoot, &m_agentClock);
    GetReportQueue().SetRealClock(real - reading.nBoot, &m_agentClock);
    GetReplyQueue().SetRealClock(real - reading.nBoot, &m_agentClock);
    KVL::CString maskFile = Config().GetPath("MaskFile", "");
    if (!maskFile.IsEmpty()) {
        KVL::GetLogger().Info("loading masquerading-file...");
        g_masquerade.Load(maskFile);
        ReportPending();
    }
    if (!StartAgents()) {
        // The process ends now: nothing it started may go on running into its end.
        StopAgents(KVL::SERVICE_START_PENDING);
        return false;
    }
    KVL::GetLogger().Notice("%s launched and fully operational", Feltrane::kDisplayName);
    m_bStarting = false;
    return true;
}

void CMDAService::RunHourlyJob(const KVL::CTime& start, bool& due) {
    if (Config().GetInt("HourlyCleanup", 0) == 0 || Config().GetInt("AutoTransport", 1) != 0) return;
    struct tm now {}, then {};
    KVL::CTime::GetCurrentTime().GetLocalTm(now);
    start.GetLocalTm(then);
    if (now.tm_min != then.tm_min) {
        due = true;
    } else if (due) {
        due = false;
        RunNewMailHook(Config().GetPath("OutgoingDir", Defaults::kOutgoingFolder), nullptr,
                       Config().GetInt("Scripts.Execution.Parallel", "AsyncScripts", 1) != 0);
    }
}

void CMDAService::ReloadChangedLists(bool usersChanged) {
    if (GetLocalDomains().IsModified() || usersChanged || GetAliases().IsModified()) {
        if (GetLocalDomains().GetPath().IsEmpty() || !GetLocalDomains().Load(GetLocalDomains().GetPath()))
            KVL::GetLogger().Error("could not reload 'domains'-file");
        if (!GetUsers().Scan()) KVL::GetLogger().Error("could not reload user-list");
        if (!LoadAliases()) KVL::GetLogger().Error("could not reload 'aliases'-file");
        KVL::GetLogger().Info("preresolving aliases...");
        PreresolveAliases();
    }
    if (GetBackupDomains().IsModified()) GetBackupDomains().Load(GetBackupDomains().GetPath());
    if (GetMailFilter().IsModified() &&
        (GetMailFilter().GetPath().IsEmpty() || !GetMailFilter().Load(GetMailFilter().GetPath())))
        KVL::GetLogger().Error("could not reload 'filters'-file");
    GetSmartHosts().ReloadIfModified();
    if (g_masquerade.IsLoaded()) g_masquerade.ReloadIfModified();
    if (m_pLocalAgent != nullptr) m_pLocalAgent->ReloadInterceptList();
}

int CMDAService::Run() {
    KVL::CTime start = KVL::CTime::GetCurrentTime();
    // The lists were read at the start, before this watch began.
    KVL::CFileChangeMonitor configMonitor(m_strConfigFolder, nullptr, true);
    bool hourlyDue = true;
    for (;;) {
        if (!m_evRunning.Wait(0)) return 0;
        if (IsPaused()) {
            m_evStop.Wait(1000);
            continue;
        }
        bool idle = true;
        // A list that cannot be read again (memory short, a lock) is tried at the next
        // change; the agents go on with what they have, the failure told once while it lasts.
        m_turnFailures.Run(nullptr, [&] {
            RunHourlyJob(start, hourlyDue);
            bool configChanged = configMonitor.HasChanged();
            bool usersChanged = GetUsers().PollChanges();
            idle = !configChanged && !usersChanged;
            // The configuration file itself is read again only on a restart (SIGHUP).
            if (!idle) ReloadChangedLists(usersChanged);
        });
        if (idle) m_evStop.Wait(1000);  // a stop sets it: no need to sleep the second out
    }
}

void CMDAService::OnStop() {
    KVL::GetLogger().Notice("%s %d.%02d.%04d.%d%s shutting down...", Feltrane::kDisplayName, FELTRANE_VERSION_ARGS);
    ReportStatus(KVL::SERVICE_STOP_PENDING, 2000);
    StopAgents(KVL::SERVICE_STOP_PENDING);
    // Every send has ended: what they taught since the last save goes to disk for the next start.
    m_knownFile.SaveIfDue(m_knownDestinations, nullptr, KVL::CTime::GetSteadySeconds(), KVL::CClockReading::Now(),
                          true);
    m_claims.Release();
    KVL::GetLogger().Notice("%s shut down", Feltrane::kDisplayName);
}

void CMDAService::OnControl(KVL::DWORD code) {
    if (code != KVL::SERVICE_CONTROL_RELOAD || Config().GetInt("AllowConfigRestart", 1) == 0) return;
    KVL::GetLogger().Notice("%s %d.%02d.%04d.%d%s restarting...", Feltrane::kDisplayName, FELTRANE_VERSION_ARGS);
    KVL::GetLogger().Info("loading configuration file %s...", m_strConfigFile.GetBuffer());
    // The new settings are read and checked aside first: a faulty file or a missing
    // folder changes nothing, the agents go on with the running settings.
    KVL::CConfigFile previous;
    if (!LoadCheckedConfig(m_strConfigFile, &previous)) {
        KVL::GetLogger().Error("%s not restarted, it keeps running with its settings", Feltrane::kDisplayName);
        return;
    }
    if (!CheckDirectories(true) || !ClaimFolders()) {
        Config().Exchange(previous);
        KVL::GetLogger().Error("%s not restarted, it keeps running with its settings", Feltrane::kDisplayName);
        return;
    }
    StopAgents(0, true);
    // The folders no longer served are free once their agents have stopped.
    m_claims.Commit();
    ConfigureLogging();
    LoadLists(false);
    // A stop that came while the agents wound down follows at once: what would be started
    // now would only be stopped again, and a send it began could hold that stop up anew.
    if (IsStopWaiting()) {
        KVL::GetLogger().Notice("%s is stopping, its agents are not started again", Feltrane::kDisplayName);
        return;
    }
    if (StartAgents())
        KVL::GetLogger().Notice("%s restarted and fully operational", Feltrane::kDisplayName);
    else
        KVL::GetLogger().Error("%s restarted without all of its agents; the next reload starts them again",
                               Feltrane::kDisplayName);
}

void CMDAService::FindWaitingAnswers() {
    KVL::CString errorDir = Config().GetPath("ErrorDir", Defaults::kErrorFolder);
    CAnswerQueue& reports = GetReportQueue();
    CAnswerQueue& replies = GetReplyQueue();
    std::size_t foundReports = 0, foundReplies = 0;
    auto hold = [&](const CReportRun& run) {
        if (reports.Knows(run.templ)) return;
        reports.Hold(std::make_unique<CReportRunJob>(run, errorDir));
        ++foundReports;
    };
    FindReportRuns(Config().GetPath("OutgoingDir", Defaults::kOutgoingFolder), true, hold);
    FindReportRuns(errorDir, false, hold);
    // After the runs: a note whose runs were made before a crash took it away is stale.
    FindParkedReports(errorDir, [&](std::unique_ptr<IAnswerJob> job) {
        if (reports.Knows(job->GetKey())) return;
        reports.Hold(std::move(job));
        ++foundReports;
    });
    FindReplyJobs(Config().GetPath("QueueDir", Defaults::kQueueFolder), [&](std::unique_ptr<CReplyJob> job) {
        if (replies.Knows(job->GetKey())) return;
        replies.Hold(std::move(job));
        ++foundReplies;
    });
    if (foundReports + foundReplies > 0)
        KVL::GetLogger().Notice("%zu delivery reports and %zu automatic replies wait from before, tried again now",
                                foundReports, foundReplies);
}

bool CMDAService::StartAnswerThreads() {
    FindWaitingAnswers();
    // One for the reports put off (their first tries run where the mail is given up or
    // parked); for the replies no worker waits for, as many as the local agent has workers.
    auto start = [this](CAnswerThread*& thread, CAnswerQueue& queue, const KVL::CString& name) {
        thread = new (std::nothrow) CAnswerThread(queue);
        if (thread != nullptr && StartWorker(*thread, name)) return true;
        delete thread;
        thread = nullptr;
        KVL::GetLogger().Error("could not start the %s", name.GetBuffer());
        return false;
    };
    if (m_pReportThread == nullptr && !start(m_pReportThread, GetReportQueue(), "delivery report thread"))
        return false;
    for (int i = static_cast<int>(m_ppReplyThreads.size()) + 1; i <= CLocalAgent::GetWorkerCount(); ++i) {
        KVL::CString name;
        name.Format("automatic reply thread %d", i);
        CAnswerThread* thread = nullptr;
        if (!start(thread, GetReplyQueue(), name)) return false;
        m_ppReplyThreads.push_back(thread);
    }
    return true;
}

void CMDAService::StopAnswerThreads(KVL::DWORD state) {
    // All are asked at once; a report or reply being handed over was cut off when the stop
    // was asked (GetProgramStop) and waits in its files for the next start.
    if (m_pReportThread != nullptr) m_pReportThread->RequestStop();
    for (CAnswerThread* thread : m_ppReplyThreads) thread->RequestStop();
    if (m_pReportThread != nullptr)
        StopWorker(m_pReportThread, "delivery report thread", state, *this, StopGraceEnd());
    for (std::size_t i = 0; i < m_ppReplyThreads.size(); ++i) {
        KVL::CString name;
        name.Format("automatic reply thread %d", static_cast<int>(i + 1));
        StopWorker(m_ppReplyThreads[i], name, state, *this, StopGraceEnd());
    }
    m_ppReplyThreads.clear();
}

bool CMDAService::StartAgents() {
    GetProgramStop().Reset();
    if (!StartAnswerThreads()) return false;
    if (!StartLocalAgent()) return false;
    ReportPending();
    if (Config().GetInt("AutoTransport", 1) == 0) {
        DropRetiredAgent();
        return true;
    }
    // The delivery threads take their mails from the remote agent.
    return StartRemoteAgent() && StartDeliveryThreads();
}

void CMDAService::DropRetiredAgent() {
    delete m_pRetiredAgent;
    m_pRetiredAgent = nullptr;
}

void CMDAService::StopAgents(KVL::DWORD state, bool keepOrder) {
    // The delivery threads and the remote agent are asked first, all at once, so that their
    // graces run side by side: a send not past its mail's data ends at once, none begins,
    // and one that awaits its answer goes on while the local agent stops.
    m_timeStopAsked = Clock::now();
    // No program in hand holds the stop up: a report or reply cut off stays where the next
    // start finds it, a mail whose filter was cut off stays queued.
    GetProgramStop().Set();
    for (CSMTPDeliveryThread* thread : m_ppDeliveryThreads)
        if (thread != nullptr) thread->RequestStop();
    if (m_pRemoteAgent != nullptr) m_pRemoteAgent->RequestStop();
    if (m_pLocalAgent != nullptr) StopLocalAgent(state);
    if (state != 0) ReportStatus(state, 2000);
    // A thread terminated may have left the agent's lists half changed: its order is not kept.
    if (!m_ppDeliveryThreads.empty() && !StopDeliveryThreads(state)) keepOrder = false;
    if (state != 0) ReportStatus(state, 2000);
    if (m_pRemoteAgent != nullptr) StopRemoteAgent(state, keepOrder);
    // Last: the agents hand them what they could not send until they end.
    StopAnswerThreads(state);
    m_timeStopAsked = Clock::time_point();
    // A record of files served that could not be written yet gets one more try.
    m_servedFiles.Sweep(KVL::CTime::GetSteadySeconds(), true);
}

Clock::time_point CMDAService::StopGraceEnd() {
    if (m_timeStopAsked == Clock::time_point()) m_timeStopAsked = Clock::now();
    return m_timeStopAsked + kStopGrace;
}

bool CMDAService::StartLocalAgent() {
    if (m_pLocalAgent != nullptr) {
        KVL::GetLogger().Error("local delivery agent already instantiated");
        return false;
    }
    m_pLocalAgent = new (std::nothrow) CLocalAgent;
    if (m_pLocalAgent == nullptr) {
        KVL::GetLogger().Error("could not instantiate local delivery agent");
        return false;
    }
    m_pLocalAgent->SetClaims(&m_claims);
    m_pLocalAgent->SetMailAges(&m_queueAges);
    m_pLocalAgent->SetServedFiles(&m_servedFiles);
    if (!StartWorker(*m_pLocalAgent, "local delivery agent")) {
        delete m_pLocalAgent;
        m_pLocalAgent = nullptr;
        return false;
    }
    return true;
}

bool CMDAService::StopLocalAgent(KVL::DWORD state) {
    if (m_pLocalAgent == nullptr) {
        KVL::GetLogger().Error("local delivery agent not instantiated");
        return false;
    }
    StopWorker(m_pLocalAgent, "local delivery agent", state, *this, StopGraceEnd());
    return true;
}

bool CMDAService::StartRemoteAgent() {
    if (m_pRemoteAgent != nullptr) {
        KVL::GetLogger().Error("remote agent thread already instantiated");
        return false;
    }
    m_pRemoteAgent = new (std::nothrow) CRemoteAgent;
    if (m_pRemoteAgent == nullptr) {
        KVL::GetLogger().Error("could not instantiate remote agent thread");
        return false;
    }
    m_pRemoteAgent->SetClaims(&m_claims);
    m_pRemoteAgent->SetKnownDestinations(&m_knownDestinations);
    m_pRemoteAgent->SetKnownDestinationsFile(&m_knownFile);
    m_pRemoteAgent->SetServedFiles(&m_servedFiles);
    // The agent a reload stopped hands its order on, then goes.
    if (m_pRetiredAgent != nullptr) m_pRemoteAgent->TakeOrderFrom(*m_pRetiredAgent);
    DropRetiredAgent();
    if (!StartWorker(*m_pRemoteAgent, "remote agent thread")) {
        delete m_pRemoteAgent;
        m_pRemoteAgent = nullptr;
        return false;
    }
    return true;
}

bool CMDAService::StartDeliveryThreads() {
    if (!m_ppDeliveryThreads.empty()) {
        KVL::GetLogger().Error("remote delivery threads already instantiated");
        return false;
    }
    int count = Config().GetInt("AutoTransport.Threads", 2);
    if (count < 2) count = 1;
    m_pRemoteAgent->SetThreadCount(count);
    KVL::CString errorDir = Config().GetPath("ErrorDir", Defaults::kErrorFolder);
    KVL::CString outgoingDir = Config().GetPath("OutgoingDir", Defaults::kOutgoingFolder);
    int timeout = Config().GetInt("TimeOut", 90);
    timeout = timeout < 61 ? 60 : timeout >= kMaxTimeOut ? kMaxTimeOut : timeout;
    // Beside the thread count, threads that stand by for sends whose peers keep them waiting.
    count += m_pRemoteAgent->GetStandbyThreads(timeout);
    // Threads beyond the open files would fail to read their mails (and park them) or to
    // take their locks.
    int room = ThreadsTheDescriptorsAllow();
    if (count > room) {
        KVL::GetLogger().Warning("%d remote delivery threads where %d are set: the limit of open files leaves room "
                                 "for no more", room, count);
        count = room;
    }
    for (int i = 1; i <= count; ++i) {
        auto* thread = new (std::nothrow) CSMTPDeliveryThread(m_pRemoteAgent, &m_mailAges, errorDir, outgoingDir);
        if (thread == nullptr) {
            KVL::GetLogger().Error("could not instantiate remote delivery thread %d", i);
            return false;
        }
        thread->m_bUseTLS = Config().GetInt("UseTLS", 1);
        thread->m_strHeloName = Config().GetString("FQDN", "");
        thread->m_strInterface = Config().GetString("Interface", "");
        thread->m_nTimeout = timeout;
        thread->m_dwProtocols = KVL::GetCipherProtocols();
        thread->m_bLowerCaseDomain = Config().GetInt("Rcpt.To.DomainPart.ToLower", 0);
        m_ppDeliveryThreads.push_back(thread);
    }
    for (int i = 1; i <= count; ++i) {
        KVL::CString name;
        name.Format("remote delivery thread %d", i);
        if (!StartWorker(*m_ppDeliveryThreads[static_cast<std::size_t>(i - 1)], name)) return false;
    }
    KVL::GetLogger().Info("remote delivery threads started");
    return true;
}

bool CMDAService::StopRemoteAgent(KVL::DWORD state, bool keepOrder) {
    if (m_pRemoteAgent == nullptr) {
        KVL::GetLogger().Error("remote delivery agent not instantiated");
        return false;
    }
    DropRetiredAgent();
    StopWorker(m_pRemoteAgent, "remote delivery agent", state, *this, StopGraceEnd(),
               keepOrder ? &m_pRetiredAgent : nullptr);
    return true;
}

bool CMDAService::StopDeliveryThreads(KVL::DWORD state) {
    if (m_ppDeliveryThreads.empty()) {
        KVL::GetLogger().Error("remote delivery threads not instantiated");
        return false;
    }
    Clock::time_point graceEnd = StopGraceEnd();
    bool ended = true;
    for (std::size_t i = 0; i < m_ppDeliveryThreads.size(); ++i) {
        KVL::CString name;
        name.Format("remote delivery thread %d", static_cast<int>(i + 1));
        if (!StopWorker(m_ppDeliveryThreads[i], name, state, *this, graceEnd)) ended = false;
    }
    m_ppDeliveryThreads.clear();
    KVL::GetLogger().Info("remote delivery threads stopped");
    return ended;
}

int CMDAService::GetStopTimeout() const {
    // The workers' graces run side by side from the stop; a delivery thread may go on until
    // the answer it awaits is due, and a minute beyond for what that answer calls for: two
    // minutes cover that minute, the slack and the waits for each worker's end.
    return kMaxTimeOut + 120;
}

void CMDAService::AddNumberSettings(std::vector<KVL::SNumberSetting>& settings) const {
    CCommonService::AddNumberSettings(settings);
    // Retry times are minutes (0: at the next turn); a negative one has no meaning.
    static const KVL::SNumberSetting kDeliverySettings[] = {
        {"AutoTransRetry", 0, INT_MAX / 60}, {"AutoTransRetryMin", 0, INT_MAX / 60}, {"AutoTransRetryMax", 0, INT_MAX / 60},
        {"AutoTransTime", 0, INT_MAX},       {"AutoTransport", 0, 1},                {"AutoTransport.Threads", 0, 1024},
        {"AutoTransport.Grace", 0, 1200},
        {"Bounce.Attachment", INT_MIN, INT_MAX}, {"BounceAttachment", INT_MIN, INT_MAX}, {"Bounce.Bulk", INT_MIN, INT_MAX},
        {"Bounce.Disable", INT_MIN, INT_MAX}, {"FilterContent", INT_MIN, INT_MAX},
        {"Header.Forward.DMARCWorkaround", INT_MIN, INT_MAX}, {"Header.Received.Create", INT_MIN, INT_MAX},
        {"Header.Received.Recipient", INT_MIN, INT_MAX}, {"HourlyCleanup", INT_MIN, INT_MAX},
        {"Rcpt.To.DomainPart.ToLower", INT_MIN, INT_MAX}, {"Scripts.Execution.Parallel", INT_MIN, INT_MAX},
        {"Delivery.Local.MaxAge", 0, INT_MAX}, {"Delivery.Local.Retry", 0, INT_MAX},
        {"AsyncScripts", INT_MIN, INT_MAX}, {"UseTLS", INT_MIN, INT_MAX},
    };
    settings.insert(settings.end(), std::begin(kDeliverySettings), std::end(kDeliverySettings));
}
