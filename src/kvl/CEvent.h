// A manual-reset event: once set it stays set for every waiter until reset.
#pragma once
#include <condition_variable>
#include <mutex>

#include "kvl/Types.h"

namespace KVL {

class CEvent {
public:
    CEvent() = default;
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void Set();
    void Reset();
    // True when the event is set, waiting at most ms (INFINITE waits without limit).
    bool Wait(DWORD ms);

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bSet = false;
};

}  // namespace KVL
