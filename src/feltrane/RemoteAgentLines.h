// The order in which the remote agent hands out new mail: mail for destinations that took
// mail lately goes before first tries, which keep a share of the sends of their own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The line of new mail, in two: mail for known destinations (first in, first out) and first
// tries, served in turn by destination so that one with many mails does not hold back the
// others. The caller keeps each name in it once.
class CNewMailLines {
public:
    enum class Kind { none, known, first };

    // The line the next send takes from. Known mail goes first, but while both wait the
    // first tries keep one counted send (with one thread, every other turn): a flood of
    // either kind cannot keep the other from the threads. counting: the sends of each kind
    // that count against the thread count now; last: the kind taken last.
    static Kind Choose(bool knownWaits, bool firstWaits, int countingKnown, int countingFirst, int threads,
                       Kind last);

    void Push(std::string name, const std::string& destination, bool known);
    // The destination took a mail: its first tries that wait go to the end of the known line.
    void Promote(const std::string& destination);
    // The next name of a line that waits (Waits(kind)).
    std::string Take(Kind kind);

    bool Waits(Kind kind) const { return kind == Kind::known ? !m_queKnown.empty() : m_nFirst != 0; }
    bool IsEmpty() const { return m_queKnown.empty() && m_nFirst == 0; }
    std::size_t GetCount() const { return m_queKnown.size() + m_nFirst; }

private:
    struct Waiting {
        std::deque<std::string> names;
        std::uint64_t turn = 0;  // its place in m_queTurns; older places there are stale
    };

    std::deque<std::string> m_queKnown;
    std::unordered_map<std::string, Waiting> m_mapFirst;             // destination -> first tries
    std::deque<std::pair<std::string, std::uint64_t>> m_queTurns;  // destinations in turn
    std::uint64_t m_nTurn = 0;
    std::size_t m_nFirst = 0;
};

// Retries that wait, first in, first out. A destination's retries can be taken out all at
// once when it takes mail again, at a cost of their own count, not the line's.
class CRetryLine {
public:
    void Push(std::string name, const std::string& destination);
    // The destination's retries, oldest first, out of the line.
    std::vector<std::string> TakeAll(const std::string& destination);
    // The retries waiting now have waited a whole round.
    void MarkOverdue();
    // The next name; the line must not be empty.
    std::string Take();

    bool IsEmpty() const { return m_lstWaiting.empty(); }
    std::size_t GetCount() const { return m_lstWaiting.size(); }
    std::size_t GetOverdueCount() const { return m_nOverdue; }

private:
    struct Waiting {
        std::string name;
        std::string destination;
        std::uint64_t turn;  // overdue up to m_nOverdueTurn
    };
    using Place = std::list<Waiting>::iterator;

    void Remove(Place place);

    std::list<Waiting> m_lstWaiting;
    std::unordered_map<std::string, std::deque<Place>> m_mapByDestination;  // oldest first
    std::uint64_t m_nTurn = 0;
    std::uint64_t m_nOverdueTurn = 0;
    std::size_t m_nOverdue = 0;
};

// Destinations that took a mail lately without keeping its send waiting. A peer earns the
// place only by taking mail in good time, for the destinations it answers for, and loses it
// the moment one of their sends stalls or waits the grace.
class CKnownDestinations {
public:
    // How long a destination stays known after its last mail taken.
    static constexpr std::int64_t kKnownSeconds = 3600;
    // The most kept; the ones that took mail longest ago go first.
    static constexpr std::size_t kMostKept = 16384;

    // A destination that came or went is saved this long after the last save at the
    // soonest; times that only moved, after kRefreshSeconds: a busy agent writes its file
    // now and then, not per mail.
    static constexpr std::int64_t kSaveSeconds = 5;
    static constexpr std::int64_t kRefreshSeconds = 300;
    using Entries = std::vector<std::pair<std::string, std::int64_t>>;  // destination, when it took mail

    void Took(const std::string& destination, std::int64_t now);
    void Forget(const std::string& destination);
    bool IsKnown(const std::string& destination, std::int64_t now) const;

    // A destination read back from the agent's file (took: when, on the same clock as now);
    // one known already keeps the later time.
    void Restore(const std::string& destination, std::int64_t took, std::int64_t now);
    // Whether what is known changed enough since the last save to write it again.
    bool IsSaveDue(std::int64_t now) const;
    // Whether anything changed since the last save.
    bool HasUnsaved() const { return m_bChanged || m_bRefreshed; }
    // The destinations known at now, for a save that counts as made at now.
    Entries TakeForSave(std::int64_t now);
    // The save failed: tried again after kRefreshSeconds.
    void SaveFailed() { m_bRefreshed = true; }

private:
    void MakeRoom(std::int64_t now);

    std::unordered_map<std::string, std::int64_t> m_mapTook;  // destination -> when
    bool m_bChanged = false;    // a destination came or went since the last save
    bool m_bRefreshed = false;  // a time moved since the last save
    std::int64_t m_timeSaved = 0;
};
