// The timed lock of the in-process critical section.
#include "kvl/ISyncObject.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace KVL {

bool CCriticalSection::Lock(DWORD milliseconds) {
    if (milliseconds == INFINITE) return Lock();
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    for (;;) {
        if (m_mutex.try_lock()) return true;
        // A tenth of the wait between tries, but never so long that a freed lock waits idle.
        DWORD pause = milliseconds <= 20 ? 1 : std::min<DWORD>(milliseconds / 10, 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (waited >= static_cast<long long>(milliseconds)) return false;
    }
}

}  // namespace KVL
