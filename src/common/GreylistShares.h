// What a greylisting table past its bound lets go, client by client, so that no client
// (nor a whole network of them) can push the others' entries out by naming new triples.
#pragma once
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// The units clients are counted in. One host or site may use every address of an IPv6 /64,
// so that is one client; the network is the next wider block one party commonly holds.
constexpr int kGreylistIPv6Client = 64;
constexpr int kGreylistIPv4Network = 24;
constexpr int kGreylistIPv6Network = 48;

// The timed entries of a full table and the choice of those to drop. Each client keeps its
// passed triples ahead of its pending ones, the most recently passed and the longest
// waiting first: what goes of a client is its latest pending triples, as if they had come
// past the bound, and then the passed ones it used least lately. The entries are ranked so
// within each client, then within each network by those ranks (one client's third entry
// after every client's second), and the highest ranks go first: the networks holding the
// most, and in them the clients holding the most, lose entries until they are level with
// the others. Of entries of equal rank, pending ones go before passed ones, the oldest first.
class CGreylistShares {
public:
    // An entry of the client whose address text (as the table's key holds it) is client;
    // time is when it was first seen, of a passed one its last pass less the delay. An
    // address entry written by an administrator counts as passed.
    void Add(std::string_view client, std::int64_t time, bool passed);
    std::size_t GetCount() const { return m_entries.size(); }
    // The indices (in the order added) of the count entries to drop.
    std::vector<std::size_t> ChooseDrops(std::size_t count) const;

private:
    // A client or a network: IPv4 or IPv6 and its leading bits; a text that is no address
    // is a unit of its own, by its hash.
    struct Unit {
        std::uint8_t nKind;
        std::uint64_t nBits;
        auto operator<=>(const Unit&) const = default;
    };
    struct Entry {
        std::int64_t nTime;
        Unit client, network;
        bool bPassed;
    };

    // True when a is kept ahead of b among the entries of one client.
    static bool KeptAhead(const Entry& a, const Entry& b);
    // For each entry, its place among those of the same unit (unitOf(entry)), the first kept
    // first, those sharing one unit ordered by the place before, then as KeptAhead says.
    template <class UnitOf>
    std::vector<std::uint32_t> Ranks(const std::vector<std::uint32_t>& before, UnitOf unitOf) const;

    std::vector<Entry> m_entries;
};
