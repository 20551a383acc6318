// One mailbox folder of an account as the IMAP4 server keeps it: its mails by UID, their
// flags, UIDVALIDITY and UIDNEXT. One pooled object per folder, shared by every session,
// cached mail and the spool monitor; the delivery agent writes into the same folders.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>
#include <string>

#include "kvl/CConfigFile.h"
#include "kvl/CFileStatus.h"
#include "common/AccountLock.h"
#include "corvelle/IMAP4MailboxState.h"
#include "kvl/CObservable.h"
#include "kvl/CSimpleString.h"
#include "kvl/CStorableUINTHash.h"
#include "kvl/CTime.h"

class CIMAP4Account;
class CIMAP4Mail;
class CIMAP4IncomingMail;

// Flag bits of the "flags" file and of every flag argument of the store.
enum : unsigned {
    kFlagAnswered = 1,
    kFlagDeleted = 2,
    kFlagDraft = 4,
    kFlagFlagged = 8,
    kFlagRecent = 16,
    kFlagSeen = 32,
    kFlagsAll = 63,
};

// What a mailbox tells the views registered on it (KVL::CObservable data).
struct CIMAP4MailboxEvent {
    enum : int {
        expunged = 1,  // m_nValue: the UID of the removed mail
        newMail = 2,   // m_nValue: 0; a mail file appeared in the folder
    };
    int m_nType = 0;
    unsigned m_nValue = 0;
};

class CIMAP4Mailbox : public KVL::CObservable {
public:
    // The pooled mailbox of the name with one more reference, brought up to date by
    // Update(bReadOnly); null (logged) with errno EINVAL for a name the account refuses,
    // ENOENT or ENOTDIR for a missing folder (or an account gone), or the reason the folder
    // or its state files cannot be read or made. Pair every non-null result with Release.
    static CIMAP4Mailbox* Open(CIMAP4Account* account, const char* name, bool bReadOnly);
    // The pooled mailbox of a folder with one more reference, or null when no one has it
    // open. Never loads anything.
    static CIMAP4Mailbox* FindPooled(const char* folder);
    // Gives one reference back; the last one saves changed flags and frees the mailbox.
    void Release();
    // Another reference to a mailbox the caller already holds.
    void AddRef();

    // Rereads the state files and rescans the folder when it changed since the last scan
    // (folder time) or when someone marked it changed. bReadOnly keeps \Recent; a
    // read-write update takes \Recent off the mails it had already seen. bThorough (CHECK,
    // NOOP, IDLE, SELECT) also rescans when the NextUID on disk moved since the last scan,
    // so every mail stored before the call is found whatever the file system's clock. A
    // call that returns has waited for any scan under way. False when the state files
    // cannot be read; the mailbox then keeps its last state.
    bool Update(bool bReadOnly, bool bThorough = false);
    // Makes the next Update rescan (the spool monitor calls it for new mail files).
    void MarkChanged() { ++m_nMarks; }

    // Removes the mails of [uidFrom, uidTo] that carry \Deleted, under the account lock:
    // file, flags entry, cached mail. Each removed UID goes to expunged (ascending) and to
    // the observers as an expunged event. False (the reason in errno) when a file could not
    // be removed or the mailbox is gone (what went before stays removed).
    bool Expunge(unsigned uidFrom, unsigned uidTo, std::vector<unsigned>& expunged);

    // New mails: each takes the next UID under the account lock, with NextUID advanced
    // and saved before the mail file becomes visible under its name; the file is created
    // exclusively (never replacing one) and synced. The new mail gets flags with \Recent
    // and the flags are saved. 0 on failure: no mail appears and the UID is not used up.
    // Copies a mail file.
    unsigned Copy(const char* sourcePath, unsigned flags);
    // Copies mail files as new mails in the order given (COPY, UID COPY, renaming INBOX):
    // every copy is written and synced first, then all take consecutive UIDs (ascending in
    // the order given) under one hold of the account lock, with one save of "config" and
    // of "flags". uids gets the UID of each copy that became a mail. False when a source
    // could not be copied (failedIndex names it; then no copy became a mail) or the copies
    // could not be placed (those in uids are mails; the caller may remove them). The sources
    // are mail file names in sourceFolder, the source mailbox's folder as it opened it.
    struct CopySource {
        KVL::CString name;
        unsigned flags = 0;
    };
    bool Copy(int sourceFolder, const std::vector<CopySource>& sources, std::vector<unsigned>& uids,
              std::size_t& failedIndex);
    // Writes a mail object (mode envelope when its recipients are set, else Return-Path);
    // the new mail takes the flags its source UID has in the mail's own mailbox.
    unsigned Save(CIMAP4Mail* mail);
    // Moves a fully received APPEND literal into place (the account lock is taken only
    // here, never while the literal arrives); date (may be null) becomes the internal date.
    unsigned AddMail(CIMAP4IncomingMail& incoming, unsigned flags, const KVL::CTime* date);
    // Makes a new hidden file (".append.<unique>.tmp", 0600) in the folder under the
    // account lock, so that DELETE or a removal of the account takes it along; its path
    // goes to path. The open descriptor, or -1 (logged, errno set) when the mailbox is gone
    // or no file can be made.
    int CreateHiddenFile(KVL::CString& path);

    // Flags kept in memory; SaveFlags writes them under the account lock. Commands that
    // change flags call SaveFlags once before their tagged OK. Each change is kept as what
    // it sets and clears until it is saved, and the save applies it over the file as it is
    // then: another server's changes of the same file meanwhile stay.
    // A new mail's flags (its entry made when there is none).
    void SetFlags(unsigned uid, unsigned flags);
    // Sets and clears bits of a mail's flags in one step, so that a change another session
    // or a scan makes at the same moment is kept; now gets the flags now. False, with
    // nothing written, for a mail the mailbox no longer has (removed outside the server or
    // expunged, though a session may not have been told yet).
    bool ChangeFlags(unsigned uid, unsigned set, unsigned clear, unsigned* now = nullptr);
    unsigned GetFlags(unsigned uid) const;
    // The flags of a mail the mailbox has; false for one it no longer has.
    bool LookupFlags(unsigned uid, unsigned& flags) const { return m_flags.Lookup(uid, flags); }
    // False (logged, the reason in errno) when the flags could not be written; they stay
    // in memory as changes, and the next save writes them.
    bool SaveFlags();
    // Runs work holding the account lock, this folder still the mailbox opened (and its
    // account the one logged in to), the flags first read again when the file changed;
    // false (the reason in errno) when the lock could not be had or the flags read,
    // without running it. Changes made and saved in work are all or nothing.
    bool RunLocked(const std::function<void()>& work);

    // The mail's current state (not a view's): the UIDs ascending.
    void GetUIDs(std::vector<unsigned>& uids) const;
    bool HasUID(unsigned uid) const;
    int GetCount() const;
    // The UID at a 1-based position of the current list; 0 when there is none.
    unsigned GetUID(int sequenceNumber) const;
    // The file path of a UID ("%u.eml" in the folder).
    KVL::CString GetMailPath(unsigned uid) const;
    // The folder opened for reading its mails, -1 (errno) when it cannot be opened or
    // its path names another folder now (the mailbox or its account gone, and perhaps
    // made again under the name): nothing of that one is read.
    int OpenFolder() const;

    unsigned GetUIDValidity() const { return m_nUIDValidity; }
    unsigned GetNextUID() const { return m_nNextUID; }
    // Recomputed at every scan and expunge.
    int GetRecent() const { return m_nRecent; }
    int GetSeen() const { return m_nSeen; }
    unsigned GetFirstUnseenUID() const { return m_nFirstUnseenUID; }
    // Raised after every change of the UIDs or of a flag: a reader that took it before it
    // read the state and finds it unchanged later has missed nothing.
    std::uint64_t GetGeneration() const { return m_nGeneration.load(); }
    bool Exists() const { return m_bExists; }
    bool IsWritable() const { return m_bWritable; }
    const KVL::CString& GetName() const { return m_strName; }
    const KVL::CString& GetPath() const { return m_strPath; }
    CIMAP4Account* GetAccount() const { return m_pAccount; }
    int GetRefCount() const { return m_nRefCount.load(); }

    // "%u.eml" with a UID of 1 or more and no leading zero is a mail; anything else is not.
    static bool ParseMailFileName(const char* name, unsigned& uid);
    // The UIDs of the mail files of the folder, ascending, from one read of it (no file is
    // looked at); false (errno set) when it cannot be read or is no longer the mailbox's.
    bool ReadMailUIDs(std::vector<unsigned>& uids) const;
    // The mailboxes in the pool (XLOGSTATUS, tests).
    static int GetPoolCount();
    // "folder at address" of each pooled mailbox, taken under the pool's lock.
    static void GetPoolLines(std::vector<std::string>& lines);
    // Frees every pooled mailbox (service stop).
    static void FreePool();
    // Takes pooled mailboxes of the folder and every folder below it out of the pool, so
    // a later Open starts afresh (DELETE, RENAME). False when one of them has views.
    static bool EvictFolder(const char* folder, bool force);

private:
    CIMAP4Mailbox(CIMAP4Account* account, const char* name, const char* path);
    ~CIMAP4Mailbox() override;
    bool Create();
    bool IsLoaded() const { return !m_bFirstUpdate; }
    // Takes a listing of the folder in; false when nothing changed.
    bool Scan(std::vector<unsigned>& uids, bool bReadOnly);
    bool SaveConfigValues();
    // The account lock could not be had for this folder: logged; false, errno kept.
    bool ReportGone() const;
    // Whether the last scan still stands: nothing marked since it began, the folder's time
    // unchanged and trusted, and (bThorough) the NextUID on disk the one it saw.
    bool IsCurrent(bool bThorough) const;
    // NextUID as the folder's config holds it now; false when it cannot be read.
    bool ReadStoredNextUID(unsigned& next) const;
    // Hidden files of the folder, complete and synced, become mails in the given order.
    struct PendingMail {
        CIMAP4IncomingMail* incoming;
        unsigned flags;
    };
    bool Commit(const std::vector<PendingMail>& mails, std::vector<unsigned>& uids);
    unsigned CommitOne(CIMAP4IncomingMail& incoming, unsigned flags);
    unsigned FirstFreeUID(unsigned uid) const;
    void Recount();
    // Under the account lock: the flags as the file holds them now, with this process's
    // unsaved changes applied over them. Reads only when the file changed (one stat
    // otherwise). False (logged, errno set) when it cannot be read.
    bool RefreshFlags();
    void PutFlags(unsigned uid, unsigned flags);

    CIMAP4Account* m_pAccount;
    KVL::CConfigFile m_config;
    KVL::CStorableUINTHash m_flags;
    CFlagChanges m_unsavedFlags;  // guarded by m_flags' lock
    int m_fdFlagsPin;  // the flags file last read or written, held open (PinStateFile)
    bool m_bFlagsRead;  // guarded by m_flags' lock
    KVL::CString m_strName;
    KVL::CString m_strPath;
    KVL::CString m_strConfigPath;
    KVL::CString m_strFlagsPath;
    std::vector<unsigned> m_lstUIDs;  // ascending; guarded by m_lockState
    mutable KVL::CCriticalSection m_lockState;
    // One update at a time: its folder read runs before the account lock is taken.
    std::mutex m_lockUpdate;
    // The account's lock, held only while this folder is still the mailbox opened.
    CAccountLock* m_pStoreLock;
    std::atomic<bool> m_bFirstUpdate;
    std::atomic<std::uint64_t> m_nMarks;  // raised by MarkChanged
    // What the last scan went by, taken before it read the folder and published (under
    // m_lockStamp) only once its mails are in place: a look that finds the same has
    // missed nothing, and a look during a scan waits for it.
    struct CScanStamp {
        std::int64_t nFolderNanos = 0;
        std::uint64_t nFolderInode = 0;
        bool bRecheck = false;         // too close to a change to trust the time
        std::uint64_t nMarks = 0;      // m_nMarks when the scan began
        unsigned nStoredNextUID = 0;   // NextUID on disk once the scan was in
    };
    mutable std::mutex m_lockStamp;
    CScanStamp m_stamp;
    std::atomic<int> m_nRecent;
    std::atomic<int> m_nSeen;
    std::atomic<unsigned> m_nFirstUnseenUID;
    std::atomic<unsigned> m_nUIDValidity;
    std::atomic<unsigned> m_nNextUID;
    std::atomic<std::uint64_t> m_nGeneration;
    // Raised under the account lock by every change of the mail files made here (expunge,
    // new mails): an update whose folder read went before such a change reads again.
    std::atomic<std::uint64_t> m_nOwnFileChanges;
    bool m_bExists;
    bool m_bWritable;
    std::atomic<int> m_nRefCount;
    int m_nDebugLevel;
    bool m_bEvicted;  // out of the pool; freed by its last Release
    std::atomic<bool> m_bCountsDirty;  // flags set since the last count
};
