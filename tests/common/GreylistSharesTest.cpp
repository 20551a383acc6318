// What a full greylisting table lets go first: the order of the shares, and that the counts
// kept up to date choose as a ranking of the whole table would.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/GreylistShares.h"

namespace {

// An entry as both the shares and the reference ranking see it: the client text gives its units,
// the time orders it, and passed tells a passed entry from a pending one.
struct Added {
    std::string name, client;
    std::int64_t time;
    bool passed;
};

// The shares of entries, each known by its name.
class Shares {
public:
    // Each member is held by a unique_ptr, so the address handed to the shares stays put while the
    // maps rebalance. Choose later returns that same pointer, and m_names turns it back into a
    // name.
    void Add(const Added& entry) {
        auto member = std::make_unique<CGreylistShares::Member>();
        m_shares.Add(*member, CGreylistShares::UnitsOf(entry.client), entry.time, entry.passed);
        m_names[member.get()] = entry.name;
        m_byName[entry.name] = std::move(member);
    }
    void Change(const std::string& name, std::int64_t time, bool passed) {
        // at() throws for a name never added or already dropped, so a test naming a wrong entry
        // fails loudly instead of inserting one.
        m_shares.Change(*m_byName.at(name), time, passed);
    }
    // The names of the next count to go, each removed.
    std::vector<std::string> Drop(std::size_t count) {
        std::vector<std::string> gone;
        for (; count > 0; --count) {
            CGreylistShares::Member* next = m_shares.Choose();
            // Choose gives null once the table is empty, so the result can be shorter than count.
            if (next == nullptr) break;
            gone.push_back(m_names.at(next));
            // The member leaves the shares before its owner in m_byName is erased, since erasing
            // destroys the object the shares still refer to.
            m_shares.Remove(*next);
            m_byName.erase(gone.back());
            m_names.erase(next);
        }
        return gone;
    }
    std::size_t GetCount() const { return m_shares.GetCount(); }

private:
    CGreylistShares m_shares;
    std::map<std::string, std::unique_ptr<CGreylistShares::Member>> m_byName;
    // This reverse map is needed because Choose yields a member, not a name.
    std::map<const CGreylistShares::Member*, std::string> m_names;
};

}  // namespace

TEST(GreylistSharesTest, EntriesGoInTheOrderOfTheShares) {
    struct Change {
        std::string name;
        std::int64_t time;
        bool passed;
    };
    struct Case {
        const char* what;
        std::vector<Added> entries;
        std::vector<Change> changes;
        std::vector<std::string> gone;  // in the order they go
    };
    const Case cases[] = {
        {"the latest pending of the client holding the most",
         {{"a1", "192.0.2.1", 10, false}, {"a2", "192.0.2.1", 20, false}, {"a3", "192.0.2.1", 30, false},
          {"b1", "198.51.100.1", 40, false}},
         {},
         {"a3", "a2"}},
        {"passed ones after the pending ones, the least lately passed first",
         {{"p5", "192.0.2.1", 5, true}, {"p1", "192.0.2.1", 1, true}, {"t2", "192.0.2.1", 2, false},
          {"t3", "192.0.2.1", 3, false}},
         {},
         {"t3", "t2", "p1", "p5"}},
        {"a pass keeps an entry ahead of the pending ones",
         {{"t1", "192.0.2.1", 1, false}, {"t2", "192.0.2.1", 2, false}, {"t3", "192.0.2.1", 3, false}},
         {{"t3", 3, true}},
         {"t2", "t1", "t3"}},
        {"the network holding the most loses first, in it the client holding the most; then, level, the oldest",
         {{"a1", "192.0.2.1", 1, false}, {"a2", "192.0.2.1", 2, false}, {"a3", "192.0.2.1", 3, false},
          {"b1", "192.0.2.2", 4, false}, {"c1", "198.51.100.1", 5, false}, {"c2", "198.51.100.1", 6, false},
          {"c3", "198.51.100.1", 7, false}},
         {},
         {"a3", "a2", "c3", "b1"}},
        {"of clients of one network holding as many, the one whose next is kept least far",
         {{"a1", "192.0.2.1", 1, false}, {"a2", "192.0.2.1", 2, false}, {"b1", "192.0.2.2", 1, true},
          {"b2", "192.0.2.2", 3, false}},
         {},
         {"b2", "a2", "a1"}},
        {"of networks holding as many, a pending one first, the oldest first",
         {{"n1", "192.0.2.1", 5, false}, {"n2", "198.51.100.1", 1, true}, {"n3", "203.0.113.1", 3, false}},
         {},
         {"n3", "n1", "n2"}},
        {"one IPv6 /64 is one client, its /48 one network",
         {{"a", "2001:db8:1:2::1", 1, false}, {"b", "2001:db8:1:2::ffff", 2, false},
          {"c", "2001:db8:1:3::1", 3, false}, {"d", "2001:db8:2::1", 4, false}},
         {},
         {"b", "c"}},
        {"an IPv4 address in IPv6 form is that address",
         {{"a", "::ffff:192.0.2.1", 1, false}, {"b", "192.0.2.1", 2, false}, {"c", "192.0.2.2", 3, false}},
         {},
         {"b"}},
        {"a text that is no address is a client of its own",
         {{"x1", "not-an-address", 1, false}, {"x2", "not-an-address", 2, false}, {"a", "192.0.2.1", 3, false}},
         {},
         {"x2"}},
        {"of entries alike, the later added first",
         {{"first", "192.0.2.1", 7, false}, {"second", "192.0.2.1", 7, false}},
         {},
         {"second", "first"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shares shares;
        for (const Added& entry : c.entries) shares.Add(entry);
        for (const Change& change : c.changes) shares.Change(change.name, change.time, change.passed);
        EXPECT_EQ(shares.Drop(c.gone.size()), c.gone);
        // The shares' count must have fallen by exactly the entries dropped.
        EXPECT_EQ(shares.GetCount(), c.entries.size() - c.gone.size());
    }
}

namespace {

// What goes next by ranks of the whole table: each entry ranked within its client, then within
// its network by those ranks; the highest rank goes, of equal ranks a pending one before a
// passed one, the oldest first. Times are distinct, so no further tie is left.
std::size_t RankedNext(const std::vector<Added>& entries) {
    auto units = [&](std::size_t i) { return CGreylistShares::UnitsOf(entries[i].client); };
    // True when entry i is kept ahead of j: passed before pending, among passed ones the later
    // time first, among pending ones the older first. The last entry in this order gets the
    // highest rank and goes first.
    auto keptAhead = [&](std::size_t i, std::size_t j) {
        if (entries[i].passed != entries[j].passed) return entries[i].passed;
        return entries[i].passed ? entries[i].time > entries[j].time : entries[i].time < entries[j].time;
    };
    // Sorts every index by unit, then by the rank given in before, then by keptAhead. Equal units
    // then sit together, and each entry's rank is its position within its unit's run, restarting
    // at zero.
    auto rank = [&](auto unitOf, const std::vector<std::size_t>& before) {
        std::vector<std::size_t> order(entries.size());
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
            if (unitOf(i) != unitOf(j)) return unitOf(i) < unitOf(j);
            if (before[i] != before[j]) return before[i] < before[j];
            return keptAhead(i, j);
        });
        std::vector<std::size_t> ranks(entries.size());
        for (std::size_t k = 0, r = 0; k < order.size(); ++k) {
            r = k > 0 && unitOf(order[k]) == unitOf(order[k - 1]) ? r + 1 : 0;
            ranks[order[k]] = r;
        }
        return ranks;
    };
    // For one client's p5 and p1 (passed) and t2 and t3 (pending), the order is p5, p1, t2, t3
    // with ranks 0 to 3, so t3 goes first and p5 last, as the second case above expects.
    std::vector<std::size_t> inClient = rank([&](std::size_t i) { return units(i).client; },
                                             std::vector<std::size_t>(entries.size(), 0));
    // Ranking within the network by client rank interleaves the clients. In the fourth case a1,
    // a2, a3 rank 0, 1, 2 in their client and b1 ranks 0, so the network order a1, b1, a2, a3
    // gives a3 rank 3, the highest of the table.
    std::vector<std::size_t> inNetwork = rank([&](std::size_t i) { return units(i).network; }, inClient);
    std::size_t next = 0;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const Added& a = entries[i];
        const Added& b = entries[next];
        // The highest network rank wins; on equal ranks a pending entry beats a passed one, then
        // the smaller time wins. After a3 goes in that case, a2 and c3 both rank 2 and both are
        // pending, and a2's time 2 beats c3's 7.
        if (inNetwork[i] != inNetwork[next] ? inNetwork[i] > inNetwork[next]
            : a.passed != b.passed          ? !a.passed
                                            : a.time < b.time)
            next = i;
    }
    return next;
}

}  // namespace

// Entries come, pass and go in any order: what goes next is always what a ranking of the
// whole table would let go.
TEST(GreylistSharesTest, KeptCountsChooseAsARankingOfTheWholeTable) {
    // These addresses share /24s, /64s and /48s in several combinations, so both clients and
    // networks hold more than one member.
    const char* clients[] = {"192.0.2.1",       "192.0.2.2",       "192.0.2.3",    "198.51.100.1",
                             "2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:3::1", "2001:db8:2::1"};
    // A fixed seed makes every run replay the same 3000 steps.
    std::mt19937 random(4711);
    Shares shares;
    std::vector<Added> entries;
    std::int64_t clock = 0;
    for (int step = 0; step < 3000; ++step) {
        // Values 0 to 4 add an entry, 5 and 6 pass one, and 7 to 9 drop one. An empty table always
        // adds, so a drop always has something to choose.
        int action = static_cast<int>(random() % 10);
        if (entries.empty() || action < 5) {
            // The clock only rises, which keeps the times distinct as RankedNext assumes; about
            // one entry in four starts out passed.
            Added entry{"e" + std::to_string(step), clients[random() % std::size(clients)], ++clock, random() % 4 == 0};
            shares.Add(entry);
            entries.push_back(entry);
        } else if (action < 7) {
            // Any entry, whether already passed or not, gets a fresh time and the mark, in the
            // mirror and in the shares alike.
            Added& entry = entries[random() % entries.size()];
            entry.time = ++clock;
            entry.passed = true;
            shares.Change(entry.name, entry.time, entry.passed);
        } else {
            std::size_t next = RankedNext(entries);
            ASSERT_EQ(shares.Drop(1), std::vector<std::string>{entries[next].name}) << "step " << step;
            // The mirror loses the same entry, so both tables hold the same entries before the
            // count check.
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(next));
        }
        ASSERT_EQ(shares.GetCount(), entries.size());
    }
}
