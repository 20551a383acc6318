// Which entries a full greylisting table drops: ranks per client and network.
#include "common/GreylistShares.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>

namespace {

// AF_INET with the 4 bytes of an IPv4 address (also one in IPv6 form) in address, AF_INET6
// with the 16 of an IPv6 address, or 0 for a text that is no address.
int ParseAddress(std::string_view client, unsigned char* address) {
    char text[INET6_ADDRSTRLEN];
    if (client.size() >= sizeof text) return 0;
    std::memcpy(text, client.data(), client.size());
    text[client.size()] = '\0';
    if (inet_pton(AF_INET, text, address) == 1) return AF_INET;
    if (inet_pton(AF_INET6, text, address) != 1) return 0;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(address, kMapped, sizeof kMapped) != 0) return AF_INET6;
    std::memmove(address, address + 12, 4);
    return AF_INET;
}

// The first bits of the first bytes (at most 8) of an address, the others cleared.
std::uint64_t Leading(const unsigned char* address, int bytes, int bits) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | address[i];
    int cleared = bytes * 8 - bits;
    return cleared >= 64 ? 0 : value >> cleared << cleared;
}

}  // namespace

void CGreylistShares::Add(std::string_view client, std::int64_t time, bool passed) {
    Entry entry{time, {}, {}, passed};
    unsigned char address[16];
    switch (ParseAddress(client, address)) {
    case AF_INET:
        entry.client = {4, Leading(address, 4, 32)};
        entry.network = {4, Leading(address, 4, kGreylistIPv4Network)};
        break;
    case AF_INET6:
        entry.client = {6, Leading(address, 8, kGreylistIPv6Client)};
        entry.network = {6, Leading(address, 8, kGreylistIPv6Network)};
        break;
    default:
        entry.client = entry.network = {0, std::hash<std::string_view>()(client)};
    }
    m_entries.push_back(entry);
}

bool CGreylistShares::KeptAhead(const Entry& a, const Entry& b) {
    if (a.bPassed != b.bPassed) return a.bPassed;
    return a.bPassed ? a.nTime > b.nTime : a.nTime < b.nTime;
}

template <class UnitOf>
std::vector<std::uint32_t> CGreylistShares::Ranks(const std::vector<std::uint32_t>& before, UnitOf unitOf) const {
    std::vector<std::uint32_t> order(m_entries.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t i, std::uint32_t j) {
        if (unitOf(i) != unitOf(j)) return unitOf(i) < unitOf(j);
        if (before[i] != before[j]) return before[i] < before[j];
        if (KeptAhead(m_entries[i], m_entries[j])) return true;
        if (KeptAhead(m_entries[j], m_entries[i])) return false;
        return i < j;
    });
    std::vector<std::uint32_t> ranks(m_entries.size());
    std::uint32_t rank = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        rank = k > 0 && unitOf(order[k]) == unitOf(order[k - 1]) ? rank + 1 : 0;
        ranks[order[k]] = rank;
    }
    return ranks;
}

std::vector<std::size_t> CGreylistShares::ChooseDrops(std::size_t count) const {
    count = std::min(count, m_entries.size());
    if (count == 0) return {};
    const std::vector<std::uint32_t> none(m_entries.size(), 0);
    std::vector<std::uint32_t> inClient = Ranks(none, [&](std::uint32_t i) { return m_entries[i].client; });
    std::vector<std::uint32_t> inNetwork = Ranks(inClient, [&](std::uint32_t i) { return m_entries[i].network; });

    std::vector<std::size_t> drops(m_entries.size());
    std::iota(drops.begin(), drops.end(), std::size_t{0});
    std::nth_element(drops.begin(), drops.begin() + static_cast<std::ptrdiff_t>(count), drops.end(),
                     [&](std::size_t i, std::size_t j) {
                         if (inNetwork[i] != inNetwork[j]) return inNetwork[i] > inNetwork[j];
                         const Entry& a = m_entries[i];
                         const Entry& b = m_entries[j];
                         if (a.bPassed != b.bPassed) return !a.bPassed;
                         if (a.nTime != b.nTime) return a.nTime < b.nTime;
                         return i < j;
                     });
    drops.resize(count);
    return drops;
}
