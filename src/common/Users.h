// The user database: the accounts of the spool folder with their quota and maximum mail
// size, their passwords read on demand, a monitor that notices account folders coming and going,
// and the per-login account of the POP3 and IMAP4 servers.
#pragma once
#include <cstdint>

#include "common/Sasl.h"
#include "kvl/CConfigFile.h"
#include "kvl/CFileStatus.h"
#include "kvl/CFileTreeChangeMonitor.h"
#include "kvl/CHashMap.h"
#include "kvl/CSimpleString.h"
#include "kvl/IIPAddress.h"

// One account's limits as its config file gives them.
struct CUserEntry {
    std::uint32_t nQuota = 0;    // MiB (1,048,576 bytes); 0 = no limit
    std::uint32_t nMaxSize = 0;  // KiB (1,024 bytes) per incoming mail; 0 = no limit
    KVL::CFileStamp configStamp;      // of the config file the limits were read from

    // The limits in bytes, without wrap-around.
    std::uint64_t GetQuotaBytes() const { return static_cast<std::uint64_t>(nQuota) * 1048576u; }
    std::uint64_t GetMaxSizeBytes() const { return static_cast<std::uint64_t>(nMaxSize) * 1024u; }
};

// Account name (lower case, exact) -> limits. Thread-safe; a rescan builds the new table
// aside and swaps it in, so a lookup never misses an account that stays.
class CUsers : public KVL::CHashMap<KVL::CString, CUserEntry>, public IPasswordStore {
public:
    // Reports exactly the creation, removal or renaming of an account folder (a folder of
    // the spool folder whose name does not start with a dot).
    class CUserChangeMonitor : public KVL::CFileTreeChangeMonitor {
    protected:
        bool OnNotification(const KVL::CFileNotifyRecord* record) override;
    };

    CUsers();
    ~CUsers() override;

    // Reads SpoolDir from the program configuration and loads the accounts found there.
    bool Create();
    // Restarts the change monitor on the folder and scans it.
    bool Load(const char* spoolFolder);
    // Rebuilds the table from the spool folder; false (old table kept) when the folder
    // cannot be searched.
    bool Scan();
    // True when an account folder came, went or was renamed since the last poll (or,
    // where the spool folder cannot be watched, its times changed): time to rescan.
    bool PollChanges() { return m_monitor.Poll(); }

    // Whether the name is an account: one of the table, or one made since the last scan
    // (IsMadeSinceScan), so that an account takes mail and logins as soon as its maker
    // returns.
    bool IsAccount(const KVL::CString& name) const {
        return !HoldsNul(name) && (Contains(name) || IsMadeSinceScan(name));
    }
    // A name the table does not hold yet whose account folder stands complete in the spool
    // folder, as rostavin and the pages make it: a valid account name, a folder of its own
    // (no link) with its config and password files. One lstat for a name that is no folder,
    // so unknown names cost little; the table is not changed (the rescan the new folder
    // brings about takes it up), so an account removed meanwhile never comes back.
    bool IsMadeSinceScan(const KVL::CString& name) const;
    // The account's clear password from its password file, decoded by its scheme. False
    // (logged) for an unknown account, an unreadable password file, or one that holds no
    // password: an account without a usable password cannot log in. errno is then ENOENT
    // unless the file could not be read for a reason on the server's side (EMFILE, EIO, ...;
    // for an unknown name a shortage as UnknownAccountError finds it).
    bool GetPassword(const KVL::CString& account, KVL::CString& password) override;
    // errno for a name that is no account: ENOENT, or the shortage of descriptors or memory
    // that an account would have met now. An unknown name costs as many descriptors at once
    // as a known one does (its password file; with a login, its folder held as well), so
    // that a shortage a client brings about does not tell it which names are accounts.
    int UnknownAccountError(int descriptors = 1) const;
    // The entry's limits; 0 for an unknown account. For an account made since the last
    // scan they are read from its config file at each lookup until the table holds it.
    unsigned GetQuota(const KVL::CString& name);
    unsigned GetMaxSize(const KVL::CString& name);
    // The account's limits, read again when its config file changed since they were read
    // (rostavin, the web pages or an editor): a change applies to the next mail or login.
    bool GetEntry(const KVL::CString& name, CUserEntry& entry);
    // Splits a path below the spool folder into the account name and the rest after it;
    // false (both empty) when the path is not inside a known account's folder.
    bool SplitPath(const char* path, KVL::CString& name, KVL::CString& rest) const;

    KVL::CString GetSpoolFolder() const;
    // The account's folder: the spool folder joined with the name.
    KVL::CString GetAccountFolder(const char* name) const;
    int GetUserCount() const { return m_nUserCount; }
    CUserChangeMonitor& GetChangeMonitor() { return m_monitor; }

private:
    // The limits from the account folder's config file; raises KVL::CFileException.
    static CUserEntry ReadEntry(const KVL::CString& folder, int defaultQuota);

    KVL::CString m_strSpoolFolder;  // guarded by the map's lock
    CUserChangeMonitor m_monitor;
    int m_nUserCount;
};

// The program's user database.
CUsers& GetUsers();

// The "vexcrypt" password scheme: one group of four lower-case hex digits per password
// byte, the byte times the lower-cased key byte (the account name, repeated).
KVL::CString DecodeVexcrypt(const char* account, const char* text);
// False when the password cannot be stored so that it decodes again (an empty account
// name, or a byte above 127 in the password or the name).
bool EncodeVexcrypt(const char* account, const char* password, KVL::CString& text);

// True for a name that may become an account folder: 1 to 255 printable ASCII bytes
// without blanks, "/", "\", "*", "?" or upper-case letters, not beginning with ".".
bool IsValidAccountName(const char* name);
// True for the name of an account to be made: one IsValidAccountName takes that is also a
// local part an address carries unquoted (IsDotAtomText), so that mail can reach it, and
// holds no "%", which a login name reads as "." (NormalizeUserName), so that its owner can
// log in. An account with another name, made before, keeps working: only making one is
// refused.
bool IsNewAccountName(const char* name);
// The rule of IsNewAccountName in the words of a message.
extern const char kNewAccountNameRule[];
// Creates the account's folder below the spool folder with mode 0700; false (errno) when
// it cannot be made, EEXIST when anything stands at its name already (an account made at
// the same moment by another program too), EINVAL for a name IsNewAccountName refuses.
bool CreateAccountFolder(const char* spoolFolder, const char* name);
// Replaces the account's password file (mode 0600) with one line through a synced
// temporary file; raises KVL::CFileException on failure.
void WritePasswordFile(const char* accountFolder, const char* line);

// The per-login account of the POP3 and IMAP4 servers: checks the password, loads the
// account's config and decides whether the service is enabled for it. The account folder
// whose password is checked is held open from then on: it is the login's account, also
// when the account is removed, or removed and made again under its name, later.
class CAccount {
public:
    enum LoadResult {
        loaded = 0,
        unknownAccount = 1,  // no user name, unknown account, or no usable password file
        wrongPassword = 2,
        loadFailed = 3,      // OnLoaded failed
        serviceDisabled = 4, // "<service>.Enable" is 0 and the client is not in Global.Enable.ACL
        unavailable = 5      // the password file could not be read (a failure on the server's side, logged)
    };

    // serviceName: "IMAP4" or "POP3", the prefix of the account's enable key.
    explicit CAccount(const char* serviceName);
    virtual ~CAccount();
    CAccount(const CAccount&) = delete;
    CAccount& operator=(const CAccount&) = delete;

    // client may be null (no address: never loopback, never listed). An account removed,
    // or removed and made again, while its password and config are read is unknown.
    virtual int Load(const KVL::CString& user, const KVL::CString& password, KVL::IIPAddress* client);
    // The result of a login whose GetPassword failed with err: unknownAccount, or
    // unavailable when the file could not be read for a reason on the server's side.
    static int PasswordFailure(int err) { return IsPasswordStoreFailure(err) ? unavailable : unknownAccount; }
    // Releases what a derived account gathered.
    virtual void Unload() {}
    // Opens the mailbox of a derived account; false fails the load.
    virtual bool OnLoaded() { return true; }

    const KVL::CString& GetUserName() const { return m_strUser; }
    const KVL::CString& GetFolder() const { return m_strFolder; }
    KVL::CConfigFile& GetAccountConfig() { return m_config; }
    // The account folder of the last Load, held open (-1 before a Load or after
    // ReleaseFolder).
    int GetFolderHandle() const { return m_fdFolder; }
    // Whether the folder held is still the one at the account's path: the account was
    // neither removed nor made again under its name since.
    bool IsFolderCurrent() const;

protected:
    void ReleaseFolder();

    const char* m_pszService;
    KVL::CString m_strUser;
    KVL::CString m_strPassword;
    KVL::CString m_strFolder;
    KVL::CConfigFile* m_pProgramConfig;
    KVL::CConfigFile m_config;

private:
    int m_fdFolder = -1;
};
