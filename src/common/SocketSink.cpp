// Sending a pipeline's pieces over a connection.
#include "common/SocketSink.h"

#include "kvl/CSecureSocket.h"

void CSocketSink::Put(const char* data, std::size_t size) {
    // Each piece in one send: the connection sends at once, so pieces cut smaller would only
    // cost more sends and packets.
    for (std::size_t offset = 0; offset < size; offset += kMaxSend) {
        std::size_t piece = size - offset < kMaxSend ? size - offset : kMaxSend;
        m_socket.KVL::CSecureSocket::Send(data + offset, static_cast<int>(piece), 0);
    }
    m_nCount += size;
}

std::size_t SendGathered(KVL::CSecureSocket& socket, const std::function<void(IByteSink&)>& write) {
    CSocketSink sink(socket);
    CBlockSink block(sink);
    write(block);
    block.Flush();
    return sink.GetCount();
}
