// Sends of a paced socket to a peer that takes in little at a time, over loopback with small
// buffers at both ends (as on a slow link), so each wait for room ends after a few takes:
// a long answer must go at the least rate, however short each wait.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/PacedSocket.h"
#include "kvl/CException.h"

namespace {

struct SlowReader {
    int bytes;         // the most taken at a time
    int milliseconds;  // between two takes
};

// Sends size bytes in one Send with the time-out given to a peer that reads as slow says;
// returns whether the Send completed, and the bytes the peer took in taken.
bool SendTo(const SlowReader& slow, std::size_t size, int timeout, std::size_t& taken) {
    KVL::CSocket listener;
    listener.Create(0, "127.0.0.1");
    int least = 1;  // the system's least: the window offered from the start is small
    ::setsockopt(listener.GetHandle(), SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
    listener.Listen(1);
    std::atomic<std::size_t> took{0};
    std::thread peer([&] {
        KVL::CSocket conn;
        KVL::CSocketEndPoint from;
        listener.Accept(conn, from);
        conn.SetTimeout(60);
        std::vector<char> piece(static_cast<std::size_t>(slow.bytes));
        try {
            int n;
            while ((n = conn.Receive(piece.data(), slow.bytes)) > 0) {
                took += static_cast<std::size_t>(n);
                std::this_thread::sleep_for(std::chrono::milliseconds(slow.milliseconds));
            }
        } catch (const KVL::CSocketException&) {
        }
    });
    CPacedSocket socket;
    socket.Create(0, nullptr, false, nullptr, KVL::CProtocolRange(), AF_INET);
    ::setsockopt(socket.GetHandle(), SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
    socket.SetTimeout(timeout);
    socket.Connect("127.0.0.1", listener.GetLocalEndPoint().m_nPort);
    std::string answer(size, 'x');
    bool sent = true;
    try {
        socket.Send(answer.data(), static_cast<int>(answer.size()));
    } catch (const KVL::CSocketException& e) {
        EXPECT_EQ(e.GetError(), 10053);
        sent = false;
    }
    socket.Shutdown(SHUT_WR);
    socket.Close();
    peer.join();
    taken = took;
    return sent;
}

}  // namespace

// 600 bytes every 3 s where the pace asks for 256 bytes a second (the time-out 16 s): the
// send ends after a time-out period or two, not when the peer has taken it all.
TEST(PacedSocket, ALongAnswerToAReaderBelowTheLeastRateEnds) {
    std::size_t taken = 0;
    EXPECT_FALSE(SendTo({600, 3000}, 64 * 1024, 16, taken));
    EXPECT_LT(taken, 32u * 1024);
}

// 1200 bytes every 500 ms: longer than the time-out in all, but above the least rate.
TEST(PacedSocket, ALongAnswerToASteadyReaderGoesOnBeyondTheTimeOut) {
    std::size_t taken = 0;
    EXPECT_TRUE(SendTo({1200, 500}, 24 * 1024, 16, taken));
    EXPECT_EQ(taken, 24u * 1024);
}
