// HELO/EHLO name policy: syntax, address literals, and the optional look-ups that tie the
// name to the client's address or host name.
#include "dranmoor/HeloName.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "common/AddressLiteral.h"
#include "kvl/CIPv4Network.h"
#include "kvl/CList.h"
#include "kvl/CResolver.h"

// Reads the name once, counting the length of the current label: a dot ends a label and fails when
// that label is empty (a leading or doubled dot) or ends in a hyphen, and a hyphen fails at a
// label's start. Any byte other than an ASCII letter, digit, hyphen or dot fails, so
// "mail_1.example" is refused.
bool IsHostNameSyntax(const char* name) {
    if (name == nullptr || *name == 0) return false;
    int labelLength = 0;
    char previous = '.';
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '.') {
            if (labelLength == 0 || previous == '-') return false;
            labelLength = 0;
        } else if (std::isalnum(c)) {
            if (++labelLength > 63) return false;
        } else if (c == '-') {
            if (labelLength == 0) return false;
            ++labelLength;
            if (labelLength > 63) return false;
        } else {
            return false;
        }
        previous = static_cast<char>(c);
    }
    // A name ending in a dot or a hyphen fails here: "example.org." leaves labelLength at 0.
    return labelLength > 0 && previous != '-';
}

bool IsDottedIPv4(const char* name) {
    in_addr address;
    return name != nullptr && ::inet_pton(AF_INET, name, &address) == 1;
}

namespace {

// The last n dot-separated labels of name; the whole name with exactly n, empty with fewer.
KVL::CString LastLabels(const KVL::CString& name, int n) {
    if (n <= 0) return KVL::CString();
    int dots = 0;
    for (int i = static_cast<int>(name.GetLength()) - 1; i >= 0; --i) {
        // Counts dots from the end: for "mx.mail.example.org" with n 2, the second dot from the
        // right is found and "example.org" is returned.
        if (name[i] == '.' && ++dots == n) return name.Mid(static_cast<unsigned>(i + 1));
    }
    // With exactly n-1 dots the whole name is its last n labels ("example.org" for n 2);
    // "localhost" with n 2 gives empty, which never matches.
    return dots == n - 1 && !name.IsEmpty() ? name : KVL::CString();
}

bool ResolvesToClient(const char* name, const CHeloClient& client) {
    KVL::CList<in_addr> addresses;
    KVL::CResolver::LookupA(name, addresses);
    KVL::CList<in_addr>::CIterator it(addresses);
    while (it.HasNext()) {
        in_addr a = it.Next();
        char text[INET_ADDRSTRLEN];
        // Each A record is turned back into dotted text and compared as text, so an IPv6 client's
        // address never matches; no records gives false.
        if (::inet_ntop(AF_INET, &a, text, sizeof text) && client.strAddress.CompareNoCase(text) == 0) return true;
    }
    return false;
}

bool ResolvesIntoClientNetwork(const char* name, const CHeloClient& client, int prefix) {
    // Formed from the client's IPv4 address; an IPv6 client has no such network.
    if (!IsDottedIPv4(client.strAddress)) return false;
    KVL::CIPv4Network network;
    network.Set(client.strAddress, prefix);
    KVL::CList<in_addr> addresses;
    KVL::CResolver::LookupA(name, addresses);
    KVL::CList<in_addr>::CIterator it(addresses);
    while (it.HasNext())
        if (network.Contains(it.Next())) return true;
    return false;
}

// Whether the client's address is the one given (family AF_INET or AF_INET6).
bool IsAddressOf(const CHeloClient& client, int family, const void* address) {
    in6_addr own;
    // in6_addr is large enough for either family; only the family's own size is compared, and the
    // comparison is of binary addresses, so two spellings of one address are equal.
    return ::inet_pton(family, client.strAddress, &own) == 1 &&
           std::memcmp(&own, address, family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr)) == 0;
}

}  // namespace

bool IsValidHeloName(const char* name, const CHeloClient& client, const KVL::CConfigFile& config) {
    KVL::CString text(name);
    if (text.IsEmpty()) return false;

    if (IsDottedIPv4(text)) {
        if (config.GetInt("Helo.Name.IP.BadSyntax.Accept", 0)) return true;
        if (!config.GetInt("Helo.Name.IP.BadSyntax.Check", 0)) return false;
        return text.CompareNoCase(client.strAddress) == 0;
    }

    in_addr v4;
    in6_addr v6;
    // A literal is read as everywhere: one spelling of the client's address is as good as
    // another, and none of a loopback address passes for a remote client where that is refused.
    LiteralForm form = ReadAddressLiteral(std::string_view(text.GetBuffer(), text.GetLength()), &v4, &v6);
    if (form == LiteralForm::malformed) return false;
    if (form != LiteralForm::name) {
        bool ipv4 = form == LiteralForm::ipv4;
        if (config.GetInt("Helo.Name.IP.Accept", 0)) {
            // v4 is in network order, so byte 0 is the first octet: any 127.x.y.z is loopback.
            bool loopback = ipv4 ? reinterpret_cast<const unsigned char*>(&v4)[0] == 127 : IN6_IS_ADDR_LOOPBACK(&v6);
            // With FakeLocalhost at its default of 1, a loopback literal is accepted from any
            // client; set to 0, only a loopback client may give one.
            if (loopback && !config.GetInt("Helo.Name.IP.Accept.FakeLocalhost", 1)) return client.bLoopback;
            return true;
        }
        if (!config.GetInt("Helo.Name.IP.Check", 1)) return false;
        return ipv4 ? IsAddressOf(client, AF_INET, &v4) : IsAddressOf(client, AF_INET6, &v6);
    }

    if (!IsHostNameSyntax(text)) return false;
    // With the default of 1, any name of valid syntax passes, and no look-up is made.
    if (config.GetInt("Helo.Name.FQDN.Accept", 1)) return true;
    if (!config.GetInt("Helo.Name.FQDN.Partial", 1)) {
        if (!config.GetInt("Helo.Name.FQDN.Check", 1)) return false;
        return ResolvesToClient(text, client);
    }
    // The partial test passes when either the name resolves into the client's network (default
    // prefix 24) or its last labels match those of the client's host name.
    if (ResolvesIntoClientNetwork(text, client, config.GetInt("Helo.Name.FQDN.Partial.Prefix", 24))) return true;
    int labels = config.GetInt("Helo.Name.FQDN.Partial.Labels", "Helo.Name.FQDN.Partial.Levels", 2);
    KVL::CString ours = LastLabels(text, labels);
    KVL::CString theirs = LastLabels(client.strHostName, labels);
    // Example with 2 labels: "mx1.example.org" given by "out.example.org" compares "example.org"
    // with "example.org" and passes; a side with too few labels is empty and fails.
    return !ours.IsEmpty() && !theirs.IsEmpty() && ours.CompareNoCase(theirs) == 0;
}

KVL::CString HeloNameForHeader(const char* name) {
    KVL::CString text(name);
    if (IsHostNameSyntax(text)) return text;
    LiteralForm form = ReadAddressLiteral(std::string_view(text.GetBuffer(), text.GetLength()));
    if (form == LiteralForm::ipv4 || form == LiteralForm::ipv6) return text;
    unsigned length = text.GetLength();
    KVL::CString safe;
    for (unsigned i = 0; i < length && i < 255; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Only printable ASCII is kept, apart from parentheses, backslash and brackets; space,
        // control bytes, DEL and 8-bit bytes become '?', so "my host(x)" gives "my?host?x?".
        bool keep = c > 0x20 && c < 0x7F && c != '(' && c != ')' && c != '\\' && c != '[' && c != ']';
        safe += keep ? static_cast<char>(c) : '?';
    }
    return safe;
}
