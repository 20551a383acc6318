// A TLS-capable socket whose reads can be held to a pace (CReceivePace): a whole line or
// answer within the socket's time-out, or data at a least average rate. The servers pace
// their clients with it and the client programs their servers: the time-out alone bounds
// each read, so a peer sending a byte now and then would hold the other side for ever.
#pragma once
#include "common/ReceivePace.h"
#include "kvl/CSecureSocket.h"

class CPacedSocket : public KVL::CSecureSocket {
public:
    enum class EPace {
        Line,  // everything read while it lasts within the time-out
        Data,  // CReceivePace::MinDataRate bytes a second over each time-out period
    };

    // Paces the reads of the socket from now while it lives, with the socket's time-out.
    // Inside another paced read it changes nothing: the outer one goes on; nor on a socket
    // that waits without limit.
    class CPacedRead {
    public:
        CPacedRead(CPacedSocket& socket, EPace pace);
        ~CPacedRead();
        CPacedRead(const CPacedRead&) = delete;
        CPacedRead& operator=(const CPacedRead&) = delete;

    private:
        CPacedSocket* m_pSocket;  // null: an outer read paces
    };

    // The last receive raised because the peer was too late for the pace, not for a
    // failure of the connection.
    bool WasTooLate() const { return m_bTooLate; }
    // The pace of the read in force (or of the last one).
    EPace GetPace() const { return m_ePace; }
    // Bytes received since the paced read in force began.
    std::int64_t GetPacedBytes() const { return m_nPacedBytes; }

protected:
    // One receive under the pace in force, a plain Receive without one. A peer that is too
    // late raises KVL::CSocketException 10060.
    int ReceivePaced(char* buffer, int length);

private:
    CReceivePace m_pace;  // owned by the thread that reads
    EPace m_ePace = EPace::Line;
    std::int64_t m_nPacedBytes = 0;
    bool m_bTooLate = false;
};
