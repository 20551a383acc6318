// A reply sent through the gathering sink leaves in as few sends as its size needs: the
// reply line travels with the start of the mail behind it, and short pieces are never sent
// one by one. Over loopback, with room enough in the buffers that no send is cut short.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/ByteSink.h"
#include "common/SocketSink.h"
#include "kvl/CSecureSocket.h"

namespace {

// The accepted end, recording the bytes of each send it makes.
class CRecordingSocket : public KVL::CSecureSocket {
public:
    std::vector<int> m_sends;

protected:
    void OnTransferred(bool received, int bytes) override {
        if (!received) m_sends.push_back(bytes);
    }
};

struct Connection {
    KVL::CSecureSocket listener;
    CRecordingSocket server;
    int client = -1;

    Connection() {
        listener.Create(0, "127.0.0.1");
        listener.Listen(1);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(listener.GetLocalEndPoint().m_nPort);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        KVL::CSocketEndPoint peer;
        listener.Accept(server, peer);
        int room = 4 << 20;
        ::setsockopt(server.GetHandle(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    ~Connection() {
        if (client >= 0) ::close(client);
    }

    std::string Receive(std::size_t count) {
        std::string data(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            ssize_t n = ::recv(client, data.data() + got, count - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        data.resize(got);
        return data;
    }
};

struct ReplyCase {
    const char* name;
    std::size_t mail;   // bytes of mail text after the reply line
    std::size_t piece;  // handed on this many at a time
    std::vector<int> sends;
};

}  // namespace

TEST(ReplySend, LeavesInAsFewSendsAsItsSizeNeeds) {
    constexpr int kBlock = static_cast<int>(CBlockSink::kBlock);
    const std::string line = "+OK 150000 octets\r\n";
    const int lineSize = static_cast<int>(line.size());
    const ReplyCase cases[] = {
        {"a short mail in short pieces", 20000, 4096, {lineSize + 20000}},
        {"a mail read in one piece larger than a block", 150000, 150000, {kBlock, 150000 + lineSize - kBlock}},
        {"a long mail in short pieces", 200000, 1000, {kBlock, kBlock, kBlock, 200000 + lineSize - 3 * kBlock}},
        {"a mail filling the block exactly", CBlockSink::kBlock - line.size(), 8192, {kBlock}},
        {"the reply line alone", 0, 1, {lineSize}},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection;
        std::string mail;
        for (std::size_t i = 0; i < c.mail; ++i) mail += static_cast<char>('a' + i % 26);
        std::size_t sent = SendGathered(connection.server, [&](IByteSink& out) {
            out.Put(line.data(), line.size());
            for (std::size_t at = 0; at < mail.size(); at += c.piece)
                out.Put(mail.data() + at, std::min(c.piece, mail.size() - at));
        });
        EXPECT_EQ(sent, line.size() + mail.size());
        EXPECT_EQ(connection.server.m_sends, c.sends);
        EXPECT_EQ(connection.Receive(sent), line + mail);
    }
}
