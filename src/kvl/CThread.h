// Base of every worker thread: a derived class overrides Run (the body) and, where Run
// blocks, OnStop (how to wake it). Running, finished and stop-request events show the state.
#pragma once
#include <cstddef>
#include <mutex>
#include <pthread.h>

#include "kvl/CEvent.h"
#include "kvl/Types.h"

namespace KVL {

class CThread {
public:
    // autoDelete: the object deletes itself once its thread has ended (by itself, through
    // Stop or Terminate) or failed to start; such objects must be created with new.
    explicit CThread(bool autoDelete);
    // stackSize: bytes of stack for the thread (0: the system's default, 8 MB on Linux).
    // A smaller stack lets the C library keep the stacks of ended threads for new ones.
    CThread(bool autoDelete, std::size_t stackSize);
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Starts the thread; false when one is already running or it cannot be created (then
    // errno holds the reason).
    bool Start();
    // Requests the stop, calls OnStop and waits up to 1000 ms for the thread to end.
    // False on time-out: the thread keeps running and the object stays valid. True at once
    // when no thread runs (never started, or its start failed).
    bool Stop();
    // Requests the stop and calls OnStop without waiting, so that several threads wind
    // down side by side; Stop must still follow. False when no thread runs.
    bool RequestStop();
    // Cancels a thread that does not react to Stop (at its next blocking call) and waits
    // up to 1000 ms for it; false when there is no thread or it did not end.
    bool Terminate();

    // The kernel id of the running thread, 0 when none.
    DWORD GetThreadId() const;
    bool IsAutoDelete() const { return m_bAutoDelete; }

protected:
    // Wakes a Run that blocks in a call; the base does nothing.
    virtual void OnStop() {}
    // The thread body; loops poll m_evRunning.Wait(0) between units of work.
    virtual void Run() {}

    CEvent m_evRunning;   // set while Run executes; reset by Start, Stop and Terminate
    CEvent m_evFinished;  // set when the thread procedure has finished
    CEvent m_evStop;      // set by Stop: a stop was requested

private:
    static void* ThreadProc(void* arg);
    void OnThreadEnd();
    // Joins the ended thread and forgets it; deletes the object when auto-delete.
    // Returns the auto-delete flag (the object is gone when true).
    bool ReleaseEndedThread();

    bool m_bAutoDelete;
    std::size_t m_nStackSize = 0;
    // Guards the fields below. Whoever finds the thread ending decides under it who cleans
    // up, so that the thread ending by itself and Stop never both delete the object.
    mutable std::mutex m_mxState;
    pthread_t m_hThread{};
    bool m_bHasThread = false;
    DWORD m_dwThreadID = 0;
    bool m_bStopRequested = false;  // Stop or Terminate owns the cleanup
    bool m_bEndedSelf = false;      // the thread procedure owns the cleanup
};

}  // namespace KVL
