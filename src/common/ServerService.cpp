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
#include <ctime>

#include "common/AcceptThread.h"
#include "kvl/CConfigFile.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableStringList.h"

namespace {

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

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
    return ipv6 ? ParseIPv6Entry(entry, plainPort, securePort) : ParseIPv4Entry(entry, plainPort, securePort);
}

CServerService::CServerService(const char* displayName, const char* serviceName, int port, int securePort)
    : CCommonService(displayName, serviceName, ""), m_nPort(port), m_nSecurePort(securePort) {}

CServerService::~CServerService() {
    delete[] m_ppAcceptThreads;
}

// Listeners

bool CServerService::CreateListeners() {
    KVL::CAutoLock lock(m_lock);
    KVL::CConfigFile& config = KVL::GetConfig();
    KVL::CStringList v4(false), v6(false);
    config.GetList("Interface", v4, "*");
    config.GetList("Interface6", v6, nullptr);
    KVL::CString certificate = config.GetString("Certificate", "");
    KVL::CProtocolRange protocols = certificate.IsEmpty() ? KVL::CProtocolRange() : KVL::GetCipherProtocols();
    int plainPort = config.GetInt("Port", m_nPort);

    m_nListeners = v4.GetCount() + v6.GetCount();
    m_pListeners = new CListenSocket[m_nListeners > 0 ? m_nListeners : 1];

    int index = 0;
    for (int family : {AF_INET, AF_INET6}) {
        KVL::CStringList& entries = family == AF_INET ? v4 : v6;
        const char* name = family == AF_INET ? "IPv4" : "IPv6";
        KVL::CStringList::CIterator it(entries);
        while (it.HasNext()) {
            KVL::CString text = it.Next();
            CListenerEntry entry = ParseListenerEntry(text, family == AF_INET6, plainPort, m_nSecurePort);
            const char* host = entry.address.Compare("*") == 0 ? nullptr : entry.address.GetBuffer();
            CListenSocket& listener = m_pListeners[index++];
            if (entry.tls && certificate.IsEmpty()) {
                KVL::GetLogger().Error("TLS/SSL-sockets require an installed TLS/SSL-certificate");
                if (family == AF_INET)
                    KVL::GetLogger().Error("could not setup IPv4-socket on '%s:%d': %d", entry.address.GetBuffer(),
                                           entry.port, 0);
                return false;
            }
            int lastError = 0;
            bool done = false;
            for (int attempt = 0; attempt < 10 && !done; ++attempt) {
                try {
                    if (entry.tls) listener.Open(host, entry.port, family, certificate, protocols);
                    else listener.Open(host, entry.port, family);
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
                if (family == AF_INET)
                    KVL::GetLogger().Error("could not setup IPv4-socket on '%s:%d': %s", entry.address.GetBuffer(),
                                           entry.port, KVL::DescribeSystemError(lastError).c_str());
                return false;
            }
        }
    }

    // The kernel takes a larger backlog than it allows as its maximum.
    int backlog = config.GetInt("Backlog", 2147483647);
    for (int i = 0; i < m_nListeners; ++i) {
        try {
            m_pListeners[i].Listen(backlog);
        } catch (const KVL::CSocketException& e) {
            KVL::GetLogger().Error("could not let socket #%d listen due to socket error %s", i,
                                   KVL::DescribeSystemError(e.GetError()).c_str());
            return false;
        } catch (const KVL::CSecurityException& e) {
            KVL::GetLogger().Error("could not let socket #%d listen due to security error 0x%08X", i,
                                   static_cast<unsigned>(e.GetStatus()));
            return false;
        }
    }
    return true;
}

void CServerService::CloseListeners() {
    bool verbose = KVL::GetConfig().GetInt("DebugLogging", 0) > 1;
    if (verbose) KVL::GetLogger().Info("obtaining lock...");
    KVL::CAutoLock lock(m_lock);
    for (int i = 0; i < m_nListeners; ++i) {
        if (verbose) KVL::GetLogger().Info("closing listener #%d...", i);
        try {
            m_pListeners[i].Close();
        } catch (const KVL::CException&) {
        }
    }
    if (verbose) KVL::GetLogger().Info("freeing listeners...");
    m_nListeners = 0;
    delete[] m_pListeners;
    m_pListeners = nullptr;
}

int CServerService::GetListenerCount() {
    KVL::CAutoLock lock(m_lock);
    return m_nListeners;
}

int CServerService::GetListenerPort(int index) {
    KVL::CAutoLock lock(m_lock);
    if (index < 0 || index >= m_nListeners) return 0;
    return m_pListeners[index].GetLocalEndPoint().m_nPort;
}

int CServerService::GetReceiveBufferSize() { return KVL::GetConfig().GetInt("ReceiveBufferSize", 8192); }


// Accept threads

bool CServerService::StartAcceptThreads() {
    int count = KVL::GetConfig().GetInt("AcceptThreads", 2);
    if (count < 1) count = 1;
    // A restart starts new threads: the stopped ones are freed; one that never ended is
    // left alone rather than destroyed under its own feet.
    for (int i = 0; i < m_nAcceptThreads; ++i)
        if (m_ppAcceptThreads[i]->IsFinished()) delete m_ppAcceptThreads[i];
    delete[] m_ppAcceptThreads;
    m_nAcceptThreads = 0;
    m_ppAcceptThreads = new CAcceptThread*[count]();
    for (int i = 0; i < count; ++i) {
        auto* thread = new CAcceptThread(CreateSessionFactory(), this);
        m_ppAcceptThreads[m_nAcceptThreads++] = thread;
        if (!thread->Start()) {
            KVL::GetLogger().Error("starting the accept-thread failed with error 0x%08X", static_cast<unsigned>(errno));
            return false;
        }
        KVL::GetLogger().Notice("accept-thread (id %04X) started", thread->WaitForThreadId());
    }
    return true;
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
    // The threads and their factories live until the process ends.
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
    KVL::GetLogger().Error("%d sessions did not end", m_sessions.GetCount());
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

bool CServerService::InitServer() {
    KVL::CConfigFile& config = KVL::GetConfig();
    int maxThreads = config.GetInt("MaxThreads", 4);
    m_nMaxSessions = maxThreads * GetProcessorCount();
    m_nHostLimit = config.GetInt("Connect.Limit", 0);
    if (m_nHostLimit >= m_nMaxSessions)
        KVL::GetLogger().Warning("effective MaxThreads-value (%d) is less or equal Connect.Limit (%d), this is a DoS-risk",
                                 m_nMaxSessions, m_nHostLimit);
    KVL::CString folder = GetConfigFolder();
    m_aclAllow.m_strPath = KVL::CFile::CombinePath(config.GetPath("AccessAllowFile", "access.allow"), folder);
    m_aclDeny.m_strPath = KVL::CFile::CombinePath(config.GetPath(GetDenyListKey(), GetDenyListDefault()), folder);
    m_aclAllow.Load();
    m_aclDeny.Load();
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
    // Without a pid file the service still runs.
    m_lockFile.Create();
    SetInitialLogging();
    ChooseConfigFile(m_argc, m_argv, GetConfigFileName());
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
