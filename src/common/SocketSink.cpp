// Sending a pipeline's pieces over a connection.
#include "common/SocketSink.h"

#include "kvl/CSecureSocket.h"

void CSocketSink::Put(const char* data, std::size_t size) {
    for (std::size_t offset = 0; offset < size; offset += kPiece) {
        std::size_t piece = size - offset < kPiece ? size - offset : kPiece;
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
