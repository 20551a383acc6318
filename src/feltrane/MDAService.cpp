// The delivery service object and the program's global objects.
#include "MDAService.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <cstdlib>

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
#include "kvl/CConsoleLog.h"
#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CFileChangeMonitor.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableStringHash.h"
#include "kvl/CProtocolRange.h"
#include "kvl/CSysLog.h"
#include "smtpclient/SMTPSendThread.h"

namespace {

KVL::CConfigFile& Config() { return KVL::GetConfig(); }

// The masquerading map of MaskFile, read by the send threads.
KVL::CStorableStringHash& g_masquerade = GetMasqueradeMap();

CMDAService g_service;

}  // namespace

CMDAService::CMDAService() : CCommonService(Feltrane::kDisplayName, Feltrane::kServiceName, nullptr), m_pLocalAgent(nullptr) {}

CMDAService::~CMDAService() {
    delete m_pLocalAgent;
    for (CSMTPDeliveryThread* thread : m_ppDeliveryThreads) delete thread;
    delete m_pRemoteAgent;
}

void CMDAService::PrintUsage() {
    std::printf("%s %d.%02d.%04d.%d%s\n------------------------------\n\n", Feltrane::kDisplayName,
                FELTRANE_VERSION_ARGS);
    std::printf("Usage: %s -install|-uninstall|-debug [<shortname> <displayname> <params>] \n\n", "FELTRANE.EXE");
    std::printf("  -install [<shortname> <displayname> <params>]:\n");
    std::printf("      Installs the service with its default name and settings, if no further\n");
    std::printf("      parameters are given. If you want to install an additional copie of the\n");
    std::printf("      service, use the following parameters:\n");
    std::printf("      <shortname>:\n");
    std::printf("          short service name (e.g. \"%s2\")\n", Feltrane::kServiceName);
    std::printf("      <displayname>:\n");
    std::printf("          displayer service name (e.g. \"%s #2\")\n", Feltrane::kDisplayName);
    std::printf("      <params>:\n");
    std::printf("          additional service starting parameters (e.g. \"-c feltrane2.cfg\" for an\n");
    std::printf("          alternate configuration-file)\n\n");
    std::printf("  -uninstall [<shortname>]:\n");
    std::printf("      Uninstalls the service with its default name, if no further parameters\n");
    std::printf("      are given. If you want to uninstall an additional copie of the service,\n");
    std::printf("      use the following parameter:\n");
    std::printf("      <shortname>:\n");
    std::printf("          short service name (e.g. \"%s2\")\n\n", Feltrane::kServiceName);
    std::printf("  -debug:\n");
    std::printf("      run as console application for debugging purposes\n\n");
}

bool CMDAService::ConfigureLogging() {
    KVL::GetLogger().Info("configuring logging...");
    if (IsDebug()) return true;
    KVL::CString host = Config().GetString("LogHost", "127.0.0.1");
    int port = Config().GetInt("LogPort", 514);
    KVL::GetLogger().SetDestination(
        new KVL::CSysLog(Feltrane::kServiceName, Config().GetString("LogFacility", "mail"), host, port));
    KVL::GetTrafficLogger().SetDestination(new KVL::CSysLog(Feltrane::kServiceName,
                                                            Config().GetString("TrafficLogFacility", "local2"),
                                                            Config().GetString("TrafficLogHost", host),
                                                            Config().GetInt("TrafficLogPort", port)));
    return true;
}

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

void CMDAService::ReportPending() {
    if (m_bStarting) ReportStatus(KVL::SERVICE_START_PENDING, 1000);
}

bool CMDAService::OnInit() {
    m_bStarting = true;
    m_lockFile.Create();
    if (IsDebug()) {
        KVL::GetLogger().SetDestination(new KVL::CConsoleLog);
        KVL::GetTrafficLogger().SetDestination(new KVL::CConsoleLog);
    } else {
        ReportPending();
        KVL::GetLogger().SetDestination(new KVL::CSysLog(Feltrane::kServiceName, "mail", "127.0.0.1", 514));
        KVL::GetTrafficLogger().SetDestination(new KVL::CSysLog(Feltrane::kServiceName, "local2", "127.0.0.1", 514));
    }
    KVL::GetLogger().Notice("%s %d.%02d.%04d.%d%s launching...", Feltrane::kDisplayName, FELTRANE_VERSION_ARGS);
    ReportPending();

    KVL::CString configFile = ChooseConfigFile(m_argc, m_argv, Feltrane::kConfigFile);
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
    if (!Config().Load(configFile)) {
        KVL::GetLogger().Error("could not load configuration");
        return false;
    }
    ReportPending();
    ConfigureLogging();
    ReportPending();
    if (!CheckDirectories(true)) return false;
    ReportPending();
    if (!LoadLists(true)) return false;
    KVL::CString maskFile = Config().GetPath("MaskFile", "");
    if (!maskFile.IsEmpty()) {
        KVL::GetLogger().Info("loading masquerading-file...");
        g_masquerade.Load(maskFile);
        ReportPending();
    }
    if (!StartLocalAgent()) return false;
    ReportPending();
    if (Config().GetInt("AutoTransport", 1) != 0 && (!StartRemoteAgent() || !StartDeliveryThreads())) return false;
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
        RunNewMailScript(Config().GetPath("OutgoingDir", Defaults::kOutgoingFolder), nullptr,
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
    KVL::CFileChangeMonitor configMonitor(m_strConfigFolder);
    bool hourlyDue = true;
    for (;;) {
        if (!m_evRunning.Wait(0)) return 0;
        if (IsPaused()) {
            m_evStop.Wait(1000);
            continue;
        }
        RunHourlyJob(start, hourlyDue);
        bool configChanged = configMonitor.HasChanged();
        bool usersChanged = GetUsers().PollChanges();
        if (!configChanged && !usersChanged) {
            m_evStop.Wait(1000);  // a stop sets it: no need to sleep the second out
            continue;
        }
        // The configuration file itself is read again only on a restart (SIGHUP).
        ReloadChangedLists(usersChanged);
    }
}

void CMDAService::OnStop() {
    KVL::GetLogger().Notice("%s %d.%02d.%04d.%d%s shutting down...", Feltrane::kDisplayName, FELTRANE_VERSION_ARGS);
    ReportStatus(KVL::SERVICE_STOP_PENDING, 2000);
    StopLocalAgent(KVL::SERVICE_STOP_PENDING);
    ReportStatus(KVL::SERVICE_STOP_PENDING, 2000);
    if (m_pRemoteAgent != nullptr) {
        StopDeliveryThreads(KVL::SERVICE_STOP_PENDING);
        ReportStatus(KVL::SERVICE_STOP_PENDING, 2000);
        StopRemoteAgent(KVL::SERVICE_STOP_PENDING);
    }
    KVL::GetLogger().Notice("%s shut down", Feltrane::kDisplayName);
}

void CMDAService::OnControl(KVL::DWORD code) {
    if (code != KVL::SERVICE_CONTROL_RELOAD || Config().GetInt("AllowConfigRestart", 1) == 0) return;
    KVL::GetLogger().Notice("%s %d.%02d.%04d.%d%s restarting...", Feltrane::kDisplayName, FELTRANE_VERSION_ARGS);
    StopLocalAgent(0);
    if (m_pRemoteAgent != nullptr) {
        StopDeliveryThreads(0);
        StopRemoteAgent(0);
    }
    KVL::GetLogger().Info("loading configuration file %s...", m_strConfigFile.GetBuffer());
    if (!Config().Load(m_strConfigFile)) KVL::GetLogger().Error("could not load configuration");
    ConfigureLogging();
    CheckDirectories(false);
    LoadLists(false);
    StartLocalAgent();
    if (Config().GetInt("AutoTransport", 1) != 0) {
        StartRemoteAgent();
        StartDeliveryThreads();
    }
    KVL::GetLogger().Notice("%s restarted and fully operational", Feltrane::kDisplayName);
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
    if (!m_pLocalAgent->Start()) {
        KVL::GetLogger().Error("could not start local delivery agent, error 0x%08X",
                               static_cast<unsigned>(KVL::ErrnoToSystemError(errno)));
        delete m_pLocalAgent;
        m_pLocalAgent = nullptr;
        return false;
    }
    // The id is known once the thread runs.
    for (int i = 0; i < 200 && m_pLocalAgent->GetThreadId() == 0; ++i) usleep(1000);
    KVL::GetLogger().Notice("local delivery agent (id %04X) started", m_pLocalAgent->GetThreadId());
    return true;
}

bool CMDAService::StopLocalAgent(KVL::DWORD state) {
    if (m_pLocalAgent == nullptr) {
        KVL::GetLogger().Error("local delivery agent not instantiated");
        return false;
    }
    KVL::DWORD id = m_pLocalAgent->GetThreadId();
    if (!m_pLocalAgent->Stop()) {
        KVL::GetLogger().Warning("stopping local delivery agent (id %04X) pending", id);
        // A delivery in progress (a spam filter still judging) is given a minute to finish.
        for (int i = 0; i < 120 && !m_pLocalAgent->WaitFinished(0); ++i) {
            if (state != 0) ReportStatus(state, 1000);
            m_pLocalAgent->WaitFinished(500);
        }
        if (state != 0) ReportStatus(state, 1000);
        if (!m_pLocalAgent->Stop()) {
            KVL::GetLogger().Error("terminating local delivery agent (id %04X)", id);
            m_pLocalAgent->Terminate();
        }
    }
    delete m_pLocalAgent;
    m_pLocalAgent = nullptr;
    KVL::GetLogger().Notice("local delivery agent (id %04X) stopped", id);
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
    if (!m_pRemoteAgent->Start()) {
        KVL::GetLogger().Error("could not start remote agent thread, error 0x%08X",
                               static_cast<unsigned>(KVL::ErrnoToSystemError(errno)));
        delete m_pRemoteAgent;
        m_pRemoteAgent = nullptr;
        return false;
    }
    for (int i = 0; i < 200 && m_pRemoteAgent->GetThreadId() == 0; ++i) usleep(1000);
    KVL::GetLogger().Notice("remote agent thread (id %04X) started", m_pRemoteAgent->GetThreadId());
    return true;
}

bool CMDAService::StartDeliveryThreads() {
    if (!m_ppDeliveryThreads.empty()) {
        KVL::GetLogger().Error("remote delivery threads already instantiated");
        return false;
    }
    int count = Config().GetInt("AutoTransport.Threads", 2);
    if (count < 2) count = 1;
    KVL::CString errorDir = Config().GetPath("ErrorDir", Defaults::kErrorFolder);
    KVL::CString outgoingDir = Config().GetPath("OutgoingDir", Defaults::kOutgoingFolder);
    int timeout = Config().GetInt("TimeOut", 90);
    timeout = timeout < 61 ? 60 : timeout >= 1200 ? 1200 : timeout;
    for (int i = 1; i <= count; ++i) {
        auto* thread = new (std::nothrow) CSMTPDeliveryThread(m_pRemoteAgent, errorDir, outgoingDir);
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
        CSMTPDeliveryThread* thread = m_ppDeliveryThreads[static_cast<std::size_t>(i - 1)];
        if (!thread->Start()) {
            KVL::GetLogger().Error("could not start remote delivery thread %d, error 0x%08X", i,
                                   static_cast<unsigned>(KVL::ErrnoToSystemError(errno)));
            return false;
        }
        for (int w = 0; w < 200 && thread->GetThreadId() == 0; ++w) usleep(1000);
        KVL::GetLogger().Notice("remote delivery thread %d (id %04X) started", i, thread->GetThreadId());
    }
    KVL::GetLogger().Info("remote delivery threads started");
    return true;
}

bool CMDAService::StopRemoteAgent(KVL::DWORD state) {
    if (m_pRemoteAgent == nullptr) {
        KVL::GetLogger().Error("remote delivery agent not instantiated");
        return false;
    }
    KVL::DWORD id = m_pRemoteAgent->GetThreadId();
    if (!m_pRemoteAgent->Stop()) {
        KVL::GetLogger().Warning("stopping remote delivery agent (id %04X) pending", id);
        for (int i = 0; i < 120 && !m_pRemoteAgent->WaitFinished(0); ++i) {
            if (state != 0) ReportStatus(state, 1000);
            m_pRemoteAgent->WaitFinished(500);
        }
        if (state != 0) ReportStatus(state, 1000);
        if (!m_pRemoteAgent->Stop()) {
            KVL::GetLogger().Error("terminating remote delivery agent (id %04X)", id);
            m_pRemoteAgent->Terminate();
        }
    }
    delete m_pRemoteAgent;
    m_pRemoteAgent = nullptr;
    KVL::GetLogger().Notice("remote delivery agent (id %04X) stopped", id);
    return true;
}

bool CMDAService::StopDeliveryThreads(KVL::DWORD state) {
    if (m_ppDeliveryThreads.empty()) {
        KVL::GetLogger().Error("remote delivery threads not instantiated");
        return false;
    }
    for (std::size_t i = 0; i < m_ppDeliveryThreads.size(); ++i) {
        CSMTPDeliveryThread* thread = m_ppDeliveryThreads[i];
        int n = static_cast<int>(i + 1);
        KVL::DWORD id = thread->GetThreadId();
        if (!thread->Stop()) {
            KVL::GetLogger().Warning("stopping remote delivery thread %d (id %04X) pending", n, id);
            for (int w = 0; w < 120 && !thread->WaitFinished(0); ++w) {
                if (state != 0) ReportStatus(state, 1000);
                thread->WaitFinished(500);
            }
            if (state != 0) ReportStatus(state, 1000);
            if (!thread->Stop()) {
                KVL::GetLogger().Error("terminating remote delivery thread %d (id %04X)", n, id);
                thread->Terminate();
            }
        }
        delete thread;
        KVL::GetLogger().Notice("remote delivery thread %d (id %04X) stopped", n, id);
    }
    m_ppDeliveryThreads.clear();
    KVL::GetLogger().Info("remote delivery threads stopped");
    return true;
}
