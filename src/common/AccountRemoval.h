// Removing an account folder whole or not at all. Under the account lock the folder is
// renamed to a hidden name of the spool folder (".removed-<pid>-<n>"), which no program takes
// for an account: from that moment the account is gone for every program (its lock finds no
// folder there), nothing more is put into it, and a mail stored before went with it. Then
// the hidden folder is emptied and removed. One left by a removal cut short (a crash) goes
// with the next removal or when the delivery agent starts.
#pragma once
#include "common/AccountLock.h"
#include "kvl/CSimpleString.h"
#include "kvl/Types.h"

class CAccountRemoval {
public:
    enum class EResult {
        detached,  // renamed away: the account is gone
        busy,      // the account lock was held longer than the wait: nothing changed
        missing,   // no account folder of that name
        gone,      // removed (perhaps made again) while this waited for its lock: nothing changed
        failed,    // refused (no account name, a link) or the rename failed: nothing changed
    };

    // How long (milliseconds) the tools and pages wait for an account in use: the seconds
    // of Account.Lock.Wait in the program configuration, 10 by default.
    static KVL::DWORD GetLockWait();

    CAccountRemoval(const char* spoolFolder, const char* name);
    // Purges what Detach renamed and was not put back.
    ~CAccountRemoval();
    CAccountRemoval(const CAccountRemoval&) = delete;
    CAccountRemoval& operator=(const CAccountRemoval&) = delete;

    // Takes the account lock within milliseconds and renames the folder to its hidden name;
    // the lock stays held (on the hidden folder) until Purge or Restore.
    EResult Detach(KVL::DWORD milliseconds);
    // Gives the detached folder its name back (a step after Detach failed); false (logged)
    // when the name was taken meanwhile.
    bool Restore();
    // Removes the detached folder with everything in it, never following a link; false
    // (logged) when something in it could not be removed. The account is gone either way.
    bool Purge();

    // Detach, then Purge.
    static EResult Remove(const char* spoolFolder, const char* name, KVL::DWORD milliseconds);
    // Removes the hidden folders of removals cut short; one still being emptied (its lock
    // held) is left to its remover.
    static void SweepLeftovers(const char* spoolFolder);

    const KVL::CString& GetHiddenFolder() const { return m_strHidden; }

private:
    static bool RemoveTree(const char* spoolFolder, const char* name);

    KVL::CString m_strSpool;
    KVL::CString m_strName;
    KVL::CString m_strFolder;
    KVL::CString m_strHidden;
    // The folder seen before the wait: one made again under the name meanwhile is another
    // account, never removed in its stead.
    CAccountLock m_lock;
    bool m_bLocked = false;
    bool m_bDetached = false;
};
