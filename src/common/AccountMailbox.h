// An account's mailbox folder: mail files "<uid>.eml" numbered from the account's NextUID,
// taken under the account lock that every program adding mail files shares: a lock on the
// folder itself, so that it holds whatever MAILCONFIGDIR each program runs with.
#pragma once
#include <functional>
#include <vector>

#include "common/AccountLock.h"
#include "kvl/CConfigFile.h"
#include "kvl/CFile.h"
#include "kvl/CSimpleString.h"

// The name of the named lock guarding a file of the configuration folder: the last 259
// characters of its path, every '\' turned into '/'. (Files that programs of several
// configurations share are guarded by a lock on their folder instead.)
KVL::CString MakeMutexName(const char* path);
// Stores text under "NextUID" and marks the configuration as changed.
void SetNextUID(KVL::CConfigFile& config, const char* text);

class CAccountMailbox {
public:
    // Fills the mail file (positioned at its start); false or an exception fails the add.
    using Writer = std::function<bool(KVL::CFile& file)>;
    // Sees the complete, synced mail under its hidden name before it becomes visible; false
    // when the mail is not to be added now (a program judging it was cut off by a stop).
    using BeforeVisible = std::function<bool(const char* hiddenPath)>;

    explicit CAccountMailbox(const char* folder);
    // Releases the account lock when it is still held.
    ~CAccountMailbox();
    CAccountMailbox(const CAccountMailbox&) = delete;
    CAccountMailbox& operator=(const CAccountMailbox&) = delete;

    // Takes the account lock within milliseconds (INFINITE: as long as needed) and loads
    // "config". False when the folder cannot be locked or the configuration cannot be
    // loaded (GetError tells why: ETIMEDOUT for an account in use); the lock is then
    // released. IsGone tells an account that is no more (removed, or removed and made
    // again since the first Open).
    bool Open(KVL::DWORD milliseconds = KVL::INFINITE);
    // Releases the lock.
    void Close();

    // Adds a mail under the first free UID from NextUID on (a UID whose file exists is
    // skipped, never overwritten): the mail is written under a name that readers ignore
    // (under the lock), synced, shown to beforeVisible (may be empty), synced again; then
    // NextUID names the following UID and "config" is saved, and only then is the mail
    // renamed into place without replacing anything. The lock is let go while
    // beforeVisible runs (it may take long) and taken again, "config" loaded afresh,
    // before the UID is taken. False when the mail could not be stored, also when "config"
    // could not be saved, the account went meanwhile or beforeVisible said no (GetError,
    // IsGone tell why, ECANCELED the last; nothing of the mail is left). Requires Open.
    bool AddMail(const Writer& write, const BeforeVisible& beforeVisible, unsigned& uid, KVL::CString& path);

    // Removes the hidden files "<uid>.eml.tmp" below NextUID and "<pid>-<n>.eml.tmp" whose
    // last change is at least minAgeSeconds old: an add whose program was killed after
    // NextUID moved past the UID but before the rename, or while beforeVisible ran, leaves
    // one, and no later add takes that name again. Returns the names removed. Requires Open.
    std::vector<KVL::CString> RemoveStaleHidden(int minAgeSeconds);

    KVL::CConfigFile& GetConfig() { return m_config; }
    const KVL::CString& GetFolder() const { return m_strFolder; }
    const KVL::CString& GetConfigPath() const { return m_strConfigPath; }
    // The errno of the last failure.
    int GetError() const { return m_nError; }
    // The last Open found no account at the folder (or another one than at the first).
    bool IsGone() const { return m_bGone; }

    // The file name of a UID: "%u.eml".
    static KVL::CString MailFileName(unsigned uid);

private:
    bool SaveNextUID(unsigned next);
    bool WriteHidden(const char* hidden, const Writer& write);
    unsigned FirstFreeUID(unsigned uid) const;

    KVL::CString m_strFolder;
    KVL::CString m_strConfigPath;
    CAccountLock m_lock;
    bool m_bLocked;
    bool m_bGone;
    KVL::CConfigFile m_config;
    int m_nError;
};
