// Address literals: the bracketed address a mail domain may be instead of a name
// ("[192.0.2.1]", "[IPv6:2001:db8::1]", RFC 5321 4.1.3).
#pragma once
#include <netinet/in.h>
#include <string_view>

enum class LiteralForm {
    name,       // no bracket: a domain name
    ipv4,       // "[" dotted IPv4 "]"
    ipv6,       // "[IPv6:" IPv6 address "]"
    malformed,  // brackets, but no address a mail can go to
};

// How a domain reads; the address of a literal goes to v4 or v6 when given. An IPv4-mapped
// IPv6 literal ("[IPv6:::ffff:192.0.2.1]") names an IPv4 host: it reads as ipv4.
LiteralForm ReadAddressLiteral(std::string_view domain, in_addr* v4 = nullptr, in6_addr* v6 = nullptr);
