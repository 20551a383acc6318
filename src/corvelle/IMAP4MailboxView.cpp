// A session's view of a selected mailbox: its own sequence numbers, brought in line with
// the mailbox only where the protocol lets the server tell the client.
#include "corvelle/IMAP4MailboxView.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "corvelle/IMAP4Account.h"

KVL::CString FormatIMAP4Flags(unsigned flags) {
    static const struct {
        unsigned bit;
        const char* text;
    } kNames[] = {{kFlagAnswered, "\\Answered"}, {kFlagFlagged, "\\Flagged"}, {kFlagDeleted, "\\Deleted"},
                  {kFlagSeen, "\\Seen"},         {kFlagDraft, "\\Draft"},     {kFlagRecent, "\\Recent"}};
    KVL::CString text;
    for (const auto& name : kNames) {
        if ((flags & name.bit) == 0) continue;
        if (!text.IsEmpty()) text += " ";
        text += name.text;
    }
    return text;
}

void CIMAP4ViewChanges::Format(std::string& output) const {
    char line[128];
    for (unsigned number : expunged) {
        std::snprintf(line, sizeof line, "* %u EXPUNGE\r\n", number);
        output += line;
    }
    if (bExistsChanged) {
        std::snprintf(line, sizeof line, "* %u EXISTS\r\n", nExists);
        output += line;
    }
    if (bRecentChanged) {
        std::snprintf(line, sizeof line, "* %u RECENT\r\n", nRecent);
        output += line;
    }
    for (const auto& change : flagChanges) {
        std::snprintf(line, sizeof line, "* %u FETCH (FLAGS (%s))\r\n", change.first,
                      FormatIMAP4Flags(change.second).GetBuffer());
        output += line;
    }
}

CIMAP4MailboxWrapper* CIMAP4MailboxWrapper::Create(CIMAP4Account* account, const char* name, bool bWritable) {
    CIMAP4Mailbox* mailbox = CIMAP4Mailbox::Open(account, name, !bWritable);
    if (mailbox == nullptr) return nullptr;
    if (bWritable) return new CIMAP4SelectMailboxWrapper(mailbox);
    return new CIMAP4ExamineMailboxWrapper(mailbox);
}

CIMAP4MailboxWrapper::CIMAP4MailboxWrapper(CIMAP4Mailbox* mailbox) : m_pMailbox(mailbox) {
    // Taken before the state it stands for: a change made meanwhile shows as a newer one.
    m_nSyncedGeneration = mailbox->GetGeneration();
    mailbox->GetUIDs(m_lstUIDs);
    m_lstFlags.reserve(m_lstUIDs.size());
    for (unsigned uid : m_lstUIDs) m_lstFlags.push_back(mailbox->GetFlags(uid));
    m_nToldRecent = static_cast<unsigned>(mailbox->GetRecent());
    // Whatever happens from here on shows in the next Synchronize; events only hurry it.
    mailbox->AddObserver(this);
}

CIMAP4MailboxWrapper::~CIMAP4MailboxWrapper() {
    m_pMailbox->RemoveObserver(this);
    m_pMailbox->Release();
}

unsigned CIMAP4MailboxWrapper::GetCount() const {
    KVL::CAutoLock lock(m_lock);
    return static_cast<unsigned>(m_lstUIDs.size());
}

unsigned CIMAP4MailboxWrapper::GetUID(unsigned sequenceNumber) const {
    KVL::CAutoLock lock(m_lock);
    if (sequenceNumber < 1 || sequenceNumber > m_lstUIDs.size()) return 0;
    return m_lstUIDs[sequenceNumber - 1];
}

unsigned CIMAP4MailboxWrapper::GetSequenceNumber(unsigned uid) const {
    KVL::CAutoLock lock(m_lock);
    auto it = std::lower_bound(m_lstUIDs.begin(), m_lstUIDs.end(), uid);
    if (it == m_lstUIDs.end() || *it != uid) return 0;
    return static_cast<unsigned>(it - m_lstUIDs.begin()) + 1;
}

unsigned CIMAP4MailboxWrapper::GetFlags(unsigned uid) const {
    unsigned flags = 0;
    if (m_pMailbox->LookupFlags(uid, flags)) return flags;
    KVL::CAutoLock lock(m_lock);
    auto it = std::lower_bound(m_lstUIDs.begin(), m_lstUIDs.end(), uid);
    if (it != m_lstUIDs.end() && *it == uid) flags = m_lstFlags[static_cast<std::size_t>(it - m_lstUIDs.begin())];
    return flags;
}

std::vector<unsigned> CIMAP4MailboxWrapper::GetUIDs() const {
    KVL::CAutoLock lock(m_lock);
    return m_lstUIDs;
}

unsigned CIMAP4MailboxWrapper::GetFirstUnseen() const {
    KVL::CAutoLock lock(m_lock);
    for (std::size_t i = 0; i < m_lstUIDs.size(); ++i) {
        if ((m_pMailbox->GetFlags(m_lstUIDs[i]) & kFlagSeen) == 0 && m_pMailbox->HasUID(m_lstUIDs[i]))
            return static_cast<unsigned>(i) + 1;
    }
    return 0;
}

void CIMAP4MailboxWrapper::Synchronize(bool bAllowExpunge, CIMAP4ViewChanges& changes) {
    m_bEvent = false;
    m_bNewMail = false;
    m_pMailbox->Update(!IsWritable());
    // Taken before the state is read: a change made meanwhile leaves a newer generation.
    std::uint64_t generation = m_pMailbox->GetGeneration();
    {
        KVL::CAutoLock lock(m_lock);
        if (generation == m_nSyncedGeneration) return;
    }
    std::vector<unsigned> current;
    m_pMailbox->GetUIDs(current);

    KVL::CAutoLock lock(m_lock);
    // Both lists are ascending, so each is walked once beside the other.
    if (bAllowExpunge) {
        // Told in ascending order, each number as it stands after the ones told before.
        std::vector<unsigned> kept;
        std::vector<unsigned> keptFlags;
        kept.reserve(m_lstUIDs.size());
        keptFlags.reserve(m_lstUIDs.size());
        unsigned removed = 0;
        auto at = current.begin();
        for (std::size_t i = 0; i < m_lstUIDs.size(); ++i) {
            while (at != current.end() && *at < m_lstUIDs[i]) ++at;
            if (at != current.end() && *at == m_lstUIDs[i]) {
                kept.push_back(m_lstUIDs[i]);
                keptFlags.push_back(m_lstFlags[i]);
            } else {
                changes.expunged.push_back(static_cast<unsigned>(i) + 1 - removed);
                ++removed;
            }
        }
        m_lstUIDs.swap(kept);
        m_lstFlags.swap(keptFlags);
    }
    // New mails come after the highest UID this view has; a lower UID that appears late
    // cannot take a place in the middle of the sequence numbers.
    unsigned highest = m_lstUIDs.empty() ? 0 : m_lstUIDs.back();
    std::size_t oldCount = m_lstUIDs.size();
    bool added = false;
    for (auto it = std::upper_bound(current.begin(), current.end(), highest); it != current.end(); ++it) {
        m_lstUIDs.push_back(*it);
        m_lstFlags.push_back(m_pMailbox->GetFlags(*it));
        added = true;
    }
    if (added || !changes.expunged.empty()) {
        changes.bExistsChanged = added;
        changes.nExists = static_cast<unsigned>(m_lstUIDs.size());
    }
    // RECENT goes with new mail; \Recent taken off by a later scan is no news.
    if (added) {
        changes.bRecentChanged = true;
        changes.nRecent = static_cast<unsigned>(m_pMailbox->GetRecent());
        m_nToldRecent = changes.nRecent;
    }
    // Flags another session changed (\Recent is this server's own bookkeeping).
    bool heldBack = false;  // expunged mails still numbered until they may be told
    auto at = current.begin();
    for (std::size_t i = 0; i < oldCount; ++i) {
        while (at != current.end() && *at < m_lstUIDs[i]) ++at;
        if (at == current.end() || *at != m_lstUIDs[i]) {
            heldBack = true;
            continue;
        }
        unsigned flags = m_pMailbox->GetFlags(m_lstUIDs[i]);
        if ((flags & ~kFlagRecent) != (m_lstFlags[i] & ~kFlagRecent))
            changes.flagChanges.emplace_back(static_cast<unsigned>(i) + 1, flags);
        m_lstFlags[i] = flags;
    }
    m_nSyncedGeneration = heldBack ? 0 : generation;
}

void CIMAP4MailboxWrapper::Refresh() { m_pMailbox->Update(!IsWritable(), true); }

bool CIMAP4MailboxWrapper::HasChanges() {
    if (m_bEvent) return true;
    Refresh();
    std::uint64_t generation = m_pMailbox->GetGeneration();
    {
        KVL::CAutoLock lock(m_lock);
        if (generation == m_nSyncedGeneration) return false;
    }
    std::vector<unsigned> current;
    m_pMailbox->GetUIDs(current);
    KVL::CAutoLock lock(m_lock);
    // What Synchronize would tell: a mail above the view's last, a mail gone, new flags.
    // (A lower UID that appears late is never told, so it is no change either.)
    if (!current.empty() && (m_lstUIDs.empty() || current.back() > m_lstUIDs.back())) return true;
    auto at = current.begin();
    for (std::size_t i = 0; i < m_lstUIDs.size(); ++i) {
        while (at != current.end() && *at < m_lstUIDs[i]) ++at;
        if (at == current.end() || *at != m_lstUIDs[i]) return true;
        if ((m_pMailbox->GetFlags(m_lstUIDs[i]) & ~kFlagRecent) != (m_lstFlags[i] & ~kFlagRecent)) return true;
    }
    // Nothing to tell at this generation: the next look costs nothing until it moves.
    m_nSyncedGeneration = generation;
    return false;
}

void CIMAP4MailboxWrapper::GetChanges(bool& bNewMail, std::vector<unsigned>& expunged) {
    CIMAP4ViewChanges changes;
    Synchronize(true, changes);
    bNewMail = changes.bExistsChanged;
    expunged.insert(expunged.end(), changes.expunged.begin(), changes.expunged.end());
}

void CIMAP4MailboxWrapper::Update(KVL::CObservable* /*source*/, void* data) {
    const auto* event = static_cast<const CIMAP4MailboxEvent*>(data);
    if (event == nullptr) return;
    if (event->m_nType == CIMAP4MailboxEvent::newMail) {
        m_bNewMail = true;
        m_pMailbox->MarkChanged();
    } else if (event->m_nType != CIMAP4MailboxEvent::expunged) {
        return;
    }
    m_bEvent = true;
}

// ---- changing operations: refused by a read-only view ---------------------------------

bool CIMAP4MailboxWrapper::Expunge(unsigned, unsigned, CIMAP4ViewChanges&) { return false; }
unsigned CIMAP4MailboxWrapper::Copy(const char*, unsigned) { return 0; }
bool CIMAP4MailboxWrapper::Copy(int, const std::vector<CIMAP4Mailbox::CopySource>& sources,
                                std::vector<unsigned>& uids, std::size_t& failedIndex) {
    uids.clear();
    failedIndex = 0;
    return sources.empty();
}
unsigned CIMAP4MailboxWrapper::Save(CIMAP4Mail*) { return 0; }
unsigned CIMAP4MailboxWrapper::AddMail(CIMAP4IncomingMail&, unsigned, const KVL::CTime*) { return 0; }
bool CIMAP4MailboxWrapper::SetFlags(unsigned, unsigned) { return false; }
bool CIMAP4MailboxWrapper::ChangeFlags(unsigned, unsigned, unsigned, unsigned&) { return false; }
bool CIMAP4MailboxWrapper::SaveFlags() { return false; }

void CIMAP4MailboxWrapper::NoteOwnFlags(unsigned uid, unsigned flags) {
    KVL::CAutoLock lock(m_lock);
    auto it = std::lower_bound(m_lstUIDs.begin(), m_lstUIDs.end(), uid);
    if (it != m_lstUIDs.end() && *it == uid) m_lstFlags[static_cast<std::size_t>(it - m_lstUIDs.begin())] = flags;
}

bool CIMAP4SelectMailboxWrapper::Expunge(unsigned uidFrom, unsigned uidTo, CIMAP4ViewChanges& changes) {
    std::vector<unsigned> expunged;
    bool ok = GetMailbox()->Expunge(uidFrom, uidTo, expunged);
    int err = errno;
    Synchronize(true, changes);
    errno = err;
    return ok;
}

unsigned CIMAP4SelectMailboxWrapper::Copy(const char* sourcePath, unsigned flags) {
    return GetMailbox()->Copy(sourcePath, flags);
}

bool CIMAP4SelectMailboxWrapper::Copy(int sourceFolder, const std::vector<CIMAP4Mailbox::CopySource>& sources,
                                      std::vector<unsigned>& uids, std::size_t& failedIndex) {
    return GetMailbox()->Copy(sourceFolder, sources, uids, failedIndex);
}

unsigned CIMAP4SelectMailboxWrapper::Save(CIMAP4Mail* mail) { return GetMailbox()->Save(mail); }

unsigned CIMAP4SelectMailboxWrapper::AddMail(CIMAP4IncomingMail& incoming, unsigned flags, const KVL::CTime* date) {
    return GetMailbox()->AddMail(incoming, flags, date);
}

bool CIMAP4SelectMailboxWrapper::SetFlags(unsigned uid, unsigned flags) {
    unsigned now = 0;
    return ChangeFlags(uid, flags, kFlagsAll, now);
}

bool CIMAP4SelectMailboxWrapper::ChangeFlags(unsigned uid, unsigned set, unsigned clear, unsigned& flags) {
    if (!GetMailbox()->ChangeFlags(uid, set & ~kFlagRecent, clear & ~kFlagRecent, &flags)) return false;
    // The session answers its own STORE; only other sessions' changes are told later.
    NoteOwnFlags(uid, flags);
    return true;
}

bool CIMAP4SelectMailboxWrapper::SaveFlags() { return GetMailbox()->SaveFlags(); }
