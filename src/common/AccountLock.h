// The account lock: the lock of the account folder itself (KVL::CFolderLock), which every
// program takes to make or change anything in an account folder. A holder also knows that
// the folder is still the account it began with: the folders seen at the first lock are the
// ones at their paths at every later lock, so nothing is ever put into an account that was
// removed meanwhile (renamed away under this lock), nor into one made again under its name.
#pragma once
#include <sys/types.h>

#include <mutex>

#include "kvl/CFolderLock.h"
#include "kvl/CSimpleString.h"
#include "kvl/ISyncObject.h"

class CAccountLock : public KVL::ISyncObject {
public:
    // The lock of the account folder.
    explicit CAccountLock(const char* accountFolder);
    // The same account's lock for work in a folder inside it (a mailbox), which must also
    // stay the folder first seen; the account is the one account has seen (if it has).
    // The account lock given must stay while this one is used (a mailbox holds its account).
    CAccountLock(const CAccountLock& account, const char* innerFolder);
    CAccountLock& operator=(const CAccountLock&) = delete;
    ~CAccountLock() override;

    // True when held within ms (INFINITE: no limit), the folders being the ones seen when
    // the first lock began (before its wait). False, with nothing held, and errno ETIMEDOUT when another holder
    // kept it, ENOENT when the account (or the inner folder) is gone or is another one
    // now, or the reason the folder could not be locked or opened (logged, or a shortage of
    // descriptors that passes). Never throws.
    bool Lock(KVL::DWORD milliseconds) override;
    bool Lock() override { return Lock(KVL::INFINITE); }
    bool Unlock() override;

    // Takes the folders at the paths as the account's without the lock (a reader that may
    // write later, a login), or checks them when they were seen before; false (errno) when
    // there is none or another one.
    bool Identify();
    // Whether the folders at the paths are still the ones seen (true before any lock).
    bool IsCurrent() const;
    // Whether folder is open on the account folder seen (false before any lock).
    bool IsAccountFolder(int folder) const;
    // Whether folder is open on the folder this lock works in: the inner folder seen, else
    // the account folder seen (false before any lock).
    bool IsWorkFolder(int folder) const;
    const KVL::CString& GetFolder() const { return m_strFolder; }

private:
    struct CIdentity {
        dev_t dev = 0;
        ino_t ino = 0;
        bool bKnown = false;
        bool operator==(const CIdentity& other) const { return dev == other.dev && ino == other.ino; }
    };
    // The folder at path (not followed if a link); unknown when there is none.
    static CIdentity Of(const char* path);
    // Checks the folder at path against identity, or (unknown) opens it and takes it.
    static bool CheckOrTake(const char* path, CIdentity& identity, int& fd);

    KVL::CString m_strFolder;
    KVL::CString m_strInner;
    KVL::CFolderLock m_lock;
    mutable std::mutex m_lockIdentity;
    CIdentity m_account;
    CIdentity m_inner;
    // The folders taken, held open: a removed folder's inode number is not given to another
    // folder made later while it is held, so a number once seen names that folder alone.
    int m_fdAccount = -1;
    int m_fdInner = -1;
};
