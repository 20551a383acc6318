// Session threads: registration in the session list, the frame around each protocol
// session (end points, TLS handshake of TLS ports, shutdown at service stop).
#include "common/ConnectionThread.h"

#include <cxxabi.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <sys/socket.h>
#include <unistd.h>

#include "common/ServerService.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace {

// Fills storage and returns it, so the text lives as long as the caller's string and can be passed
// to printf-style logging; an end point without an address gives an empty string.
const char* PeerText(const KVL::CSocketEndPoint& peer, KVL::CString& storage) {
    storage = peer.m_pAddress ? peer.m_pAddress->ToString() : KVL::CString();
    return storage;
}

// "<kind> error while talking to host [address]:port: text" at error level.
void LogTalkFailure(const char* kind, const KVL::CString& host, const KVL::CString& address, int port,
                    const KVL::CException& e) {
    // The exception's text is formatted into a fixed buffer whose size is passed along.
    char text[1024];
    e.Format(text, sizeof text);
    KVL::GetLogger().Error("%s error while talking to %s [%s]:%d: %s", kind, host.GetBuffer(), address.GetBuffer(),
                           port, text);
}

}  // namespace

CConnectionThread::CConnectionThread(CServerSocket* socket, CServerService* service)
    : KVL::CThread(true, kStackSize), m_live(service->m_sessions), m_pSocket(socket), m_pService(service) {
    // Read once at construction, so a later configuration reload does not change the tracing of a
    // session that is already running.
    m_nDebugLogging = KVL::GetConfig().GetInt("DebugLogging", 0);
    // The session owns the socket from here on, also when it cannot be made: a socket that
    // cannot linger is destroyed before the session is ever registered.
    linger lg{1, 5};
    if (::setsockopt(m_pSocket->GetHandle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
        // errno is converted before the delete, which could change it.
        int error = KVL::ErrnoToSocketError(errno);
        delete m_pSocket;
        KVL::ThrowSocketException("Common/AcceptThread", 61, error);
    }
    // Registration comes after the only throw, so a failed construction never leaves a dangling
    // entry in the list.
    m_pService->m_sessions.Register(this);
    // The flag lets Unlist, called from both Run and the destructor, unregister only once.
    m_bListed = true;
}

CConnectionThread::~CConnectionThread() {
    Unlist();
    delete m_pSocket;
}

void CConnectionThread::Unlist() {
    // The flag is cleared before unregistering, so a second call returns at once.
    if (!m_bListed) return;
    m_bListed = false;
    m_pService->m_sessions.Unregister(this);
}

KVL::CString CConnectionThread::GetPeerHostName() const {
    return m_peerEndPoint.m_pAddress ? m_peerEndPoint.m_pAddress->GetHostName() : KVL::CString();
}

KVL::CString CConnectionThread::GetPeerAddressText() const {
    return m_peerEndPoint.m_pAddress ? m_peerEndPoint.m_pAddress->ToString() : KVL::CString();
}

void CConnectionThread::SendShutdownReply(const char* reply, bool traced) {
    try {
        // The traced path goes through SendReply for its "S: " debug line; otherwise the reply
        // goes straight to the socket.
        if (traced) SendReply(reply);
        else m_pSocket->Send(reply);
    } catch (const KVL::CSocketException& e) {
        // Errors are logged and swallowed, so a peer that is already gone does not stop the
        // shutdown from going on to close the connection.
        LogTalkFailure("socket", GetPeerHostName(), GetPeerAddressText(), GetPeerPort(), e);
    } catch (const KVL::CSecurityException& e) {
        LogTalkFailure("security", GetPeerHostName(), GetPeerAddressText(), GetPeerPort(), e);
    }
}

void CConnectionThread::LogSocketFailure(const char* what, const KVL::CException& e) {
    KVL::CString address;
    // Until RunConnection records the peer, m_peerEndPoint is empty, so the socket's own end point
    // is named instead; the port always comes from the socket.
    PeerText(m_peerEndPoint.IsEmpty() ? m_pSocket->m_peerEndPoint : m_peerEndPoint, address);
    int port = m_pSocket->m_peerEndPoint.m_nPort;
    // The message depends on the exception's kind: a socket error with the system's description, a
    // security error with its status as eight hex digits, and anything else with its formatted
    // text.
    if (auto* s = dynamic_cast<const KVL::CSocketException*>(&e)) {
        KVL::GetLogger().Error("connection from [%s]:%d %s: socket error %s at %s:%d", address.GetBuffer(), port, what,
                               KVL::DescribeSystemError(s->GetError()).c_str(), e.GetFile(), e.GetLine());
    } else if (auto* t = dynamic_cast<const KVL::CSecurityException*>(&e)) {
        KVL::GetLogger().Error("connection from [%s]:%d %s: security error 0x%08X at %s:%d", address.GetBuffer(), port,
                               what, static_cast<unsigned>(t->GetStatus()), e.GetFile(), e.GetLine());
    } else {
        char text[1000];
        e.Format(text, sizeof text);
        KVL::GetLogger().Error("connection from [%s]:%d %s: %s", address.GetBuffer(), port, what, text);
    }
}

void CConnectionThread::Run() {
    // RunConnection catches everything except a forced unwind, which it rethrows, so that unwind
    // passes Unlist by.
    RunConnection();
    // The connection is done: the session leaves the limits now, not once its thread has
    // been cleaned up, which a starved processor may put off for long.
    Unlist();
}

void CConnectionThread::RunConnection() {
    try {
        // The end points are copied first; if this or the TLS handshake fails, RunSession never
        // runs and the connection is cancelled.
        m_peerEndPoint.CopyFrom(m_pSocket->m_peerEndPoint);
        m_localEndPoint = m_pSocket->GetLocalEndPoint();
        // TLS ports shake hands here, not in the accept thread, so that a slow client
        // holds up only its own connection.
        if (m_pSocket->m_bTlsPort) m_pSocket->NegotiateAfterAccept();
    } catch (const KVL::CException& e) {
        // Failures during a service stop are expected, so they are not logged; Cancel still closes
        // the socket.
        if (!IsStopRequested()) LogSocketFailure("failed", e);
        Cancel();
        return;
    }
    try {
        RunSession();
    } catch (const KVL::CException& e) {
        if (!IsStopRequested()) LogSocketFailure("aborted", e);
    } catch (abi::__forced_unwind&) {
        throw;  // a thread cancelled by Terminate must unwind to its end
    } catch (...) {
        KVL::GetLogger().Error("an unexpected exception has occured");
    }
    try {
        // At a service stop with the socket still open, Shutdown (which sessions override to send
        // their shutdown reply) ends it; otherwise the socket is just closed, and errors from
        // either are ignored.
        if (IsStopRequested() && m_pSocket->IsOpen()) Shutdown();
        else m_pSocket->Close();
    } catch (const KVL::CException&) {
        // The connection is gone either way.
    }
}

int CConnectionThread::SendReply(const char* text) {
    // With DebugLogging positive, each reply is also written to the log as a trimmed "S: " line at
    // level 7.
    if (m_nDebugLogging > 0) {
        KVL::CString line("S: ");
        line += text;
        line.Trim();
        KVL::GetLogger().Write(7, line);
    }
    // Returns whatever the socket's Send returns.
    return m_pSocket->Send(text);
}

void CConnectionThread::ReplyFormat(const char* format, ...) {
    KVL::CString text;
    va_list args;
    va_start(args, format);
    text.FormatV(format, args);
    va_end(args);
    SendReply(text);
}

void CConnectionThread::Shutdown() {
    KVL::CString address;
    // Only the recorded peer end point is used here, since Shutdown runs after RunConnection has
    // recorded it.
    PeerText(m_peerEndPoint, address);
    try {
        // The write side is shut before the close, so the peer sees the end of the stream; a
        // failure is logged as "aborted".
        m_pSocket->Shutdown(SHUT_WR);
        m_pSocket->Close();
        KVL::GetLogger().Info("connection from [%s]:%d stopped", address.GetBuffer(), m_peerEndPoint.m_nPort);
    } catch (const KVL::CException& e) {
        LogSocketFailure("aborted", e);
    }
}

void CConnectionThread::Cancel() {
    KVL::CString address;
    // The end point is chosen as in LogSocketFailure, because Cancel can run before the peer is
    // recorded.
    PeerText(m_peerEndPoint.IsEmpty() ? m_pSocket->m_peerEndPoint : m_peerEndPoint, address);
    try {
        m_pSocket->Close();
        KVL::GetLogger().Info("connection from [%s]:%d cancelled", address.GetBuffer(), m_pSocket->m_peerEndPoint.m_nPort);
    } catch (const KVL::CSocketException& e) {
        // The host name comes from the socket's end point, which is filled even when the recorded
        // one is empty.
        KVL::CString host = m_pSocket->m_peerEndPoint.m_pAddress ? m_pSocket->m_peerEndPoint.m_pAddress->GetHostName()
                                                                  : KVL::CString();
        LogTalkFailure("socket", host, address, m_pSocket->m_peerEndPoint.m_nPort, e);
    }
}

void CConnectionThread::WaitAfterLastLine(int milliseconds) const {
    using Clock = std::chrono::steady_clock;
    Clock::time_point end = m_pSocket->GetLastLineTime() + std::chrono::milliseconds(milliseconds);
    for (Clock::time_point now = Clock::now(); now < end && !IsStopRequested(); now = Clock::now()) {
        // The remaining time is capped at 100000 µs per sleep, so a stop request is noticed within
        // about 100 ms.
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - now).count();
        ::usleep(static_cast<useconds_t>(left < 100000 ? left : 100000));
    }
}

void CConnectionThread::RequestStop(bool hard) {
    // The flag is set before the socket is interrupted, so the receive that then fails is seen as
    // a stop and its failure goes unlogged.
    m_bStopRequested.store(true);
    // SHUT_RD only wakes a blocked receive; SHUT_RDWR also ends a blocked send.
    m_pSocket->Interrupt(hard ? SHUT_RDWR : SHUT_RD);
}

// Session list

void CSessionManager::Register(CConnectionThread* session) {
    KVL::CAutoLock lock(m_lock);
    AddTail(session);
}

void CSessionManager::Unregister(CConnectionThread* session) {
    KVL::CAutoLock lock(m_lock);
    Remove(session);
}

// The count is taken under m_lock, so sessions cannot register or leave while the list is walked;
// the scan is linear in the number of sessions.
int CSessionManager::CountSessions(const char* address) {
    KVL::CAutoLock lock(m_lock);
    int count = 0;
    CIterator it(this);
    while (it.HasNext())
        if (it.Next()->GetPeerAddress().Compare(address) == 0) ++count;
    return count;
}

void CSessionManager::RequestStopAll(bool hard) {
    // The program stop is set before the lock is taken and is never cleared, so sessions made
    // after this also see it.
    m_programStop.Set();
    KVL::CAutoLock lock(m_lock);
    CIterator it(this);
    while (it.HasNext()) it.Next()->RequestStop(hard);
}

const KVL::CStopSwitch& CConnectionThread::GetProgramStop() const { return m_pService->m_sessions.GetProgramStop(); }

// m_live is the first member, so the count rises before the rest of the session is built and falls
// after the rest is destroyed.
CLiveSession::CLiveSession(CSessionManager& sessions) : m_sessions(sessions) { m_sessions.m_nLive.fetch_add(1); }

// The last thing a session thread does with the service.
CLiveSession::~CLiveSession() { m_sessions.m_nLive.fetch_sub(1); }

bool CSessionManager::WaitEnded(int ms) {
    // waited counts the sleeps, not real time: with ms 250 the count is checked at 0, 100, 200 and
    // 300 before false is returned, and with ms 0 it is checked once with no sleep.
    for (int waited = 0;; waited += 100) {
        if (m_nLive.load() == 0) return true;
        if (waited >= ms) return false;
        ::usleep(100 * 1000);
    }
}

void CConnectionThread::LogSocketFailure(const KVL::CSocketException& e, bool withOrigin) const {
    // After a stop request nothing is logged at all.
    if (IsStopRequested()) return;
    char text[1000];
    e.Format(text, sizeof text);
    KVL::CLogger& log = KVL::GetLogger();
    KVL::CString address = GetPeerAddressText();
    if (withOrigin)
        log.Error("socket error at %s line %d while talking to %s [%s]:%d: %s", e.GetFile(), e.GetLine(),
                  GetPeerHostName().GetBuffer(), address.GetBuffer(), GetPeerPort(), text);
    // With withOrigin, a line naming where the error was raised comes first; two error codes get
    // fixed messages, and any other is logged with its formatted text.
    if (e.GetError() == 10053)
        log.Error("connection from [%s]:%d aborted due to timeout or other failure", address.GetBuffer(),
                  GetPeerPort());
    else if (e.GetError() == 10054)
        log.Error("connection from [%s]:%d reset by the remote side", address.GetBuffer(), GetPeerPort());
    else
        log.Error("connection from [%s]:%d failed: %s", address.GetBuffer(), GetPeerPort(), text);
}

void CConnectionThread::LogSecurityFailure(const KVL::CSecurityException& e) const {
    // The exception's text is formatted into a fixed buffer and logged together with where it was
    // raised and the recorded peer.
    char text[1000];
    e.Format(text, sizeof text);
    KVL::GetLogger().Error("security exception at %s line %d while talking to %s [%s]:%d: %s", e.GetFile(),
                           e.GetLine(), GetPeerHostName().GetBuffer(), GetPeerAddressText().GetBuffer(),
                           GetPeerPort(), text);
}

void CConnectionThread::LogMemoryFailure() const {
    // Names the recorded peer only; empty texts and port 0 appear if the peer is not recorded yet.
    KVL::GetLogger().Error("memory error while talking to %s [%s]:%d", GetPeerHostName().GetBuffer(),
                           GetPeerAddressText().GetBuffer(), GetPeerPort());
}
