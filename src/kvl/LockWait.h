// What the locks share while they wait: a shortage of open files or memory is waited out
// like a holder (it passes), never taken for a lock that cannot be used; but not without
// end, so that a caller that would wait for a holder forever still answers.
#pragma once
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "kvl/Types.h"

namespace KVL {

inline bool IsPassingShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// How long a folder or file lock that waits for a holder without end waits out a shortage:
// one that lasts longer fails the lock with its errno.
inline constexpr DWORD kShortageWait = 2000;

// The time a shortage is waited out within a lock wait of milliseconds.
inline DWORD ShortageWait(DWORD milliseconds) { return milliseconds == INFINITE ? kShortageWait : milliseconds; }

// Sleeps one pause (a tenth of the wait, 1 to 20 ms) of a wait of milliseconds (INFINITE:
// no end) begun at start; false, without sleeping, once the wait is over.
inline bool WaitAPause(std::chrono::steady_clock::time_point start, DWORD milliseconds) {
    using Clock = std::chrono::steady_clock;
    const auto pause = std::chrono::milliseconds(std::min<DWORD>(std::max<DWORD>(milliseconds / 10, 1), 20));
    if (milliseconds == INFINITE) {
        std::this_thread::sleep_for(pause);
        return true;
    }
    auto waited = Clock::now() - start;
    auto limit = std::chrono::milliseconds(milliseconds);
    if (waited >= limit) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, limit - waited));
    return true;
}

}  // namespace KVL
