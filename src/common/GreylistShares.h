// What a full greylisting table lets go, client by client, so that no client (nor a whole
// network of them) can push the others' entries out by naming new triples. The counts are
// kept up to date as entries come and go, so the next entry to go is known at once.
#pragma once
#include <compare>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <unordered_map>

// The units clients are counted in. One host or site may use every address of an IPv6 /64,
// so that is one client; the network is the next wider block one party commonly holds.
constexpr int kGreylistIPv6Client = 64;
constexpr int kGreylistIPv4Network = 24;
constexpr int kGreylistIPv6Network = 48;

// The timed entries of the table, counted per client and per network. Each client keeps its
// passed triples ahead of its pending ones, the most recently passed and the longest waiting
// first: what goes of a client is its latest pending triple, as if it had come past the
// bound, then the passed one it used least lately. The network holding the most entries
// loses first, and in it the client holding the most, until they are level with the others.
// Of networks holding as many, the one whose next entry to go is pending goes before one
// whose next is passed, the oldest first; of clients of one network holding as many, the one
// whose next entry is kept least far ahead. Of entries alike in all that, the later added
// goes first. Choosing, adding and removing an entry cost the logarithm of the counts.
class CGreylistShares {
private:
    struct Client;

public:
    // A client or a network: IPv4 or IPv6 and its leading bits; a text that is no address
    // is a unit of its own, by its hash.
    struct Unit {
        std::uint8_t nKind = 0;
        std::uint64_t nBits = 0;
        auto operator<=>(const Unit&) const = default;
    };
    struct Units {
        Unit client, network;
    };
    // The units of a client's address text (as the table's keys hold it).
    static Units UnitsOf(std::string_view client);

    // The part of an entry the shares keep; its fields are theirs while it is added.
    struct Member {
        std::int64_t nTime = 0;   // first seen, of a passed one its last pass less the delay
        std::uint64_t nOrder = 0;  // when added: of members alike otherwise, the later goes first
        bool bPassed = false;      // an address entry written by an administrator counts as passed
        Client* pClient = nullptr;  // while added
    };

    CGreylistShares() = default;
    CGreylistShares(const CGreylistShares&) = delete;
    CGreylistShares& operator=(const CGreylistShares&) = delete;

    void Add(Member& member, const Units& units, std::int64_t time, bool passed);
    // A new time or mark of an added member.
    void Change(Member& member, std::int64_t time, bool passed);
    void Remove(Member& member);
    // The member that goes first; null when none is added.
    Member* Choose() const;
    std::size_t GetCount() const { return m_nCount; }

private:
    // True when a is kept ahead of b among the members of one client.
    static bool KeptAhead(const Member* a, const Member* b);
    struct KeptAheadFirst {
        bool operator()(const Member* a, const Member* b) const { return KeptAhead(a, b); }
    };
    struct Network;
    // The first of a network's clients loses first; the order reads the counts and last
    // members noted when each client was put in.
    struct LosesFirst {
        bool operator()(const Client* a, const Client* b) const;
        bool operator()(const Network* a, const Network* b) const;
    };
    struct Client {
        Unit unit;
        Network* pNetwork = nullptr;
        std::set<Member*, KeptAheadFirst> members;
        std::size_t nNotedCount = 0;
        const Member* pNotedLast = nullptr;
    };
    struct Network {
        Unit unit;
        std::set<Client*, LosesFirst> clients;
        std::size_t nCount = 0;  // members of all its clients
        std::size_t nNotedCount = 0;
        const Member* pNotedNext = nullptr;  // the member it loses next
    };
    struct UnitHash {
        std::size_t operator()(const Unit& unit) const;
    };

    // Takes the client's network out of the order and the client out of its network, so
    // that its members may change; Place puts both back with what they hold then, and
    // forgets a client or network left empty.
    void Lift(Client& client);
    void Place(Client& client);
    static void Erase(Client& client, Member& member);

    std::unordered_map<Unit, Client, UnitHash> m_clients;
    std::unordered_map<Unit, Network, UnitHash> m_networks;
    std::set<Network*, LosesFirst> m_order;  // the first loses first
    std::size_t m_nCount = 0;
    std::uint64_t m_nNextOrder = 0;
};
