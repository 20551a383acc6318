// Which address families the host can use: judging interface lists, and how long the
// cached answers are trusted.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <deque>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>

#include "kvl/CNetworkAdapters.h"

using namespace KVL;

namespace {

// An interface list built by hand, linked in the order of Add calls.
class CFakeInterfaces {
public:
    void AddLink(const char* name, unsigned short type) {
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_hatype = type;
        std::memcpy(Storage(), &ll, sizeof ll);
        Link(name, IFF_UP | IFF_RUNNING);
    }
    void Add(const char* name, const char* address, unsigned flags = IFF_UP | IFF_RUNNING) {
        if (std::strchr(address, ':')) {
            sockaddr_in6 s{};
            s.sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &s.sin6_addr);
            std::memcpy(Storage(), &s, sizeof s);
        } else {
            sockaddr_in s{};
            s.sin_family = AF_INET;
            inet_pton(AF_INET, address, &s.sin_addr);
            std::memcpy(Storage(), &s, sizeof s);
        }
        Link(name, flags);
    }
    const ifaddrs* Head() const { return m_nodes.empty() ? nullptr : &m_nodes.front(); }

private:
    sockaddr_storage* Storage() {
        m_addresses.emplace_back();
        return &m_addresses.back();
    }
    void Link(const char* name, unsigned flags) {
        ifaddrs node{};
        node.ifa_name = const_cast<char*>(name);
        node.ifa_flags = flags;
        node.ifa_addr = reinterpret_cast<sockaddr*>(&m_addresses.back());
        m_nodes.push_back(node);
        if (m_nodes.size() > 1) m_nodes[m_nodes.size() - 2].ifa_next = &m_nodes.back();
    }
    std::deque<sockaddr_storage> m_addresses;
    std::deque<ifaddrs> m_nodes;
};

struct Answers {
    bool v4, v6, loopback4, loopback6, own4, own6;
};

Answers Judge(const CFakeInterfaces& list) {
    CNetworkAdapters::Families found;
    found.ipv4 = found.ipv6 = found.loopbackIPv4 = found.loopbackIPv6 = found.ownIPv4 = found.ownIPv6 = true;
    CNetworkAdapters::Examine(list.Head(), found);
    return {found.ipv4, found.ipv6, found.loopbackIPv4, found.loopbackIPv6, found.ownIPv4, found.ownIPv6};
}

// Adapter answers and the clock under the test's control.
class CScriptedAdapters : public CNetworkAdapters {
public:
    bool m_bV4 = false, m_bV6 = false, m_bLoopback6 = false, m_bOwn6 = false, m_bReadable = true;
    std::int64_t m_tNow = 1000000;
    int m_nReads = 0;

protected:
    bool ReadAdapters(Families& found) override {
        ++m_nReads;
        found.ipv4 = m_bV4;
        found.ipv6 = m_bV6;
        found.loopbackIPv4 = true;
        found.loopbackIPv6 = m_bLoopback6;
        found.ownIPv4 = m_bV4;
        found.ownIPv6 = m_bV6 || m_bOwn6;
        return m_bReadable;
    }
    std::int64_t Now() const override { return m_tNow; }
};

}  // namespace

TEST(NetworkAdapters, JudgesInterfaceLists) {
    {
        CFakeInterfaces list;  // only loopback, link-local and the documentation's own forms
        list.Add("lo", "127.0.0.1", IFF_UP | IFF_RUNNING | IFF_LOOPBACK);
        list.Add("lo", "::1", IFF_UP | IFF_RUNNING | IFF_LOOPBACK);
        list.Add("eth0", "169.254.7.7");
        list.Add("eth0", "fe80::1");
        Answers a = Judge(list);
        EXPECT_FALSE(a.v4);
        EXPECT_FALSE(a.v6);
        EXPECT_TRUE(a.loopback4);
        EXPECT_TRUE(a.loopback6);
        EXPECT_FALSE(a.own4);
        EXPECT_FALSE(a.own6);
    }
    {
        CFakeInterfaces list;  // a unique local IPv6 address: no lookup's, but a literal's family
        list.Add("eth0", "fd00::1");
        Answers a = Judge(list);
        EXPECT_FALSE(a.v6);
        EXPECT_TRUE(a.own6);
        EXPECT_FALSE(a.own4);
    }
    {
        CFakeInterfaces list;  // IPv6 turned off: not even loopback holds an IPv6 address
        list.Add("lo", "127.0.0.1", IFF_UP | IFF_RUNNING | IFF_LOOPBACK);
        list.Add("eth0", "192.0.2.2");
        Answers a = Judge(list);
        EXPECT_TRUE(a.v4);
        EXPECT_FALSE(a.v6);
        EXPECT_TRUE(a.loopback4);
        EXPECT_FALSE(a.loopback6);
        EXPECT_TRUE(a.own4);
        EXPECT_FALSE(a.own6);
    }
    {
        CFakeInterfaces list;
        list.Add("eth0", "192.0.2.2");
        list.Add("eth0", "2001:db8::1");
        Answers a = Judge(list);
        EXPECT_TRUE(a.v4);
        EXPECT_TRUE(a.v6);
    }
    {
        CFakeInterfaces list;  // usable addresses on an interface that is down or not running
        list.Add("eth1", "192.0.2.3", IFF_UP);
        list.Add("eth1", "2001:db8::3", 0);
        Answers a = Judge(list);
        EXPECT_FALSE(a.v4);
        EXPECT_FALSE(a.v6);
        EXPECT_FALSE(a.own4);
        EXPECT_FALSE(a.own6);
    }
    {
        CFakeInterfaces list;  // a tunnel's global address does not count for a lookup
        list.AddLink("sit1", ARPHRD_SIT);
        list.AddLink("eth0", ARPHRD_ETHER);
        list.Add("sit1", "2002:c000:202::1");
        list.Add("eth0", "10.0.0.5");
        Answers a = Judge(list);
        EXPECT_TRUE(a.v4);
        EXPECT_FALSE(a.v6);
        EXPECT_TRUE(a.own6);  // a literal goes through it
    }
    {
        CFakeInterfaces list;  // only a VPN's IPv4 address
        list.AddLink("wg0", ARPHRD_NONE);
        list.Add("wg0", "10.8.0.2");
        Answers a = Judge(list);
        EXPECT_FALSE(a.v4);
        EXPECT_TRUE(a.own4);
    }
}

TEST(NetworkAdapters, TrustsYesForAnHourAndNoForAMinute) {
    CScriptedAdapters adapters;
    EXPECT_FALSE(adapters.HasIPv4());  // the first question checks
    EXPECT_EQ(adapters.m_nReads, 1);
    adapters.m_bV4 = true;
    adapters.m_tNow += 30;
    EXPECT_FALSE(adapters.HasIPv4());  // a negative answer within a minute stands
    EXPECT_EQ(adapters.m_nReads, 1);
    adapters.m_tNow += 31;
    EXPECT_TRUE(adapters.HasIPv4());
    EXPECT_EQ(adapters.m_nReads, 2);

    adapters.m_bV4 = false;
    adapters.m_tNow += 3600;
    EXPECT_TRUE(adapters.HasIPv4());  // a positive answer within the hour stands
    EXPECT_EQ(adapters.m_nReads, 2);
    // HasIPv6 shares the check time: its negative answer is old by now.
    EXPECT_FALSE(adapters.HasIPv6());
    EXPECT_EQ(adapters.m_nReads, 3);
    EXPECT_FALSE(adapters.HasIPv4());

    // A clock that went back never makes an answer old; an unreadable list keeps the answers.
    adapters.m_tNow -= 100000;
    adapters.m_bV4 = true;
    EXPECT_FALSE(adapters.HasIPv4());
    EXPECT_EQ(adapters.m_nReads, 3);
    adapters.m_tNow += 200000;
    adapters.m_bReadable = false;
    EXPECT_FALSE(adapters.HasIPv4());
    EXPECT_EQ(adapters.m_nReads, 4);
}

TEST(NetworkAdapters, FirstQuestionChecksSoonAfterBoot) {
    // The monotonic clock starts near zero: no answer was ever read, so none is fresh.
    CScriptedAdapters adapters;
    adapters.m_tNow = 5;
    adapters.m_bV4 = true;
    EXPECT_TRUE(adapters.HasIPv4());
    EXPECT_EQ(adapters.m_nReads, 1);
}

TEST(NetworkAdapters, ReadsThisHostsInterfaces) {
    CNetworkAdapters& adapters = CNetworkAdapters::Instance();
    adapters.Refresh();
    // Whatever this machine has, the answers are stable between two questions.
    EXPECT_EQ(adapters.HasIPv4(), adapters.HasIPv4());
    EXPECT_EQ(adapters.HasIPv6(), adapters.HasIPv6());
}

TEST(NetworkAdapters, ReachesLoopbackByItsOwnFamilies) {
    // family, loopback, global IPv6, loopback IPv6, another IPv6 address, reached
    struct {
        int family;
        bool loopback, v6, loopback6, own6, reached;
    } cases[] = {
        {AF_INET, true, false, false, false, true},     // 127.0.0.2 with only loopback
        {AF_INET, false, false, false, false, false},   // 192.0.2.1 with only loopback
        {AF_INET6, true, false, true, false, true},     // ::1 with IPv6 on
        {AF_INET6, true, false, false, false, false},   // ::1 with IPv6 turned off
        {AF_INET6, false, false, true, false, false},   // 2001:db8::1 with only ::1
        {AF_INET6, false, true, true, false, true},     // 2001:db8::1 with a global address
        {AF_INET6, false, false, true, true, true},     // fd00::2 with a unique local address
        {AF_UNSPEC, true, true, true, true, false},
    };
    for (const auto& c : cases) {
        CScriptedAdapters adapters;
        adapters.m_bV6 = c.v6;
        adapters.m_bLoopback6 = c.loopback6;
        adapters.m_bOwn6 = c.own6;
        EXPECT_EQ(adapters.CanReach(c.family, c.loopback), c.reached)
            << c.family << " " << c.loopback << " " << c.v6 << " " << c.loopback6 << " " << c.own6;
    }
}
