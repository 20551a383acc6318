// CNewMailLines and CKnownDestinations: the order of new outgoing mail.
#include "RemoteAgentLines.h"

#include <algorithm>
#include <iterator>
#include <vector>

// Decides only which line serves; the caller passes whether each line waits and the counting sends
// under its own lock. With several threads, first tries win when none of theirs counts or known
// mail already holds threads - 1 sends: with 4 threads, 3 known and 1 first counting gives first,
// while 2 known and 1 first gives known.
CNewMailLines::Kind CNewMailLines::Choose(bool knownWaits, bool firstWaits, int countingKnown, int countingFirst,
                                          int threads, Kind last) {
    if (!knownWaits) return firstWaits ? Kind::first : Kind::none;
    if (!firstWaits) return Kind::known;
    // With one thread there are no counts to share, so the kinds alternate on last: after known
    // comes first, after first or none comes known.
    if (threads <= 1) return last == Kind::known ? Kind::first : Kind::known;
    // All but one of the counted sends for known mail; the one left for first tries.
    return countingFirst == 0 || countingKnown >= threads - 1 ? Kind::first : Kind::known;
}

void CNewMailLines::Push(std::string name, const std::string& destination, bool known) {
    if (known) {
        m_queKnown.push_back(std::move(name));
        return;
    }
    // Only a destination not yet waiting gets a new turn number and a place at the end of
    // m_queTurns; one already waiting keeps its place and only lengthens its own names.
    auto [it, added] = m_mapFirst.try_emplace(destination);
    if (added) {
        it->second.turn = ++m_nTurn;
        m_queTurns.emplace_back(destination, it->second.turn);
    }
    it->second.names.push_back(std::move(name));
    ++m_nFirst;
}

void CNewMailLines::Promote(const std::string& destination) {
    auto it = m_mapFirst.find(destination);
    if (it == m_mapFirst.end()) return;
    // Its place in turn goes stale and is passed over when it comes up.
    std::deque<std::string>& names = it->second.names;
    m_nFirst -= names.size();
    std::move(names.begin(), names.end(), std::back_inserter(m_queKnown));
    m_mapFirst.erase(it);
    // Once no first try waits, every entry left in m_queTurns is stale, so clearing them keeps
    // stale places from piling up across promotions.
    if (m_nFirst == 0) m_queTurns.clear();
}

std::string CNewMailLines::Take(Kind kind) {
    if (kind == Kind::known) {
        std::string name = std::move(m_queKnown.front());
        m_queKnown.pop_front();
        return name;
    }
    for (;;) {
        auto [destination, turn] = std::move(m_queTurns.front());
        m_queTurns.pop_front();
        auto it = m_mapFirst.find(destination);
        // A place is stale when its destination was promoted or emptied, or was given a newer turn
        // since; it is dropped without giving a name.
        if (it == m_mapFirst.end() || it->second.turn != turn) continue;
        std::string name = std::move(it->second.names.front());
        it->second.names.pop_front();
        --m_nFirst;
        // The destination's next mail waits for its next turn, behind the others.
        if (it->second.names.empty()) {
            m_mapFirst.erase(it);
        } else {
            // Round robin by destination: A with two mails and B with one, in turns A, B, gives A,
            // B, A, since A's second mail gets a new turn behind B.
            it->second.turn = ++m_nTurn;
            m_queTurns.emplace_back(std::move(destination), it->second.turn);
        }
        return name;
    }
}

void CRetryLine::Push(std::string name, const std::string& destination) {
    // Turn numbers only grow, so MarkOverdue can tell older entries by number alone; std::list
    // iterators stay valid when other entries are erased, which lets the destination index hold
    // them.
    m_lstWaiting.push_back(Waiting{std::move(name), destination, ++m_nTurn});
    // A retry without a destination is never taken out with others.
    if (!destination.empty()) m_mapByDestination[destination].push_back(std::prev(m_lstWaiting.end()));
}

std::vector<std::string> CRetryLine::TakeAll(const std::string& destination) {
    std::vector<std::string> names;
    auto it = m_mapByDestination.find(destination);
    if (it == m_mapByDestination.end()) return names;
    // The places are moved out and the index entry erased before Remove, so each removal goes
    // straight to its list node.
    std::deque<Place> places = std::move(it->second);
    m_mapByDestination.erase(it);
    names.reserve(places.size());
    for (Place place : places) {
        names.push_back(std::move(place->name));
        Remove(place);
    }
    return names;
}

void CRetryLine::MarkOverdue() {
    // Every retry pushed so far has a turn of at most m_nTurn, so all waiting ones become overdue
    // and later pushes do not.
    m_nOverdueTurn = m_nTurn;
    m_nOverdue = m_lstWaiting.size();
}

std::string CRetryLine::Take() {
    Place first = m_lstWaiting.begin();
    if (!first->destination.empty()) {
        // Its destination's oldest: the line and each destination's places keep one order.
        auto it = m_mapByDestination.find(first->destination);
        // The line's front is also the front of its destination's deque: Push appends to both in
        // one order, and TakeAll removes a destination's whole deque.
        it->second.pop_front();
        if (it->second.empty()) m_mapByDestination.erase(it);
    }
    std::string name = std::move(first->name);
    Remove(first);
    return name;
}

void CRetryLine::Remove(Place place) {
    // Only entries pushed before the last mark were counted in m_nOverdue, so only they lower it.
    if (place->turn <= m_nOverdueTurn) --m_nOverdue;
    m_lstWaiting.erase(place);
}

void CKnownDestinations::Took(const std::string& destination, std::int64_t now) {
    // Room is made only for a destination not kept already; refreshing one never evicts.
    if (m_mapTook.size() >= kMostKept && m_mapTook.count(destination) == 0) MakeRoom(now);
    auto [it, added] = m_mapTook.try_emplace(destination, now);
    // A destination whose time had run out counts as coming back, saved after kSaveSeconds; one
    // still known only moved its time, saved after kRefreshSeconds.
    if (added || now - it->second >= kKnownSeconds) m_bChanged = true;
    else m_bRefreshed = true;
    it->second = now;
}

void CKnownDestinations::Forget(const std::string& destination) {
    if (m_mapTook.erase(destination) != 0) m_bChanged = true;
}

void CKnownDestinations::Restore(const std::string& destination, std::int64_t took, std::int64_t now) {
    // Sets neither flag, since what was read back needs no save; an expired time is dropped.
    if (now - took >= kKnownSeconds) return;
    if (m_mapTook.size() >= kMostKept && m_mapTook.count(destination) == 0) MakeRoom(now);
    auto [it, added] = m_mapTook.try_emplace(destination, took);
    if (!added && it->second < took) it->second = took;
}

bool CKnownDestinations::IsSaveDue(std::int64_t now) const {
    std::int64_t since = now - m_timeSaved;
    return (m_bChanged && since >= kSaveSeconds) || (m_bRefreshed && since >= kRefreshSeconds);
}

CKnownDestinations::Entries CKnownDestinations::TakeForSave(std::int64_t now) {
    // The flags are cleared and the save stamped at now before the file is written; SaveFailed
    // sets m_bRefreshed again.
    m_bChanged = m_bRefreshed = false;
    m_timeSaved = now;
    Entries entries;
    entries.reserve(m_mapTook.size());
    for (const auto& [destination, took] : m_mapTook)
        if (now - took < kKnownSeconds) entries.emplace_back(destination, took);
    return entries;
}

bool CKnownDestinations::IsKnown(const std::string& destination, std::int64_t now) const {
    auto it = m_mapTook.find(destination);
    return it != m_mapTook.end() && now - it->second < kKnownSeconds;
}

void CKnownDestinations::MakeRoom(std::int64_t now) {
    for (auto it = m_mapTook.begin(); it != m_mapTook.end();)
        it = now - it->second >= kKnownSeconds ? m_mapTook.erase(it) : std::next(it);
    // Expired entries go first; the median cut follows only when every kept one is still known.
    if (m_mapTook.size() < kMostKept) return;
    // All of them lately: the older half goes, so that room lasts for many more.
    std::vector<std::int64_t> times;
    times.reserve(m_mapTook.size());
    for (const auto& entry : m_mapTook) times.push_back(entry.second);
    // nth_element puts the median at middle; strictly older entries go: of 16384 distinct times,
    // the 8192 oldest, leaving 8192. Entries tied with the cut stay.
    auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    std::int64_t cut = *middle;
    for (auto it = m_mapTook.begin(); it != m_mapTook.end();)
        it = it->second < cut ? m_mapTook.erase(it) : std::next(it);
    // Many with the same time: room is made all the same.
    if (m_mapTook.size() >= kMostKept) m_mapTook.clear();
}
