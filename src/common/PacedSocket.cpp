// Paced transfers: each wait of a receive or send lasts no longer than the peer has left.
#include "common/PacedSocket.h"

#include "kvl/CException.h"

namespace {

constexpr const char* kSource = "Common/PacedSocket";

}  // namespace

// The pace is claimed only when no paced transfer is active and the socket has a time-out;
// otherwise m_pSocket is nulled so the destructor leaves the outer pace untouched.
CPacedSocket::CPacedTransfer::CPacedTransfer(CPacedSocket& socket, EPace pace, bool reads) : m_pSocket(&socket) {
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
    socket.m_bPaceReads = reads;
    socket.m_nPacedBytes = 0;
    // The thread id is stored last, so IsPacing turns true only after the pace and counters are
    // set; other threads stay unpaced.
    socket.m_pacer.store(std::this_thread::get_id());
}

CPacedSocket::CPacedTransfer::~CPacedTransfer() {
    if (!m_pSocket) return;
    // The pacer is cleared before Stop, so IsPacing is false for the thread before its pace is
    // reset.
    m_pSocket->m_pacer.store(std::thread::id());
    m_pSocket->m_pace.Stop();
}

std::int64_t CPacedSocket::GetWaitLimit() {
    std::int64_t limit = KVL::CSecureSocket::GetWaitLimit();
    if (!IsPacing()) return limit;
    std::int64_t left = m_pace.MillisecondsLeft(CReceivePace::Clock::now());
    if (left <= 0) return 0;
    // Gives the smaller of the base limit and the time left, and uses the time left when the base
    // limit is negative. For example, limit 30000 and left 1200 give 1200.
    return limit < 0 || left < limit ? left : limit;
}

void CPacedSocket::OnTransferred(bool received, int bytes) {
    // Only bytes in the paced direction count, so sends made under a CPacedRead are not credited
    // to the pace.
    if (!IsPacing() || received != m_bPaceReads) return;
    m_pace.Received(bytes);
    m_nPacedBytes += bytes;
}

int CPacedSocket::Send(const char* buffer, int length, int flags) {
    // Inside an active paced transfer this guard changes nothing.
    CPacedWrite paced(*this);
    return KVL::CSecureSocket::Send(buffer, length, flags);
}

int CPacedSocket::ReceivePaced(char* buffer, int length) {
    m_bTooLate = false;
    if (!IsPacing()) return Receive(buffer, length, 0);
    using Clock = CReceivePace::Clock;
    // A pace that has already run out raises at once instead of waiting with a zero limit.
    if (m_pace.MillisecondsLeft(Clock::now()) <= 0) {
        m_bTooLate = true;
        KVL::ThrowSocketException(kSource, __LINE__, 10060);
    }
    try {
        // Each wait within it lasts no longer than the peer has left (GetWaitLimit).
        return Receive(buffer, length, 0);
    } catch (const KVL::CSocketException& e) {
        // A 10053 after the pace has run out is raised as the too-late 10060 with m_bTooLate set;
        // any other error passes on unchanged.
        if (e.GetError() == 10053 && m_pace.MillisecondsLeft(Clock::now()) <= 0) {
            m_bTooLate = true;
            KVL::ThrowSocketException(kSource, __LINE__, 10060);
        }
        throw;
    }
}
