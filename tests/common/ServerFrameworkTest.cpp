// Server framework pieces: listener entries, the server socket's readers on a real
// connection, the late answer to parked connections, and the accept threads' lifetime.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "MailTestSupport.h"
#include "LoopbackConnection.h"
#include "common/ServerService.h"

// Every text is parsed with default port 25 and TLS port 465. An "s" after the colon turns TLS on:
// alone it gives 465, and after a number it keeps that number. An empty or non-numeric port falls
// back to 25. An IPv6 address must be bracketed, so a bare "::1" yields an empty address.
TEST(ListenerEntry, AddressPortAndTls) {
    struct {
        const char* text;
        bool ipv6;
        const char* address;
        int port;
        bool tls;
    } cases[] = {
        {"*", false, "*", 25, false},
        {"*:s", false, "*", 465, true},
        {"192.0.2.7:587", false, "192.0.2.7", 587, false},
        {"*:2525s", false, "*", 2525, true},
        {"*:", false, "*", 25, false},
        {"*:abc", false, "*", 25, false},
        {"[::1]:s", true, "::1", 465, true},
        {"*", true, "*", 25, false},
        {"*:1025", true, "*", 1025, false},
        {"[2001:db8::7]:587", true, "2001:db8::7", 587, false},
        {"[::1]", true, "::1", 25, false},
        {"::1", true, "", 25, false},
    };
    for (const auto& c : cases) {
        CListenerEntry e = ParseListenerEntry(c.text, c.ipv6, 25, 465);
        EXPECT_STREQ(e.address, c.address) << c.text;
        EXPECT_EQ(e.port, c.port) << c.text;
        EXPECT_EQ(e.tls, c.tls) << c.text;
    }
}

TEST(ListenerEntry, RestartKeepsTheListenersOfUnchangedAddresses) {
    // Parses each text with its IPv6 flag, using the same defaults as above.
    auto entries = [](std::initializer_list<std::pair<const char*, bool>> texts) {
        std::vector<CListenerEntry> list;
        for (const auto& [text, ipv6] : texts) list.push_back(ParseListenerEntry(text, ipv6, 25, 465));
        return list;
    };
    struct {
        const char* name;
        std::vector<CListenerEntry> open;
        std::vector<CListenerEntry> wanted;
        // For each wanted entry, the index of the open listener it reuses, or -1 where a new
        // listener is needed.
        std::vector<int> kept;
    } cases[] = {
        {"same address", entries({{"127.0.0.1:2525", false}}), entries({{"127.0.0.1:2525", false}}), {0}},
        {"TLS switched on in place", entries({{"127.0.0.1:2525", false}}), entries({{"127.0.0.1:2525s", false}}), {0}},
        {"default port written out", entries({{"*", false}}), entries({{"*:25", false}}), {0}},
        {"port changed", entries({{"127.0.0.1:2525", false}}), entries({{"127.0.0.1:2526", false}}), {-1}},
        {"address changed", entries({{"127.0.0.1", false}}), entries({{"*", false}}), {-1}},
        {"family differs", entries({{"*", false}}), entries({{"*", true}}), {-1}},
        {"one added", entries({{"127.0.0.1", false}}), entries({{"127.0.0.2", false}, {"127.0.0.1", false}}), {-1, 0}},
        {"one dropped", entries({{"127.0.0.1", false}, {"[::1]", true}}), entries({{"[::1]", true}}), {1}},
        {"twice asked, once open", entries({{"127.0.0.1", false}}), entries({{"127.0.0.1", false}, {"127.0.0.1", false}}),
         {0, -1}},
    };
    // The rows show that reuse depends on family, address and port after defaults are filled in,
    // but not on TLS. A second request for an already matched address gets -1.
    for (const auto& c : cases) EXPECT_EQ(MatchListeners(c.open, c.wanted), c.kept) << c.name;
}

// All input is sent at once, so each reader must stop exactly at its own end and leave the rest
// for the next read. ReceiveMail removes the doubled leading dot and stops at the lone dot line,
// so "..a\r\nb\r\n" is stored as ".a\r\nb\r\n", 7 bytes.
TEST(ServerSocket, ReadsCommandsMailAndLiteralsFromTheConnection) {
    CTempFolder folder;
    CLoopbackConnection c;
    c.Send("EHLO x\r\nDATA\r\n..a\r\nb\r\n.\r\nNOOP\r\n{5}\r\nhello\r\nLOGOUT\r\n");
    KVL::CString line;
    ASSERT_TRUE(c.server->ReceiveCommand(line));
    EXPECT_STREQ(line, "EHLO x");
    ASSERT_TRUE(c.server->ReceiveCommand(line));
    EXPECT_STREQ(line, "DATA");

    KVL::CFile file;
    std::string path = folder.Path() + "/mail";
    file.Open(path.c_str(), KVL::CFile::typeBinary | KVL::CFile::modeCreate | KVL::CFile::modeReadWrite);
    std::int64_t size = 0;
    EXPECT_EQ(c.server->ReceiveMail(file, 0, &size), CServerSocket::EMailResult::Ok);
    file.Close();
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), ".a\r\nb\r\n");
    EXPECT_EQ(size, 7);

    ASSERT_TRUE(c.server->ReceiveCommand(line));
    EXPECT_STREQ(line, "NOOP");
    ASSERT_TRUE(c.server->ReceiveCommand(line));
    KVL::CArray<std::uint8_t> literal;
    // The 7 bytes are the five of the literal announced by {5} plus the CRLF that follows it,
    // taken as plain data.
    ASSERT_TRUE(c.server->ReceiveChunk(literal, 7));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(literal.GetData()), 7), "hello\r\n");
    ASSERT_TRUE(c.server->ReceiveCommand(line));
    EXPECT_STREQ(line, "LOGOUT");

    ::shutdown(c.client, SHUT_WR);
    // With the client's write side shut, the next read sees end of input and fails.
    EXPECT_FALSE(c.server->ReceiveCommand(line));
}

// An Interrupt with SHUT_RD from another thread ends the blocked read long before its 30 timeout.
// The write side stays usable, so the owner can still send a last reply, and the client receives
// exactly that.
TEST(ServerSocket, InterruptWakesABlockedReceiveAndLetsTheOwnerAnswer) {
    CLoopbackConnection c;
    c.server->SetTimeout(30);
    std::thread stopper([&] {
        ::usleep(100 * 1000);
        c.server->Interrupt(SHUT_RD);
    });
    KVL::CString line;
    EXPECT_FALSE(c.server->ReceiveCommand(line));
    stopper.join();
    EXPECT_TRUE(c.server->IsInterrupted());
    c.server->Send("421 shut down\r\n");
    c.server->Close();
    EXPECT_EQ(c.ReceiveAll(), "421 shut down\r\n");
}

// A parked connection is answered and removed only when it has waited strictly longer than the
// delay: 15 s with a delay of 15 stays, and 16 s goes.
TEST(ServerService, ParkedConnectionsAreAnsweredOnlyAfterTheirDelay) {
    CLoopbackConnection c;
    CRejectedMap map(true);
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // The walk is given the same now: a second turning meanwhile must not make 15 s into 16.
    map.SetAt(c.server, now - 15);
    CServerService::CloseRejectedConnections(map, 15, "451 go away\r\n", now);
    EXPECT_EQ(map.GetCount(), 1);  // waited 15 s, not more than 15
    map.SetAt(c.server, now - 16);
    CServerService::CloseRejectedConnections(map, 15, "451 go away\r\n", now);
    EXPECT_EQ(map.GetCount(), 0);
    c.server = nullptr;  // destroyed by the walk
    EXPECT_EQ(c.ReceiveAll(), "451 go away\r\n");
}

namespace {

// Rises and falls with factory construction and destruction, so a test can see how many factories
// are alive.
std::atomic<int> g_nFactories{0};

// Does nothing but update the counter; Create returns null, so no connection thread is ever made.
class CCountedFactory : public CConnectionThreadFactory {
public:
    explicit CCountedFactory(CServerService* service) : CConnectionThreadFactory(service) { ++g_nFactories; }
    ~CCountedFactory() override { --g_nFactories; }
    CConnectionThread* Create(CServerSocket*) override { return nullptr; }
};

class CStartStopService : public CServerService {
public:
    CStartStopService() : CServerService("start and stop test", "StartStopTest", 0, 0) {}

protected:
    // Every factory the service asks for is a counted one, so g_nFactories tracks the service's
    // factories.
    CConnectionThreadFactory* CreateSessionFactory() override { return new CCountedFactory(this); }
    const CRejectionTexts& GetRejectionTexts() const override {
        // Static, so the returned reference stays valid after the call.
        static const CRejectionTexts texts{"421 busy\r\n", "421 busy\r\n", "550 no\r\n"};
        return texts;
    }
    const char* GetConfigFileName() const override { return "startstop.cfg"; }
};

}  // namespace

// The inner block ends the service before the last check. A count of 0 then shows that stopping
// and destroying the service deleted every factory it created, and the second start shows that a
// restart does not add factories on top of the old ones.
TEST(ServerService, AcceptThreadsAndTheirFactoriesEndWithTheService) {
    {
        CStartStopService service;
        ASSERT_TRUE(service.StartAcceptThreads());
        EXPECT_EQ(g_nFactories, 2);  // AcceptThreads: 2 by default
        service.StopAcceptThreads();
        // A restart frees the stopped threads before it starts new ones.
        ASSERT_TRUE(service.StartAcceptThreads());
        EXPECT_EQ(g_nFactories, 2);
        service.StopAcceptThreads();
    }
    // Nothing is left for a leak check at the end of the process.
    EXPECT_EQ(g_nFactories, 0);
}
