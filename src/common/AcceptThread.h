// An accept thread: waits on every listener of the service, accepts, applies the session
// limits and access lists, and starts a session thread for every other connection.
#pragma once
#include "common/ConnectionThread.h"
#include "kvl/CThread.h"

class CServerService;

class CAcceptThread : public KVL::CThread {
public:
    // Takes ownership of the factory, which knows the service.
    CAcceptThread(CConnectionThreadFactory* factory, CServerService* service);
    ~CAcceptThread() override;
    bool IsFinished() { return m_evFinished.Wait(0); }
    // The thread's id once it runs (it is known only from then on).
    KVL::DWORD WaitForThreadId() {
        m_evRunning.Wait(1000);
        return GetThreadId();
    }
    bool WaitFinished(KVL::DWORD ms) { return m_evFinished.Wait(ms); }

protected:
    void Run() override;

private:
    // One turn: waits for a pending connection and handles it.
    void Turn();
    void Admit(CServerSocket* socket, int port, const KVL::CString& address, int maxSessions, int hostLimit);
    // A pending connection could not be accepted for want of descriptors or memory: logged
    // once while that lasts, then a pause before the next try.
    void WaitOutShortage(int socketError);

    CConnectionThreadFactory* m_pFactory;
    CServerService* m_pService;
    bool m_bShortage = false;  // the last accept failed for want of descriptors or memory
};
