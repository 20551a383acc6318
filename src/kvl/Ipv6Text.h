// Our own IPv6 text conversions, shared by addresses, networks and sockets: the
// compressed text form with "::" and the parser of the hexadecimal group notation.
#pragma once
#include <netinet/in.h>

namespace KVL {

// Returned by Ipv6StringToAddress for a text that is not an IPv6 address.
constexpr long STATUS_INVALID_PARAMETER = static_cast<long>(0xC000000DL);
// Longest text Ipv6AddressToString writes, with its terminator.
constexpr int IPV6_TEXT_SIZE = 46;

// Writes the lower-case compressed form (longest zero run as "::") into buffer
// (at least IPV6_TEXT_SIZE bytes); returns buffer.
char* Ipv6AddressToString(const in6_addr& address, char* buffer);

// Parses up to eight hexadecimal groups separated by ':' with at most one "::".
// Returns 0 and sets *end to the terminating NUL on success, STATUS_INVALID_PARAMETER
// otherwise. Embedded IPv4 notation and zone suffixes are not accepted.
long Ipv6StringToAddress(const char* text, const char** end, in6_addr* address);

}  // namespace KVL
