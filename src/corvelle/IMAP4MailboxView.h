// A session's view of a selected mailbox: its own message sequence numbers, the changes it
// has not yet told its client, and whether it may change the mailbox (SELECT) or not
// (EXAMINE, STATUS). The pooled mailbox is only ever changed through a view.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "corvelle/IMAP4Mailbox.h"
#include "kvl/CSimpleString.h"
#include "kvl/ISyncObject.h"
#include "kvl/IObserver.h"

class CIMAP4Account;
class CServerSocket;

// What a view has to tell its client, in the order it must be told.
struct CIMAP4ViewChanges {
    // Sequence numbers of expunged mails, each valid at the moment it is sent, in order
    // ("* n EXPUNGE" for each). Filled only where expunges may be told.
    std::vector<unsigned> expunged;
    bool bExistsChanged = false;  // send "* n EXISTS" with nExists
    unsigned nExists = 0;
    bool bRecentChanged = false;  // send "* n RECENT" with nRecent
    unsigned nRecent = 0;
    // Sequence numbers (after the expunges) whose flags another session changed, with
    // their flags now ("* n FETCH (FLAGS (...))").
    std::vector<std::pair<unsigned, unsigned>> flagChanges;

    bool IsEmpty() const { return expunged.empty() && !bExistsChanged && !bRecentChanged && flagChanges.empty(); }
    // Appends the untagged lines in their order, flags written by FormatIMAP4Flags.
    void Format(std::string& output) const;
};

class CIMAP4MailboxWrapper : public KVL::IObserver {
public:
    // Opens the mailbox and makes the view of the session's kind (SELECT: writable;
    // EXAMINE, STATUS: read-only); null, with errno as CIMAP4Mailbox::Open leaves it, when
    // the mailbox cannot be opened. The view
    // starts with the mailbox's current mails as sequence numbers 1..n.
    static CIMAP4MailboxWrapper* Create(CIMAP4Account* account, const char* name, bool bWritable);
    // Stops observing and gives the mailbox reference back.
    ~CIMAP4MailboxWrapper() override;

    // The session's message sequence numbers: its own map, changed only by Synchronize.
    unsigned GetCount() const;
    unsigned GetUID(unsigned sequenceNumber) const;        // 0 when out of range
    unsigned GetSequenceNumber(unsigned uid) const;        // 0 when the view has no such UID
    // The view's UIDs ascending (sequence number = index + 1).
    std::vector<unsigned> GetUIDs() const;
    // The lowest sequence number whose mail lacks \Seen (SELECT's UNSEEN), 0 when none.
    unsigned GetFirstUnseen() const;

    // Brings the mailbox up to date and collects what the client must be told. With
    // bAllowExpunge false (during FETCH, STORE, SEARCH and their UID forms) expunged
    // mails keep their sequence numbers and are told at a later call; new mails may
    // always be told. Nothing is ever lost between calls.
    void Synchronize(bool bAllowExpunge, CIMAP4ViewChanges& changes);
    // Brings the mailbox up to date with every mail stored before the call (CHECK, NOOP);
    // Synchronize then tells them.
    void Refresh();
    // True when an event (expunge by another session, new mail from the spool monitor)
    // arrived since the last Synchronize, or the folder changed on disk. IDLE polls it.
    bool HasChanges();
    // What IDLE reports: the new-mail flag and the expunged sequence numbers
    // since the last call (it synchronizes the view).
    void GetChanges(bool& bNewMail, std::vector<unsigned>& expunged);

    // Changing operations: a read-only view refuses them (false, 0, nothing done).
    // Expunge removes the \Deleted mails of the UID range; the expunged mails are told
    // through changes (of this view) as Synchronize does.
    virtual bool Expunge(unsigned uidFrom, unsigned uidTo, CIMAP4ViewChanges& changes);
    virtual unsigned Copy(const char* sourcePath, unsigned flags);
    // Many mail files in one batch, as CIMAP4Mailbox::Copy of a list does.
    virtual bool Copy(int sourceFolder, const std::vector<CIMAP4Mailbox::CopySource>& sources,
                      std::vector<unsigned>& uids, std::size_t& failedIndex);
    virtual unsigned Save(CIMAP4Mail* mail);
    // A received APPEND literal (CIMAP4IncomingMail) into place.
    virtual unsigned AddMail(CIMAP4IncomingMail& incoming, unsigned flags, const KVL::CTime* date);
    // Sets a mail's flags in memory (\Recent is kept as it was); SaveFlags writes them.
    virtual bool SetFlags(unsigned uid, unsigned flags);
    // Sets and clears flag bits in one step (\Recent is kept as it was); flags gets the
    // mail's flags now. False for a mail the mailbox no longer has: nothing is written.
    virtual bool ChangeFlags(unsigned uid, unsigned set, unsigned clear, unsigned& flags);
    virtual bool SaveFlags();
    virtual bool IsWritable() const { return false; }

    // A mail's flags; of a mail the mailbox no longer has (its removal not yet told) the
    // flags as last told.
    unsigned GetFlags(unsigned uid) const;
    CIMAP4Mailbox* GetMailbox() const { return m_pMailbox; }

    // KVL::IObserver: collects the mailbox's events, whether or not the session is idle.
    void Update(KVL::CObservable* source, void* data) override;

protected:
    // Takes over one reference of mailbox and registers as its observer.
    explicit CIMAP4MailboxWrapper(CIMAP4Mailbox* mailbox);
    // Flags the session set itself: known to its client, so not told again.
    void NoteOwnFlags(unsigned uid, unsigned flags);

private:
    CIMAP4Mailbox* m_pMailbox;  // one reference owned
    mutable KVL::CCriticalSection m_lock;
    std::vector<unsigned> m_lstUIDs;                 // the session's sequence numbers
    std::vector<unsigned> m_lstFlags;                // flags as last told, per position
    unsigned m_nToldRecent = 0;
    // The mailbox's generation the view was last found in step with (nothing to tell, no
    // expunge held back); 0 when it is not.
    std::uint64_t m_nSyncedGeneration = 0;
    std::atomic<bool> m_bEvent{false};
    std::atomic<bool> m_bNewMail{false};
};

// SELECT, and APPEND/COPY on their target for one command.
class CIMAP4SelectMailboxWrapper : public CIMAP4MailboxWrapper {
public:
    explicit CIMAP4SelectMailboxWrapper(CIMAP4Mailbox* mailbox) : CIMAP4MailboxWrapper(mailbox) {}
    bool Expunge(unsigned uidFrom, unsigned uidTo, CIMAP4ViewChanges& changes) override;
    unsigned Copy(const char* sourcePath, unsigned flags) override;
    bool Copy(int sourceFolder, const std::vector<CIMAP4Mailbox::CopySource>& sources, std::vector<unsigned>& uids,
              std::size_t& failedIndex) override;
    unsigned Save(CIMAP4Mail* mail) override;
    unsigned AddMail(CIMAP4IncomingMail& incoming, unsigned flags, const KVL::CTime* date) override;
    bool SetFlags(unsigned uid, unsigned flags) override;
    bool ChangeFlags(unsigned uid, unsigned set, unsigned clear, unsigned& flags) override;
    bool SaveFlags() override;
    bool IsWritable() const override { return true; }
};

// EXAMINE and STATUS: reads only.
class CIMAP4ExamineMailboxWrapper : public CIMAP4MailboxWrapper {
public:
    explicit CIMAP4ExamineMailboxWrapper(CIMAP4Mailbox* mailbox) : CIMAP4MailboxWrapper(mailbox) {}
};

// "\Answered \Flagged \Deleted \Seen \Draft \Recent" for the bits set, in that order.
KVL::CString FormatIMAP4Flags(unsigned flags);
