// A TLS-capable socket whose transfers can be held to a pace (CReceivePace): a whole line or
// answer within the socket's time-out, or data at a least average rate. The servers pace
// their clients with it and the client programs their servers: the time-out alone bounds
// each wait, so a peer sending a byte now and then, or taking in what it is sent a little
// at a time, would hold the other side for ever. The pace counts the bytes as they travel
// on the connection, so a TLS record sent a byte at a time is held to it too.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

#include "common/ReceivePace.h"
#include "kvl/CSecureSocket.h"

class CPacedSocket : public KVL::CSecureSocket {
public:
    enum class EPace {
        Line,  // everything read while it lasts within the time-out
        Data,  // CReceivePace::MinDataRate bytes a second over each time-out period
    };

    // Paces the transfers of one direction from now while it lives, with the socket's
    // time-out. Inside another paced transfer it changes nothing: the outer one goes on;
    // nor on a socket that waits without limit.
    class CPacedTransfer {
    public:
        ~CPacedTransfer();
        CPacedTransfer(const CPacedTransfer&) = delete;
        CPacedTransfer& operator=(const CPacedTransfer&) = delete;

    protected:
        CPacedTransfer(CPacedSocket& socket, EPace pace, bool reads);

    private:
        CPacedSocket* m_pSocket;  // null: an outer transfer paces
    };

    // Paces the reads: an answer whole within the time-out, or data at the least rate.
    class CPacedRead : public CPacedTransfer {
    public:
        CPacedRead(CPacedSocket& socket, EPace pace) : CPacedTransfer(socket, pace, true) {}
    };

    // Paces the sends at the data rate: the peer must take in what it is sent at
    // CReceivePace::MinDataRate bytes a second over each time-out period.
    class CPacedWrite : public CPacedTransfer {
    public:
        explicit CPacedWrite(CPacedSocket& socket) : CPacedTransfer(socket, EPace::Data, false) {}
    };

    // Every send is paced at the data rate unless a paced transfer is in force: a peer that
    // takes in a long answer a little at a time must not hold the connection for ever.
    int Send(const char* buffer, int length, int flags = 0) override;
    using KVL::CSecureSocket::Send;

    // The last receive raised because the peer was too late for the pace, not for a
    // failure of the connection.
    bool WasTooLate() const { return m_bTooLate; }
    // The pace of the transfer in force (or of the last one).
    EPace GetPace() const { return m_ePace; }
    // Bytes received since the paced read in force began.
    std::int64_t GetPacedBytes() const { return m_nPacedBytes; }

protected:
    // One receive under the pace in force, a plain Receive without one. A peer that is too
    // late raises KVL::CSocketException 10060.
    int ReceivePaced(char* buffer, int length);
    std::int64_t GetWaitLimit() override;
    void OnTransferred(bool received, int bytes) override;

private:
    // Whether the calling thread's transfers are paced now.
    bool IsPacing() const { return m_pacer.load() == std::this_thread::get_id(); }

    CReceivePace m_pace;  // used only by the thread in m_pacer
    // The thread whose transfers are paced (none: no pace); another thread closing the
    // socket is not held to it.
    std::atomic<std::thread::id> m_pacer{};
    bool m_bPaceReads = true;  // else the pace counts the bytes sent
    EPace m_ePace = EPace::Line;
    std::int64_t m_nPacedBytes = 0;
    bool m_bTooLate = false;
};
