// A connection as the end of a byte pipeline: mail text produced in pieces is sent as it
// comes, so an answer of any size costs no more than a piece and the socket's buffer.
#pragma once
#include <cstddef>
#include <functional>

#include "common/ByteSink.h"

namespace KVL {
class CSecureSocket;
}

class CSocketSink : public IByteSink {
public:
    // Most bytes handed to the socket at a time (what one send call can take).
    static constexpr std::size_t kMaxSend = 1 << 30;

    explicit CSocketSink(KVL::CSecureSocket& socket) : m_socket(socket) {}
    // Blocks until the peer has taken the piece in (as far as the socket's buffer goes);
    // raises the socket's exceptions.
    void Put(const char* data, std::size_t size) override;
    std::size_t GetCount() const { return m_nCount; }

private:
    KVL::CSecureSocket& m_socket;
    std::size_t m_nCount = 0;
};

// Sends what write produces over socket, short pieces gathered into blocks: a producer of
// short lines (header fields picked one by one, line ends mended) costs no send, nor TLS
// record, per line. Returns the bytes sent.
std::size_t SendGathered(KVL::CSecureSocket& socket, const std::function<void(IByteSink&)>& write);
