// The accept loop of the servers.
#include "common/AcceptThread.h"

#include <cxxabi.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

#include "common/ServerService.h"
#include "kvl/CConfigFile.h"
#include "kvl/CLogger.h"

namespace {
constexpr int kPollMs = 500;  // how soon a stop or a pause is noticed
constexpr int kWouldBlock = 10035;
// How soon an accept is tried again while the process has no descriptor or memory left
// for a connection: it waits in the listener's queue meanwhile.
constexpr int kShortagePauseMs = 100;

// Out of descriptors (EMFILE, ENFILE), buffers or memory: a shortage that passes.
bool IsShortage(int socketError) { return socketError == 10024 || socketError == 10055 || socketError == 8; }
}  // namespace

CAcceptThread::CAcceptThread(CConnectionThreadFactory* factory, CServerService* service)
    : KVL::CThread(false), m_pFactory(factory), m_pService(service) {}

CAcceptThread::~CAcceptThread() { delete m_pFactory; }

void CAcceptThread::Run() {
    while (m_evRunning.Wait(0) && !m_evFinished.Wait(0)) {
        if (m_pService->IsPaused() && m_pService->IsRunning()) {
            ::usleep(200 * 1000);
            continue;
        }
        try {
            Turn();
        } catch (const KVL::CSocketException& e) {
            char text[1000];
            e.Format(text, sizeof text);
            KVL::GetLogger().Error("socket error %s at %s:%d caught at %s:%d: %s", KVL::DescribeSystemError(e.GetError()).c_str(), e.GetFile(),
                                   e.GetLine(), "Common/AcceptThread", __LINE__, text);
        } catch (const KVL::COutOfMemoryException&) {
            KVL::GetLogger().Error("memory exception in %s:%d", "Common/AcceptThread", __LINE__);
        } catch (const KVL::CException& e) {
            char text[1000];
            e.Format(text, sizeof text);
            KVL::GetLogger().Write(3, text);
        } catch (abi::__forced_unwind&) {
            throw;  // a thread cancelled by Terminate must unwind to its end
        } catch (...) {
            KVL::GetLogger().Error("an unexpected exception has occured");
        }
    }
}

void CAcceptThread::Turn() {
    // Wait on every listener at once, without the lock; then accept under the lock from
    // the first listener that still has a connection pending (another accept thread may
    // have taken it; the listeners do not block). A restart may replace a listener during
    // the wait: the accept only ever uses the set as it is under the lock.
    std::vector<pollfd> fds;
    {
        KVL::CAutoLock lock(m_pService->m_lock);
        for (const auto& listener : m_pService->m_listeners)
            fds.push_back(pollfd{listener->socket.GetHandle(), POLLIN, 0});
    }
    if (fds.empty()) {
        ::usleep(kPollMs * 1000);
        return;
    }
    if (::poll(fds.data(), fds.size(), kPollMs) <= 0) return;

    CServerSocket* socket = nullptr;
    int port = 0;
    KVL::CString address;
    int shortage = 0;
    {
        KVL::CAutoLock lock(m_pService->m_lock);
        for (size_t i = 0; i < m_pService->m_listeners.size() && socket == nullptr && shortage == 0; ++i) {
            CListenSocket& listener = m_pService->m_listeners[i]->socket;
            if (!listener.IsReadable(0)) continue;
            try {
                socket = listener.AcceptConnection(port, address, m_pService->GetReceiveBufferSize());
            } catch (const KVL::CSocketException& e) {
                if (e.GetError() == kWouldBlock) continue;
                if (IsShortage(e.GetError())) {
                    shortage = e.GetError();
                    continue;
                }
                KVL::GetLogger().Error("connection from [%s]:%d failed: socket error %s at %s:%d", address.GetBuffer(),
                                       port, KVL::DescribeSystemError(e.GetError()).c_str(), e.GetFile(), e.GetLine());
            } catch (const KVL::CSecurityException& e) {
                KVL::GetLogger().Error("connection from [%s]:%d failed: security error 0x%08X at %s:%d",
                                       address.GetBuffer(), port, static_cast<unsigned>(e.GetStatus()), e.GetFile(),
                                       e.GetLine());
            }
        }
    }
    if (shortage != 0) {
        WaitOutShortage(shortage);
        return;
    }
    if (socket != nullptr && m_bShortage) {
        m_bShortage = false;
        KVL::GetLogger().Info("connections are accepted again");
    }
    // The limits are read now: a restart may have changed them.
    if (socket != nullptr) Admit(socket, port, address, m_pService->m_nMaxSessions, m_pService->m_nHostLimit);
}

void CAcceptThread::WaitOutShortage(int socketError) {
    // Logged once while it lasts: a listener stays readable, so a retry at once would spin
    // and write a line per try.
    if (!m_bShortage)
        KVL::GetLogger().Error("connections wait: no descriptors or memory left to accept them (socket error %s)",
                               KVL::DescribeSystemError(socketError).c_str());
    m_bShortage = true;
    ::usleep(kShortagePauseMs * 1000);
}

// Limits and access lists are checked before anything is spent on the client (no TLS
// handshake has happened yet: it runs in the session thread).
void CAcceptThread::Admit(CServerSocket* socket, int port, const KVL::CString& address, int maxSessions,
                          int hostLimit) {
    int sessions = m_pService->m_sessions.GetCount();
    int fromHost = m_pService->m_sessions.CountSessions(address);
    if (sessions >= maxSessions) {
        KVL::GetLogger().Error("connection from [%s]:%d will be rejected: overall connection limit",
                               address.GetBuffer(), port);
        m_pService->ParkOverallLimit(socket);
        return;
    }
    if (hostLimit != 0 && fromHost >= hostLimit) {
        KVL::GetLogger().Error("connection from [%s]:%d will be rejected: host connection limit", address.GetBuffer(),
                               port);
        m_pService->ParkHostLimit(socket);
        return;
    }
    KVL::IIPAddress* peer = socket->m_peerEndPoint.m_pAddress;
    if (peer == nullptr || !m_pService->m_aclAllow.Contains(*peer) || m_pService->m_aclDeny.Contains(*peer)) {
        KVL::GetLogger().Error("connection from [%s]:%d will be rejected: explicit deny", address.GetBuffer(), port);
        m_pService->ParkDenied(socket);
        return;
    }
    bool tls = socket->m_bTlsPort;
    CConnectionThread* session = nullptr;
    try {
        session = m_pFactory->Create(socket);
    } catch (const KVL::CException& e) {
        // The half-made session has destroyed the socket.
        char text[1000];
        e.Format(text, sizeof text);
        KVL::GetLogger().Error("connection from [%s]:%d failed: %s", address.GetBuffer(), port, text);
        return;
    }
    if (session == nullptr) {
        KVL::GetLogger().Error("connection from [%s]:%d failed: not enough memory", address.GetBuffer(), port);
        delete socket;
        return;
    }
    // A session whose thread does not start has deleted itself, and its socket with it.
    if (!session->Start()) {
        KVL::GetLogger().Error("connection from [%s]:%d failed, couldn't start thread", address.GetBuffer(), port);
        return;
    }
    KVL::GetLogger().Info(tls ? "TLS/SSL-connection from [%s]:%d accepted (%d of %d)"
                              : "connection from [%s]:%d accepted (%d of %d)",
                          address.GetBuffer(), port, sessions + 1, maxSessions);
}
