// The "-k" state of the IMAP4 collector.
#include "collect/IMAP4KeepState.h"

#include <algorithm>
#include <iterator>

CIMAP4KeepState::CIMAP4KeepState(unsigned next, const std::string& collected, const CIMAP4Listing& listing)
    : m_nFirst(std::max(next, 1u)), m_bWhole(listing.fault.empty()) {
    // A Collected value that cannot be read only makes mails come twice.
    ParseUidSet(collected, m_earlier);
    for (const CIMAP4ListedMail& mail : listing.mails) {
        m_listed.push_back(mail.uid);
        if (InUidRanges(m_earlier, mail.uid)) m_earlierListed.push_back(mail.uid);
    }
}

bool CIMAP4KeepState::Collected(unsigned uid) const {
    return uid < m_nFirst || InUidRanges(m_earlier, uid) || std::binary_search(m_stored.begin(), m_stored.end(), uid);
}

void CIMAP4KeepState::Stored(unsigned uid) {
    auto at = std::lower_bound(m_stored.begin(), m_stored.end(), uid);
    if (at == m_stored.end() || *at != uid) m_stored.insert(at, uid);
}

void CIMAP4KeepState::Unstored(unsigned uid) {
    auto at = std::lower_bound(m_stored.begin(), m_stored.end(), uid);
    if (at == m_stored.end() || *at != uid) return;
    m_stored.erase(at);
    m_nCursor = 0;
}

unsigned CIMAP4KeepState::NextUid() const {
    if (!m_bWhole) return m_nFirst;
    while (m_nCursor < m_listed.size() && Collected(m_listed[m_nCursor])) ++m_nCursor;
    if (m_nCursor < m_listed.size()) return m_listed[m_nCursor];
    if (m_listed.empty()) return m_nFirst;
    // One past the last listed; past UID 4294967295 nothing can come.
    return m_listed.back() == 0xffffffffu ? m_listed.back() : m_listed.back() + 1;
}

std::string CIMAP4KeepState::CollectedText() const {
    unsigned next = NextUid();
    if (!m_bWhole) {
        // The list may have left collected mails out: keep all that is known.
        CUidRanges all = MergeUidRanges(m_earlier, m_stored);
        CUidRanges kept;
        for (auto range : all) {
            if (range.second < next) continue;
            range.first = std::max(range.first, next);
            kept.push_back(range);
        }
        return FormatUidSet(kept);
    }
    // Every listed UID from next on that is collected: listed and stored earlier, or
    // stored now (only listed mails are).
    std::vector<unsigned> kept;
    std::merge(std::lower_bound(m_earlierListed.begin(), m_earlierListed.end(), next), m_earlierListed.end(),
               std::lower_bound(m_stored.begin(), m_stored.end(), next), m_stored.end(), std::back_inserter(kept));
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return FormatUidSet(kept);
}
