// How long a peer may take to send what the other side waits for (or to take in what it is
// sent): a command line or reply must arrive whole within the time-out, mail data at a
// least average rate over each time-out period. Without it the socket's time-out applies
// to each wait, so a peer moving one byte a second could hold a session for ever.
#pragma once
#include <chrono>
#include <cstdint>

class CReceivePace {
public:
    using Clock = std::chrono::steady_clock;

    // Bytes a second mail data must average over each time-out period.
    static constexpr std::int64_t MinDataRate = 256;

    // No deadline: each read waits the socket's time-out.
    void Stop() { m_mode = EMode::None; }
    // The whole line within seconds from now.
    void StartLine(int seconds, Clock::time_point now);
    // At least MinDataRate * seconds bytes in every period of seconds, the first from now.
    void StartData(int seconds, Clock::time_point now);

    bool IsActive() const { return m_mode != EMode::None; }
    // Milliseconds left before the client is too late (0 or less: it is). Mail data that
    // reached its quota opens the next period now.
    std::int64_t MillisecondsLeft(Clock::time_point now);
    void Received(int bytes) {
        if (bytes > 0) m_nReceived += bytes;
    }

private:
    enum class EMode { None, Line, Data };
    EMode m_mode = EMode::None;
    Clock::time_point m_start{};
    std::chrono::milliseconds m_period{0};
    std::int64_t m_nReceived = 0;
    std::int64_t m_nQuota = 0;
};
