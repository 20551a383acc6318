// Session threads of the server framework: the base every protocol session derives from,
// the factory that makes them, and the service's list of running sessions.
#pragma once
#include <atomic>

#include "common/ServerSocket.h"
#include "kvl/CList.h"
#include "kvl/CSocketEndPoint.h"
#include "kvl/CStopSwitch.h"
#include "kvl/CThread.h"
#include "kvl/ISyncObject.h"

class CServerService;
class CSessionManager;
namespace KVL {
class CSocketException;
class CSecurityException;
}

// Counts a session thread from its construction to the very end of its destruction.
class CLiveSession {
public:
    explicit CLiveSession(CSessionManager& sessions);
    ~CLiveSession();
    CLiveSession(const CLiveSession&) = delete;
    CLiveSession& operator=(const CLiveSession&) = delete;

private:
    CSessionManager& m_sessions;
};

// One thread per connection; it deletes itself when its session has ended.
class CConnectionThread : public KVL::CThread {
public:
    // Stack of a session thread. TLS handshakes, DNS lookups (SPF, DNS lists), the mail
    // filters and the MIME parser (nesting bounded) need a few dozen KB at most; the
    // margin is wide. Small stacks are kept by the C library for the next sessions.
    static constexpr std::size_t kStackSize = 1024 * 1024;

    // Takes ownership of socket (also when it raises) and registers the session in the
    // service's session list.
    CConnectionThread(CServerSocket* socket, CServerService* service);
    ~CConnectionThread() override;

    // Sends a reply (normally ending with CR LF); logged as "S: ..." with DebugLogging.
    int SendReply(const char* text);
    // What the protocol commands use: a reply, or one made from a printf format.
    void Reply(const char* text) { SendReply(text); }
    void ReplyFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Called on the session's own thread once a service stop has ended its session:
    // sessions override it to send their shutdown reply first, then call this one, which
    // ends the connection.
    virtual void Shutdown();
    // Closes the connection at once (the session's own thread).
    virtual void Cancel();

    // From the service's thread: asks the session to end. The receive it waits in returns
    // at once; hard also ends a blocked send. The session's own thread answers and closes.
    void RequestStop(bool hard);
    bool IsStopRequested() const { return m_bStopRequested.load(); }
    // The wait before a failed login is answered: until milliseconds after the client's
    // last line arrived, so that the answer comes as late whatever the server did to find
    // the login wrong (a name that is no account costs less than a known one). A stop
    // request cuts it short.
    void WaitAfterLastLine(int milliseconds) const;

    const KVL::CString& GetPeerAddress() const { return m_pSocket->m_strPeerAddress; }
    // The recorded peer end point: its host name and address text (empty before it is
    // recorded), and its port.
    KVL::CString GetPeerHostName() const;
    KVL::CString GetPeerAddressText() const;
    int GetPeerPort() const { return m_peerEndPoint.m_nPort; }
    // The recorded local end point (empty and 0 before it is recorded).
    KVL::CString GetLocalAddressText() const {
        return m_localEndPoint.m_pAddress ? m_localEndPoint.m_pAddress->ToString() : KVL::CString();
    }
    int GetLocalPort() const { return m_localEndPoint.m_nPort; }
    CServerSocket* GetSocket() const { return m_pSocket; }
    CServerService* GetService() const { return m_pService; }
    // Set once the service stops its sessions: a program the session waits for is killed.
    const KVL::CStopSwitch& GetProgramStop() const;

    // Log lines of a session that failed: a socket error (withOrigin adds where it was
    // raised; nothing once a stop was requested), a failed TLS exchange, memory.
    void LogSocketFailure(const KVL::CSocketException& e, bool withOrigin) const;
    void LogSecurityFailure(const KVL::CSecurityException& e) const;
    void LogMemoryFailure() const;

private:
    // Declared first, so destroyed last: once it is gone the thread touches nothing of
    // the service any more.
    CLiveSession m_live;

protected:
    // The protocol session: greeting, then its command loop while m_bContinue is set. It
    // reads with m_pSocket->ReceiveCommand and answers with SendReply; when a read fails
    // it returns. The end points are recorded and a TLS port's handshake done before.
    virtual void RunSession() = 0;
    // The shutdown reply of a session at a service stop; a socket or security error is
    // logged ("... error while talking to ...") and goes no further. traced: the reply also
    // gets its "S: " debug line, as SendReply gives it.
    void SendShutdownReply(const char* reply, bool traced);

    CServerSocket* m_pSocket;
    CServerService* m_pService;
    KVL::CSocketEndPoint m_localEndPoint;
    KVL::CSocketEndPoint m_peerEndPoint;
    int m_nDebugLogging;
    bool m_bContinue = true;
    bool m_bAuthenticated = false;

private:
    void Run() final;
    // The session on its connection, ending with the connection closed.
    void RunConnection();
    // Takes the session out of the session list, once.
    void Unlist();
    void LogSocketFailure(const char* what, const KVL::CException& e);

    // In the session list, where the limits count it: from construction until its
    // connection is done.
    bool m_bListed = false;

    std::atomic<bool> m_bStopRequested{false};
};

// Makes the sessions of one server; each accept thread owns one.
class CConnectionThreadFactory {
public:
    explicit CConnectionThreadFactory(CServerService* service) : m_pService(service) {}
    virtual ~CConnectionThreadFactory() = default;
    // A new session on the socket, or null when it cannot be made (the caller then
    // destroys the socket).
    virtual CConnectionThread* Create(CServerSocket* socket) = 0;

protected:
    CServerService* m_pService;
};

// The factory of a server whose session class is built from the socket and the service
// (TService: the service class its constructor takes).
template <class TSession, class TService = CServerService>
class CSessionFactory : public CConnectionThreadFactory {
public:
    using CConnectionThreadFactory::CConnectionThreadFactory;
    CConnectionThread* Create(CServerSocket* socket) override {
        return new TSession(socket, static_cast<TService*>(m_pService));
    }
};

// The sessions of a service whose connections are not done yet, in the order they were
// made; owns none of them. The limits count them; a thread that is still ending after its
// connection is counted only by WaitEnded and GetLiveCount.
class CSessionManager : public KVL::CList<CConnectionThread*> {
public:
    CSessionManager() : KVL::CList<CConnectionThread*>(true) {}

    void Register(CConnectionThread* session);
    void Unregister(CConnectionThread* session);
    // Sessions whose client address text equals address.
    int CountSessions(const char* address);
    // Asks every session to end (see CConnectionThread::RequestStop); a program a session
    // waits for is killed at once (its program stop is set for good: a stopped service's
    // sessions do not start again).
    void RequestStopAll(bool hard);
    const KVL::CStopSwitch& GetProgramStop() const { return m_programStop; }
    // Waits until every session thread has ended, its object destroyed, checking every
    // 100 ms; false when some remain after ms milliseconds.
    bool WaitEnded(int ms);
    // Session threads not yet ended, listed or not.
    int GetLiveCount() const { return m_nLive.load(); }

    KVL::CCriticalSection m_lock;  // taken before the list's own lock

private:
    friend class CLiveSession;
    std::atomic<int> m_nLive{0};
    KVL::CStopSwitch m_programStop;
};
