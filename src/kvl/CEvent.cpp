// Manual-reset event on a mutex and condition variable.
#include "kvl/CEvent.h"

#include <chrono>

namespace KVL {

// Notifies under the lock: a waiter that returns may destroy the event (a finished thread's
// owner deletes it), so Set must not touch the condition variable after releasing the mutex.
void CEvent::Set() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSet = true;
    m_cond.notify_all();
}

void CEvent::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSet = false;
}

bool CEvent::Wait(DWORD ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (ms == INFINITE) {
        m_cond.wait(lock, [this] { return m_bSet; });
        return true;
    }
    // A poll (IsRunning, IsPaused) only looks: a zero wait_for still goes through a timed
    // futex wait and can give the processor away on every call.
    if (ms == 0) return m_bSet;
    return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bSet; });
}

}  // namespace KVL
