// CNetworkAdapters on getifaddrs: the address families this host can use, cached.
#include "kvl/CNetworkAdapters.h"

#include <cstring>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "kvl/CTime.h"

namespace KVL {

// m_tLastCheck starts at 0, but Answer reads it only after m_bChecked is true, so this value never
// decides a refresh.
CNetworkAdapters::CNetworkAdapters() : m_tLastCheck(0) {}

// A function-local static: it is built on the first call, and C++ makes that first construction
// thread-safe.
CNetworkAdapters& CNetworkAdapters::Instance() {
    static CNetworkAdapters instance;
    return instance;
}

static bool IsTunnelType(unsigned short type) {
    switch (type) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:  // ARPHRD_IP6GRE
    case ARPHRD_NONE:  // tun devices
        return true;
    default: return false;
    }
}

// Two passes. The first gathers the names of interfaces whose link entry has a tunnel hardware
// type. The second judges every address entry against those names, so the order of entries in the
// list does not matter.
void CNetworkAdapters::Examine(const ifaddrs* list, Families& found) {
    found = Families();
    // The link entries (AF_PACKET) carry each interface's hardware type.
    std::vector<std::string> tunnels;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET) continue;
        sockaddr_ll ll;
        // Copied out rather than cast, so no alignment is assumed of the sockaddr storage.
        std::memcpy(&ll, i->ifa_addr, sizeof ll);
        if (IsTunnelType(ll.sll_hatype)) tunnels.push_back(i->ifa_name ? i->ifa_name : "");
    }
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        // An interface that is down or not running adds nothing, not even the loopback answers.
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_RUNNING) == 0) continue;
        int family = i->ifa_addr->sa_family;
        if (i->ifa_flags & IFF_LOOPBACK) {
            if (family == AF_INET) found.loopbackIPv4 = true;
            if (family == AF_INET6) found.loopbackIPv6 = true;
            continue;
        }
        // An interface can hold several addresses, and each is matched by name against the tunnels
        // found in the first pass.
        bool tunnel = false;
        for (const std::string& t : tunnels)
            if (i->ifa_name && t == i->ifa_name) tunnel = true;
        if (family == AF_INET) {
            sockaddr_in sin;
            std::memcpy(&sin, i->ifa_addr, sizeof sin);
            const unsigned char* b = reinterpret_cast<const unsigned char*>(&sin.sin_addr);
            bool own = b[0] != 127 && !(b[0] == 169 && b[1] == 254);
            found.ownIPv4 |= own;
            found.ipv4 |= own && !tunnel;
        } else if (family == AF_INET6) {
            sockaddr_in6 sin6;
            std::memcpy(&sin6, i->ifa_addr, sizeof sin6);
            const in6_addr& a = sin6.sin6_addr;
            found.ownIPv6 |= !IN6_IS_ADDR_LINKLOCAL(&a) && !IN6_IS_ADDR_LOOPBACK(&a);
            // The mask keeps the top three bits. For 2001:db8::1 the first byte is 0x20, so the
            // test passes. For fd00::1 it gives 0xE0, so only ownIPv6 is set.
            found.ipv6 |= (a.s6_addr[0] & 0xE0) == 0x20 && !tunnel;
        }
    }
}

bool CNetworkAdapters::ReadAdapters(Families& found) {
    ifaddrs* list = nullptr;
    // On failure found is left as it was, and the caller keeps its cached answers.
    if (getifaddrs(&list) != 0) return false;
    Examine(list, found);
    freeifaddrs(list);
    return true;
}

std::int64_t CNetworkAdapters::Now() const { return CTime::GetSteadySeconds(); }

void CNetworkAdapters::Refresh() {
    std::lock_guard<std::mutex> lock(m_lock);
    RefreshLocked();
}

void CNetworkAdapters::RefreshLocked() {
    Families found;
    // A failed read leaves m_tLastCheck and m_bChecked unchanged. Every later Answer then retries
    // until a read succeeds.
    if (!ReadAdapters(found)) return;
    m_families = found;
    m_tLastCheck = Now();
    m_bChecked = true;
}

bool CNetworkAdapters::Answer(bool Families::*answer) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Never checked: the monotonic clock may still be near its start, at boot.
    if (!m_bChecked || Now() - m_tLastCheck > (m_families.*answer ? 3600 : 60)) RefreshLocked();
    return m_families.*answer;
}

bool CNetworkAdapters::HasIPv4() { return Answer(&Families::ipv4); }

bool CNetworkAdapters::HasIPv6() { return Answer(&Families::ipv6); }

bool CNetworkAdapters::CanReach(int family, bool loopback) {
    // Other families are answered false without reading or refreshing the cache.
    if (family != AF_INET && family != AF_INET6) return false;
    if (family == AF_INET) return Answer(loopback ? &Families::loopbackIPv4 : &Families::ownIPv4);
    return Answer(loopback ? &Families::loopbackIPv6 : &Families::ownIPv6);
}

}  // namespace KVL
