// The connection servers' service base: listeners, accept threads, sessions, limits and
// the late answer to refused connections.
#include "common/ServerService.h"

#include <climits>
#include <iterator>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "common/AcceptThread.h"
#include "kvl/CCertificateStore.h"
#include "kvl/CConfigFile.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableStringList.h"
#include "kvl/CTime.h"

namespace {

// The monotonic clock: a clock set back must not hold a refused client past its delay.
std::int64_t Now() { return KVL::CTime::GetSteadySeconds(); }

// The processors this process may run on.
int GetProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

// "<port>" or "<port>s" after the colon: 0 or no number takes the default port.
void ParsePortPart(const KVL::CString& part, int plainPort, int securePort, CListenerEntry& entry) {
    entry.port = std::atoi(part);
    entry.tls = !part.IsEmpty() && part[part.GetLength() - 1] == 's';
    if (entry.port == 0) entry.port = entry.tls ? securePort : plainPort;
}

CListenerEntry ParseIPv4Entry(const KVL::CString& text, int plainPort, int securePort) {
    CListenerEntry entry;
    int colon = text.Find(':');
    entry.address = colon < 0 ? text : text.Left(static_cast<unsigned>(colon));
    entry.port = plainPort;
    if (colon >= 0) ParsePortPart(text.Mid(static_cast<unsigned>(colon + 1)), plainPort, securePort, entry);
    return entry;
}

CListenerEntry ParseIPv6Entry(const KVL::CString& text, int plainPort, int securePort) {
    CListenerEntry entry;
    KVL::CString rest;
    if (text.StartsWith("*")) {
        entry.address = "*";
        rest = text.Mid(1);
    } else {
        int open = text.Find('[');
        int close = open < 0 ? -1 : text.Find(']', open);
        if (open >= 0 && close > open) {
            entry.address = text.Mid(static_cast<unsigned>(open + 1), static_cast<unsigned>(close - open - 1));
            rest = text.Mid(static_cast<unsigned>(close + 1));
        }
    }
    entry.port = plainPort;
    int colon = rest.Find(':');
    if (colon >= 0) ParsePortPart(rest.Mid(static_cast<unsigned>(colon + 1)), plainPort, securePort, entry);
    return entry;
}

}  // namespace

CListenerEntry ParseListenerEntry(const char* text, bool ipv6, int plainPort, int securePort) {
    KVL::CString entry(text);
    CListenerEntry parsed = ipv6 ? ParseIPv6Entry(entry, plainPort, securePort)
                                 : ParseIPv4Entry(entry, plainPort, securePort);
    parsed.family = ipv6 ? AF_INET6 : AF_INET;
    return parsed;
}

std::vector<CListenerEntry> ReadListenerEntries(const KVL::CConfigFile& config, const char* defaultInterface,
                                                int plainPort, int securePort) {
    KVL::CStringList v4(false), v6(false);
    config.GetList("Interface", v4, defaultInterface);
    config.GetList("Interface6", v6, nullptr);
    std::vector<CListenerEntry> entries;
    for (KVL::CStringList::CIterator it(v4); it.HasNext();)
        entries.push_back(ParseListenerEntry(it.Next(), false, plainPort, securePort));
    for (KVL::CStringList::CIterator it(v6); it.HasNext();)
        entries.push_back(ParseListenerEntry(it.Next(), true, plainPort, securePort));
    return entries;
}

bool IsSameListenerAddress(const CListenerEntry& a, const CListenerEntry& b) {
    auto wildcard = [](const KVL::CString& address) { return address.IsEmpty() || address.Compare("*") == 0; };
    if (a.family != b.family || a.port != b.port) return false;
    if (wildcard(a.address) || wildcard(b.address)) return wildcard(a.address) && wildcard(b.address);
    return a.address.CompareNoCase(b.address) == 0;
}

std::vector<int> MatchListeners(const std::vector<CListenerEntry>& open, const std::vector<CListenerEntry>& wanted) {
    std::vector<int> match(wanted.size(), -1);
    std::vector<bool> taken(open.size(), false);
    for (size_t i = 0; i < wanted.size(); ++i) {
        for (size_t j = 0; j < open.size(); ++j) {
            if (taken[j] || !IsSameListenerAddress(open[j], wanted[i])) continue;
            taken[j] = true;
            match[i] = static_cast<int>(j);
            break;
        }
    }
    return match;
}

CServerService::CServerService(const char* displayName, const char* serviceName, int port, int securePort)
    : CCommonService(displayName, serviceName, ""), m_nPort(port), m_nSecurePort(securePort) {}

CServerService::~CServerService() { FreeAcceptThreads(); }

// Listeners

std::unique_ptr<CListener> CServerService::OpenListener(const CListenerEntry& entry, const KVL::CString& certificate,
                                                        const KVL::CProtocolRange& protocols, int backlog) {
    const char* name = entry.family == AF_INET ? "IPv4" : "IPv6";
    const char* host = entry.address.Compare("*") == 0 ? nullptr : entry.address.GetBuffer();
    auto listener = std::make_unique<CListener>();
    listener->entry = entry;
    int lastError = 0;
    bool done = false;
    for (int attempt = 0; attempt < 10 && !done; ++attempt) {
        try {
            if (entry.tls) listener->socket.Open(host, entry.port, entry.family, certificate, protocols);
            else listener->socket.Open(host, entry.port, entry.family);
            done = true;
        } catch (const KVL::CSocketException& e) {
            lastError = e.GetError();
            KVL::GetLogger().Error("could not setup %s-socket due to socket error %s, retrying", name,
                                   KVL::DescribeSystemError(e.GetError()).c_str());
            ::sleep(1);
        } catch (const KVL::CSecurityException& e) {
            KVL::GetLogger().Error("could not setup %s-socket due to security error 0x%08X, retrying", name,
                                   static_cast<unsigned>(e.GetStatus()));
            ::sleep(1);
        }
    }
    if (!done) {
        KVL::GetLogger().Error(entry.family == AF_INET ? "could not setup %s-socket on '%s:%d': %s"
                                                       : "could not setup %s-socket on '[%s]:%d': %s",
                               name, entry.address.GetBuffer(), entry.port, KVL::DescribeSystemError(lastError).c_str());
        return nullptr;
    }
    try {
        listener->socket.Listen(backlog);
    } catch (const KVL::CSocketException& e) {
        KVL::GetLogger().Error("could not let %s-socket on port %d listen due to socket error %s", name, entry.port,
                               KVL::DescribeSystemError(e.GetError()).c_str());
        return nullptr;
    } catch (const KVL::CSecurityException& e) {
        KVL::GetLogger().Error("could not let %s-socket on port %d listen due to security error 0x%08X", name,
                               entry.port, static_cast<unsigned>(e.GetStatus()));
        return nullptr;
    }
    return listener;
}

KVL::CString CServerService::GetUsableCertificate() {
    KVL::CString certificate = KVL::GetConfig().GetString("Certificate", "");
    if (certificate.IsEmpty()) {
        m_bCertificateUsable = false;
        return certificate;
    }
    KVL::DWORD error = KVL::CCertificateStore::CheckServerCertificate(certificate);
    bool usable = error == 0;
    if (!usable && m_bCertificateUsable.load())
        KVL::GetLogger().Warning("certificate \"%s\" cannot be loaded (error 0x%08X); STARTTLS is not offered until "
                                 "it can and the configuration is reloaded",
                                 certificate.GetBuffer(), static_cast<unsigned>(error));
    m_bCertificateUsable = usable;
    return usable ? certificate : KVL::CString();
}

bool CServerService::CreateListeners() {
    KVL::CConfigFile& config = KVL::GetConfig();
    KVL::CString certificate = config.GetString("Certificate", "");
    // Checked at every start and reload: a replaced certificate that does not load is
    // named here, not first by the clients whose STARTTLS fails.
    m_bCertificateUsable = !certificate.IsEmpty();
    GetUsableCertificate();
    KVL::CProtocolRange protocols = certificate.IsEmpty() ? KVL::CProtocolRange() : KVL::GetCipherProtocols();
    std::vector<CListenerEntry> wanted =
        ReadListenerEntries(config, "*", config.GetInt("Port", m_nPort), m_nSecurePort);
    // The kernel takes a larger backlog than it allows as its maximum.
    int backlog = config.GetInt("Backlog", 2147483647);

    // Only this thread changes the set, so it is read here without the lock.
    std::vector<CListenerEntry> open;
    for (const auto& listener : m_listeners) open.push_back(listener->entry);
    std::vector<int> kept = MatchListeners(open, wanted);

    // Everything new is bound and listening before anything running changes; on a failure
    // the listeners bound so far close as they go out of scope.
    std::vector<std::unique_ptr<CListener>> fresh(wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) {
        const CListenerEntry& entry = wanted[i];
        if (entry.tls && certificate.IsEmpty()) {
            KVL::GetLogger().Error("TLS/SSL-sockets require an installed TLS/SSL-certificate");
            if (entry.family == AF_INET)
                KVL::GetLogger().Error("could not setup IPv4-socket on '%s:%d': %d", entry.address.GetBuffer(),
                                       entry.port, 0);
            return false;
        }
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (kept[i] >= 0) continue;
        fresh[i] = OpenListener(wanted[i], certificate, protocols, backlog);
        if (!fresh[i]) return false;
    }

    std::vector<std::unique_ptr<CListener>> next;
    {
        KVL::CAutoLock lock(m_lock);
        for (size_t i = 0; i < wanted.size(); ++i) {
            if (kept[i] < 0) {
                next.push_back(std::move(fresh[i]));
                continue;
            }
            // A kept listener serves on with the new TLS settings; its accepted connections
            // take them from it.
            std::unique_ptr<CListener> listener = std::move(m_listeners[static_cast<size_t>(kept[i])]);
            listener->entry = wanted[i];
            listener->socket.SetSecure(wanted[i].tls);
            listener->socket.SetCertificate(wanted[i].tls ? certificate.GetBuffer() : "");
            listener->socket.SetProtocols(protocols);
            try {
                listener->socket.Listen(backlog);
            } catch (const KVL::CSocketException& e) {
                KVL::GetLogger().Warning("could not change the backlog of the listener on port %d: socket error %s",
                                         wanted[i].port, KVL::DescribeSystemError(e.GetError()).c_str());
            }
            next.push_back(std::move(listener));
        }
        // What is left in the old set (null where kept) is no longer wanted.
        m_listeners.swap(next);
    }
    for (const auto& gone : next) {
        if (!gone) continue;
        KVL::GetLogger().Info("closing listener on port %d", gone->entry.port);
        // An accept thread may be waiting on it: its poll holds the socket open after the
        // close, still taking connections no one accepts. A shutdown ends the listening now.
        ::shutdown(gone->socket.GetHandle(), SHUT_RDWR);
    }
    return true;
}

void CServerService::CloseListeners() {
    bool verbose = KVL::GetConfig().GetInt("DebugLogging", 0) > 1;
    if (verbose) KVL::GetLogger().Info("obtaining lock...");
    std::vector<std::unique_ptr<CListener>> closing;
    {
        KVL::CAutoLock lock(m_lock);
        closing.swap(m_listeners);
    }
    for (size_t i = 0; i < closing.size(); ++i) {
        if (verbose) KVL::GetLogger().Info("closing listener #%d...", static_cast<int>(i));
        try {
            closing[i]->socket.Close();
        } catch (const KVL::CException&) {
        }
    }
    if (verbose) KVL::GetLogger().Info("freeing listeners...");
}

int CServerService::GetListenerCount() {
    KVL::CAutoLock lock(m_lock);
    return static_cast<int>(m_listeners.size());
}

int CServerService::GetListenerPort(int index) {
    KVL::CAutoLock lock(m_lock);
    if (index < 0 || index >= static_cast<int>(m_listeners.size())) return 0;
    return m_listeners[static_cast<size_t>(index)]->socket.GetLocalEndPoint().m_nPort;
}

int CServerService::GetReceiveBufferSize() { return KVL::GetConfig().GetInt("ReceiveBufferSize", 8192); }


// Accept threads

bool CServerService::StartAcceptThreads() {
    int count = KVL::GetConfig().GetInt("AcceptThreads", 2);
    if (count < 1) count = 1;
    // A restart starts new threads: the stopped ones are freed.
    FreeAcceptThreads();
    m_ppAcceptThreads = new CAcceptThread*[count]();
    m_bAcceptThreadsFailed = true;
    for (int i = 0; i < count; ++i) {
        auto* thread = new CAcceptThread(CreateSessionFactory(), this);
        m_ppAcceptThreads[m_nAcceptThreads++] = thread;
        if (!thread->Start()) {
            KVL::GetLogger().Error("starting the accept-thread failed with error 0x%08X", static_cast<unsigned>(errno));
            return false;
        }
        KVL::GetLogger().Notice("accept-thread (id %04X) started", thread->WaitForThreadId());
    }
    m_bAcceptThreadsFailed = false;
    return true;
}

bool CServerService::AdjustAcceptThreads() {
    int count = KVL::GetConfig().GetInt("AcceptThreads", 2);
    if (count < 1) count = 1;
    // A set that could not all be started is started again, whatever its size.
    if (count == m_nAcceptThreads && !m_bAcceptThreadsFailed) return true;
    // Connections wait in the listeners' queues meanwhile.
    StopAcceptThreads();
    return StartAcceptThreads();
}

void CServerService::StopAcceptThreads() {
    for (int i = 0; i < m_nAcceptThreads; ++i) {
        CAcceptThread* thread = m_ppAcceptThreads[i];
        KVL::DWORD id = thread->GetThreadId();
        if (thread->Stop()) {
            KVL::GetLogger().Notice("accept-thread (id %04X) stopped", id);
            continue;
        }
        KVL::GetLogger().Warning("stopping accept-thread (id %04X) pending", id);
        bool finished = false;
        for (int n = 0; n < 120 && !finished; ++n) {
            if (IsPending() && !IsDebug()) ReportStatus(KVL::SERVICE_STOP_PENDING, 1000);
            finished = thread->WaitFinished(500);
        }
        if (!finished) {
            KVL::GetLogger().Error("terminating accept-thread");
            thread->Terminate();
        }
    }
    // The threads and their factories are freed at the next start or with the service.
}

void CServerService::FreeAcceptThreads() {
    // One that never ended is left alone rather than destroyed under its own feet.
    for (int i = 0; i < m_nAcceptThreads; ++i)
        if (m_ppAcceptThreads[i]->IsFinished()) delete m_ppAcceptThreads[i];
    delete[] m_ppAcceptThreads;
    m_ppAcceptThreads = nullptr;
    m_nAcceptThreads = 0;
}

// Sessions

bool CServerService::StopSessions() {
    // A session wakes from its receive, sends its shutdown reply and closes by itself.
    // One that is stuck sending gets both directions shut after a while. No session may
    // outlive the service: they use its lists and the program's global objects.
    m_sessions.RequestStopAll(false);
    if (m_sessions.WaitEnded(2000)) return true;
    m_sessions.RequestStopAll(true);
    if (m_sessions.WaitEnded(28000)) return true;
    KVL::GetLogger().Error("%d sessions did not end", m_sessions.GetLiveCount());
    return false;
}

// Refused connections

void CServerService::Park(CRejectedMap& map, CServerSocket* socket) {
    if (GetParkedCount() >= kMaxParked) {
        // Answered at once and without waiting: a flood must not hold descriptors.
        KVL::GetLogger().Error("connection from [%s]:%d rejected", socket->m_strPeerAddress.GetBuffer(),
                               socket->m_peerEndPoint.m_nPort);
        delete socket;
        return;
    }
    map.SetAt(socket, Now());
}

void CServerService::ParkOverallLimit(CServerSocket* socket) { Park(m_mapRejectedOverall, socket); }
void CServerService::ParkHostLimit(CServerSocket* socket) { Park(m_mapRejectedHost, socket); }
void CServerService::ParkDenied(CServerSocket* socket) { Park(m_mapRejectedDenied, socket); }

int CServerService::GetParkedCount() const {
    return m_mapRejectedOverall.GetCount() + m_mapRejectedHost.GetCount() + m_mapRejectedDenied.GetCount();
}

void CServerService::CloseRejectedConnections(CRejectedMap& map, std::int64_t delay, const char* reply) {
    CloseRejectedConnections(map, delay, reply, Now());
}

void CServerService::CloseRejectedConnections(CRejectedMap& map, std::int64_t delay, const char* reply,
                                              std::int64_t now) {
    for (;;) {
        CServerSocket* due = nullptr;
        {
            KVL::CAutoLock lock(map);
            for (auto it = map.GetIterator(); it.HasNext(); it.Advance()) {
                if (now - it.GetValue() > delay) {
                    due = it.GetKey();
                    break;
                }
            }
            if (due == nullptr) return;
            map.RemoveKey(due);
        }
        try {
            // A TLS port's client never got its handshake: it cannot read a reply.
            if (!due->m_bTlsPort) due->Send(reply);
            due->Shutdown(SHUT_RDWR);
            due->Close();
        } catch (const KVL::CException&) {
        }
        KVL::GetLogger().Error("connection from [%s]:%d rejected", due->m_strPeerAddress.GetBuffer(),
                               due->m_peerEndPoint.m_nPort);
        delete due;
    }
}

void CServerService::CloseRejectedConnections() {
    const CRejectionTexts& texts = GetRejectionTexts();
    CloseRejectedConnections(m_mapRejectedOverall, texts.nOverallDelay, texts.pszOverall);
    CloseRejectedConnections(m_mapRejectedHost, texts.nHostDelay, texts.pszHost);
    CloseRejectedConnections(m_mapRejectedDenied, texts.nDeniedDelay, texts.pszDenied);
}

// Start-up, run loop and stop

void CServerService::ComputeLimits() {
    KVL::CConfigFile& config = KVL::GetConfig();
    int maxSessions = config.GetInt("MaxThreads", GetDefaultMaxThreads()) * GetProcessorCount();
    int hostLimit = config.GetInt("Connect.Limit", 0);
    m_nMaxSessions = maxSessions;
    m_nHostLimit = hostLimit;
    if (hostLimit >= maxSessions)
        KVL::GetLogger().Warning("effective MaxThreads-value (%d) is less or equal Connect.Limit (%d), this is a DoS-risk",
                                 maxSessions, hostLimit);
}

void CServerService::ReadServerSettings() {
    ComputeLimits();
    KVL::CConfigFile& config = KVL::GetConfig();
    KVL::CString folder = GetConfigFolder();
    m_aclAllow.m_strPath = KVL::CFile::CombinePath(config.GetPath("AccessAllowFile", "access.allow"), folder);
    m_aclDeny.m_strPath = KVL::CFile::CombinePath(config.GetPath(GetDenyListKey(), GetDenyListDefault()), folder);
    m_aclAllow.Load();
    m_aclDeny.Load();
}

bool CServerService::InitServer() {
    // Every session holds its connection and, logged in, its account folder and locks.
    KVL::CService::RaiseOpenFileLimit();
    ReadServerSettings();
    // A failed start-up leaves no thread running and no port taken behind it.
    if (!CreateListeners()) {
        CloseListeners();
        return false;
    }
    if (!StartAcceptThreads()) {
        StopAcceptThreads();
        CloseListeners();
        return false;
    }
    return true;
}

void CServerService::ReloadAccessList(CAccessList& list) {
    if (list.IsModified() && !list.Load())
        KVL::GetLogger().Error("could not reload '%s'-file", list.m_strPath.GetBuffer());
}

void CServerService::RunTurn() {
    CloseRejectedConnections();
    ReloadAccessList(m_aclAllow);
    ReloadAccessList(m_aclDeny);
}

void CServerService::StopServer() {
    KVL::GetLogger().Info("stopping accept threads...");
    StopAcceptThreads();
    KVL::GetLogger().Info("closing listeners...");
    CloseListeners();
    KVL::GetLogger().Info("stopping sessions...");
    if (!StopSessions()) {
        // Leaving now would destroy the lists and objects the remaining sessions use.
        KVL::GetLogger().Error("leaving without cleaning up");
        std::_Exit(1);
    }
}

bool CServerService::InitService() {
    SetInitialLogging();
    if (!TakePidFile()) return false;
    ChooseConfigFile(GetConfigFileName());
    // A missing file leaves the defaults; a file with faulty numbers stops the start.
    if (KVL::CFile::Exists(m_strConfigFile)) return LoadCheckedConfig(m_strConfigFile);
    KVL::GetLogger().Warning("could not load configuration file '%s', using the defaults", m_strConfigFile.GetBuffer());
    return true;
}

bool CServerService::OnInit() {
    if (!InitService()) return false;
    return InitServer();
}

int CServerService::Run() {
    while (m_evRunning.Wait(0)) {
        RunTurn();
        // Turns of at most a second keep the late answers on time.
        m_evStop.Wait(1000);
    }
    return 0;
}

void CServerService::OnStop() { StopServer(); }

void CServerService::OnControl(KVL::DWORD code) {
    if (code != KVL::SERVICE_CONTROL_RELOAD || KVL::GetConfig().GetInt("AllowConfigRestart", 1) == 0) return;
    CServiceVersion v = GetVersion();
    KVL::GetLogger().Notice("%s %d.%02d.%04d.%d%s restarting...", GetDisplayName(), v.nMajor, v.nMinor, v.nBuild,
                            v.nRevision, v.pszSuffix);
    switch (Restart()) {
    case RestartResult::done:
        KVL::GetLogger().Notice("%s restarted and fully operational", GetDisplayName());
        break;
    case RestartResult::incomplete:
        KVL::GetLogger().Error("%s restarted without all of its threads; the next reload starts them again",
                               GetDisplayName());
        break;
    case RestartResult::refused:
        KVL::GetLogger().Error("%s not restarted, it keeps running with its settings", GetDisplayName());
        break;
    }
}

CServerService::RestartResult CServerService::Restart() {
    KVL::GetLogger().Info("loading configuration file %s...", m_strConfigFile.GetBuffer());
    // The new settings are read and checked aside first: a faulty file changes nothing.
    KVL::CConfigFile previous;
    if (!LoadCheckedConfig(m_strConfigFile, &previous)) return RestartResult::refused;
    if (!CheckRestart()) {
        KVL::GetConfig().Exchange(previous);
        return RestartResult::refused;
    }
    // Sessions, accept threads and the listeners that stay go on all the while.
    if (!CreateListeners()) {
        KVL::GetLogger().Error("could not listen with the new settings, going back to the running ones");
        KVL::GetConfig().Exchange(previous);
        return RestartResult::refused;
    }
    bool complete = ApplyRestart();
    complete = AdjustAcceptThreads() && complete;
    return complete ? RestartResult::done : RestartResult::incomplete;
}

CServiceVersion CServerService::GetVersion() const { return {5, 0, 6003, 1, ""}; }


void CServerService::AddNumberSettings(std::vector<KVL::SNumberSetting>& settings) const {
    CCommonService::AddNumberSettings(settings);
    static const KVL::SNumberSetting kServerSettings[] = {
        {"Port", 1, 65535},           {"MaxThreads", 1, 100000},         {"AcceptThreads", 1, 1024},
        {"Backlog", 0, INT_MAX},      {"Connect.Limit", 0, INT_MAX},     {"ReceiveBufferSize", 0, INT_MAX},
        {"Auth.Error.Delay", 0, INT_MAX}, {"LoginDelay", 0, INT_MAX},
    };
    settings.insert(settings.end(), std::begin(kServerSettings), std::end(kServerSettings));
}
