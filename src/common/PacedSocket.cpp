// Paced reads: each receive waits no longer than the peer has left.
#include "common/PacedSocket.h"

#include "kvl/CException.h"

namespace {

constexpr const char* kSource = "Common/PacedSocket";

}  // namespace

CPacedSocket::CPacedRead::CPacedRead(CPacedSocket& socket, EPace pace) : m_pSocket(&socket) {
    CReceivePace& receivePace = socket.m_pace;
    // A socket that waits without limit (time-out -1) has nothing to pace against.
    if (receivePace.IsActive() || socket.GetTimeout() < 0) {
        m_pSocket = nullptr;
        return;
    }
    CReceivePace::Clock::time_point now = CReceivePace::Clock::now();
    if (pace == EPace::Data) receivePace.StartData(socket.GetTimeout(), now);
    else receivePace.StartLine(socket.GetTimeout(), now);
    socket.m_ePace = pace;
    socket.m_nPacedBytes = 0;
}

CPacedSocket::CPacedRead::~CPacedRead() {
    if (m_pSocket) m_pSocket->m_pace.Stop();
}

int CPacedSocket::ReceivePaced(char* buffer, int length) {
    m_bTooLate = false;
    if (!m_pace.IsActive()) return Receive(buffer, length, 0);
    using Clock = CReceivePace::Clock;
    std::int64_t left = m_pace.MillisecondsLeft(Clock::now());
    if (left <= 0) {
        m_bTooLate = true;
        KVL::ThrowSocketException(kSource, __LINE__, 10060);
    }
    // This read waits no longer than the peer has left; the time-out stays the limit.
    int timeout = GetTimeout();
    std::int64_t seconds = (left + 999) / 1000;
    if (seconds < timeout) SetTimeout(static_cast<int>(seconds));
    int received;
    try {
        received = Receive(buffer, length, 0);
    } catch (const KVL::CSocketException& e) {
        SetTimeout(timeout);
        if (e.GetError() == 10053 && m_pace.MillisecondsLeft(Clock::now()) <= 0) {
            m_bTooLate = true;
            KVL::ThrowSocketException(kSource, __LINE__, 10060);
        }
        throw;
    }
    SetTimeout(timeout);
    m_pace.Received(received);
    if (received > 0) m_nPacedBytes += received;
    return received;
}
