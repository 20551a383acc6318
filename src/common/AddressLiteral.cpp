// ReadAddressLiteral: the one reader of the address literals of mail domains.
#include "common/AddressLiteral.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <strings.h>

LiteralForm ReadAddressLiteral(std::string_view domain, in_addr* v4, in6_addr* v6) {
    // Any '[' or ']' makes the domain a literal, so both brackets must frame the whole text; "[]"
    // is malformed because it is shorter than three bytes.
    if (domain.find_first_of("[]") == std::string_view::npos) return LiteralForm::name;
    if (domain.size() < 3 || domain.front() != '[' || domain.back() != ']') return LiteralForm::malformed;
    // Copied into a std::string because inet_pton needs a NUL-terminated string.
    std::string inside(domain.substr(1, domain.size() - 2));
    in_addr a4;
    if (::inet_pton(AF_INET, inside.c_str(), &a4) == 1) {
        if (v4 != nullptr) *v4 = a4;
        return LiteralForm::ipv4;
    }
    constexpr std::string_view kTag = "IPv6:";
    in6_addr a6;
    // The tag is matched without regard to case, and something must follow it.
    if (inside.size() > kTag.size() && ::strncasecmp(inside.c_str(), kTag.data(), kTag.size()) == 0 &&
        ::inet_pton(AF_INET6, inside.c_str() + kTag.size(), &a6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            // The last four bytes of a mapped address are the IPv4 address, already in network
            // order as s_addr holds it.
            if (v4 != nullptr) std::memcpy(&v4->s_addr, a6.s6_addr + 12, sizeof v4->s_addr);
            return LiteralForm::ipv4;
        }
        if (v6 != nullptr) *v6 = a6;
        return LiteralForm::ipv6;
    }
    return LiteralForm::malformed;
}
