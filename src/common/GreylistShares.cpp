// Which entries a full greylisting table drops: ranks per client and network.
#include "common/GreylistShares.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <numeric>

namespace {

// tag, then the first bits of the address (the rest of the last byte cleared).
std::string Prefix(char tag, const unsigned char* address, int bits) {
    std::string unit(1, tag);
    unit.append(reinterpret_cast<const char*>(address), static_cast<std::size_t>((bits + 7) / 8));
    if (bits % 8 != 0) unit.back() = static_cast<char>(unit.back() & (0xff << (8 - bits % 8)));
    return unit;
}

}  // namespace

SGreylistUnits GreylistUnits(std::string_view client) {
    std::string text(client);
    unsigned char address[16];
    if (inet_pton(AF_INET6, text.c_str(), address) == 1) {
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(address, kMapped, sizeof kMapped) != 0)
            return {Prefix('6', address, kGreylistIPv6Client), Prefix('6', address, kGreylistIPv6Network)};
        std::memmove(address, address + 12, 4);
    } else if (inet_pton(AF_INET, text.c_str(), address) != 1) {
        return {"?" + text, "?" + text};
    }
    return {Prefix('4', address, 32), Prefix('4', address, kGreylistIPv4Network)};
}

void CGreylistShares::Add(std::string_view client, std::int64_t time, bool passed) {
    auto known = m_clientIndex.find(client);
    if (known == m_clientIndex.end()) {
        known = m_clientIndex.emplace(std::string(client), static_cast<std::uint32_t>(m_clients.size())).first;
        m_clients.push_back(known->first);
    }
    m_entries.push_back({time, known->second, passed});
}

bool CGreylistShares::KeptAhead(const Entry& a, const Entry& b) {
    if (a.bPassed != b.bPassed) return a.bPassed;
    return a.bPassed ? a.nTime > b.nTime : a.nTime < b.nTime;
}

template <class Unit>
std::vector<std::uint32_t> CGreylistShares::Ranks(const std::vector<std::uint32_t>& before, Unit unitOf) const {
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
    // Each distinct client is parsed once; units become small numbers.
    std::unordered_map<std::string, std::uint32_t> unitIndex;
    auto number = [&](std::string&& unit) {
        return unitIndex.emplace(std::move(unit), static_cast<std::uint32_t>(unitIndex.size())).first->second;
    };
    std::vector<std::uint32_t> clientUnit(m_clients.size()), networkUnit(m_clients.size());
    for (std::size_t c = 0; c < m_clients.size(); ++c) {
        SGreylistUnits units = GreylistUnits(m_clients[c]);
        clientUnit[c] = number(std::move(units.strClient));
        networkUnit[c] = number(std::move(units.strNetwork));
    }
    const std::vector<std::uint32_t> none(m_entries.size(), 0);
    std::vector<std::uint32_t> inClient = Ranks(none, [&](std::uint32_t i) { return clientUnit[m_entries[i].nClient]; });
    std::vector<std::uint32_t> inNetwork =
        Ranks(inClient, [&](std::uint32_t i) { return networkUnit[m_entries[i].nClient]; });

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
