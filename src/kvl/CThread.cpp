// Worker threads on POSIX threads, with exactly one side cleaning up an ended thread.
#include "kvl/CThread.h"

#include <cerrno>
#include <unistd.h>

#include "kvl/CException.h"
#include "kvl/CLogger.h"
#include "kvl/CrashHandler.h"

namespace KVL {

namespace {
const char* const kFile = "KVL/CThread";
}

CThread::CThread(bool autoDelete) : m_bAutoDelete(autoDelete) {}

CThread::CThread(bool autoDelete, std::size_t stackSize) : m_bAutoDelete(autoDelete), m_nStackSize(stackSize) {}

CThread::~CThread() {
    // Waits out a thread procedure that is still releasing the state lock.
    std::lock_guard<std::mutex> lock(m_mxState);
    if (m_bHasThread) {
        // A thread that finished after a timed-out Stop is reaped here; one that still
        // runs cannot be stopped from a destructor and is left to itself.
        if (m_evFinished.Wait(0)) pthread_join(m_hThread, nullptr);
        else pthread_detach(m_hThread);
        m_bHasThread = false;
    }
}

bool CThread::Start() {
    std::unique_lock<std::mutex> lock(m_mxState);
    if (m_bHasThread) {
        // The running thread must not see its running event reset by a refused start.
        lock.unlock();
        GetLogger().Error("m_hThread != NULL in %s:%d", kFile, __LINE__);
        return false;
    }
    m_evRunning.Reset();
    // A restarted object must not show the previous run's stop and end to its new thread.
    m_bStopRequested = false;
    m_bEndedSelf = false;
    m_evFinished.Reset();
    m_evStop.Reset();
    pthread_attr_t attr;
    pthread_attr_t* pAttr = nullptr;
    int rc = 0;
    if (m_nStackSize != 0) {
        rc = pthread_attr_init(&attr);
        if (rc == 0) {
            pAttr = &attr;
            rc = pthread_attr_setstacksize(&attr, m_nStackSize);
        }
    }
    if (rc == 0) rc = pthread_create(&m_hThread, pAttr, ThreadProc, this);
    if (pAttr != nullptr) pthread_attr_destroy(pAttr);
    if (rc != 0) {
        m_dwThreadID = 0;
        lock.unlock();
        GetLogger().Error("pthread_create failed in %s:%d with error %s", kFile, __LINE__,
                          DescribeErrno(rc).c_str());
        if (m_bAutoDelete) delete this;
        // The callers report errno, which pthread_create leaves as it was.
        errno = rc;
        return false;
    }
    m_bHasThread = true;
    // The new thread waits for this lock, so it sees the handle before it runs.
    return true;
}

void* CThread::ThreadProc(void* arg) {
    CThread* self = static_cast<CThread*>(arg);
    CCrashStack crashStack;
    // Runs when Run returns and also when Terminate cancels the thread.
    struct CEndGuard {
        CThread* pThread;
        ~CEndGuard() { pThread->OnThreadEnd(); }
    } guard{self};
    {
        std::lock_guard<std::mutex> lock(self->m_mxState);
        self->m_dwThreadID = static_cast<DWORD>(gettid());
        // A Stop that came before the thread got here must not be undone: Run then sees
        // the running event reset and returns at once.
        if (!self->m_bStopRequested) self->m_evRunning.Set();
    }
    self->Run();
    // An exception that escapes Run is not caught: it ends in the crash handler.
    return nullptr;
}

void CThread::OnThreadEnd() {
    int oldState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
    m_evRunning.Reset();
    bool deleteSelf = false;
    {
        std::lock_guard<std::mutex> lock(m_mxState);
        if (!m_bStopRequested) {
            // Ended by itself before any stop: this side cleans up, Stop will not.
            m_bEndedSelf = true;
            pthread_detach(m_hThread);
            m_bHasThread = false;
            m_dwThreadID = 0;
            deleteSelf = m_bAutoDelete;
        }
        m_evFinished.Set();
    }
    // Once the lock is released a stopper may delete the object: touch nothing more.
    if (deleteSelf) delete this;
}

bool CThread::ReleaseEndedThread() {
    pthread_t thread{};
    bool hasThread;
    {
        std::lock_guard<std::mutex> lock(m_mxState);
        hasThread = m_bHasThread;
        thread = m_hThread;
        m_bHasThread = false;
        m_dwThreadID = 0;
    }
    if (hasThread) pthread_join(thread, nullptr);
    bool autoDelete = m_bAutoDelete;
    if (autoDelete) delete this;
    return autoDelete;
}

bool CThread::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(m_mxState);
        // The thread ended by itself and has cleaned up (an auto-delete object may be
        // going away right now), or none was ever started (its start failed): nothing is
        // left to stop, and no end will come to wait for.
        if (m_bEndedSelf || !m_bHasThread) return false;
        m_bStopRequested = true;
    }
    m_evStop.Set();
    m_evRunning.Reset();
    OnStop();
    return true;
}

bool CThread::Stop() {
    if (!RequestStop()) return true;
    try {
        if (!m_evFinished.Wait(1000)) {
            GetLogger().Error("Wait timed out in %s:%d", kFile, __LINE__);
            return false;
        }
    } catch (const CSystemException& e) {
        char text[1000];
        e.Format(text, sizeof(text));
        GetLogger().Error("%s", text);
        return false;
    }
    ReleaseEndedThread();
    return true;
}

bool CThread::Terminate() {
    pthread_t thread{};
    {
        std::lock_guard<std::mutex> lock(m_mxState);
        if (!m_bHasThread) return false;
        m_bStopRequested = true;
        thread = m_hThread;
    }
    m_evRunning.Reset();
    int rc = pthread_cancel(thread);
    if (rc != 0) {
        GetLogger().Error("pthread_cancel failed in %s:%d with error %s", kFile, __LINE__,
                          DescribeErrno(rc).c_str());
        return false;
    }
    // Cancellation acts at the thread's next blocking call; a thread that never makes
    // one cannot be ended from outside.
    if (!m_evFinished.Wait(1000)) {
        GetLogger().Error("Wait timed out in %s:%d", kFile, __LINE__);
        return false;
    }
    ReleaseEndedThread();
    return true;
}

DWORD CThread::GetThreadId() const {
    std::lock_guard<std::mutex> lock(m_mxState);
    return m_dwThreadID;
}

}  // namespace KVL
