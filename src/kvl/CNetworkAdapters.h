// Whether this host has a usable IPv4 address and a global IPv6 address, cached so that
// callers know cheaply which address families are worth trying.
#pragma once
#include <cstdint>
#include <ifaddrs.h>
#include <mutex>

namespace KVL {

class CNetworkAdapters {
public:
    // What an interface list offers.
    struct Families {
        bool ipv4 = false;          // an IPv4 address outside 127/8 and 169.254/16
        bool ipv6 = false;          // a global (2000::/3) IPv6 address
        bool loopbackIPv4 = false;  // the loopback interface holds an IPv4 address
        bool loopbackIPv6 = false;  // and an IPv6 one (none while IPv6 is turned off)
        // An address of the family on an interface other than loopback, outside link-local:
        // a tunnel's, a private IPv4 and a unique local IPv6 one count. An address literal of
        // the family can be sent to, if a route there exists.
        bool ownIPv4 = false;
        bool ownIPv6 = false;
    };

    CNetworkAdapters();
    virtual ~CNetworkAdapters() = default;

    // The program's one network object.
    static CNetworkAdapters& Instance();

    // Re-reads the interface list. When it cannot be read the answers stay as they were.
    void Refresh();
    // A positive answer is trusted for an hour, a negative one for a minute.
    bool HasIPv4();
    bool HasIPv6();
    // Whether an address of the family (AF_INET, AF_INET6) can be reached from here: a
    // loopback one when the loopback interface holds that family, any other one when an
    // interface holds an address of the family (ownIPv4, ownIPv6).
    bool CanReach(int family, bool loopback);

    // Judges an interface list: the usable addresses are on interfaces that are up and
    // running; ipv4 and ipv6 count those that are neither loopback nor a tunnel.
    static void Examine(const ifaddrs* list, Families& found);

protected:
    // The answers for the current interfaces; false when the list cannot be read.
    virtual bool ReadAdapters(Families& found);
    // Seconds on the monotonic clock: a clock set back after a negative answer (a correction
    // once the network is up) must not keep it for the length of the step.
    virtual std::int64_t Now() const;

private:
    void RefreshLocked();
    // The answer, re-read first when it is old.
    bool Answer(bool Families::*answer);

    // The one object serves every thread of a program.
    std::mutex m_lock;
    Families m_families;
    std::int64_t m_tLastCheck;
    bool m_bChecked = false;
};

}  // namespace KVL
