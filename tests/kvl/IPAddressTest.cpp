// IP addresses and networks: parsing and printing tables for both families, the reversed
// DNS-list forms, masks and prefixes, containment and the error numbers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "SocketErrors.h"
#include "kvl/CIPv4Address.h"
#include "kvl/CIPv4Network.h"
#include "kvl/CIPv6Address.h"
#include "kvl/CIPv6Network.h"
#include "kvl/Ipv6Text.h"

using namespace KVL;

namespace {

in6_addr V6(const char* text) {
    in6_addr a;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

sockaddr_in Sin(const char* text) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, text, &s.sin_addr);
    return s;
}

sockaddr_in6 Sin6(const char* text) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_addr = V6(text);
    return s;
}

}  // namespace

// Each input must be read to its end, give the same sixteen bytes as the system parser, and print
// in the compressed form shown. A status of zero means success.
TEST(Ipv6Text, ParsesAndPrintsCompressedForms) {
    struct Case {
        const char* input;
        const char* printed;
    };
    const Case cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"1::2", "1::2"},
        {"fe80::", "fe80::"},
        {"2001:db8::1", "2001:db8::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"1:0:2:3:4:5:6:7", "1::2:3:4:5:6:7"},          // a single zero group is compressed
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},              // the longest run wins
        {"1:0:0:2:3:0:0:4", "1::2:3:0:0:4"},            // of equal runs the first
        {"0:0:1:2:3:4:5:6", "::1:2:3:4:5:6"},
        {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7::"},
        {"0:2:3:4:5:6:7:8", "::2:3:4:5:6:7:8"},
        {"ffff:0abc:00:0000::0001", "ffff:abc::1"},
    };
    for (const Case& c : cases) {
        in6_addr a;
        const char* end = nullptr;
        ASSERT_EQ(Ipv6StringToAddress(c.input, &end, &a), 0) << c.input;
        // The end pointer must stop on the terminator, so the whole text was taken as the address
        // and nothing after it was left unread.
        EXPECT_EQ(*end, '\0');
        in6_addr system = V6(c.input);
        EXPECT_EQ(std::memcmp(&a, &system, sizeof a), 0) << c.input;
        // IPV6_TEXT_SIZE is the buffer size the printer is given. Its return value is compared as
        // text, so it yields the printed string.
        char buffer[IPV6_TEXT_SIZE];
        EXPECT_STREQ(Ipv6AddressToString(a, buffer), c.printed) << c.input;
    }
}

// Every text here is refused with the same status. The cases are too few or too many groups, a
// second "::", a group of five digits, a stray colon, a trailing space, a dotted IPv4 tail, a zone
// suffix and brackets.
TEST(Ipv6Text, RefusesWhatIsNotEightGroups) {
    const char* bad[] = {"",         ":",           ":::",           "1:::2",     "::1::2",        "1:2:3:4:5:6:7",
                         "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::8", "12345::",  "g::1",          ":1::",
                         "1:",       "::1:",        "1::2 ",         "::ffff:1.2.3.4", "fe80::1%eth0", "[::1]"};
    for (const char* text : bad) {
        in6_addr a;
        const char* end = nullptr;
        EXPECT_EQ(Ipv6StringToAddress(text, &end, &a), STATUS_INVALID_PARAMETER) << "'" << text << "'";
    }
    in6_addr a;
    // A null text with a null end pointer is refused by status like any other bad input.
    EXPECT_EQ(Ipv6StringToAddress(nullptr, nullptr, &a), STATUS_INVALID_PARAMETER);
}

// Bit g of the mask puts g+1 into the low byte of group g and leaves the other groups zero, so all
// 256 layouts of zero groups are printed. For example, mask 5 gives 1:0:3:0:0:0:0:0, which prints
// as "1:0:3::" and must parse back to the same bytes.
TEST(Ipv6Text, PrintsEveryAddressSoThatItParsesBack) {
    // Zero groups in every pattern of the eight positions.
    for (unsigned mask = 0; mask < 256; ++mask) {
        in6_addr a{};
        for (int g = 0; g < 8; ++g)
            if (mask & (1u << g)) a.s6_addr[2 * g + 1] = static_cast<unsigned char>(g + 1);
        char buffer[IPV6_TEXT_SIZE];
        Ipv6AddressToString(a, buffer);
        in6_addr back;
        const char* end = nullptr;
        ASSERT_EQ(Ipv6StringToAddress(buffer, &end, &back), 0) << buffer;
        EXPECT_EQ(std::memcmp(&a, &back, sizeof a), 0) << buffer;
    }
}

// The reverse form lists the octets last first, as a DNS-list lookup name needs them. A fresh
// address reports itself unset until Set succeeds.
TEST(IPv4Address, ParsesPrintsAndReverses) {
    struct Case {
        const char* input;
        const char* text;
        const char* reverse;
    };
    const Case cases[] = {
        {"192.0.2.5", "192.0.2.5", "5.2.0.192"},
        {"10.1.2.3", "10.1.2.3", "3.2.1.10"},
        {"0.0.0.0", "0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255", "255.255.255.255"},
        {"127.1", "127.0.0.1", "1.0.0.127"},  // the classic short forms
    };
    for (const Case& c : cases) {
        CIPv4Address a;
        EXPECT_FALSE(a.IsSet());
        a.Set(c.input);
        EXPECT_TRUE(a.IsSet());
        EXPECT_EQ(a.GetFamily(), AF_INET);
        EXPECT_STREQ(a.ToString(), c.text);
        EXPECT_STREQ(a.ToReverseString(), c.reverse);
    }
    // Every malformed text, including surrounding spaces, trailing junk and an IPv6 literal, gives
    // error number 10022 and leaves the address unset.
    for (const char* bad : {"", "1.2.3.4.5", "256.1.1.1", "1.2.3.x", "1.2.3.4 ", " 1.2.3.4", "1.2.3.4 junk", "::1"}) {
        CIPv4Address a;
        EXPECT_EQ(SocketErrorOf([&] { a.Set(bad); }), 10022) << "'" << bad << "'";
        EXPECT_FALSE(a.IsSet());
    }
}

// The texts are kept after the first call, so Set from a sockaddr must replace them. In the IPv6
// case, a sockaddr of the wrong family gives 10047 and keeps the previous address and its text.
TEST(IPv4Address, CachedTextsFollowANewAddress) {
    CIPv4Address a;
    a.Set("192.0.2.5");
    EXPECT_STREQ(a.ToString(), "192.0.2.5");
    EXPECT_STREQ(a.ToReverseString(), "5.2.0.192");
    sockaddr_in s = Sin("198.51.100.7");
    a.Set(reinterpret_cast<sockaddr*>(&s));
    EXPECT_STREQ(a.ToString(), "198.51.100.7");
    EXPECT_STREQ(a.ToReverseString(), "7.100.51.198");
    sockaddr_in6 s6 = Sin6("::1");
    EXPECT_EQ(SocketErrorOf([&] { a.Set(reinterpret_cast<sockaddr*>(&s6)); }), 10047);
    EXPECT_STREQ(a.ToString(), "198.51.100.7");
}

TEST(IPv4Address, ClassifiesRanges) {
    struct Case {
        const char* text;
        bool loopback, priv, linkLocal;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false, false},     {"127.255.0.9", true, false, false},
        {"10.0.0.1", false, true, false},      {"172.16.0.1", false, true, false},
        {"172.31.255.255", false, true, false}, {"172.32.0.1", false, false, false},
        {"172.15.0.1", false, false, false},   {"192.168.1.1", false, true, false},
        {"192.169.1.1", false, false, false},  {"169.254.3.4", false, false, true},
        {"169.253.3.4", false, false, false},  {"192.0.2.1", false, false, false},
    };
    for (const Case& c : cases) {
        CIPv4Address a;
        a.Set(c.text);
        EXPECT_EQ(a.IsLoopback(), c.loopback) << c.text;
        EXPECT_EQ(a.IsPrivate(), c.priv) << c.text;
        EXPECT_EQ(a.IsLinkLocal(), c.linkLocal) << c.text;
    }
}

// The IPv6 reverse form is all 32 hex digits, last first, separated by dots. For "::1" that is "1"
// followed by 31 ".0".
TEST(IPv6Address, ParsesPrintsReversesAndClassifies) {
    CIPv6Address a;
    a.Set("::1");
    EXPECT_EQ(a.GetFamily(), AF_INET6);
    EXPECT_STREQ(a.ToString(), "::1");
    std::string expected = "1";
    for (int i = 0; i < 31; ++i) expected += ".0";
    EXPECT_EQ(std::string(a.ToReverseString()), expected);
    EXPECT_TRUE(a.IsLoopback());

    a.Set("2001:db8::567:89ab");
    EXPECT_STREQ(a.ToString(), "2001:db8::567:89ab");
    EXPECT_STREQ(a.ToReverseString(), "b.a.9.8.7.6.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2");
    EXPECT_FALSE(a.IsLoopback());

    struct Case {
        const char* text;
        bool priv, linkLocal;
    };
    // Per these cases, fc and fd starts are private and fe80 through febf are link-local. Their
    // neighbours fe00 and fec0 are neither.
    const Case cases[] = {{"fc00::1", true, false},  {"fd12:3456::1", true, false}, {"fe00::1", false, false},
                          {"fe80::1", false, true},  {"febf::1", false, true},      {"fec0::1", false, false},
                          {"2001:db8::1", false, false}};
    for (const Case& c : cases) {
        a.Set(c.text);
        EXPECT_EQ(a.IsPrivate(), c.priv) << c.text;
        EXPECT_EQ(a.IsLinkLocal(), c.linkLocal) << c.text;
    }

    // An IPv4 text is refused by the IPv6 parser with 10022, and an AF_INET sockaddr with 10047. A
    // valid sockaddr_in6 then sets the address.
    EXPECT_EQ(SocketErrorOf([&] { a.Set("1.2.3.4"); }), 10022);
    sockaddr_in s = Sin("1.2.3.4");
    EXPECT_EQ(SocketErrorOf([&] { a.Set(reinterpret_cast<sockaddr*>(&s)); }), 10047);
    sockaddr_in6 s6 = Sin6("2001:db8::2");
    a.Set(reinterpret_cast<sockaddr*>(&s6));
    EXPECT_STREQ(a.ToString(), "2001:db8::2");
}

TEST(IPv4Network, ParsesPrefixesAndMasks) {
    struct Case {
        const char* address;
        int prefix;
        const char* text;
        const char* mask;
    };
    const Case cases[] = {
        {"10.1.2.3", 8, "10.0.0.0/8", "255.0.0.0"},
        {"192.168.77.1", 20, "192.168.64.0/20", "255.255.240.0"},
        {"192.0.2.5", 32, "192.0.2.5/32", "255.255.255.255"},
        {"192.0.2.5", 0, "0.0.0.0/0", "0.0.0.0"},
        {"172.20.1.1", 12, "172.16.0.0/12", "255.240.0.0"},
    };
    for (const Case& c : cases) {
        CIPv4Network n;
        n.Set(c.address, c.prefix);
        EXPECT_EQ(n.GetFamily(), AF_INET);
        EXPECT_STREQ(n.ToString(), c.text);
        char mask[INET_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET, &n.GetMask(), mask, sizeof mask), c.mask);
    }
    CIPv4Network n;
    EXPECT_EQ(SocketErrorOf([&] { n.Set("10.0.0.0", 33); }), 87);
    EXPECT_EQ(SocketErrorOf([&] { n.Set("10.0.0.0", -1); }), 87);
    EXPECT_EQ(SocketErrorOf([&] { n.Set("255.255.255.255", 32); }), 10022);
    EXPECT_EQ(SocketErrorOf([&] { n.Set("10.0.0", "255.0.0.0 "); }), 10022);
    EXPECT_EQ(SocketErrorOf([&] { n.Set("not an address", 8); }), 10022);
    sockaddr_in6 s6 = Sin6("::1");
    EXPECT_EQ(SocketErrorOf([&] { n.Set(reinterpret_cast<sockaddr*>(&s6), 8); }), 10047);

    // Dotted masks are taken bit for bit; the shown prefix is their count of one bits.
    n.Set("10.1.2.3", "255.255.0.0");
    EXPECT_STREQ(n.ToString(), "10.1.0.0/16");
    n.Set("10.1.2.3", "255.0.255.0");
    EXPECT_STREQ(n.ToString(), "10.0.2.0/16");
    EXPECT_TRUE(n.Contains(Sin("10.9.2.9").sin_addr));
    EXPECT_FALSE(n.Contains(Sin("10.9.3.9").sin_addr));
    n.Set("255.255.255.255", "255.255.255.255");
    EXPECT_STREQ(n.ToString(), "255.255.255.255/32");
    // An all-zero mask keeps no bits, so every IPv4 address is inside.
    n.Set("10.1.2.3", "0.0.0.0");
    EXPECT_TRUE(n.Contains(Sin("203.0.113.1").sin_addr));
}

TEST(IPv4Network, Contains) {
    struct Case {
        const char* network;
        int prefix;
        const char* address;
        bool inside;
    };
    const Case cases[] = {
        {"10.0.0.0", 8, "10.255.255.255", true}, {"10.0.0.0", 8, "11.0.0.0", false},
        {"192.0.2.5", 32, "192.0.2.5", true},     {"192.0.2.5", 32, "192.0.2.4", false},
        {"0.0.0.0", 0, "198.51.100.1", true},     {"0.0.0.0", 0, "0.0.0.0", true},
        {"172.16.0.0", 12, "172.31.1.1", true},   {"172.16.0.0", 12, "172.32.0.0", false},
    };
    // Each case is checked through both the sockaddr overload and the CIPv4Address overload, which
    // must agree.
    for (const Case& c : cases) {
        CIPv4Network n;
        n.Set(c.network, c.prefix);
        sockaddr_in s = Sin(c.address);
        EXPECT_EQ(n.Contains(reinterpret_cast<sockaddr*>(&s)), c.inside) << c.network << "/" << c.prefix << " " << c.address;
        CIPv4Address a;
        a.Set(c.address);
        EXPECT_EQ(n.Contains(a), c.inside);
    }
    // Even /0 answers false for an IPv6 address, an IPv6 sockaddr and a null sockaddr.
    CIPv4Network all;
    all.Set("0.0.0.0", 0);
    CIPv6Address v6;
    v6.Set("::1");
    sockaddr_in6 s6 = Sin6("::1");
    EXPECT_FALSE(all.Contains(v6));
    EXPECT_FALSE(all.Contains(reinterpret_cast<sockaddr*>(&s6)));
    EXPECT_FALSE(all.Contains(static_cast<const sockaddr*>(nullptr)));
}

TEST(IPv6Network, ParsesPrintsAndContains) {
    struct Case {
        const char* network;
        int prefix;
        const char* text;
        const char* inside;
        const char* outside;
    };
    // At /52 the fourth group keeps its top four bits, so bbbb becomes b000; bfff stays inside and
    // c000 falls outside. A prefix of 200 is printed as given but matches like /128. A prefix of
    // -5 clears the whole address, as /0 would.
    const Case cases[] = {
        {"2001:db8:1234::1", 32, "2001:db8::/32", "2001:db8:ffff::9", "2001:db9::1"},
        {"2001:db8::1", 128, "2001:db8::1/128", "2001:db8::1", "2001:db8::2"},
        {"2001:db8::1", 200, "2001:db8::1/200", "2001:db8::1", "2001:db8::2"},  // acts as /128
        {"fe80::1", 10, "fe80::/10", "febf::1", "fec0::1"},
        {"2001:db8:aaaa:bbbb::", 52, "2001:db8:aaaa:b000::/52", "2001:db8:aaaa:bfff::1", "2001:db8:aaaa:c000::"},
        {"::", 0, "::/0", "2001:db8::1", nullptr},
        {"2001:db8::1", -5, "::/-5", "::1", nullptr},                            // acts as /0
    };
    for (const Case& c : cases) {
        CIPv6Network n;
        n.Set(c.network, c.prefix);
        EXPECT_EQ(n.GetFamily(), AF_INET6);
        EXPECT_STREQ(n.ToString(), c.text);
        sockaddr_in6 in = Sin6(c.inside);
        EXPECT_TRUE(n.Contains(reinterpret_cast<sockaddr*>(&in))) << c.text << " " << c.inside;
        // A null outside marks a case that no address can be outside of.
        if (c.outside) {
            CIPv6Address out;
            out.Set(c.outside);
            EXPECT_FALSE(n.Contains(out)) << c.text << " " << c.outside;
        }
    }
    // The IPv6 network refuses IPv4 input as the IPv6 address does, text with 10022 and sockaddr
    // with 10047. A /0 network still excludes IPv4 addresses.
    CIPv6Network n;
    EXPECT_EQ(SocketErrorOf([&] { n.Set("10.0.0.0", 8); }), 10022);
    sockaddr_in s = Sin("10.0.0.1");
    EXPECT_EQ(SocketErrorOf([&] { n.Set(reinterpret_cast<sockaddr*>(&s), 8); }), 10047);
    n.Set("::", 0);
    CIPv4Address v4;
    v4.Set("10.0.0.1");
    EXPECT_FALSE(n.Contains(v4));
    EXPECT_FALSE(n.Contains(reinterpret_cast<sockaddr*>(&s)));
}
