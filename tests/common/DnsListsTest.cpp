// DNS block and white lists, the limited-provider rule and the hop check, against zones
// served by the loopback DNS responder.
#include <string>

#include <gtest/gtest.h>

#include "../kvl/DnsResponder.h"
#include "common/AccessList.h"
#include "common/DnsLists.h"
#include "kvl/CIPv4Address.h"
#include "kvl/CIPv6Address.h"

namespace {

const char kZone[] = R"(
5.2.0.192.list.test     A    127.0.0.2
5.2.0.192.list.test     TXT  "listed: see list.test"
5.2.0.192.other.test    A    127.0.0.4
5.2.0.192.third.test    A    127.0.0.2
9.2.0.192.other.test    A    127.0.0.2
1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.list.test A 127.0.0.2
spam.example.rhs.test   A    127.0.0.2
spam.example.rhs.test   TXT  "domain listed"
quiet.example.rhs2.test A    127.0.0.3
5.2.0.192.broken.test   SERVFAIL
)";

// Copies with the explicit length rather than stopping at a NUL.
std::string Str(const KVL::CString& s) { return std::string(s.GetBuffer(), s.GetLength()); }

KVL::CStringList List(std::initializer_list<const char*> items) {
    KVL::CStringList list;
    for (const char* item : items) list.AddTail(item);
    return list;
}

class DnsListsTest : public ::testing::Test {
protected:
    // One responder serves the whole suite: it starts before the first test and is deleted after
    // the last, so its query log builds up across tests.
    static void SetUpTestSuite() { s_dns = new CDnsResponder(kZone); }
    static void TearDownTestSuite() {
        delete s_dns;
        s_dns = nullptr;
    }
    static CDnsResponder* s_dns;
};
CDnsResponder* DnsListsTest::s_dns = nullptr;

}  // namespace

TEST_F(DnsListsTest, EntryWithAnswersListsOnlyOnThoseAnswers) {
    ASSERT_TRUE(s_dns->IsRunning());
    struct Case {
        const char* entry;
        bool listed;
        const char* reason;
    } cases[] = {
        {"list.test", true, "listed: see list.test"},
        {"list.test=127.0.0.2", true, "listed: see list.test"},
        {"other.test=127.0.0.2", false, ""},
        {"other.test=127.0.0.3,127.0.0.4", true, "other.test"},  // no TXT: the zone
        {"other.test", true, "other.test"},
        {"absent.test", false, ""},
        {"broken.test", false, ""},  // a failing list lists nobody
    };
    for (const auto& c : cases) {
        KVL::CString reason;
        EXPECT_EQ(QueryDnsList("5.2.0.192", c.entry, reason, true), c.listed) << c.entry;
        if (c.listed) {
            EXPECT_EQ(Str(reason), c.reason) << c.entry;
        }
    }
    KVL::CString reason;
    // With the last argument false no TXT is fetched, so even list.test, which has TXT text,
    // reports just its zone.
    EXPECT_TRUE(QueryDnsList("5.2.0.192", "list.test", reason, false));
    EXPECT_EQ(Str(reason), "list.test");  // without fetching, the zone is the reason
}

TEST_F(DnsListsTest, ClientAddressCountsHitsUpToTheLimit) {
    KVL::CIPv4Address client;
    client.Set("192.0.2.5");
    KVL::CStringList zones = List({"absent.test", "list.test", "other.test", "third.test"});
    KVL::CString reason;
    EXPECT_EQ(CheckDnsLists(client, zones, reason, 1), 1);
    EXPECT_EQ(Str(reason), "listed: see list.test");
    EXPECT_EQ(CheckDnsLists(client, zones, reason, 2), 2);
    EXPECT_EQ(Str(reason), "list.test,other.test");  // no TXT lookups for a limit above 1
    EXPECT_EQ(CheckDnsLists(client, zones, reason, 4), 0);
    // Only other.test hits here (absent misses, broken fails), one hit short of the limit of 2.
    EXPECT_EQ(CheckDnsLists(client, List({"absent.test", "other.test", "broken.test"}), reason, 2), 0);

    std::string before = s_dns->Queries();
    EXPECT_EQ(CheckDnsLists(client, zones, reason, 0), 0);
    // A limit of 0 returns before any lookup, shown by the query log staying unchanged.
    EXPECT_EQ(s_dns->Queries(), before);  // a limit of 0 asks nothing
    EXPECT_NE(before.find("5.2.0.192.list.test A"), std::string::npos);

    KVL::CIPv6Address v6;
    v6.Set("2001:db8::1");
    // The IPv6 client is found through the nibble-reversed name under list.test.
    EXPECT_EQ(CheckDnsLists(v6, zones, reason, 1), 1);
}

TEST_F(DnsListsTest, DomainListsStopAtTheFirstHit) {
    KVL::CString reason;
    // spam.example misses rhs2.test and hits rhs.test, whose TXT text becomes the reason;
    // quiet.example hits only rhs2.test, which has no TXT, so its zone is the reason.
    EXPECT_EQ(CheckRhsLists("spam.example", List({"rhs2.test", "rhs.test"}), reason), 1);
    EXPECT_EQ(Str(reason), "domain listed");
    EXPECT_EQ(CheckRhsLists("quiet.example", List({"rhs.test", "rhs2.test"}), reason), 1);
    EXPECT_EQ(Str(reason), "rhs2.test");
    EXPECT_EQ(CheckRhsLists("clean.example", List({"rhs.test", "rhs2.test"}), reason), 0);
    EXPECT_EQ(CheckRhsLists("spam.example", List({}), reason), 0);
}

TEST(LimitedProviders, SenderOfAProviderMustComeFromItsHosts) {
    // Entries are name/sender pattern/host pattern; "Broken" has only two pieces. The ? in "mx?"
    // matches exactly one character, so mx1 passes and mx12 is limited.
    KVL::CStringList entries = List({"Broken/*@x.example", "Big/*@big.example/*.big.example", "Small/*@small.example/mx?.small.example"});
    struct Case {
        const char* sender;
        const char* host;
        bool limited;
        const char* provider;
    } cases[] = {
        {"joe@big.example", "mail.big.example", false, ""},
        {"joe@BIG.example", "mx.elsewhere.example", true, "Big"},
        {"joe@big.example", "", true, "Big"},
        {"joe@small.example", "mx1.small.example", false, ""},
        {"joe@small.example", "mx12.small.example", true, "Small"},
        {"joe@x.example", "anything", false, ""},  // two pieces: ignored
        {"", "anything", false, ""},               // the null sender is never limited
        {"joe@free.example", "anything", false, ""},
    };
    for (const auto& c : cases) {
        KVL::CString provider;
        // The sender's domain matches regardless of case, and an empty host counts as not coming
        // from the provider's hosts.
        EXPECT_EQ(CheckLimitedProviders(c.sender, c.host, entries, provider), c.limited) << c.sender << " " << c.host;
        EXPECT_EQ(Str(provider), c.provider) << c.sender;
    }
}

TEST_F(DnsListsTest, FirstListedHopOfAMailIsFound) {
    CAccessList trusted, deny;
    trusted.Parse(List({"192.0.2.5"}));
    deny.Parse(List({"198.51.100.0/24"}));
    KVL::CStringList zones = List({"other.test"});
    KVL::CString hop, list;
    // The trusted hop is skipped even though a list names it.
    EXPECT_TRUE(CheckHopAddresses(List({"192.0.2.5", "not an address", "192.0.2.9", "198.51.100.3"}), trusted, zones,
                                  deny, true, hop, list));
    EXPECT_EQ(Str(hop), "192.0.2.9");
    EXPECT_EQ(Str(list), "other.test");
    // Without the DNS check only the deny list counts.
    EXPECT_TRUE(CheckHopAddresses(List({"192.0.2.9", "IPv6:2001:db8::7", "198.51.100.3"}), trusted, zones, deny, false,
                                  hop, list));
    EXPECT_EQ(Str(hop), "198.51.100.3");
    EXPECT_EQ(Str(list), "access-files");
    // Only a trusted hop and an IPv6 hop that is neither denied nor listed remain, so no hop is
    // found.
    EXPECT_FALSE(CheckHopAddresses(List({"192.0.2.5", "IPv6:2001:db8::7"}), trusted, zones, deny, true, hop, list));
}
