// Waiting in tests for a state another thread or process brings about: by a deadline of
// the clock, never by a count of polls (a busy machine stretches every poll), and decided
// by the one reading that ended the wait, never by a second look at a changing state.
#pragma once
#include <chrono>
#include <thread>

// Reads ready until it holds or limit has passed; the result is the last reading.
template <class Ready>
bool WaitUntil(Ready ready, std::chrono::milliseconds limit = std::chrono::seconds(30),
               std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}
