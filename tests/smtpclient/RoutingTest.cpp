// Smart-host entries and MX resolution: which hosts a mail is tried at, in which order.
#include <arpa/inet.h>
#include <string>
#include <vector>

#include "../kvl/DnsResponder.h"
#include "SmtpTestSupport.h"

namespace {

// One destination from a CSmartHostList, flattened into plain fields so a whole list can be
// compared as text.
struct Host {
    std::string name;
    std::string address;
    int port;
    int mode;
};

// Walks the list in its own order. The tests below rely on this to check the order in which hosts
// are tried, not just which hosts are there.
std::vector<Host> Hosts(CSmartHostList& list) {
    std::vector<Host> out;
    for (CSmartHostList::CIterator it(list); it.HasNext();) {
        CSmartHost h = it.Next();
        out.push_back({h.m_strHost.GetBuffer(), h.m_endPoint.GetAddress()->ToString().GetBuffer(), h.m_endPoint.GetPort(),
                       h.m_nMode});
    }
    return out;
}

std::string Text(const std::vector<Host>& hosts) {
    std::string s;
    for (const Host& h : hosts)
        s += h.name + "=" + h.address + ":" + std::to_string(h.port) + "/" + std::to_string(h.mode) + " ";
    return s;
}

// The cases show the grammar. An optional user[:password]@ comes before the host. The last @ ends
// the user part, and the first colon splits user from password, so "me@x:pa:ss@" gives user "me@x"
// and password "pa:ss". A port suffix t, s or i picks the mode; no suffix, or an unknown one like
// x, keeps StartTLS. A trailing n turns peer verification off. Brackets hold an IPv6 address, the
// port defaults to 25, and a bare colon gives port 0.
TEST(SmartHostSpecification, Forms) {
    struct Case {
        const char* spec;
        const char* host;
        int port;
        const char* user;
        const char* password;
        int mode;
        bool verify;
    } cases[] = {
        {"relay.test", "relay.test", 25, "", "", kModeStartTLS, true},
        {"relay.test:587t", "relay.test", 587, "", "", kModeStartTLSOnly, true},
        {"u:p@relay.test:465s", "relay.test", 465, "u", "p", kModeTLS, true},
        {"u@relay.test:26i", "relay.test", 26, "u", "", kModePlain, true},
        {"me@x:pa:ss@relay.test:25", "relay.test", 25, "me@x", "pa:ss", kModeStartTLS, true},
        {"[2001:db8::1]:2525", "2001:db8::1", 2525, "", "", kModeStartTLS, true},
        {"[2001:db8::1]", "2001:db8::1", 25, "", "", kModeStartTLS, true},
        {"relay.test:", "relay.test", 0, "", "", kModeStartTLS, true},
        {"relay.test:587tn", "relay.test", 587, "", "", kModeStartTLSOnly, false},
        {"relay.test:25x", "relay.test", 25, "", "", kModeStartTLS, true},
    };
    // The outputs start at -1 and false, so each case proves that ParseSmartHost wrote every one
    // of them.
    for (const Case& c : cases) {
        KVL::CString host, user, password;
        int port = -1, mode = -1;
        bool verify = false;
        ParseSmartHost(c.spec, host, port, user, password, mode, verify);
        EXPECT_STREQ(host, c.host) << c.spec;
        EXPECT_EQ(port, c.port) << c.spec;
        EXPECT_STREQ(user, c.user) << c.spec;
        EXPECT_STREQ(password, c.password) << c.spec;
        EXPECT_EQ(mode, c.mode) << c.spec;
        EXPECT_EQ(verify, c.verify) << c.spec;
    }
}

// A plain key matches only that exact recipient domain, and case counts. "*." matches subdomains
// only. A leading < matches on the sender and a leading > on the recipient. Bare < and > match
// even empty domains, while a bare * or <* does not.
TEST(SmartHostKeys, Matching) {
    struct Case {
        const char* key;
        const char* sender;
        const char* recipient;
        bool match;
    } cases[] = {
        {"there.test", "a.test", "there.test", true},     {"there.test", "a.test", "sub.there.test", false},
        {"*.there.test", "a.test", "sub.there.test", true}, {">*.test", "", "x.test", true},
        {">", "", "", true},                                {"<", "", "", true},
        {"<here.test", "here.test", "x.test", true},        {"<here.test", "x.test", "here.test", false},
        {"*", "", "", false},                               {"<*", "", "x.test", false},
        {"There.test", "", "there.test", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CSmartHosts::KeyMatches(c.key, c.sender, c.recipient), c.match)
            << c.key << " " << c.sender << " " << c.recipient;
}

class RoutingTest : public SmtpTest {};

// Each line is "key: host,host,...". Here sub.there.test matches "*.there.test" rather than
// "there.test", and elsewhere.test falls through to "*". The mode shows as 1 with no suffix, 3 for
// s and 2 for t. The same list is reused across calls, so each call must replace its contents, not
// add to them.
TEST_F(RoutingTest, MostSpecificEntryWinsAndKeepsItsHostOrder) {
    SetSmartHosts("there.test: 192.0.2.1\n*.there.test: 192.0.2.2,u:p@192.0.2.3:465s,192.0.2.4:587t\n*: 192.0.2.9\n");
    CSmartHostList list;
    FindSmartHost("here.test", "sub.there.test", list);
    EXPECT_EQ(Text(Hosts(list)), "192.0.2.2=192.0.2.2:25/1 192.0.2.3=192.0.2.3:465/3 192.0.2.4=192.0.2.4:587/2 ");
    FindSmartHost("here.test", "there.test", list);
    EXPECT_EQ(Text(Hosts(list)), "192.0.2.1=192.0.2.1:25/1 ");
    FindSmartHost("here.test", "elsewhere.test", list);
    EXPECT_EQ(Text(Hosts(list)), "192.0.2.9=192.0.2.9:25/1 ");
    CSmartHostList none;
    FindSmartHost("", "", none);
    EXPECT_TRUE(none.IsEmpty());
}

// The zone holds two MX preferences listed out of order, mx1 with both A and AAAA records and mx2
// with two A records. It also has a null MX, CNAMEs onto the domain and onto an exchange, an
// exchange with no address, and a chain of twelve CNAMEs before an address. SetUp stops the test
// if the responder is not running.
class MXTest : public SmtpTest {
protected:
    void SetUp() override {
        SmtpTest::SetUp();
        ASSERT_TRUE(m_dns.IsRunning());
    }
    CDnsResponder m_dns{
        "there.test MX 20 mx2.there.test\n"
        "there.test MX 10 mx1.there.test\n"
        "mx1.there.test A 192.0.2.11\n"
        "mx1.there.test AAAA 2001:db8::11\n"
        "mx2.there.test A 192.0.2.12\n"
        "mx2.there.test A 192.0.2.13\n"
        "plain.test A 192.0.2.20\n"
        "nullmx.test MX 0 .\n"
        "alias.test CNAME there.test\n"
        "relay.test CNAME mx2.there.test\n"
        "deadmx.test MX 10 nowhere.test\n"
        "loop0.test CNAME loop1.test\nloop1.test CNAME loop2.test\nloop2.test CNAME loop3.test\n"
        "loop3.test CNAME loop4.test\nloop4.test CNAME loop5.test\nloop5.test CNAME loop6.test\n"
        "loop6.test CNAME loop7.test\nloop7.test CNAME loop8.test\nloop8.test CNAME loop9.test\n"
        "loop9.test CNAME loop10.test\nloop10.test CNAME loop11.test\nloop11.test CNAME loop12.test\n"
        "loop12.test A 192.0.2.99\n"};
};

// mx1 (preference 10) comes before mx2 (20), even though the zone lists it second. Each address
// becomes its own entry under the exchange's name. With true and both families up, only mx1's
// addresses appear, IPv6 first. plain.test has no MX, so its own A record is used with port 25.
TEST_F(MXTest, ExchangesInPreferenceOrderThenTheDomainItself) {
    CSmartHostList list;
    EXPECT_EQ(ResolveMX(list, false, "there.test", 0), kResolveDone);
    EXPECT_EQ(Text(Hosts(list)),
              "mx1.there.test=192.0.2.11:25/1 mx2.there.test=192.0.2.12:25/1 mx2.there.test=192.0.2.13:25/1 ");

    m_adapters.Set(true, true);
    SetRouteAdapters(&m_adapters);
    list.RemoveAll();
    EXPECT_EQ(ResolveMX(list, true, "there.test", 0), kResolveDone);
    EXPECT_EQ(Text(Hosts(list)), "mx1.there.test=2001:db8::11:25/1 mx1.there.test=192.0.2.11:25/1 ");

    list.RemoveAll();
    EXPECT_EQ(ResolveMX(list, false, "plain.test", 0), kResolveDone);
    EXPECT_EQ(Text(Hosts(list)), "plain.test=192.0.2.20:25/1 ");
}

// A null MX gives its own result. An exchange with no address resolves but adds nothing. The
// twelve-link CNAME chain is refused as too deep and leaves the list empty. relay.test keeps its
// own name while taking mx2's two addresses, with the port and mode it was given (kModeTLS shows
// as 3).
TEST_F(MXTest, NullMXAliasesAndDeadEnds) {
    CSmartHostList list;
    EXPECT_EQ(ResolveMX(list, false, "nullmx.test", 0), kResolveNullMX);
    EXPECT_EQ(ResolveMX(list, false, "deadmx.test", 0), kResolveDone);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(ResolveHostName(list, 587, "loop0.test", kModeStartTLS, 0), kResolveTooDeep);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(ResolveHost(list, 587, "relay.test", kModeTLS), kResolveDone);
    EXPECT_EQ(Text(Hosts(list)), "relay.test=192.0.2.12:587/3 relay.test=192.0.2.13:587/3 ");
}

// With neither IPv4 nor IPv6 reachable, an unbracketed dotted quad is looked up as a name. The
// recorded CNAME query proves the lookup happened, and the list stays empty.
TEST_F(MXTest, NoIPv4MakesAnAddressLiteralAName) {
    m_adapters.Set(false, false);
    SetRouteAdapters(&m_adapters);
    CSmartHostList list;
    EXPECT_EQ(ResolveHost(list, 25, "192.0.2.1", kModeStartTLS), kResolveDone);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_NE(m_dns.Queries().find("192.0.2.1 CNAME"), std::string::npos) << m_dns.Queries();
}

// Only bracketed forms are literals, and an IPv6 literal needs the IPv6: tag in any case. Mapped
// forms such as ::FFFF:7f00:2 become 127.0.0.2. IPv4 loopback works with every family off, while
// ::1 needs IPv6 loopback.
TEST_F(MXTest, AnAddressLiteralIsTheDestinationItself) {
    // An IPv4-mapped literal names the IPv4 host; a literal whose family this machine cannot
    // reach (only loopback; IPv6 turned off, which takes ::1 too) fails at once.
    struct Case {
        const char* domain;
        bool v4, v6, loopback6;
        int result;
        const char* hosts;
    } cases[] = {
        {"[192.0.2.1]", true, false, true, kResolveDone, "192.0.2.1=192.0.2.1:25/1 "},
        {"[IPv6:2001:db8::1]", false, true, true, kResolveDone, "2001:db8::1=2001:db8::1:25/1 "},
        {"[ipv6:::1]", false, false, true, kResolveDone, "::1=::1:25/1 "},
        {"[127.0.0.2]", false, false, false, kResolveDone, "127.0.0.2=127.0.0.2:25/1 "},
        {"[IPv6:::ffff:127.0.0.2]", false, false, false, kResolveDone, "127.0.0.2=127.0.0.2:25/1 "},
        {"[IPv6:::FFFF:7f00:2]", false, false, false, kResolveDone, "127.0.0.2=127.0.0.2:25/1 "},
        {"[IPv6:0:0:0:0:0:ffff:192.0.2.1]", true, false, false, kResolveDone, "192.0.2.1=192.0.2.1:25/1 "},
        {"[192.0.2.1]", false, true, true, kResolveNoFamily, ""},
        {"[IPv6:::ffff:192.0.2.1]", false, true, true, kResolveNoFamily, ""},
        {"[IPv6:2001:db8::1]", true, false, true, kResolveNoFamily, ""},
        {"[IPv6:2001:db8::1]", true, false, false, kResolveNoFamily, ""},
        {"[IPv6:::1]", true, false, false, kResolveNoFamily, ""},
        {"[192.0.2.256]", true, true, true, kResolveBadLiteral, ""},
        {"[2001:db8::1]", true, true, true, kResolveBadLiteral, ""},
        {"[::ffff:127.0.0.2]", true, true, true, kResolveBadLiteral, ""},
        {"[there.test]", true, true, true, kResolveBadLiteral, ""},
        {"[192.0.2.1", true, true, true, kResolveBadLiteral, ""},
        {"x[192.0.2.1]", true, true, true, kResolveBadLiteral, ""},
    };
    // The adapters are set again and a fresh list is made for each case, so no result carries
    // over. The empty query log after the loop shows that no literal reached DNS.
    for (const Case& c : cases) {
        m_adapters.Set(c.v4, c.v6, c.loopback6);
        SetRouteAdapters(&m_adapters);
        CSmartHostList list;
        EXPECT_EQ(ResolveDestination(list, false, c.domain), c.result) << c.domain << " " << c.v4 << c.v6;
        EXPECT_EQ(Text(Hosts(list)), c.hosts) << c.domain;
    }
    EXPECT_EQ(m_dns.Queries(), "");
}

// An unbracketed "IPv6:" smart host keeps its given port 2525 and mode 1, and it asks DNS nothing.
TEST_F(MXTest, ASmartHostGivenAsAnIPv6LiteralIsUsedDirectly) {
    m_adapters.Set(true, true);
    SetRouteAdapters(&m_adapters);
    CSmartHostList list;
    EXPECT_EQ(ResolveHost(list, 2525, "IPv6:2001:db8::7", kModeStartTLS), kResolveDone);
    EXPECT_EQ(Text(Hosts(list)), "2001:db8::7=2001:db8::7:2525/1 ");
    EXPECT_EQ(m_dns.Queries(), "");
}

}  // namespace
