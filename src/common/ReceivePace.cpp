// Deadlines of command lines and mail data.
#include "common/ReceivePace.h"

void CReceivePace::StartLine(int seconds, Clock::time_point now) {
    m_mode = EMode::Line;
    m_start = now;
    // A time-out of zero or less counts as one second, so the deadline never begins already past.
    m_period = std::chrono::seconds(seconds > 0 ? seconds : 1);
    m_nReceived = 0;
    m_nQuota = 0;
}

void CReceivePace::StartData(int seconds, Clock::time_point now) {
    StartLine(seconds, now);
    m_mode = EMode::Data;
    // For example, 30 seconds asks for 256 * 30 = 7680 bytes in each period.
    m_nQuota = MinDataRate * (seconds > 0 ? seconds : 1);
}

std::int64_t CReceivePace::MillisecondsLeft(Clock::time_point now) {
    if (m_mode == EMode::None) return INT64_MAX;
    // Reaching the quota restarts the period from now, and bytes beyond the quota are not carried
    // into it.
    if (m_mode == EMode::Data && m_nReceived >= m_nQuota) {
        m_start = now;
        m_nReceived = 0;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_start + m_period - now).count();
}
