// The HELO/EHLO name policy and the header form of the name.
#include <gtest/gtest.h>

#include <string>

#include "dranmoor/HeloName.h"

namespace {

// Copies exactly GetLength bytes out of the CString rather than reading up to a terminator, so the
// comparisons below would also catch stray or missing bytes at the end.
std::string S(const KVL::CString& s) { return std::string(s.GetBuffer(), s.GetLength()); }

CHeloClient Client(const char* address = "192.0.2.7", const char* host = "mx.client.example") {
    CHeloClient c;
    c.strAddress = address;
    c.strHostName = host;
    c.bLoopback = std::string(address) == "127.0.0.1";
    return c;
}

}  // namespace

// A label may be up to 63 characters and fails at 64. Empty labels (from a leading, trailing or
// doubled dot), a hyphen at either end of a label, underscores and blanks are all refused. A
// single label such as "client" passes.
TEST(HeloName, HostNameSyntax) {
    std::string label63(63, 'a'), label64(64, 'a');
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"client", true},
        {"mx-1.client.example", true},
        {"a." + label63 + ".example", true},
        {"a." + label64 + ".example", false},
        {"", false},
        {"a..example", false},
        {".example", false},
        {"example.", false},
        {"-mx.example", false},
        {"mx-.example", false},
        {"mx_1.example", false},
        {"mx.exa mple", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsHostNameSyntax(c.name.c_str()), c.valid) << c.name;
}

TEST(HeloName, DefaultPolicy) {
    KVL::CConfigFile config;
    struct Case {
        const char* name;
        bool valid;
    } cases[] = {
        {"mx.client.example", true},
        {"single", true},
        {"192.0.2.7", false},     // a bare address is bad syntax
        {"[192.0.2.7]", true},    // the client's own address literal
        {"[192.0.2.8]", false},   // someone else's
        {"[127.0.0.1]", false},
        {"[IPv6:::ffff:192.0.2.7]", true},  // the client's address in every spelling
        {"[ipv6:0:0:0:0:0:FFFF:c000:207]", true},
        {"[IPv6:::ffff:192.0.2.8]", false},
        {"[IPv6:::192.0.2.7]", false},  // IPv4-compatible: an IPv6 address
        {"[192.0.2.07]", false},
        {"[192.0.2.7]]", false},
        {"bad..name", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidHeloName(c.name, Client(), config), c.valid) << c.name;
}

TEST(HeloName, AddressSettings) {
    KVL::CConfigFile config;
    config.SetString("Helo.Name.IP.BadSyntax.Check", "1");
    EXPECT_TRUE(IsValidHeloName("192.0.2.7", Client(), config));
    EXPECT_FALSE(IsValidHeloName("192.0.2.8", Client(), config));
    config.SetString("Helo.Name.IP.BadSyntax.Accept", "1");
    EXPECT_TRUE(IsValidHeloName("192.0.2.8", Client(), config));

    config.SetString("Helo.Name.IP.Accept", "1");
    EXPECT_TRUE(IsValidHeloName("[198.51.100.1]", Client(), config));
    EXPECT_TRUE(IsValidHeloName("[127.0.0.1]", Client(), config));
    // With FakeLocalhost off, a loopback literal passes only from a client whose bLoopback is set.
    config.SetString("Helo.Name.IP.Accept.FakeLocalhost", "0");
    EXPECT_FALSE(IsValidHeloName("[127.0.0.1]", Client(), config));
    EXPECT_TRUE(IsValidHeloName("[127.0.0.1]", Client("127.0.0.1", "localhost"), config));
    // Every spelling of a loopback address is one.
    for (const char* name : {"[IPv6:::1]", "[IPv6:0:0:0:0:0:0:0:1]", "[IPv6:::ffff:127.0.0.1]", "[127.0.0.2]"}) {
        EXPECT_FALSE(IsValidHeloName(name, Client(), config)) << name;
        EXPECT_TRUE(IsValidHeloName(name, Client("127.0.0.1", "localhost"), config)) << name;
    }
    // Without the "IPv6:" tag, "::1" in brackets is no address literal, so even a loopback client
    // is refused.
    EXPECT_FALSE(IsValidHeloName("[::1]", Client("127.0.0.1", "localhost"), config));  // no literal

    // An IPv6 client names itself after the tag, in any spelling.
    KVL::CConfigFile check;
    for (const char* name : {"[IPv6:2001:db8::7]", "[IPv6:2001:DB8:0:0:0:0:0:7]"})
        EXPECT_TRUE(IsValidHeloName(name, Client("2001:db8::7"), check)) << name;
    for (const char* name : {"[2001:db8::7]", "[IPv6:2001:db8::8]"})
        EXPECT_FALSE(IsValidHeloName(name, Client("2001:db8::7"), check)) << name;

    KVL::CConfigFile off;
    // Turning the IP check off refuses every literal, even the client's own address.
    off.SetString("Helo.Name.IP.Check", "0");
    EXPECT_FALSE(IsValidHeloName("[192.0.2.7]", Client(), off));
}

// FQDN.Accept set to 0 forces the label comparison. By default, sharing "client.example" with
// mx.client.example is enough, and the single label "example" is not. With Levels at 3, all three
// labels must match.
TEST(HeloName, PartialNameCompare) {
    // Without a lookup answer the name must share its last labels with the client's name.
    KVL::CConfigFile config;
    config.SetString("Helo.Name.FQDN.Accept", "0");
    EXPECT_TRUE(IsValidHeloName("other.client.example", Client(), config));
    EXPECT_FALSE(IsValidHeloName("mx.elsewhere.example", Client(), config));
    EXPECT_FALSE(IsValidHeloName("example", Client(), config));
    config.SetString("Helo.Name.FQDN.Partial.Levels", "3");
    EXPECT_TRUE(IsValidHeloName("mx.client.example", Client(), config));
    EXPECT_FALSE(IsValidHeloName("other.client.example", Client(), config));
    // An unresolved client ("[address]") shares nothing with a name.
    EXPECT_FALSE(IsValidHeloName("mx.client.example", Client("192.0.2.7", "[192.0.2.7]"), config));
}

TEST(HeloName, HeaderFormNeverCarriesWhatBreaksAHeader) {
    struct Case {
        const char* name;
        const char* header;
    } cases[] = {
        {"mx.client.example", "mx.client.example"},
        {"[192.0.2.7]", "[192.0.2.7]"},
        {"[IPv6:2001:db8::1]", "[IPv6:2001:db8::1]"},
        {"evil (by x)\t[1.2.3.4]", "evil??by?x???1.2.3.4?"},
        {"name\x01with\x7f" "ctl", "name?with?ctl"},
        {"[not an address]", "?not?an?address?"},
    };
    for (const Case& c : cases) EXPECT_EQ(S(HeloNameForHeader(c.name)), c.header) << c.name;
    EXPECT_EQ(HeloNameForHeader(std::string(1000, '_').c_str()).GetLength(), 255u);
}
