// What the POP3 collector keeps between "-k" runs: the unique IDs of the mails it stored,
// one a line, as state entries (CollectorState.h: no blanks). A run appends one synced line
// for each mail it stores and rewrites the file whole only when it is untidy (see
// NeedsRewrite), so a mail costs the same whatever the file holds.
//
// A mail file gets its name only after its line is on disk, as "<id> <mail file name>":
// a run killed between the two leaves the line and the file still under its temporary
// name, which the next run names (PendingFiles) before anything removes it. So a mail
// whose ID is kept is stored, and one stored has its ID kept: none comes twice.
#pragma once
#include <string>
#include <unordered_set>
#include <vector>

class CPOP3KeepState {
public:
    // The lines of the state file as loaded (trimmed, comments gone): Clear, TakeLine for
    // each, EndTake; or Take for all of them at once.
    void Take(const std::vector<std::string>& lines);
    void Clear();
    void TakeLine(const std::string& line);
    void EndTake();
    // The mail files named by lines of a run that may have ended before it named them.
    const std::vector<std::string>& PendingFiles() const { return m_pending; }
    // Keeps the IDs the server lists now (a mail gone from it cannot come again).
    template <typename Listed>
    void KeepListed(Listed listed) {
        std::vector<const std::string*> kept;
        kept.reserve(m_order.size());
        for (const std::string* id : m_order) {
            if (listed(*id)) kept.push_back(id);
            else m_set.erase(*id);
        }
        if (kept.size() != m_order.size()) m_bUntidy = true;
        m_order = std::move(kept);
    }
    bool Contains(const std::string& id) const { return m_set.count(id) != 0; }
    bool Empty() const { return m_set.empty(); }
    // Counts id as stored; false when it was already.
    bool Add(const std::string& id);
    // The file holds more than the IDs, in the form they are written whole (lines of
    // mail files, IDs the server no longer lists, IDs twice): it is rewritten once.
    bool NeedsRewrite() const { return m_bUntidy; }
    void Untidy() { m_bUntidy = true; }
    void Tidied() { m_bUntidy = false; }
    // No longer counted as stored (its mail was not after all); the file is to be
    // rewritten.
    void Forget(const std::string& id);
    // Each ID in the order stored.
    template <typename Each>
    void ForEachId(Each each) const {
        for (const std::string* id : m_order) each(*id);
    }
    std::vector<std::string> Ids() const;
    // Whether the file held a port mark (a line "%:<port>", which no entry can be): only
    // files of this version do, whose first line it is.
    bool IsMarked() const { return m_bMarked; }

    // The line of a stored mail: its ID, and the name of its mail file when there is one.
    static std::string Line(const std::string& id, const std::string& fileName);

private:
    // Each ID held once (a state may keep hundreds of thousands), and its place in the
    // order stored: the set's elements stay where they are whatever is added or removed.
    std::unordered_set<std::string> m_set;
    std::vector<const std::string*> m_order;
    std::vector<std::string> m_pending;
    bool m_bUntidy = false;
    bool m_bMarked = false;
};
