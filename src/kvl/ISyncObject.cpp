// The timed lock of the in-process critical section.
#include "kvl/ISyncObject.h"

#include <chrono>
#include <thread>

namespace KVL {

bool CCriticalSection::Lock(DWORD milliseconds) {
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    for (;;) {
        if (m_mutex.try_lock()) return true;
        DWORD pause = milliseconds <= 20 ? 1 : milliseconds / 10;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (waited >= static_cast<long long>(milliseconds)) return false;
    }
}

}  // namespace KVL
