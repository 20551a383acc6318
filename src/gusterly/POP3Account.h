// The maildrop of a POP3 session: the logged-in account's folder, locked against other
// POP3 sessions of the same user, its mails listed once at login in UID order, and the
// session's deleted marks, applied only when the session ends with QUIT.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Users.h"
#include "gusterly/POP3Mail.h"
#include "gusterly/POP3SizeCache.h"
#include "kvl/CMutex.h"
#include "kvl/IIPAddress.h"

class CPOP3Account : public CAccount {
public:
    // Results of Open beyond CAccount's.
    enum { inUse = 6 };
    // How long a login waits for the maildrop lock.
    static constexpr KVL::DWORD kLockWait = 100;

    CPOP3Account();
    ~CPOP3Account() override;

    // 0 logged in (locked and listed); 1 no such user (or no user name); 2 wrong
    // password; inUse the maildrop is held by another session; 4 the account may not use
    // POP3; unavailable (5) its files or its lock could not be read or made (a failure on
    // the server's side, logged). The password is checked before the lock is tried, so a
    // client without the password learns nothing about other sessions.
    int Open(const KVL::CString& user, const KVL::CString& password, KVL::IIPAddress* peer);
    // Forgets the mails and releases the maildrop (deleted marks are dropped, not applied).
    void Unload() override;
    // Removes the files of the marked mails; false when one of them could not be removed
    // (it stays in the maildrop).
    bool ApplyChanges();
    // Clears every deleted mark.
    void Reset();

    // The mail of a message number (1-based), null when there is none.
    CPOP3Mail* GetMail(int number);
    int GetCount() const { return static_cast<int>(m_lstMails.size()); }
    bool IsOpen() const { return m_pMutex != nullptr; }
    // Mails are read and removed only in the account folder of the login
    // (GetFolderHandle), never in a folder made later under the same name (the account
    // removed and made again meanwhile).
    // Number and total size of the mails, without or with those marked deleted.
    void GetStatus(int& count, std::int64_t& size, bool withDeleted) const;

    // The maildrop lock's name for a user.
    static KVL::CString MakeLockName(const char* user);

protected:
    bool OnLoaded() override;

private:
    // Lists the maildrop with one pass over the folder: names and keys from the folder
    // read, sizes from the size cache, and only new or changed mails read to count them.
    void ListMails();
    void ReleaseLock();

    std::vector<CPOP3Mail> m_lstMails;
    std::string m_names;  // the mails' file names, each ended by a NUL
    std::unique_ptr<KVL::CMutex> m_pMutex;  // held while logged in
    bool m_bLockBusy = false;
};
