// Our own IPv6 text conversions (compressed printing, group parsing).
#include "kvl/Ipv6Text.h"

#include <cstdio>
#include <cstring>

namespace KVL {

// Group g (0 to 7) as a 16-bit value from bytes 2g and 2g+1, high byte first: bytes 0x20 and 0x01
// give 0x2001.
static unsigned Group(const in6_addr& a, int g) { return (a.s6_addr[2 * g] << 8) | a.s6_addr[2 * g + 1]; }

char* Ipv6AddressToString(const in6_addr& address, char* buffer) {
    // Longest run of zero groups; a single zero group counts, the first of equal runs wins.
    int bestStart = -1, bestLength = 0;
    // A non-zero group advances g by one, while the inner loop takes a whole zero run, so g jumps
    // past each run and every run is measured once.
    for (int g = 0; g < 8;) {
        if (Group(address, g) != 0) {
            ++g;
            continue;
        }
        int start = g;
        while (g < 8 && Group(address, g) == 0) ++g;
        // The strict comparison keeps the first of equal runs: for 1:0:0:2:0:0:3:4 the run at
        // group 1 wins, giving "1::2:0:0:3:4".
        if (g - start > bestLength) {
            bestStart = start;
            bestLength = g - start;
        }
    }
    // With no zero group bestStart stays -1 and all eight groups are printed with colons between
    // them.
    char* p = buffer;
    for (int g = 0; g < 8; ++g) {
        // The group before the run already wrote its trailing ':', so this one ':' makes "::". At
        // group 0 nothing comes before, so a second ':' is added. After g += bestLength - 1 and
        // the loop's ++g, printing resumes at the first group past the run. A run reaching group 7
        // ends the text in "::", as in "1::".
        if (g == bestStart) {
            *p++ = ':';
            if (g == 0) *p++ = ':';
            g += bestLength - 1;
            continue;
        }
        // A 16-bit group needs at most four hex digits, so size 6 never truncates, and p advances
        // by the count written. At most 8 groups of 4 plus 7 colons is 39 characters and the NUL,
        // which fits IPV6_TEXT_SIZE.
        p += std::snprintf(p, 6, "%x", Group(address, g));
        if (g < 7) *p++ = ':';
    }
    *p = '\0';
    return buffer;
}

// -1 for any other character, which ends the digit loop of a group.
static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

long Ipv6StringToAddress(const char* text, const char** end, in6_addr* address) {
    if (text == nullptr || address == nullptr) return STATUS_INVALID_PARAMETER;
    // Groups in text order. The zeros that "::" stands for are inserted only when the result is
    // built.
    unsigned groups[8];
    int count = 0;
    int gap = -1;  // index in groups[] where "::" stands
    const char* p = text;
    // A leading ':' is valid only as "::". Gap 0 puts the zeros before the first group. "::" alone
    // leaves p at the NUL, so count stays 0 and the result is all zeros.
    if (p[0] == ':') {
        if (p[1] != ':') return STATUS_INVALID_PARAMETER;
        gap = 0;
        p += 2;
    }
    while (*p != '\0') {
        // A ninth group is rejected before it is read.
        if (count == 8) return STATUS_INVALID_PARAMETER;
        unsigned value = 0;
        int digits = 0;
        for (int d; (d = HexValue(*p)) >= 0; ++p) {
            if (++digits > 4) return STATUS_INVALID_PARAMETER;
            value = value * 16 + static_cast<unsigned>(d);
        }
        // No digits where a group must start, as in ":::" or a stray character.
        if (digits == 0) return STATUS_INVALID_PARAMETER;
        groups[count++] = value;
        if (*p == '\0') break;
        if (*p != ':') return STATUS_INVALID_PARAMETER;
        ++p;
        // gap is the index of the next group, so for "1::" gap equals count (1) and the zeros go
        // at the end. A second "::" is rejected.
        if (*p == ':') {
            if (gap >= 0) return STATUS_INVALID_PARAMETER;
            gap = count;
            ++p;
        } else if (*p == '\0') {
            return STATUS_INVALID_PARAMETER;  // a single trailing ':'
        }
    }
    // "::" stands for at least one zero group.
    if (gap >= 0 ? count > 7 : count != 8) return STATUS_INVALID_PARAMETER;
    // Built in a local copy, so *address stays unchanged on every failure.
    in6_addr result;
    std::memset(&result, 0, sizeof result);
    int zeros = 8 - count;
    // The zeros count is 8 - count. For "1::2", count is 2, gap is 1 and zeros is 6, so "1" lands
    // in group 0 and "2" in group 1 + 6 = 7. When gap equals count, i never reaches it and the
    // trailing groups stay zero.
    for (int i = 0, g = 0; i < count; ++i, ++g) {
        if (i == gap) g += zeros;
        result.s6_addr[2 * g] = static_cast<unsigned char>(groups[i] >> 8);
        result.s6_addr[2 * g + 1] = static_cast<unsigned char>(groups[i] & 0xFF);
    }
    *address = result;
    // On success p is at the terminating NUL.
    if (end) *end = p;
    return 0;
}

}  // namespace KVL
