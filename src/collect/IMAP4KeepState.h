// What the IMAP4 collector keeps of a mailbox between "-k" runs: "NextUID", the lowest UID
// not collected, and "Collected", the UIDs from NextUID on that were collected all the same.
// A mail passed over (too large, flagged \Deleted by another client, refused, sent wrong)
// keeps NextUID at or below its UID, so no later run takes it for one collected: it is
// neither deleted by "--delete-after" nor lost when the limits change.
#pragma once
#include <string>
#include <vector>

#include "collect/IMAP4UidList.h"

class CIMAP4KeepState {
public:
    // next and collected as stored; listing: this run's list from next on.
    CIMAP4KeepState(unsigned next, const std::string& collected, const CIMAP4Listing& listing);

    // Collected by an earlier run or this one.
    bool Collected(unsigned uid) const;
    void Stored(unsigned uid);
    // Not stored after all (its file could not be named).
    void Unstored(unsigned uid);
    // The highest UID this run stored; 0 for none.
    unsigned LastStored() const { return m_stored.empty() ? 0 : m_stored.back(); }
    // The lowest listed UID not collected, else one past the highest listed. While the list
    // may leave mails out (its fault), the stored value.
    unsigned NextUid() const;
    // "Collected" to store with NextUid(): while the list is whole only UIDs it holds.
    // Both cost what the mails collected above NextUid() make, not what the list holds, as
    // the state is saved after every mail.
    std::string CollectedText() const;

private:
    unsigned m_nFirst;
    CUidRanges m_earlier;                   // as stored
    std::vector<unsigned> m_listed;         // ascending
    std::vector<unsigned> m_earlierListed;  // listed and in m_earlier, ascending
    std::vector<unsigned> m_stored;         // by this run, ascending
    bool m_bWhole;
    // Where in m_listed the search for NextUid() goes on: before it every UID is collected,
    // and mails only become collected (but see Unstored).
    mutable std::size_t m_nCursor = 0;
};
