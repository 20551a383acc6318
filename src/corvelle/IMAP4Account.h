// The IMAP4 server's view of one mail account: its folder tree of mailboxes and its
// subscriptions. Pooled per login name and shared by every session of the user.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/AccountLock.h"
#include "common/Users.h"
#include "kvl/CSimpleString.h"
#include "kvl/CStorableStringList.h"
#include "kvl/IIPAddress.h"

class CIMAP4Account : public CAccount {
public:
    // Why a mailbox name or a folder operation was refused.
    enum EResult {
        resultOk = 0,
        resultInvalidName,   // the name breaks the rules of CheckMailboxName
        resultNotFound,      // no such mailbox
        resultExists,        // the target already exists
        resultHasChildren,   // DELETE of a folder with sub-folders
        resultInUse,         // another session has the mailbox selected
        resultFailed,        // a file-system error (logged; its reason left in errno)
    };

    // The pooled account for a login, or null with error set to a CAccount::LoadResult
    // (1 unknown, 2 wrong password, 3 not prepared, 4 disabled from this peer, 5 password
    // file unreadable; for 3 and 5 the reason is in errno). The
    // password, the account's existence and its enable keys are checked against the user
    // database on every call, also when the account is already pooled.
    static CIMAP4Account* Acquire(const KVL::CString& user, const KVL::CString& password, KVL::IIPAddress* peer,
                                  int& error);
    // The pooled account with one more reference, or null when no session holds it.
    static CIMAP4Account* FindPooled(const char* user);
    // Another reference to an account the caller already holds.
    void AddRef();
    // Drops one reference; the last one frees the account.
    void Release();
    // Frees every pooled account (service stop).
    static void FreePool();
    static int GetPoolCount();
    static bool IsPooled(const char* user);
    static std::vector<std::string> GetPooledUsers();
    // Called (outside the pool's lock) after an account entered the pool with its first
    // session or left it with its last; the spool monitor watches pooled accounts only.
    static void SetPoolHook(std::function<void(const char* user)> hook);
    int GetRefCount() const { return m_nRefCount.load(); }

    // Under the account lock: creates the "INBOX" placeholder folder and reads the
    // subscriptions. The folder locked first is the account from then on (GetLock).
    bool OnLoaded() override;
    // The account lock. Everything the server makes or removes in the account folder and
    // the mailbox folders below it is done holding it: a removal of the account (which
    // takes it) finds the account whole, and a lock taken after it finds the account gone.
    CAccountLock& GetLock() { return *m_pLock; }
    // Whether the folder at the account's path is still the account loaded (not removed,
    // nor made again under its name since).
    bool IsCurrent() const { return m_pLock && m_pLock->IsCurrent(); }

    // Mailbox names. INBOX (any letter case) is the account folder; another name is the
    // folder below it with the same relative path ("/" the delimiter). Names are stored
    // byte for byte (modified UTF-7 is the client's business).
    static bool IsInbox(const char* name);
    // resultOk, or resultInvalidName for: an empty name, an empty, "." or ".." component,
    // a leading or trailing "/", a "\", a control byte or DEL, a component longer than 255
    // bytes or a name longer than 1000, a name that is INBOX in another letter case or
    // begins with such an "INBOX/", a component that is one of the store's own files
    // ("config", "flags", "password", "subscriptions", any letter case) or ends in ".eml"
    // or ".tmp", or a folder path that passes through a symlink.
    EResult CheckMailboxName(const char* name) const;
    // The folder of a mailbox name; false (folder empty) when the name is refused.
    bool GetMailboxFolder(const char* name, KVL::CString& folder) const;
    // The name written the way the store keeps it: "INBOX" for every case of INBOX.
    static KVL::CString CanonicalName(const char* name);

    // LIST: appends "* LIST (...) "/" "name"\r\n" lines of the folders matching pattern
    // (each folder before its sub-folders; INBOX by its placeholder folder). False (logged,
    // the reason in errno, as for every false below) when a folder cannot be read.
    bool List(const char* pattern, KVL::CString& output);
    // LSUB: appends "* LSUB (...) "/" "name"\r\n" lines of the matching subscriptions.
    bool ListSubscriptions(const char* pattern, KVL::CString& output);
    // CREATE: makes the folder (and missing parents), under the account lock.
    EResult CreateMailbox(const char* name);
    // DELETE: removes the mailbox's own files and its folder, judged and done under the
    // account lock on the folder as it is then, so it removes the mailbox whole or leaves
    // it as it was. Refused for INBOX, for a folder with sub-folders, and while a session
    // has it selected; cached and pooled objects of the mailbox are dropped. Files that are
    // not the store's are never removed (such a folder stays, as \Noselect is not built:
    // the result is resultFailed).
    EResult DeleteMailbox(const char* name);
    // RENAME: moves the folder (never over an existing one). INBOX moves its mails into
    // the new mailbox instead. Refused while a session has the old one or one below it
    // selected; pooled and cached objects below the old name are dropped.
    EResult RenameMailbox(const char* oldName, const char* newName);
    // SUBSCRIBE: true also when already subscribed (no second line).
    bool Subscribe(const char* name);
    // UNSUBSCRIBE: false (errno ENOENT) when the name was not subscribed.
    bool Unsubscribe(const char* name);

    // The LIST wildcard match: "*" any run, "%" any run without the delimiter, letters
    // compared without case; a name holding "*" or "%" never matches.
    static bool MatchMailboxPattern(const char* name, const char* pattern, char delimiter = '/');
    // The subscriptions file's escaped form: "$" as "$$", "," as "$k", "#" as "$h" (so
    // the file's comment sign cannot cut a name), CR/LF never written.
    static KVL::CString EscapeSubscriptionName(const char* name);
    static KVL::CString UnescapeSubscriptionName(const char* text);

    // The name as an IMAP quoted string's content ('"' and '\' escaped).
    static KVL::CString QuoteMailboxName(const char* name);

    // The account's "config" path (INBOX's state file and the account lock's name).
    KVL::CString GetConfigPath() const;
    // A UIDVALIDITY for a new mailbox: the clock's seconds, but strictly above every
    // value the account handed out before (the high mark "UIDValidity.High" in the
    // account's config, saved under the account lock); 0 when the config cannot be
    // read or saved.
    unsigned TakeUIDValidity();

protected:
    explicit CIMAP4Account(const char* user);
    ~CIMAP4Account() override;

private:
    // Whether a folder is at path (a link is not followed); false with errno ENOENT or
    // ENOTDIR when none is there (a file by that name is no mailbox), else with the reason
    // it cannot be looked at.
    static bool IsFolder(const char* path);
    void ListFolder(const KVL::CString& relative, const KVL::CString& pattern, KVL::CString& output, bool& hasChildren);
    bool LoadSubscriptions();
    bool SaveSubscriptions();
    void ConvertSubscriptions();
    EResult RenameInbox(const char* newName);
    void RenewUIDValidity(const KVL::CString& folder);

    std::atomic<int> m_nRefCount;
    std::unique_ptr<CAccountLock> m_pLock;
    KVL::CStorableStringList m_lstSubscriptions;
    KVL::CString m_strSubscriptionsPath;
    int m_nDebugLogging;
};
