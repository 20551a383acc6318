// DNS lookups against the test responder: each record type, MX order, the "no records"
// answers, failures within the time-out, reverse names and connecting by host name.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DnsResponder.h"
#include "SocketErrors.h"
#include "WaitUntil.h"
#include "kvl/CIPv4Address.h"
#include "kvl/CIPv6Address.h"
#include "kvl/CLogger.h"
#include "kvl/CResolver.h"
#include "kvl/CSocket.h"
#include "kvl/CThread.h"

using namespace KVL;

namespace {

// Keeps each logged line as "<level> <text>" under a mutex, so tests can check that lookups logged
// nothing or exactly the expected lines, even when threads log at once; the third argument of
// Write is not used.
class CCaptureLog : public ILogDestination {
public:
    // Level 3 with text "DnsQuery failed at ..." becomes "3 DnsQuery failed at ...", the prefix
    // the failure test matches.
    void Write(int level, const char* text, int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::to_string(level) + " " + text);
    }
    void Flush() override {}
    // Returns a copy taken under the lock, so the caller can inspect it while other threads keep
    // writing.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The table every test reads, one record per line as name, type, data. The MX preferences 10, 20
// and 65535 with ties check the answer order. The NODATA, SERVFAIL and SILENT lines give an empty
// answer, a server failure and no answer. The *.bl line answers any name under bl.example.test.
const char* const kZone = R"(# the table every test below reads
mail.example.test        A      192.0.2.1
mail.example.test        A      192.0.2.2
mail.example.test        AAAA   2001:db8::1
www.example.test         CNAME  mail.example.test
example.test             MX     20 a.example.test
example.test             MX     10 b.example.test
example.test             MX     20 c.example.test
example.test             MX     10 d.example.test
example.test             MX     65535 e.example.test
example.test             TXT    "v=spf1 ip4:192.0.2.0/24 -all"
example.test             TXT    "first string" "second string"
5.2.0.192.in-addr.arpa   PTR    host5.example.test
1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa PTR v6host.example.test
mx.example.test          A      127.0.0.1
mailhost                 A      192.0.2.9
empty.example.test       NODATA
broken.example.test      SERVFAIL
silent.example.test      SILENT
*.bl.example.test        A      127.0.0.2
)";

// Copies the list in iteration order so whole lists can be compared with EXPECT_EQ.
std::vector<std::string> Strings(const CStringList& list) {
    std::vector<std::string> out;
    for (CStringList::CIterator it(list); it.HasNext();) out.push_back(std::string(it.Next()));
    return out;
}

std::vector<std::string> Texts(const CList<in_addr>& list) {
    std::vector<std::string> out;
    for (CList<in_addr>::CIterator it(list); it.HasNext();) {
        in_addr a = it.Next();
        char buffer[INET_ADDRSTRLEN];
        out.push_back(inet_ntop(AF_INET, &a, buffer, sizeof buffer));
    }
    return out;
}

// Formats each address in list order in inet_ntop's compressed form, such as "2001:db8::1".
std::vector<std::string> Texts(const CList<in6_addr>& list) {
    std::vector<std::string> out;
    for (CList<in6_addr>::CIterator it(list); it.HasNext();) {
        in6_addr a = it.Next();
        char buffer[INET6_ADDRSTRLEN];
        out.push_back(inet_ntop(AF_INET6, &a, buffer, sizeof buffer));
    }
    return out;
}

using V = std::vector<std::string>;

// Gives every test a fresh responder serving kZone and a fresh capture log, so log checks see only
// that test's lines.
class ResolverTest : public ::testing::Test {
protected:
    // ASSERT_TRUE ends the test here if the responder did not start, before any lookup runs
    // against it.
    void SetUp() override {
        m_dns = std::make_unique<CDnsResponder>(kZone);
        ASSERT_TRUE(m_dns->IsRunning());
        m_log = std::make_shared<CCaptureLog>();
        GetLogger().SetDestination(m_log);
    }
    // The logger is detached first so no later log line reaches the capture of a finished test.
    void TearDown() override {
        GetLogger().SetDestination(nullptr);
        m_dns.reset();
    }

    std::unique_ptr<CDnsResponder> m_dns;
    std::shared_ptr<CCaptureLog> m_log;
};

}  // namespace

TEST_F(ResolverTest, EachRecordTypeGivesTheTablesAnswers) {
    CList<in_addr> a;
    EXPECT_TRUE(CResolver::LookupA("mail.example.test", a));
    EXPECT_EQ(Texts(a), (V{"192.0.2.1", "192.0.2.2"}));
    EXPECT_TRUE(CResolver::LookupA("MAIL.Example.Test.", a));  // appends
    EXPECT_EQ(a.GetCount(), 4);

    CList<in6_addr> aaaa;
    EXPECT_TRUE(CResolver::LookupAAAA("mail.example.test", aaaa));
    EXPECT_EQ(Texts(aaaa), (V{"2001:db8::1"}));

    CStringList names;
    names.AddTail("kept");
    EXPECT_TRUE(CResolver::LookupCNAME("www.example.test", names));
    EXPECT_EQ(Strings(names), (V{"kept", "mail.example.test"}));

    // The CNAME that leads to the addresses is passed over.
    CList<in_addr> viaAlias;
    EXPECT_TRUE(CResolver::LookupA("www.example.test", viaAlias));
    EXPECT_EQ(Texts(viaAlias), (V{"192.0.2.1", "192.0.2.2"}));

    CStringList mx;
    EXPECT_TRUE(CResolver::LookupMX("example.test", mx));
    // Lowest preference first, and ties in table order: 10 gives b, d; 20 gives a, c; 65535 gives
    // e.
    EXPECT_EQ(Strings(mx), (V{"b.example.test", "d.example.test", "a.example.test", "c.example.test", "e.example.test"}));

    CStringList txt;
    EXPECT_TRUE(CResolver::LookupTXT("example.test", txt));
    // The record with two quoted strings yields two entries, so three strings in all.
    EXPECT_EQ(Strings(txt), (V{"v=spf1 ip4:192.0.2.0/24 -all", "first string", "second string"}));

    CStringList ptr;
    EXPECT_TRUE(CResolver::LookupPTR("5.2.0.192.in-addr.arpa", ptr));
    EXPECT_EQ(Strings(ptr), (V{"host5.example.test"}));

    CList<in_addr> listed;
    // No record names this host exactly; the wildcard *.bl.example.test answers it.
    EXPECT_TRUE(CResolver::LookupA("9.113.0.203.bl.example.test", listed));
    EXPECT_EQ(Texts(listed), (V{"127.0.0.2"}));

    // A single label goes through the search list and still finds the name.
    CList<in_addr> single;
    EXPECT_TRUE(CResolver::LookupA("mailhost", single));
    EXPECT_EQ(Texts(single), (V{"192.0.2.9"}));
    EXPECT_TRUE(m_log->Lines().empty());
}

// A name that does not exist and a name without records of the asked type both count as success
// with nothing added, and nothing is logged.
TEST_F(ResolverTest, NoSuchNameAndNoRecordsGiveTrueWithNothing) {
    CList<in_addr> a;
    CStringList list;
    EXPECT_TRUE(CResolver::LookupA("nowhere.example.test", a));
    EXPECT_TRUE(CResolver::LookupMX("nowhere.example.test", list));
    EXPECT_TRUE(CResolver::LookupMX("mail.example.test", list));  // has A records only
    EXPECT_TRUE(CResolver::LookupTXT("empty.example.test", list));
    EXPECT_TRUE(CResolver::LookupA("empty.example.test", a));
    // Both counts stay 0 even after several lookups into the same lists, so none of them added
    // anything.
    EXPECT_EQ(a.GetCount(), 0);
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_TRUE(m_log->Lines().empty());
}

// A failure returns false, adds nothing to the list, and logs exactly one line per failed lookup.
TEST_F(ResolverTest, ServerFailureAndSilenceGiveFalseAndOneErrorLine) {
    CStringList mx;
    EXPECT_FALSE(CResolver::LookupMX("broken.example.test", mx));
    EXPECT_EQ(mx.GetCount(), 0);
    std::vector<std::string> lines = m_log->Lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 returning 0 means the line starts with this text, level 3 included.
    EXPECT_EQ(lines[0].rfind("3 DnsQuery failed at KVL/CResolver:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" with code 0x0000232A"), std::string::npos) << lines[0];  // 9002

    CList<in_addr> a;
    EXPECT_FALSE(CResolver::LookupA("silent.example.test", a));
    lines = m_log->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(" with code 0x000005B4"), std::string::npos) << lines[1];  // 1460, time-out
}

// AAAA for localhost, in any case and with a trailing dot, is answered as ::1 without asking the
// server. A for localhost still goes to the server.
TEST_F(ResolverTest, LocalhostAAAAIsAnsweredWithoutAQuestion) {
    CList<in6_addr> aaaa;
    EXPECT_TRUE(CResolver::LookupAAAA("LOCALHOST", aaaa));
    EXPECT_TRUE(CResolver::LookupAAAA("localhost.", aaaa));
    EXPECT_EQ(Texts(aaaa), (V{"::1", "::1"}));
    // Queries() records each question as "name type" plus a newline, so an empty string means no
    // question was sent.
    EXPECT_EQ(m_dns->Queries(), "");
    CList<in_addr> a;
    EXPECT_TRUE(CResolver::LookupA("localhost", a));  // asked of the server, which has none
    EXPECT_EQ(m_dns->Queries(), "localhost A\n");
}

TEST_F(ResolverTest, ThreadsLookUpAtTheSameTime) {
    // Each lookup has its own resolver state, so answers never cross between threads.
    std::vector<std::thread> threads;
    // Atomic because all eight threads increment it; each of them does 10 lookups, even-numbered
    // threads MX and odd-numbered ones AAAA.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 10; ++i) {
                if (t % 2 == 0) {
                    CStringList mx;
                    if (!CResolver::LookupMX("example.test", mx) || mx.GetCount() != 5 ||
                        std::string(mx.GetHead()) != "b.example.test")
                        ++wrong;
                } else {
                    CList<in6_addr> aaaa;
                    if (!CResolver::LookupAAAA("mail.example.test", aaaa) || Texts(aaaa) != V{"2001:db8::1"}) ++wrong;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

namespace {

// Asks a server that never answers, over and over, until it is ended from outside.
class CSilentLookups : public CThread {
public:
    CSilentLookups() : CThread(false) {}
    // Terminate in the destructor ends the thread even when the test returns early after a failed
    // assertion.
    ~CSilentLookups() override { Terminate(); }
    // Becomes true only when Run's stack is unwound, which is the only way Run's endless loop
    // ends.
    std::atomic<bool> m_bUnwound{false};

protected:
    void Run() override {
        // A guard whose destructor sets the flag; since the loop never returns, the flag proves
        // the cancellation ran Run's cleanups.
        struct CUnwound {
            std::atomic<bool>& flag;
            ~CUnwound() { flag = true; }
        } unwound{m_bUnwound};
        // Alternates A and MX lookups of the silent name, so the server sees questions of both
        // types.
        for (;;) {
            CList<in_addr> a;
            CResolver::LookupA("silent.example.test", a);
            CStringList mx;
            CResolver::LookupMX("silent.example.test", mx);
        }
    }
};

}  // namespace

// A stop that gives up on a thread cancels it (CThread::Terminate), wherever it waits: one
// waiting for a DNS answer ends like any other, its cleanups done, and the program goes on.
TEST_F(ResolverTest, AThreadWaitingForAnAnswerCanBeCancelled) {
    CSilentLookups lookups;
    ASSERT_TRUE(lookups.Start());
    // Polls every 10 ms for up to 20 s until the server has seen an MX question, so the thread is
    // known to be inside the lookup loop before it is stopped.
    EXPECT_TRUE(WaitUntil([&] { return m_dns->Queries().find("silent.example.test MX") != std::string::npos; },
                          std::chrono::seconds(20), std::chrono::milliseconds(10)));
    EXPECT_TRUE(lookups.Terminate());
    EXPECT_TRUE(lookups.m_bUnwound);
}

// Six TXT strings of 201 bytes each make an answer of more than 1200 bytes, larger than the
// 512-byte DNS message over UDP.
TEST_F(ResolverTest, LongAnswersComeOverTCP) {
    std::string big(200, 'x');
    // The fixture's responder is replaced by one that serves only the big record.
    m_dns.reset();
    std::string zone = "big.example.test TXT";
    for (int i = 0; i < 6; ++i) zone += " \"" + std::to_string(i) + big + "\"";
    m_dns = std::make_unique<CDnsResponder>(zone + "\n");
    ASSERT_TRUE(m_dns->IsRunning());
    CStringList txt;
    EXPECT_TRUE(CResolver::LookupTXT("big.example.test", txt));
    ASSERT_EQ(txt.GetCount(), 6);
    EXPECT_EQ(std::string(txt.GetAt(5)), "5" + big);
}

TEST_F(ResolverTest, AServerSettingThatIsNoAddressFailsEveryLookup) {
    // Each value is malformed in a different way: no address, an empty port, a port above 65535,
    // an unclosed bracket, and text after the bracket. Each failed lookup logs one line, five in
    // all.
    for (const char* bad : {"nonsense", "127.0.0.1:", "127.0.0.1:99999", "[::1", "[::1]x"}) {
        setenv("MAILDNSSERVER", bad, 1);
        CList<in_addr> a;
        EXPECT_FALSE(CResolver::LookupA("mail.example.test", a)) << bad;
    }
    std::vector<std::string> lines = m_log->Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find(" with code 0x00002550"), std::string::npos) << lines[0];
}

// GetHostName uses the PTR record of the address's reverse name, and falls back to the address in
// brackets when there is none.
TEST_F(ResolverTest, HostNamesComeFromPointerRecords) {
    CIPv4Address a;
    a.Set("192.0.2.5");
    EXPECT_STREQ(a.GetHostName(), "host5.example.test");
    a.Set("192.0.2.6");  // no pointer record: the bracketed address
    EXPECT_STREQ(a.GetHostName(), "[192.0.2.6]");
    CIPv6Address b;
    b.Set("2001:db8::1");
    EXPECT_STREQ(b.GetHostName(), "v6host.example.test");
    b.Set("2001:db8::2");
    EXPECT_STREQ(b.GetHostName(), "[2001:db8::2]");
}

TEST_F(ResolverTest, SocketsConnectByHostName) {
    CSocket listener;
    listener.Create(0, "localhost", AF_INET);  // the loopback address without a question
    listener.Listen(4);
    // Port 0 lets the system choose a free port, which is read back so the client knows where to
    // connect.
    unsigned short port = listener.GetLocalEndPoint().m_nPort;
    EXPECT_STREQ(listener.GetLocalEndPoint().m_pAddress->ToString(), "127.0.0.1");

    CSocket client;
    client.Create(0, nullptr, AF_INET);
    client.Connect("mx.example.test", port);
    CSocket server;
    CSocketEndPoint peer;
    listener.Accept(server, peer);
    EXPECT_STREQ(peer.m_pAddress->ToString(), "127.0.0.1");

    CSocket other;
    other.Create(0, nullptr, AF_INET);
    // A name that does not exist and a server failure give different socket errors. On an IPv6
    // socket a name without AAAA records gives the same error as a missing name.
    EXPECT_EQ(SocketErrorOf([&] { other.Connect("nowhere.example.test", port); }), 11001);
    EXPECT_EQ(SocketErrorOf([&] { other.Connect("broken.example.test", port); }), 11002);
    CSocket v6;
    v6.Create(0, nullptr, AF_INET6);
    EXPECT_EQ(SocketErrorOf([&] { v6.Connect("empty.example.test", port); }), 11001);
}

// Skips when ::1 cannot be bound. Otherwise the responder listens on ::1, shows its address as
// "[::1]:port", and the lookup goes to it over IPv6.
TEST(ResolverOverIPv6, AskTheServerAtAnIPv6Address) {
    CSocket probe;
    try {
        probe.Create(0, "::1", AF_INET6);
    } catch (const CSocketException&) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    CDnsResponder dns("v6.example.test A 192.0.2.66\n", "::1");
    ASSERT_TRUE(dns.IsRunning());
    EXPECT_EQ(dns.Address().rfind("[::1]:", 0), 0u);
    CList<in_addr> a;
    EXPECT_TRUE(CResolver::LookupA("v6.example.test", a));
    EXPECT_EQ(Texts(a), (V{"192.0.2.66"}));
}
