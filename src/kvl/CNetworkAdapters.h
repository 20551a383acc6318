// Whether this host has a usable IPv4 address and a global IPv6 address, cached so that
// callers know cheaply which address families are worth trying.
#pragma once
#include <cstdint>
#include <ifaddrs.h>

namespace KVL {

class CNetworkAdapters {
public:
    CNetworkAdapters();
    virtual ~CNetworkAdapters() = default;

    // The program's one network object.
    static CNetworkAdapters& Instance();

    // Re-reads the interface list. When it cannot be read the answers stay as they were.
    void Refresh();
    // A positive answer is trusted for an hour, a negative one for a minute.
    bool HasIPv4();
    bool HasIPv6();

    // Judges an interface list: an IPv4 address outside 127/8 and 169.254/16, or a global
    // (2000::/3) IPv6 address, on an interface that is up and running and is neither
    // loopback nor a tunnel.
    static void Examine(const ifaddrs* list, bool& hasIPv4, bool& hasIPv6);

protected:
    // The answers for the current interfaces; false when the list cannot be read.
    virtual bool ReadAdapters(bool& hasIPv4, bool& hasIPv6);
    // Seconds on the monotonic clock: a clock set back after a negative answer (a correction
    // once the network is up) must not keep it for the length of the step.
    virtual std::int64_t Now() const;

private:
    void RefreshIfOld(bool cached);

    bool m_bHasIPv4;
    bool m_bHasIPv6;
    std::int64_t m_tLastCheck;
    bool m_bChecked = false;
};

}  // namespace KVL
