// The SMTP server's service: start-up in its fixed order, the run loop that reloads
// changed list files and answers parked connections, the restart on control code 129
// (SIGHUP) and the stop.
#include "dranmoor/SMTPService.h"

#include <climits>
#include <iterator>
#include <unistd.h>
#include <utility>

#include <cstdlib>

#include "common/Aliases.h"
#include "common/Defaults.h"
#include "common/Domains.h"
#include "common/MailFilter.h"
#include "common/Users.h"
#include "dranmoor/SMTPSession.h"
#include "kvl/CConfigFile.h"
#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CFileChangeMonitor.h"
#include "kvl/CLogger.h"
#include "kvl/CTime.h"

namespace {

// The location named in "caught at" log lines.
constexpr const char* kSource = "Dranmoor/SMTPService";

// Replies for connections that are turned away, handed to the base service through
// GetRejectionTexts.
const CRejectionTexts kRejectionTexts = {
    "451 4.3.2 service not available, too much load\r\n",
    "453 4.3.1 too many connections from your IP-address\r\n",
    "451 4.7.1 service not available for you\r\n",
};

// An access list of the configuration folder: its key, default name and member.
struct SAccessListFile {
    // Configuration key whose value overrides pszDefault, resolved against the configuration
    // folder.
    const char* pszKey;
    const char* pszDefault;
    // Each row of kAccessLists sets exactly one of these two members. AccessList picks pMember
    // when it is set, else this one.
    CAccessList CServerService::*pServerMember;
    CAccessList CSMTPService::*pMember;
};

// Load and reload order: allow, relay, trusted, connection deny list, deny.transact.
const SAccessListFile kAccessLists[] = {
    {"AccessAllowFile", "access.allow", &CServerService::m_aclAllow, nullptr},
    {"AccessRelayFile", "access.relay", nullptr, &CSMTPService::m_aclRelay},
    {"AccessTrustedFile", "access.trusted", nullptr, &CSMTPService::m_aclTrusted},
    {"DenyConnectFile", "deny.connect", &CServerService::m_aclDeny, nullptr},
    {"DenyTransactFile", "deny.transact", nullptr, &CSMTPService::m_aclDenyTransact},
};

// One DNS or RHS zone list file: its configuration key, its default name and the service member it
// fills.
struct SZoneListFile {
    const char* pszKey;
    const char* pszDefault;
    KVL::CStorableStringList CSMTPService::*pMember;
};

// The order matters: LoadZoneLists logs the DNS heading at index 0 and the RHS heading at index 3.
const SZoneListFile kZoneLists[] = {
    {"DnsRblConnectFile", "dnsrbl.connect", &CSMTPService::m_lstDnsRblConnect},
    {"DnsRwlTransactFile", "dnsrwl.transact", &CSMTPService::m_lstDnsRwlTransact},
    {"DnsRblTransactFile", "dnsrbl.transact", &CSMTPService::m_lstDnsRblTransact},
    {"RhsRblConnectFile", "rhsrbl.connect", &CSMTPService::m_lstRhsRblConnect},
    {"RhsRwlTransactFile", "rhsrwl.transact", &CSMTPService::m_lstRhsRwlTransact},
    {"RhsRblTransactFile", "rhsrbl.transact", &CSMTPService::m_lstRhsRblTransact},
};

// Resolves the table row to the list object, whether it lives in this class or in CServerService.
CAccessList& AccessList(CSMTPService& service, const SAccessListFile& file) {
    return file.pMember ? service.*file.pMember : service.*file.pServerMember;
}

// line is the catch site, passed as __LINE__. The first matching exception type decides the
// message; any other KVL exception logs its own formatted text.
void LogException(const KVL::CException& e, int line) {
    if (auto* s = dynamic_cast<const KVL::CSocketException*>(&e)) {
        KVL::GetLogger().Error("socket error %s at %s:%d caught at %s:%d: %s", KVL::DescribeSystemError(s->GetError()).c_str(), e.GetFile(), e.GetLine(),
                               kSource, line, e.GetName());
    } else if (auto* t = dynamic_cast<const KVL::CSecurityException*>(&e)) {
        KVL::GetLogger().Error("security error 0x%08X at %s:%d caught at %s:%d: %s",
                               static_cast<unsigned>(t->GetStatus()), e.GetFile(), e.GetLine(), kSource, line,
                               e.GetName());
    } else if (dynamic_cast<const KVL::COutOfMemoryException*>(&e)) {
        KVL::GetLogger().Error("memory exception in %s:%d", kSource, line);
    } else if (auto* f = dynamic_cast<const KVL::CFileException*>(&e)) {
        KVL::GetLogger().Error("%s(SysError=%s, LibError=%d) at %s:%d caught at %s:%d", e.GetName(),
                               f->DescribeError().c_str(),
                               f->GetLibError(), e.GetFile(), e.GetLine(), kSource, line);
    } else {
        // Format fills at most sizeof text bytes.
        char text[1024];
        e.Format(text, sizeof text);
        KVL::GetLogger().Error("%s", text);
    }
}

}  // namespace

// The base service gets the product name, the service name and ports 25 and 465. The queue thread
// works on m_QueueJobs and receives this service.
CSMTPService::CSMTPService()
    : CServerService(kSMTPProduct, "Dranmoor", 25, 465), m_queueThread(m_QueueJobs, *this) {}

CSMTPService::~CSMTPService() = default;

// Each accepted connection becomes a CSMTPSession bound to this service through the factory.
CConnectionThreadFactory* CSMTPService::CreateSessionFactory() {
    return new CSessionFactory<CSMTPSession, CSMTPService>(this);
}

const CRejectionTexts& CSMTPService::GetRejectionTexts() const { return kRejectionTexts; }

// In debug mode no status is reported to the service manager. waitHint is the milliseconds until
// the next report.
void CSMTPService::Report(KVL::DWORD state, KVL::DWORD waitHint) {
    if (!m_bDebug) ReportStatus(state, waitHint);
}

// Start-up

bool CSMTPService::OnInit() {
    SetInitialLogging();
    KVL::GetLogger().Notice("%s " SMTP_VERSION_FORMAT " launching...", kSMTPProduct, SMTP_VERSION_ARGS);
    // The pid file is taken before anything else, so a failed start-up still stops here first.
    if (!TakePidFile()) return false;

    m_strConfigDir = GetConfigFolder();
    if (m_strConfigDir.IsEmpty()) {
        KVL::GetLogger().Error("could not detect configuration directory");
        return false;
    }
    // Working in the configuration folder lets relative paths that are not combined with
    // m_strConfigDir (blocklist, filters) resolve there.
    if (::chdir(m_strConfigDir) != 0) {
        KVL::GetLogger().Error("could not change to configuration directory");
        return false;
    }
    ChooseConfigFile(GetConfigFileName());
    KVL::GetLogger().Info("loading configuration file %s...", m_strConfigFile.GetBuffer());
    if (!LoadCheckedConfig(m_strConfigFile)) {
        KVL::GetLogger().Error("could not load configuration");
        return false;
    }
    // Each Report before a step that may take a while tells the manager start-up is still in
    // progress.
    Report(KVL::SERVICE_START_PENDING, 1000);
    ConfigureLogging();
    if (!CheckDirectories(false)) return false;
    Report(KVL::SERVICE_START_PENDING, 1000);
    // The access lists load before greylist, zone and mail lists, and before any listener accepts
    // a connection.
    LoadAccessLists();

    KVL::CConfigFile& config = KVL::GetConfig();
    // The known-hosts file is read only when greylisting is on, with a longer 5000 ms hint for its
    // load.
    if (config.GetInt("Greylisting", 0)) {
        Report(KVL::SERVICE_START_PENDING, 5000);
        KVL::GetLogger().Info("loading greylist...");
        m_greylist.Load(KnownHostsPath(), CGreylistSettings::FromConfig());
        KVL::GetLogger().Info("greylist-size: %d", m_greylist.GetCount());
    }
    Report(KVL::SERVICE_START_PENDING, 1000);
    LoadZoneLists(false);
    Report(KVL::SERVICE_START_PENDING, 1000);
    // Only the user database, the domains and the aliases can fail start-up here; the other mail
    // lists just log.
    if (!LoadMailLists(false)) return false;
    ReadAuthMethods();
    // Both settings set: the warning says Disconnect is preferred; nothing else happens here.
    if (config.GetInt("Rcpt.To.Unknown.Disconnect", 0) && config.GetInt("Rcpt.To.Unknown.Delay", 0))
        KVL::GetLogger().Warning(
            "Rcpt.To.Unknown.Disconnect and Rcpt.To.Unknown.Delay have conflicting values, prefering "
            "Rcpt.To.Unknown.Disconnect");
    ComputeLimits();
    Report(KVL::SERVICE_START_PENDING, 1000);
    // The queue thread starts before the listeners, and a later failure tears down in reverse
    // order.
    if (!StartQueueThread()) return false;
    // A failed start-up leaves no thread running and no port taken behind it.
    if (!CreateListeners()) {
        CloseListeners();
        StopQueueThread();
        return false;
    }
    if (!StartAcceptThreads()) {
        StopAcceptThreads();
        CloseListeners();
        StopQueueThread();
        return false;
    }
    KVL::GetLogger().Notice("%s launched and fully operational", kSMTPProduct);
    return true;
}

// At start-up the first missing required folder ends the check. With restart set, every folder is
// checked and logged before false is returned; a missing FilterDir only warns.
bool CSMTPService::CheckDirectories(bool restart) {
    KVL::GetLogger().Info("checking directories...");
    KVL::CConfigFile& config = KVL::GetConfig();
    struct {
        const char* key;
        const char* def;
        bool required;
    } const folders[] = {
        {"QueueDir", Defaults::kQueueFolder, true},
        {"SpoolDir", Defaults::kSpoolFolder, true},
        {"FilterDir", Defaults::kFilteredFolder, false},
    };
    bool ok = true;
    for (const auto& f : folders) {
        KVL::CString path = config.GetPath(f.key, f.def);
        bool exists = false;
        // Exists can throw a file exception for a path that is not a folder.
        try {
            exists = KVL::CDirectory::Exists(path);
        } catch (const KVL::CFileException&) {
            // A path that is no folder counts as missing.
        }
        if (exists) continue;
        if (f.required) {
            KVL::GetLogger().Error("invalid %s, \"%s\" is missing or no directory", f.key, path.GetBuffer());
            ok = false;
            if (!restart) return false;
        } else {
            KVL::GetLogger().Warning("invalid %s, \"%s\" is missing or no directory", f.key, path.GetBuffer());
        }
    }
    return ok;
}

void CSMTPService::LoadAccessLists() {
    KVL::GetLogger().Info("loading access-lists...");
    KVL::CConfigFile& config = KVL::GetConfig();
    for (const SAccessListFile& file : kAccessLists) {
        CAccessList& list = AccessList(*this, file);
        // The full path is stored in the list, so a later reload through Load() reads the same
        // file.
        list.m_strPath = KVL::CFile::CombinePath(config.GetPath(file.pszKey, file.pszDefault), m_strConfigDir);
        // A missing file is an empty list.
        if (!list.Load()) list.RemoveAll();
    }
}

void CSMTPService::LoadZoneLists(bool restart) {
    KVL::CConfigFile& config = KVL::GetConfig();
    // Missing or unreadable zone files leave the list empty rather than stale.
    for (int i = 0; i < 6; ++i) {
        // Restart uses different headings that also name the RWLs.
        if (i == 0) KVL::GetLogger().Info(restart ? "loading DNS-RBLs and DNS-RWLs..." : "loading DNS-RBLs...");
        if (i == 3) KVL::GetLogger().Info(restart ? "loading RHS-RBLs and RHS-RWLs..." : "loading RH-RBLs...");
        const SZoneListFile& file = kZoneLists[i];
        KVL::CStorableStringList& list = this->*file.pMember;
        if (!list.Load(KVL::CFile::CombinePath(config.GetPath(file.pszKey, file.pszDefault), m_strConfigDir)))
            list.RemoveAll();
    }
}

bool CSMTPService::LoadMailLists(bool restart) {
    KVL::CLogger& log = KVL::GetLogger();
    KVL::CConfigFile& config = KVL::GetConfig();
    log.Info("initializing spool manager...");
    // With restart set, a failure of the user database, domains or aliases is logged and loading
    // goes on, so the function returns true on every restart.
    if (!GetUsers().Create()) {
        log.Error("could not initialize spool manager");
        if (!restart) return false;
    }
    log.Info("loading 'domains'-file...");
    if (!LoadDomains()) {
        log.Warning("could not load 'domains'-file");
        if (!restart) return false;
    }
    log.Info("loading 'backupdomains'-file...");
    if (!LoadBackupDomains()) log.Warning("could not load 'backupdomains'-file");
    log.Info("loading 'aliases'-file...");
    if (!LoadAliases()) {
        log.Warning("could not load 'aliases'-file");
        if (!restart) return false;
    }
    log.Info("number of faulty aliases: %d", GetAliases().GetFaultyCount());
    log.Info("preresolving aliases...");
    // Runs after LoadAliases, so resolution uses the aliases just read.
    PreresolveAliases();
    log.Info("loading 'backupaliases'-file...");
    if (!LoadBackupAliases()) log.Warning("could not load 'backupaliases'-file");
    log.Info("loading 'blocklist'-file...");
    if (!LoadNetFilter(config.GetPath("BlocklistFile", "blocklist"))) log.Warning("could not load 'blocklist'-file");
    log.Info("loading 'filters'-file...");
    if (!LoadMailFilter(config.GetPath("FiltersFile", "filters"))) log.Warning("could not load 'filters'-file");
    return true;
}

void CSMTPService::ReadAuthMethods() {
    KVL::GetLogger().Info("configuring AUTH-methods...");
    KVL::CStringList methods(false);
    // Default when Auth.Methods is not configured. Entries are trimmed and empties dropped:
    // "CRAM-MD5, ,LOGIN" gives CRAM-MD5 and LOGIN.
    KVL::GetConfig().GetList("Auth.Methods", methods, "CRAM-SHA1,CRAM-MD5,LOGIN,PLAIN");
    // Held while the list is emptied and refilled, so another holder of the same lock sees the old
    // list or the new one, not a half-built one.
    KVL::CAutoLock lock(m_lstAuthMethods);
    m_lstAuthMethods.RemoveAll();
    KVL::CStringList::CIterator it(methods);
    while (it.HasNext()) {
        KVL::CString method = it.Next();
        method.Trim();
        if (!method.IsEmpty()) m_lstAuthMethods.AddTail(method);
    }
    // Relaying for an unchecked local sender address needs no login at all: say so.
    if (KVL::GetConfig().GetInt("AcceptDomainAuth", 0))
        KVL::GetLogger().Warning("AcceptDomainAuth is on: clients that give a sender address of a local domain may "
                                 "relay without authentication");
}

bool CSMTPService::StartQueueThread() {
    // errno is logged as the error code of the failed start.
    if (!m_queueThread.Start()) {
        KVL::GetLogger().Error("starting the queue-subprocess-thread failed with error 0x%08X",
                               static_cast<unsigned>(errno));
        return false;
    }
    KVL::GetLogger().Notice("queue-subprocess-thread (id %04X) started", m_queueThread.WaitForThreadId());
    return true;
}

void CSMTPService::StopQueueThread() {
    if (!m_queueThread.Stop()) {
        KVL::GetLogger().Warning("stopping queue-subprocess-thread pending");
        bool finished = false;
        // Waits up to 120 rounds of 500 ms, about a minute, reporting stop-pending each round
        // before forcing termination.
        for (int n = 0; n < 120 && !finished; ++n) {
            Report(KVL::SERVICE_STOP_PENDING, 1000);
            finished = m_queueThread.WaitFinished(500);
        }
        if (!finished) {
            KVL::GetLogger().Error("terminating queue-subprocess-thread");
            m_queueThread.Terminate();
        }
    }
    KVL::GetLogger().Notice("queue-subprocess-thread stopped");
}

void CSMTPService::SaveKnownHosts(bool force) {
    // Does nothing when greylisting is off. force is passed on to the greylist's Save along with
    // the current time.
    if (!KVL::GetConfig().GetInt("Greylisting", 0)) return;
    m_greylist.Save(force, KVL::CTime::GetCurrentTime().GetTime(), CGreylistSettings::FromConfig(), KnownHostsPath());
}

KVL::CString CSMTPService::KnownHostsPath() const {
    return KVL::CFile::CombinePath(KVL::GetConfig().GetPath("KnownHostsFile", "knownhosts"), m_strConfigDir);
}

// Run loop

int CSMTPService::Run() {
    // The lists were read at the start, before this watch began.
    KVL::CFileChangeMonitor monitor(m_strConfigDir, nullptr, true);
    // One pass per loop: wait out a pause, handle one kind of change or idle for a second, then
    // answer parked connections.
    while (IsRunning()) {
        try {
            while (IsPaused() && IsRunning()) m_evStop.Wait(500);
            // A stop during the pause ends the loop before any reload.
            if (!IsRunning()) break;
            // A change in the configuration folder reloads only the lists whose files report a
            // change.
            if (monitor.HasChanged()) {
                ReloadChangedLists(false);
            } else if (GetUsers().PollChanges()) {
                // A change seen by the user database forces the domains, accounts and aliases to
                // reload together.
                ReloadChangedLists(true);
            } else {
                // With nothing changed, the known hosts are saved unforced, then the loop waits up
                // to a second or until stop.
                SaveKnownHosts(false);
                m_evStop.Wait(1000);
            }
        } catch (const KVL::CException& e) {
            LogException(e, __LINE__);
        } catch (...) {
            KVL::GetLogger().Error("an unexpected exception has occured");
        }
        // Parked connections are handled on every pass, even after an exception above. Only an
        // unknown exception here stops the service.
        try {
            CloseRejectedConnections();
        } catch (const KVL::CException& e) {
            LogException(e, __LINE__);
        } catch (...) {
            KVL::GetLogger().Error("an unexpected exception has occured, the process will be terminated");
            Stop();
            break;
        }
    }
    return 0;
}

void CSMTPService::ReloadChangedLists(bool usersChanged) {
    KVL::CLogger& log = KVL::GetLogger();
    // Domains, accounts and aliases belong together: aliases resolve to accounts of the
    // local domains.
    if (usersChanged || GetLocalDomains().IsModified() || GetAliases().IsModified()) {
        // An empty stored path counts as a failed reload and is logged, not loaded.
        if (GetLocalDomains().GetPath().IsEmpty() || !LoadDomains()) log.Error("could not reload 'domains'-file");
        // The accounts are rescanned before the aliases that resolve to them are read again.
        if (!GetUsers().Scan()) log.Error("could not reload user-list");
        if (!LoadAliases()) log.Error("could not reload 'aliases'-file");
        log.Info("preresolving aliases...");
        PreresolveAliases();
    }
    // Backup domains and backup aliases reload as a pair when either changed; failures are not
    // logged.
    if (GetBackupDomains().IsModified() || GetBackupAliases().IsModified()) {
        log.Info("reloading 'backupdomains' and 'backupaliases'...");
        LoadBackupDomains();
        LoadBackupAliases();
    }
    // Reloads from the path stored at the last load.
    if (GetBlocklist().IsModified() && !GetBlocklist().Load(GetBlocklist().GetPath()))
        log.Warning("could not reload 'blocklist'-file");
    if (GetMailFilter().IsModified() && !GetMailFilter().Load(GetMailFilter().GetPath()))
        log.Error("could not reload 'filters'-file");
    for (const SAccessListFile& file : kAccessLists) {
        CAccessList& list = AccessList(*this, file);
        // Load() uses the m_strPath set by LoadAccessLists; the log shows the configured name, not
        // the full path.
        if (list.IsModified() && !list.Load())
            KVL::GetLogger().Error("could not reload '%s'-file",
                                   KVL::GetConfig().GetPath(file.pszKey, file.pszDefault).GetBuffer());
    }
    for (const SZoneListFile& file : kZoneLists) {
        KVL::CStorableStringList& list = this->*file.pMember;
        if (!list.IsModified()) continue;
        // Zone lists reload from their stored path; an empty path is logged as a failed reload.
        if (list.GetPath().IsEmpty() || !list.Load(list.GetPath()))
            KVL::GetLogger().Error("could not reload '%s'-file", file.pszDefault);
    }
}

// Stop and restart

void CSMTPService::OnStop() {
    // Shutdown order: stop accepting, close ports, save known hosts, end sessions, save again if
    // needed, stop the queue thread.
    KVL::GetLogger().Notice("%s " SMTP_VERSION_FORMAT " shutting down...", kSMTPProduct, SMTP_VERSION_ARGS);
    Report(KVL::SERVICE_STOP_PENDING, 1000);
    KVL::GetLogger().Info("stopping accept threads...");
    // Accept threads stop first so no new session starts while the rest is torn down.
    StopAcceptThreads();
    Report(KVL::SERVICE_STOP_PENDING, 1000);
    KVL::GetLogger().Info("closing listeners...");
    CloseListeners();
    // A 30 s hint covers the forced known-hosts save that follows.
    Report(KVL::SERVICE_STOP_PENDING, 30000);
    KVL::GetLogger().Info("cleaning known hosts...");
    SaveKnownHosts(true);
    Report(KVL::SERVICE_STOP_PENDING, 1000);
    KVL::GetLogger().Info("stopping sessions...");
    // If sessions are still running, the process exits at once without destructors, rather than
    // freeing objects they use.
    if (!StopSessions()) {
        // Leaving now would destroy the lists and objects the remaining sessions use.
        KVL::GetLogger().Error("leaving without cleaning up");
        std::_Exit(1);
    }
    // What the sessions ended by the stop recorded at their end.
    if (m_greylist.IsModified()) SaveKnownHosts(true);
    // The queue thread stops last, after every session is gone.
    Report(KVL::SERVICE_STOP_PENDING, 2000);
    StopQueueThread();
    KVL::GetLogger().Notice("%s shut down", kSMTPProduct);
}

// Runs the folder check in restart mode, so every missing folder is reported.
bool CSMTPService::CheckRestart() { return CheckDirectories(true); }

// Reloads configuration-driven state while sessions keep running; only the queue thread's result
// decides success.
bool CSMTPService::ApplyRestart() {
    // Sessions go on; the queue thread starts again with the new queue folder.
    StopQueueThread();
    ConfigureLogging();
    LoadAccessLists();
    LoadZoneLists(true);
    // Its result is not checked; in restart mode it returns true.
    LoadMailLists(true);
    ReadAuthMethods();
    ComputeLimits();
    return StartQueueThread();
}

// Each entry gives a setting and the range a value must fall in. Switches take any int, and
// Greylisting.Entries.Max needs at least 1.
void CSMTPService::AddNumberSettings(std::vector<KVL::SNumberSetting>& settings) const {
    CServerService::AddNumberSettings(settings);
    // Sizes, counts and delays; then the switches, which must be numbers too.
    static const KVL::SNumberSetting kSMTPSettings[] = {
        {"Mail.Size.Max", 0, INT_MAX},
        {"MaxSize", 0, INT_MAX},
        {"Mail.Size.Max.Sum", 0, INT_MAX},
        {"MaxCumuSize", 0, INT_MAX},
        {"Mail.Count.Max", 0, INT_MAX},
        {"MaxHops", 0, INT_MAX},
        {"Rcpt.To.Max", 0, INT_MAX},
        {"MaxRecipients", 0, INT_MAX},
        {"Rcpt.To.Max.Authed", 0, INT_MAX},
        {"MaxRecipientsAuthed", 0, INT_MAX},
        {"Rcpt.To.Unknown.Delay", 0, INT_MAX},
        {"Rcpt.To.Unknown.Limit", 0, INT_MAX},
        {"Error.Delay", 0, INT_MAX},
        {"Error.Limit", 0, INT_MAX},
        {"Error.Limit.Hard", 0, INT_MAX},
        {"Error.Limit.Temp", 0, INT_MAX},
        {"Greylisting.Delay", 0, INT_MAX},
        {"Greylisting.Max", 0, INT_MAX},
        {"Greylisting.Entries.Max", 1, INT_MAX},
        {"SRS.DaySpan.Max", 0, INT_MAX},
        {"DnsRbl.Connect.HitLimit", 0, INT_MAX},
        {"DnsRbl.Transact.HitLimit", 0, INT_MAX},
        {"Helo.Name.FQDN.Partial.Labels", 0, INT_MAX},
        {"Helo.Name.FQDN.Partial.Levels", 0, INT_MAX},
        {"Scripts.Execution.Parallel", 0, INT_MAX},
        {"AcceptDomainAuth", INT_MIN, INT_MAX},
        {"AnonymousHead", INT_MIN, INT_MAX},
        {"Auth.Compatible.OE4", INT_MIN, INT_MAX},
        {"OE4CompatAuth", INT_MIN, INT_MAX},
        {"Auth.RequireSecurity", INT_MIN, INT_MAX},
        {"Connect.Lookup.Require", INT_MIN, INT_MAX},
        {"ConvertFromQP", INT_MIN, INT_MAX},
        {"DnsBlAllHops", INT_MIN, INT_MAX},
        {"DnsBlAllHops.Block", INT_MIN, INT_MAX},
        {"DnsBlAllHops.Check", INT_MIN, INT_MAX},
        {"DnsBlAllHops.Test", INT_MIN, INT_MAX},
        {"EarlyChatterFilter", INT_MIN, INT_MAX},
        {"FilterContent", INT_MIN, INT_MAX},
        {"Greylisting", INT_MIN, INT_MAX},
        {"Greylisting.Strict", INT_MIN, INT_MAX},
        {"Header.Date.Check", INT_MIN, INT_MAX},
        {"Header.MessageID.Generate", INT_MIN, INT_MAX},
        {"Header.MessageID.Require", INT_MIN, INT_MAX},
        {"Header.Received.Create", INT_MIN, INT_MAX},
        {"Header.Received.Last.Delete", INT_MIN, INT_MAX},
        {"Header.Received.Recipient", INT_MIN, INT_MAX},
        {"Header.Received.Source", INT_MIN, INT_MAX},
        {"Header.Received.Source.Resolve", INT_MIN, INT_MAX},
        {"Header.XSpamFlag.Reject", INT_MIN, INT_MAX},
        {"Helo.Name.Check", INT_MIN, INT_MAX},
        {"Helo.Name.FQDN.Accept", INT_MIN, INT_MAX},
        {"Helo.Name.FQDN.Check", INT_MIN, INT_MAX},
        {"Helo.Name.FQDN.Partial", INT_MIN, INT_MAX},
        {"Helo.Name.FQDN.Partial.Prefix", INT_MIN, INT_MAX},
        {"Helo.Name.FQDN.Reject.Fake", INT_MIN, INT_MAX},
        {"Helo.Name.Filter", INT_MIN, INT_MAX},
        {"Helo.Name.IP.Accept", INT_MIN, INT_MAX},
        {"Helo.Name.IP.Accept.FakeLocalhost", INT_MIN, INT_MAX},
        {"Helo.Name.IP.BadSyntax.Accept", INT_MIN, INT_MAX},
        {"Helo.Name.IP.BadSyntax.Check", INT_MIN, INT_MAX},
        {"Helo.Name.IP.Check", INT_MIN, INT_MAX},
        {"HideRecipientHead", INT_MIN, INT_MAX},
        {"Mail.From.Local.Auth", INT_MIN, INT_MAX},
        {"Mail.From.Local.Check", INT_MIN, INT_MAX},
        {"Mail.From.Resolve", INT_MIN, INT_MAX},
        {"Mail.From.SPF", INT_MIN, INT_MAX},
        {"Mail.From.SPF.Accept.Neutral", INT_MIN, INT_MAX},
        {"Mail.From.SPF.Accept.SoftFail", INT_MIN, INT_MAX},
        {"Quarantine", INT_MIN, INT_MAX},
        {"Quarantine.DnsRbl.Connect", INT_MIN, INT_MAX},
        {"Quarantine.DnsRbl.Transact", INT_MIN, INT_MAX},
        {"Quarantine.EarlyChatter", INT_MIN, INT_MAX},
        {"Quarantine.RhsRbl.Connect", INT_MIN, INT_MAX},
        {"Quarantine.RhsRbl.Transact", INT_MIN, INT_MAX},
        {"Rcpt.To.RequireLocalFromOrTo", INT_MIN, INT_MAX},
        {"Rcpt.To.Resolve", INT_MIN, INT_MAX},
        {"Rcpt.To.Unknown.Disconnect", INT_MIN, INT_MAX},
        {"Score", INT_MIN, INT_MAX},
        {"Score.DnsRbl.Connect", INT_MIN, INT_MAX},
        {"Score.DnsRbl.Transact", INT_MIN, INT_MAX},
        {"Score.RhsRbl.Connect", INT_MIN, INT_MAX},
        {"Score.EarlyChatter", INT_MIN, INT_MAX},
        {"Score.RhsRbl.Transact", INT_MIN, INT_MAX},
        {"Score.SPF", INT_MIN, INT_MAX},
        {"ShortFileNames", INT_MIN, INT_MAX},
        {"Vrfy.Enable", INT_MIN, INT_MAX},
        {"EnableVerify", INT_MIN, INT_MAX},
        {"Auth.External", INT_MIN, INT_MAX},
        {"ExternalAuth", INT_MIN, INT_MAX},
    };
    // The SMTP entries follow the base service's entries in the list.
    settings.insert(settings.end(), std::begin(kSMTPSettings), std::end(kSMTPSettings));
}
