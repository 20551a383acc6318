// Sockets over loopback (127.0.0.1 and ::1): connect, exchange, time-outs, sending every
// byte, ending a blocked receive or connect from another thread, datagrams and end points.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "SocketErrors.h"
#include "WaitUntil.h"
#include "kvl/CIPv4Address.h"
#include "kvl/CIPv6Address.h"
#include "kvl/CSocket.h"

using namespace KVL;

namespace {

// Creates a socket bound to port 0 on the family's loopback address to see whether the host has
// that loopback at all; a CSocketException means it does not, and the probe socket is released
// when s leaves scope.
bool HasLoopback(int family) {
    try {
        CSocket s;
        s.Create(0, family == AF_INET ? "127.0.0.1" : "::1", family);
        return true;
    } catch (const CSocketException&) {
        return false;
    }
}

// One test parameter: the address family, and the loopback text that the end points' ToString must
// give back, which the tests compare with STREQ.
struct Loopback {
    int family;
    const char* host;
};

class SocketTest : public ::testing::TestWithParam<Loopback> {
protected:
    // Skips the test before anything is bound when the family has no loopback; otherwise it binds
    // a listener to port 0 so the kernel picks a free port, and records that port so every test
    // connects to m_nPort.
    void SetUp() override {
        if (!HasLoopback(GetParam().family)) GTEST_SKIP() << "no loopback for " << GetParam().host;
        m_listener.Create(0, GetParam().host, GetParam().family);
        m_listener.Listen(8);
        m_nPort = m_listener.GetLocalEndPoint().m_nPort;
    }

    // A connected pair: client (our end) and server (the accepted end).
    void Connect(CSocket& client, CSocket& server, CSocketEndPoint* peer = nullptr) {
        client.Create(0, nullptr, GetParam().family);
        client.Connect(GetParam().host, m_nPort);
        CSocketEndPoint endPoint;
        // Accept fills server with the accepted end; the peer end point is copied out only when
        // the caller passed one.
        m_listener.Accept(server, endPoint);
        if (peer) *peer = endPoint;
    }

    // Loops because one Receive may return fewer bytes than asked for. Each call asks for the
    // smaller of the buffer size and what is still missing, and a 0 return (the peer closed) ends
    // the loop early, so the result can be shorter than count.
    std::string ReceiveAll(CSocket& s, std::size_t count) {
        std::string data;
        char buffer[4096];
        while (data.size() < count) {
            int n = s.Receive(buffer, static_cast<int>(std::min(sizeof buffer, count - data.size())));
            if (n == 0) break;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        return data;
    }

    CSocket m_listener;
    // Set in SetUp from the listener's local end point; it is 0 only until then.
    unsigned short m_nPort = 0;
};

}  // namespace

TEST_P(SocketTest, ConnectsExchangesAndTimesOutOnAnIdlePeer) {
    CSocket client, server;
    CSocketEndPoint peer;
    Connect(client, server, &peer);

    // Both sides see each other's end points.
    ASSERT_FALSE(peer.IsEmpty());
    // The accepted side sees the client's loopback address and port, and the client sees the
    // listener's port and family.
    EXPECT_STREQ(peer.m_pAddress->ToString(), GetParam().host);
    EXPECT_EQ(peer.m_nPort, client.GetLocalEndPoint().m_nPort);
    CSocketEndPoint seen = client.GetPeerEndPoint();
    EXPECT_EQ(seen.m_nPort, m_nPort);
    EXPECT_EQ(seen.GetFamily(), GetParam().family);
    EXPECT_EQ(server.GetFamily(), GetParam().family);

    // Send with a C string and no length sends its 13 bytes up to the terminator; the
    // three-argument form sends exactly the count given.
    EXPECT_EQ(client.Send("EHLO client\r\n"), 13);
    EXPECT_EQ(ReceiveAll(server, 13), "EHLO client\r\n");
    EXPECT_EQ(server.Send("250 ok\r\n", 8, 0), 8);
    EXPECT_EQ(ReceiveAll(client, 8), "250 ok\r\n");

    char buffer[16];
    // A zero-length receive returns 0 at once, while a negative length is rejected with error 87.
    EXPECT_EQ(client.Receive(buffer, 0), 0);  // nothing to wait for
    EXPECT_EQ(SocketErrorOf([&] { client.Receive(buffer, -1); }), 87);
    // With a one-second time-out and nothing sent by the server, Receive raises 10053 and does not
    // return 0, so a time-out stays distinct from the peer's close below.
    client.SetTimeout(1);
    EXPECT_EQ(SocketErrorOf([&] { client.Receive(buffer, sizeof buffer); }), 10053);
    EXPECT_FALSE(client.IsReadable(0));

    // The peer closes: readable, and Receive reports 0.
    server.Close();
    // Once the server closes, the end of stream makes the client readable within the 5 given, and
    // Receive then returns 0.
    EXPECT_TRUE(client.IsReadable(5));
    EXPECT_EQ(client.Receive(buffer, sizeof buffer), 0);
}

// A short write is never held back until the peer has acknowledged the one before: the
// end of an answer would wait for the peer's delayed acknowledgement.
TEST_P(SocketTest, BothEndsSendEachWriteAtOnce) {
    CSocket client, server;
    Connect(client, server);
    // Checks both the connected and the accepted end, since the two get their sockets from
    // different calls.
    for (CSocket* end : {&client, &server}) {
        int on = 0;
        socklen_t length = sizeof on;
        // getsockopt reads TCP_NODELAY on the raw handle; a nonzero value means Nagle's coalescing
        // of small writes is off for that end.
        ASSERT_EQ(::getsockopt(end->GetHandle(), IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
        EXPECT_NE(on, 0) << (end == &client ? "connected end" : "accepted end");
    }
}

TEST_P(SocketTest, ReportsWindowsErrorNumbers) {
    CSocket s;
    char buffer[8];
    // No descriptor: time-out answer, not "not a socket"; length 0 still returns 0.
    EXPECT_EQ(s.Receive(buffer, 0), 0);
    EXPECT_EQ(SocketErrorOf([&] { s.Receive(buffer, sizeof buffer); }), 10053);
    EXPECT_EQ(SocketErrorOf([&] { s.Send("x"); }), 10053);
    EXPECT_FALSE(s.IsReadable(0));
    // A socket that was never created answers Shutdown with false instead of throwing.
    EXPECT_FALSE(s.Shutdown(SHUT_RDWR));

    s.Create(0, nullptr, GetParam().family);
    // Creating a socket that is already created raises 10048, the same number as binding a port
    // that is in use.
    EXPECT_EQ(SocketErrorOf([&] { s.Create(0, nullptr, GetParam().family); }), 10048);
    // A port nobody listens on.
    CSocket probe;
    // Binds a throwaway socket so the kernel hands out a port, then closes it; the port is left
    // with no listener, so the connect to it is refused with 10061.
    probe.Create(0, GetParam().host, GetParam().family);
    unsigned short freePort = probe.GetLocalEndPoint().m_nPort;
    probe.Close();
    EXPECT_EQ(SocketErrorOf([&] { s.Connect(GetParam().host, freePort); }), 10061);
    s.Close();
    s.Close();  // twice is harmless
    // After Close the socket acts like one never created and reports 10053 again.
    EXPECT_EQ(SocketErrorOf([&] { s.Receive(buffer, sizeof buffer); }), 10053);

    CSocket other;
    // Create refuses the AF_UNIX family with 10047.
    EXPECT_EQ(SocketErrorOf([&] { other.Create(0, nullptr, AF_UNIX); }), 10047);
    // The same port twice on one address.
    CSocket busy;
    // The listener from SetUp already holds m_nPort on this address, so binding it again fails,
    // and the failed Create leaves busy closed.
    EXPECT_EQ(SocketErrorOf([&] { busy.Create(m_nPort, GetParam().host, GetParam().family); }), 10048);
    EXPECT_FALSE(busy.IsOpen());
}

// Listen(0) asks for the smallest backlog. Clients are added one by one, at most 16, each with a
// one-second time-out; once the queue is full the next handshake goes unanswered and that Connect
// raises 10060.
TEST_P(SocketTest, ConnectGivesUpAfterTheTimeOut) {
    // A listener that never accepts: once its queue is full, new handshakes go unanswered.
    CSocket full;
    full.Create(0, GetParam().host, GetParam().family);
    full.Listen(0);
    unsigned short port = full.GetLocalEndPoint().m_nPort;
    // unique_ptr keeps every earlier client open, so they go on filling the queue while later ones
    // try.
    std::vector<std::unique_ptr<CSocket>> clients;
    int error = 0;
    for (int i = 0; i < 16 && error == 0; ++i) {
        clients.push_back(std::make_unique<CSocket>());
        clients.back()->Create(0, nullptr, GetParam().family);
        clients.back()->SetTimeout(1);
        error = SocketErrorOf([&] { clients.back()->Connect(GetParam().host, port); });
    }
    EXPECT_EQ(error, 10060);
}

TEST_P(SocketTest, SendDeliversEveryByteToASlowReader) {
    CSocket client, server;
    Connect(client, server);
    // Far more than the socket buffers hold, so the kernel takes it in many pieces.
    std::string data(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    // -1 marks a Send that has not returned yet; the whole 8 MiB must be reported as sent.
    std::atomic<int> sent{-1};
    std::thread writer([&] { sent = client.Send(data.data(), static_cast<int>(data.size()), 0); });
    // The pause lets the writer fill the socket buffers and block before the reader starts
    // draining them, so Send has to carry on after many partial writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string got = ReceiveAll(server, data.size());
    writer.join();
    EXPECT_EQ(sent.load(), static_cast<int>(data.size()));
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST_P(SocketTest, ShutdownFromAnotherThreadEndsABlockedReceive) {
    CSocket client, server;
    Connect(client, server);
    // -1 turns the time-out off, so only the shutdown can end this receive.
    server.SetTimeout(-1);
    // -2 marks a reader that has not returned yet.
    std::atomic<int> result{-2};
    std::thread reader([&] {
        char buffer[16];
        result = server.Receive(buffer, sizeof buffer);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SOCKET handle = server.GetHandle();
    // Shutdown ends the blocked receive as an end of stream (0) but, unlike Close, keeps the
    // descriptor, so the reader never works on a closed or reused number.
    EXPECT_TRUE(server.Shutdown(SHUT_RDWR));
    reader.join();
    EXPECT_EQ(result.load(), 0);
    // The owner still holds its descriptor and closes it itself.
    EXPECT_EQ(server.GetHandle(), handle);
    server.Close();
    EXPECT_FALSE(server.IsOpen());
}

TEST_P(SocketTest, WakeUpFromAnotherThreadEndsEveryWaitAsATimeOut) {
    // A non-blocking eventfd serves as the wake-up source for both sockets; writing to it is what
    // ends both waits.
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    // A receive without a time-out, and a connect whose handshake goes unanswered (a full
    // listener's queue): only the wake-up can end them soon.
    CSocket client, server;
    Connect(client, server);
    server.SetTimeout(-1);
    // A listener with backlog 0 that never accepts; queued connects first and fills its queue, so
    // the handshake of waiting goes unanswered.
    CSocket full;
    full.Create(0, GetParam().host, GetParam().family);
    full.Listen(0);
    CSocket queued;
    queued.Create(0, nullptr, GetParam().family);
    queued.Connect(GetParam().host, full.GetLocalEndPoint().m_nPort);
    CSocket waiting;
    waiting.Create(0, nullptr, GetParam().family);
    // No time-out for this connect either, so without the wake-up it would wait out the kernel's
    // own handshake retries.
    waiting.SetTimeout(-1);
    server.SetWakeUp(wake);
    waiting.SetWakeUp(wake);
    std::atomic<int> received{0}, connected{0};
    std::thread reader([&] {
        char buffer[16];
        received = SocketErrorOf([&] { server.Receive(buffer, sizeof buffer); });
    });
    std::thread connector(
        [&] { connected = SocketErrorOf([&] { waiting.Connect(GetParam().host, full.GetLocalEndPoint().m_nPort); }); });
    // After 200 ms both threads must still be waiting; a nonzero value would mean a wait ended on
    // its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(received.load() + connected.load(), 0) << "both still wait";
    // Writing 1 makes the eventfd readable, and both sockets watch it during their waits.
    eventfd_write(wake, 1);
    // Each is set once: after the wait they stand.
    WaitUntil([&] { return received.load() != 0 && connected.load() != 0; }, std::chrono::seconds(30),
              std::chrono::milliseconds(10));
    // A woken receive reports the time-out number 10053 and a woken connect reports 10060, the
    // same numbers as real time-outs.
    EXPECT_EQ(received.load(), 10053);
    EXPECT_EQ(connected.load(), 10060);
    // If the reader was never woken, the shutdown ends its receive so that join does not hang the
    // suite.
    if (received.load() == 0) server.Shutdown(SHUT_RDWR);
    reader.join();
    connector.join();
    close(wake);
}

// With conditional accept on, Accept asks OnAcceptCondition about each caller; this listener
// returns 1 for every caller, and Accept raises 10061 and leaves server closed.
TEST_P(SocketTest, ConditionalAcceptRefusesWhenTheConditionSaysSo) {
    class CPickyListener : public CSocket {
    public:
        int OnAcceptCondition(const sockaddr* caller) override {
            // Records the family of the caller's sockaddr to show that the hook receives the
            // caller's address.
            m_nFamilySeen = caller->sa_family;
            return 1;
        }
        int m_nFamilySeen = 0;
    };
    CPickyListener picky;
    picky.Create(0, GetParam().host, GetParam().family);
    picky.Listen(4);
    picky.SetConditionalAccept(true);
    CSocket client, server;
    client.Create(0, nullptr, GetParam().family);
    client.Connect(GetParam().host, picky.GetLocalEndPoint().m_nPort);
    CSocketEndPoint peer;
    EXPECT_EQ(SocketErrorOf([&] { picky.Accept(server, peer); }), 10061);
    EXPECT_EQ(picky.m_nFamilySeen, GetParam().family);
    EXPECT_FALSE(server.IsOpen());
    client.SetTimeout(5);
    char buffer[4];
    int rc = 0;
    int error = SocketErrorOf([&] { rc = client.Receive(buffer, sizeof buffer); });
    // The refused client sees either an orderly end (0 and no error) or a reset (10054), so either
    // outcome passes.
    EXPECT_TRUE((error == 0 && rc == 0) || error == 10054) << error;
}

TEST_P(SocketTest, DatagramsCarryTheSendersEndPoint) {
    CSocket a, b;
    // Two datagram sockets on kernel-chosen ports; the five-second time-outs keep a lost datagram
    // from blocking the test.
    a.Create(0, GetParam().host, GetParam().family, SOCK_DGRAM);
    b.Create(0, GetParam().host, GetParam().family, SOCK_DGRAM);
    a.SetTimeout(5);
    b.SetTimeout(5);
    CSocketEndPoint to = b.GetLocalEndPoint();
    EXPECT_EQ(a.SendTo("<14> hello", 10, to), 10);
    char buffer[64];
    CSocketEndPoint from;
    // ReceiveFrom fills from with the sender's address, which must carry a's port and the loopback
    // text.
    int n = b.ReceiveFrom(buffer, sizeof buffer, from);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "<14> hello");
    EXPECT_EQ(from.m_nPort, a.GetLocalEndPoint().m_nPort);
    EXPECT_STREQ(from.m_pAddress->ToString(), GetParam().host);
    // With time-out 0 and nothing queued, ReceiveFrom raises the time-out number 10053.
    b.SetTimeout(0);
    EXPECT_EQ(SocketErrorOf([&] { b.ReceiveFrom(buffer, sizeof buffer, from); }), 10053);
}

// Runs every SocketTest once per family, with the instances named IPv4 and IPv6.
INSTANTIATE_TEST_SUITE_P(Loopback, SocketTest,
                         ::testing::Values(Loopback{AF_INET, "127.0.0.1"}, Loopback{AF_INET6, "::1"}),
                         [](const auto& info) { return info.param.family == AF_INET ? "IPv4" : "IPv6"; });

// A copied end point gets its own address object (a different m_pAddress) but the same text, port
// and IsSet.
TEST(SocketEndPoint, CopiesOwnTheirAddress) {
    CSocketEndPoint empty;
    CSocketEndPoint copy(empty);
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_EQ(copy.m_nPort, 0);

    in_addr a4;
    // htonl turns the host-order value into network order; it prints as 192.0.2.5.
    a4.s_addr = htonl(0xC0000205);
    CSocketEndPoint v4(a4, 25);
    CSocketEndPoint v4copy(v4);
    ASSERT_FALSE(v4copy.IsEmpty());
    EXPECT_NE(v4copy.m_pAddress, v4.m_pAddress);
    EXPECT_STREQ(v4copy.m_pAddress->ToString(), "192.0.2.5");
    EXPECT_EQ(v4copy.m_nPort, 25);
    EXPECT_TRUE(v4copy.m_pAddress->IsSet());

    in6_addr a6 = in6addr_loopback;
    CSocketEndPoint v6(a6, 587);
    // Assigning across families replaces the address object, so the family becomes AF_INET6.
    v4copy = v6;  // replaces address object and port
    EXPECT_EQ(v4copy.GetFamily(), AF_INET6);
    EXPECT_STREQ(v4copy.m_pAddress->ToString(), "::1");
    EXPECT_EQ(v4copy.m_nPort, 587);
    // CopyFrom an empty end point leaves the target empty.
    v4copy.CopyFrom(empty);
    EXPECT_TRUE(v4copy.IsEmpty());

    sockaddr_storage sa;
    // ToSockAddr returns the length of the structure it filled, here sizeof(sockaddr_in6), with
    // the port in network order.
    EXPECT_EQ(v6.ToSockAddr(sa), sizeof(sockaddr_in6));
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port), 587);
    sockaddr unix{};
    unix.sa_family = AF_UNIX;
    // SetAddress rejects an AF_UNIX sockaddr with 10047 and leaves the port as it was.
    EXPECT_EQ(SocketErrorOf([&] { v6.SetAddress(&unix); }), 10047);
    EXPECT_EQ(v6.m_nPort, 587);  // unchanged
}
