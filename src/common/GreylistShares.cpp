// Which entry a full greylisting table lets go: counts per client and network, kept in order.
#include "common/GreylistShares.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <iterator>

#include "kvl/CHashMap.h"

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

CGreylistShares::Units CGreylistShares::UnitsOf(std::string_view client) {
    Units units;
    unsigned char address[16];
    switch (ParseAddress(client, address)) {
    case AF_INET:
        units.client = {4, Leading(address, 4, 32)};
        units.network = {4, Leading(address, 4, kGreylistIPv4Network)};
        break;
    case AF_INET6:
        units.client = {6, Leading(address, 8, kGreylistIPv6Client)};
        units.network = {6, Leading(address, 8, kGreylistIPv6Network)};
        break;
    default:
        units.client = units.network = {0, std::hash<std::string_view>()(client)};
    }
    return units;
}

std::size_t CGreylistShares::UnitHash::operator()(const Unit& unit) const {
    // Keyed: the addresses of the clients are chosen from outside.
    char bytes[sizeof unit.nBits + 1];
    std::memcpy(bytes, &unit.nBits, sizeof unit.nBits);
    bytes[sizeof unit.nBits] = static_cast<char>(unit.nKind);
    return KVL::KeyedHash(bytes, sizeof bytes);
}

bool CGreylistShares::KeptAhead(const Member* a, const Member* b) {
    if (a->bPassed != b->bPassed) return a->bPassed;
    if (a->nTime != b->nTime) return a->bPassed ? a->nTime > b->nTime : a->nTime < b->nTime;
    return a->nOrder < b->nOrder;
}

bool CGreylistShares::LosesFirst::operator()(const Client* a, const Client* b) const {
    if (a->nNotedCount != b->nNotedCount) return a->nNotedCount > b->nNotedCount;
    return KeptAhead(b->pNotedLast, a->pNotedLast);
}

bool CGreylistShares::LosesFirst::operator()(const Network* a, const Network* b) const {
    if (a->nNotedCount != b->nNotedCount) return a->nNotedCount > b->nNotedCount;
    const Member* x = a->pNotedNext;
    const Member* y = b->pNotedNext;
    if (x->bPassed != y->bPassed) return !x->bPassed;
    if (x->nTime != y->nTime) return x->nTime < y->nTime;
    return x->nOrder > y->nOrder;
}

void CGreylistShares::Lift(Client& client) {
    Network& network = *client.pNetwork;
    if (network.nCount > 0) m_order.erase(&network);
    if (!client.members.empty()) network.clients.erase(&client);
}

void CGreylistShares::Place(Client& client) {
    Network& network = *client.pNetwork;
    if (client.members.empty()) {
        m_clients.erase(client.unit);
    } else {
        client.nNotedCount = client.members.size();
        client.pNotedLast = *client.members.rbegin();
        network.clients.insert(&client);
    }
    if (network.nCount == 0) {
        m_networks.erase(network.unit);
        return;
    }
    network.nNotedCount = network.nCount;
    network.pNotedNext = (*network.clients.begin())->pNotedLast;
    m_order.insert(&network);
}

void CGreylistShares::Add(Member& member, const Units& units, std::int64_t time, bool passed) {
    auto [found, added] = m_clients.try_emplace(units.client);
    Client& client = found->second;
    if (added) {
        client.unit = units.client;
        Network& network = m_networks.try_emplace(units.network).first->second;
        network.unit = units.network;
        client.pNetwork = &network;
    }
    Lift(client);
    member = {time, m_nNextOrder++, passed, &client};
    // A new pending entry is the newest: its place is at the end, found without a search.
    client.members.emplace_hint(client.members.end(), &member);
    ++client.pNetwork->nCount;
    ++m_nCount;
    Place(client);
}

void CGreylistShares::Change(Member& member, std::int64_t time, bool passed) {
    Client& client = *member.pClient;
    Lift(client);
    Erase(client, member);
    member.nTime = time;
    member.bPassed = passed;
    // A pass is the latest: its place is at the front.
    client.members.emplace_hint(client.members.begin(), &member);
    Place(client);
}

void CGreylistShares::Remove(Member& member) {
    Client& client = *member.pClient;
    Lift(client);
    Erase(client, member);
    member.pClient = nullptr;
    --client.pNetwork->nCount;
    --m_nCount;
    Place(client);
}

void CGreylistShares::Erase(Client& client, Member& member) {
    // What goes is mostly the client's last: taken without a search.
    auto last = std::prev(client.members.end());
    if (*last == &member) client.members.erase(last);
    else client.members.erase(&member);
}

CGreylistShares::Member* CGreylistShares::Choose() const {
    if (m_order.empty()) return nullptr;
    const Network* network = *m_order.begin();
    return *(*network->clients.begin())->members.rbegin();
}
