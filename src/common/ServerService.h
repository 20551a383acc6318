// The service base of the connection servers (SMTP, POP3, IMAP4): access lists, listeners,
// accept threads, the session list, connection limits and the late answer to refused
// connections.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/AccessList.h"
#include "common/CommonService.h"
#include "common/ConnectionThread.h"
#include "common/ServerSocket.h"
#include "kvl/CHashMap.h"
#include "kvl/ISyncObject.h"

class CAcceptThread;

// Refused connections waiting for their late answer: socket to the time it was parked
// (KVL::CTime::GetSteadySeconds).
using CRejectedMap = KVL::CHashMap<CServerSocket*, std::int64_t>;

// The three refusal replies of a server and how many seconds a refused client waits for
// each (the servers: 15, 60 and 60).
struct CRejectionTexts {
    const char* pszOverall;  // overall session limit
    const char* pszHost;     // per-host limit
    const char* pszDenied;   // access lists
    int nOverallDelay = 15;
    int nHostDelay = 60;
    int nDeniedDelay = 60;
};

// One address entry of Interface ("address[:port[s]]", "*" for every address) or
// Interface6 ("[address][:port[s]]" or "*[:port[s]]"): a port of 0 or none is the
// default port; a trailing "s" makes the listener speak TLS from the first byte.
struct CListenerEntry {
    int family = AF_INET;
    KVL::CString address;
    int port = 0;
    bool tls = false;
};
CListenerEntry ParseListenerEntry(const char* text, bool ipv6, int plainPort, int securePort);
// The entries of Interface (default defaultInterface) and Interface6, IPv4 first.
std::vector<CListenerEntry> ReadListenerEntries(const KVL::CConfigFile& config, const char* defaultInterface,
                                                int plainPort, int securePort);
// Whether a socket bound for one entry is bound where the other asks: same family, address
// ("*" and none alike, case ignored) and port. TLS is a setting of the open listener.
bool IsSameListenerAddress(const CListenerEntry& a, const CListenerEntry& b);
// For each wanted entry the index of an open one at the same address that it keeps
// (each open one kept at most once), or -1 where a socket must be bound.
std::vector<int> MatchListeners(const std::vector<CListenerEntry>& open, const std::vector<CListenerEntry>& wanted);

// An open listener and the entry it serves.
struct CListener {
    CListenerEntry entry;
    CListenSocket socket;
};

class CServerService : public CCommonService {
public:
    CServerService(const char* displayName, const char* serviceName, int port, int securePort);
    ~CServerService() override;

    // Sets the listeners to Interface, Interface6, Port, Certificate, CipherProtocols and
    // Backlog. A listener whose address is still wanted stays open (it takes the new TLS
    // settings and backlog), so clients are never refused there; the others are bound and
    // listening before any old one is closed. False (after the log lines) when one cannot
    // be set up: then only what was bound now is closed and the running listeners stay.
    bool CreateListeners();
    void CloseListeners();
    // Starts AcceptThreads (default 2) accept threads, each with a new session factory.
    bool StartAcceptThreads();
    void StopAcceptThreads();
    // After a restart: new accept threads when AcceptThreads changed or the last start
    // failed; false when they could not all be started.
    bool AdjustAcceptThreads();
    // Asks every session to end and waits for them; see the source for the time given.
    bool StopSessions();

    void ParkOverallLimit(CServerSocket* socket);
    void ParkHostLimit(CServerSocket* socket);
    void ParkDenied(CServerSocket* socket);
    // Answers, closes and destroys every connection of the map parked longer than delay
    // seconds.
    static void CloseRejectedConnections(CRejectedMap& map, std::int64_t delay, const char* reply);
    // The same at a given time (KVL::CTime::GetSteadySeconds), so a caller's clock and the walk's agree.
    static void CloseRejectedConnections(CRejectedMap& map, std::int64_t delay, const char* reply, std::int64_t now);
    // The three maps with the server's texts and delays; called by the run loop.
    void CloseRejectedConnections();
    int GetParkedCount() const;

    // True while the "Certificate" setting names a certificate that loads with its key:
    // only then are STARTTLS and STLS offered. Checked at start and at every reload.
    bool HasCertificate() const { return m_bCertificateUsable.load(); }
    // The certificate for a STARTTLS about to be answered, checked again now, so that a
    // client is never told to start TLS with a certificate that does not load; empty (and
    // no longer offered, with a warning) when it does not.
    KVL::CString GetUsableCertificate();

    // The number of listeners, and the local port of one (tests bind port 0).
    int GetListenerCount();
    int GetListenerPort(int index);
    // Bytes per receive of mail data (ReceiveBufferSize).
    int GetReceiveBufferSize();

    CAccessList m_aclAllow;
    CAccessList m_aclDeny;
    CSessionManager m_sessions;
    int m_nPort;
    int m_nSecurePort;
    // The open listeners: changed by the control thread only (start-up, restart, stop),
    // always under m_lock; the accept threads read them under m_lock.
    std::vector<std::unique_ptr<CListener>> m_listeners;
    KVL::CCriticalSection m_lock;  // guards the listeners
    // Read by the accept threads at every connection, so a restart changes them in place.
    std::atomic<int> m_nHostLimit{0};
    std::atomic<int> m_nMaxSessions{0};
    CRejectedMap m_mapRejectedOverall{true};
    CRejectedMap m_mapRejectedHost{true};
    CRejectedMap m_mapRejectedDenied{true};
    std::atomic<bool> m_bCertificateUsable{false};

    // Most connections parked at once; further refused connections are closed at once,
    // so that a flood cannot use up the descriptors.
    static constexpr int kMaxParked = 256;

protected:
    // A new factory of the server's sessions, bound to this service.
    virtual CConnectionThreadFactory* CreateSessionFactory() = 0;
    virtual const CRejectionTexts& GetRejectionTexts() const = 0;
    // The key naming the deny list and its default ("AccessDenyFile", "access.deny").
    virtual const char* GetDenyListKey() const { return "AccessDenyFile"; }
    virtual const char* GetDenyListDefault() const { return "access.deny"; }
    // The configuration file's default name ("gusterly.cfg").
    virtual const char* GetConfigFileName() const = 0;
    // Sessions per processor without a MaxThreads setting.
    virtual int GetDefaultMaxThreads() const { return 4; }
    CServiceVersion GetVersion() const override;
    void AddNumberSettings(std::vector<KVL::SNumberSetting>& settings) const override;

    // The common start-up, run loop and stop of the servers; a server calls them from its
    // own overrides around its own lists and threads.
    // Pid file, configuration, log destination.
    bool InitService();
    // Limits, access lists, listeners, accept threads.
    bool InitServer();
    // Session limits from MaxThreads (per processor) and Connect.Limit.
    void ComputeLimits();
    // Limits and the allow and deny lists from the settings.
    void ReadServerSettings();
    // One turn of the run loop: late answers and changed access lists.
    void RunTurn();
    // Accept threads, listeners, sessions.
    void StopServer();

    bool OnInit() override;
    int Run() override;
    void OnStop() override;
    // 129 (SIGHUP) restarts with the configuration read again, when AllowConfigRestart
    // allows it; see Restart.
    void OnControl(KVL::DWORD code) override;

    // The restart: the configuration is read and checked aside; with it in place the server
    // checks what it needs (CheckRestart) and the listeners are set to the new settings;
    // only then does the server apply the rest (ApplyRestart). When a check or a listener
    // fails, the old settings are put back and the running listeners keep serving: refused.
    // Applied, but with a thread that could not be started again: incomplete.
    enum class RestartResult { refused, incomplete, done };
    RestartResult Restart();
    // Nothing running has been changed yet when this is asked; false (logged) stops the restart.
    virtual bool CheckRestart() { return true; }
    // False (logged) when a thread of the server's own could not be started again.
    virtual bool ApplyRestart() { return true; }

private:
    std::unique_ptr<CListener> OpenListener(const CListenerEntry& entry, const KVL::CString& certificate,
                                            const KVL::CProtocolRange& protocols, int backlog);
    void Park(CRejectedMap& map, CServerSocket* socket);
    void ReloadAccessList(CAccessList& list);
    // Frees the accept threads that have ended, with their session factories.
    void FreeAcceptThreads();

    CAcceptThread** m_ppAcceptThreads = nullptr;
    int m_nAcceptThreads = 0;
    bool m_bAcceptThreadsFailed = false;  // the last start did not start them all
};
