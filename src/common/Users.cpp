// The user database over the spool folder, the password schemes and the per-login account.
#include "common/Users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/Address.h"
#include "common/Defaults.h"
#include "common/ExceptionLog.h"
#include "kvl/CDirectory.h"
#include "kvl/CFile.h"
#include "kvl/CFileFind.h"
#include "kvl/CList.h"
#include "kvl/CLogger.h"
#include "kvl/CTextFile.h"
#include "kvl/LockWait.h"

namespace {

const char* const kSource = "Common/Users";

bool HasUpperCase(const KVL::CString& name) {
    for (unsigned i = 0, n = name.GetLength(); i < n; ++i)
        if (std::isupper(static_cast<unsigned char>(name[i]))) return true;
    return false;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

CUsers::CUsers() : KVL::CHashMap<KVL::CString, CUserEntry>(true), m_nUserCount(0) {}

CUsers::~CUsers() { m_monitor.Close(); }

CUsers& GetUsers() {
    static CUsers users;
    return users;
}

bool CUsers::Create() {
    KVL::CString spool = KVL::GetConfig().GetPath("SpoolDir", Defaults::kSpoolFolder);
    KVL::GetLogger().Info("creating user-list...");
    if (!Load(spool)) {
        KVL::GetLogger().Error("could not create user-list");
        return false;
    }
    return true;
}

bool CUsers::Load(const char* spoolFolder) {
    m_monitor.Close();
    KVL::CString folder = spoolFolder ? spoolFolder : "";
    {
        KVL::CAutoLock lock(this);
        m_strSpoolFolder = folder;
    }
    // The table holds the account folders and their limits (read again when their config
    // file changes); passwords are read at each login. So one watch on the spool folder
    // for folders coming and going is all it needs, however many accounts there are.
    if (!m_monitor.Create(folder, KVL::FILE_NOTIFY_CHANGE_DIR_NAME, false))
        KVL::GetLogger().Error("CUsers::Load failed creating FCM at %s:%d", kSource, 70);
    return Scan();
}

bool CUsers::Scan() {
    int defaultQuota = KVL::GetConfig().GetInt("Quota", 0);
    KVL::CHashMap<KVL::CString, CUserEntry> fresh(false);
    try {
        KVL::CFileFind find(KVL::CFile::CombinePath("*", GetSpoolFolder()));
        while (find.FindNext()) {
            // The search reports a symbolic link as a plain entry: linked folders are no accounts.
            if (!find.IsDirectory()) continue;
            KVL::CString name = find.GetFileName();
            if (name.IsEmpty() || name[0] == '.') continue;
            if (HasUpperCase(name)) {
                KVL::GetLogger().Warning("account folder \"%s\" holds upper-case letters and is skipped",
                                         name.GetBuffer());
                continue;
            }
            try {
                fresh.SetAt(name, ReadEntry(GetAccountFolder(name), defaultQuota));
            } catch (const KVL::CFileException& e) {
                LogCaughtException(e, kSource, 101);
            }
        }
    } catch (const KVL::CFileException& e) {
        // The old table stays: a folder that cannot be read now takes no account away.
        LogCaughtException(e, kSource, 106);
        return false;
    }
    m_nUserCount = fresh.GetCount();
    Swap(fresh);
    OnModified();
    return true;
}

CUserEntry CUsers::ReadEntry(const KVL::CString& folder, int defaultQuota) {
    KVL::CString path = KVL::CFile::CombinePath("config", folder);
    CUserEntry entry;
    // Stamped before it is read: a write in between shows as a change at the next lookup.
    entry.configStamp = KVL::CFileStamp::Of(path);
    KVL::CConfigFile config;
    config.Load(path);
    entry.nQuota = static_cast<std::uint32_t>(config.GetInt("Quota", defaultQuota));
    entry.nMaxSize = static_cast<std::uint32_t>(config.GetInt("MaxSize", 0));
    return entry;
}

bool CUsers::IsMadeSinceScan(const KVL::CString& name) const {
    if (!IsValidAccountName(name)) return false;
    KVL::CString folder = GetAccountFolder(name);
    struct stat st {};
    if (::lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Both makers write one file after the other, each renamed into place whole: with
    // both there, nothing more is written by them.
    for (const char* file : {"config", "password"})
        if (::lstat(KVL::CFile::CombinePath(file, folder), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return true;
}

bool CUsers::GetEntry(const KVL::CString& name, CUserEntry& entry) {
    if (!Lookup(name, entry)) {
        if (!IsMadeSinceScan(name)) return false;
        try {
            entry = ReadEntry(GetAccountFolder(name), KVL::GetConfig().GetInt("Quota", 0));
        } catch (const KVL::CFileException& e) {
            LogCaughtException(e, kSource, __LINE__);
            return false;
        }
        return true;
    }
    KVL::CString folder = GetAccountFolder(name);
    if (KVL::CFileStamp::Of(KVL::CFile::CombinePath("config", folder)) == entry.configStamp) return true;
    try {
        CUserEntry fresh = ReadEntry(folder, KVL::GetConfig().GetInt("Quota", 0));
        {
            // A rescan may have swapped in a new table meanwhile; it read the file as well.
            KVL::CAutoLock lock(GetLockObject());
            if (Contains(name)) SetAt(name, fresh);
        }
        entry = fresh;
    } catch (const KVL::CFileException& e) {
        // The limits read before stay in force.
        LogCaughtException(e, kSource, __LINE__);
    }
    return true;
}

KVL::CString CUsers::GetSpoolFolder() const {
    KVL::CAutoLock lock(GetLockObject());
    return m_strSpoolFolder;
}

KVL::CString CUsers::GetAccountFolder(const char* name) const { return KVL::CFile::CombinePath(name, GetSpoolFolder()); }

int CUsers::UnknownAccountError(int descriptors) const {
    KVL::CString spool = GetSpoolFolder();
    int held[2] = {-1, -1};  // a login holds no more than two at once
    int err = ENOENT;
    for (int i = 0; i < descriptors && i < 2 && err == ENOENT; ++i) {
        held[i] = ::open(spool, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (held[i] < 0 && KVL::IsPassingShortage(errno)) err = errno;
    }
    for (int fd : held)
        if (fd >= 0) ::close(fd);
    return err;
}

bool CUsers::GetPassword(const KVL::CString& account, KVL::CString& password) {
    // Only names of accounts reach the file system: folder names read from the spool
    // folder, or names checked as account names and found there as folders of their own.
    if (account.IsEmpty() || !IsAccount(account)) {
        errno = UnknownAccountError();
        return false;
    }
    KVL::CString folder = GetAccountFolder(account);
    KVL::CString line;
    try {
        KVL::CTextFile file;
        try {
            file.Open(KVL::CFile::CombinePath("password", folder), KVL::CFile::typeText | KVL::CFile::shareDenyWrite);
        } catch (const KVL::CFileException& e) {
            errno = e.GetLibError() > 0 ? e.GetLibError() : EIO;
            KVL::GetLogger().Error("could not open password file of account \"%s\": %s", account.GetBuffer(),
                                   KVL::DescribeErrno(errno).c_str());
            return false;
        }
        if (!file.ReadLine(line)) {
            KVL::GetLogger().Error("could not read password file");
            errno = ENOENT;
            return false;
        }
    } catch (const KVL::CFileException& e) {
        LogCaughtException(e, kSource, 136);
        KVL::GetLogger().Error("could not read password file");
        errno = e.GetLibError() > 0 ? e.GetLibError() : EIO;
        return false;
    }
    line.Trim();
    KVL::CConfigFile config;
    config.Load(KVL::CFile::CombinePath("config", folder));
    if (config.GetString("Password", "plain") == "vexcrypt") password = DecodeVexcrypt(account, line);
    else password = line;
    if (!IsUsablePassword(password)) {
        // An empty password would let anyone in, with the challenge logins above all.
        KVL::GetLogger().Error("password file of account \"%s\" holds no password", account.GetBuffer());
        password.Empty();
        errno = ENOENT;
        return false;
    }
    return true;
}

unsigned CUsers::GetQuota(const KVL::CString& name) {
    CUserEntry entry;
    return GetEntry(name, entry) ? entry.nQuota : 0;
}

unsigned CUsers::GetMaxSize(const KVL::CString& name) {
    CUserEntry entry;
    return GetEntry(name, entry) ? entry.nMaxSize : 0;
}

bool CUsers::SplitPath(const char* path, KVL::CString& name, KVL::CString& rest) const {
    KVL::CString full = path ? path : "";
    KVL::CString spool = GetSpoolFolder();
    name.Empty();
    rest.Empty();
    unsigned skip = 0;
    if (!spool.IsEmpty()) {
        if (full.GetLength() <= spool.GetLength() || std::strncmp(full, spool, spool.GetLength()) != 0) return false;
        skip = spool.GetLength();
        // The spool folder must end at a separator ("/spool" is no prefix of "/spool2/x").
        if (spool[spool.GetLength() - 1] != '/') {
            if (full[skip] != '/') return false;
            ++skip;
        }
    }
    KVL::CString tail = full.Mid(skip);
    int slash = tail.Find('/');
    KVL::CString account = slash < 0 ? tail : tail.Left(static_cast<unsigned>(slash));
    if (!IsAccount(account)) return false;
    name = account;
    rest = slash < 0 ? KVL::CString() : tail.Mid(static_cast<unsigned>(slash + 1));
    return true;
}

bool CUsers::CUserChangeMonitor::OnNotification(const KVL::CFileNotifyRecord* record) {
    if (record == nullptr) return false;
    // Only folders of the spool folder itself are watched: hidden ones are no accounts.
    const char* name = record->strFileName;
    return *name != 0 && *name != '.' && std::strchr(name, '/') == nullptr;
}

KVL::CString DecodeVexcrypt(const char* account, const char* text) {
    KVL::CString password;
    std::size_t n = account ? std::strlen(account) : 0, length = text ? std::strlen(text) : 0;
    if (n == 0) return password;
    std::size_t key = 0;
    for (std::size_t group = 0; group < length; group += 4) {
        signed char k = static_cast<signed char>(std::tolower(static_cast<unsigned char>(account[key])));
        key = key + 1 == n ? 0 : key + 1;
        int value = 0, digits = 0;
        for (std::size_t i = group; i < length && i < group + 4; ++i) {
            int d = HexDigit(text[i]);
            if (d < 0) break;
            value = value * 16 + d;
            ++digits;
        }
        if (digits == 0 || k == 0) continue;  // no number in this group: nothing to add
        password += static_cast<char>(value / k);
    }
    return password;
}

bool EncodeVexcrypt(const char* account, const char* password, KVL::CString& text) {
    text.Empty();
    std::size_t n = account ? std::strlen(account) : 0;
    if (n == 0 || password == nullptr) return false;
    std::size_t key = 0;
    for (const char* p = password; *p; ++p) {
        int k = std::tolower(static_cast<unsigned char>(account[key]));
        int c = static_cast<unsigned char>(*p);
        // A byte above 127 makes a negative product of eight digits that no reader
        // takes back: refuse it rather than store a password that never matches.
        if (c > 127 || k > 127) {
            text.Empty();
            return false;
        }
        KVL::CString group;
        group.Format("%04x", c * k);
        text += group;
        key = key + 1 == n ? 0 : key + 1;
    }
    return true;
}

bool IsValidAccountName(const char* name) {
    std::size_t length = name ? std::strlen(name) : 0;
    if (length == 0 || length > 255 || name[0] == '.') return false;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // "*" and "?" would make the name a pattern where the spool folder is searched.
        if (c <= 0x20 || c >= 0x7f || c == '/' || c == '\\' || c == '*' || c == '?' || std::isupper(c))
            return false;
    }
    return true;
}

const char kNewAccountNameRule[] =
    "lower-case letters, digits and ! # $ & ' + - = ^ _ ` { | } ~ in words joined by single dots (no dot first, "
    "last or two in a row), as an address carries them unquoted before its \"@\" (no \"%\": a login reads it as "
    "\".\")";

bool IsNewAccountName(const char* name) {
    // A login name's "%" stands for "." (NormalizeUserName): no login would reach the account.
    return IsValidAccountName(name) && IsDotAtomText(name) && std::strchr(name, '%') == nullptr;
}

bool CreateAccountFolder(const char* spoolFolder, const char* name) {
    if (!IsNewAccountName(name)) {
        errno = EINVAL;
        return false;
    }
    return KVL::CDirectory::Create(KVL::CFile::CombinePath(name, spoolFolder), 0700);
}

void WritePasswordFile(const char* accountFolder, const char* line) {
    KVL::CString path = KVL::CFile::CombinePath("password", accountFolder);
    KVL::CString temp = path + ".tmp";
    {
        // Written aside, synced, then renamed: a crash leaves the old password or the new one.
        KVL::CTextFile file;
        file.Open(temp, KVL::CFile::typeText | KVL::CFile::modeFresh | KVL::CFile::modeWrite |
                            KVL::CFile::shareExclusive,
                  0600);
        fchmod(file.GetHandle(), 0600);  // whatever the umask
        file.WriteString(line ? line : "");
        file.WriteString("\n");
        file.Sync();
        file.Close();
    }
    KVL::CFile::Rename(temp, path);
}

CAccount::CAccount(const char* serviceName)
    : m_pszService(serviceName ? serviceName : ""), m_pProgramConfig(&KVL::GetConfig()) {}

CAccount::~CAccount() { ReleaseFolder(); }

void CAccount::ReleaseFolder() {
    if (m_fdFolder >= 0) ::close(m_fdFolder);
    m_fdFolder = -1;
}

bool CAccount::IsFolderCurrent() const { return m_fdFolder >= 0 && KVL::CDirectory::IsOpenAt(m_fdFolder, m_strFolder); }

int CAccount::Load(const KVL::CString& user, const KVL::CString& password, KVL::IIPAddress* client) {
    ReleaseFolder();
    m_strUser = user;
    if (m_strUser.IsEmpty()) {
        KVL::GetLogger().Error("no user name specified");
        return unknownAccount;
    }
    m_strFolder =
        KVL::CFile::CombinePath(m_strUser, m_pProgramConfig->GetPath("SpoolDir", Defaults::kSpoolFolder));
    // Only names of accounts reach the file system. The folder is taken before its
    // password is read and checked to be at its path after: the password checked is the
    // one of the folder held, never an old one let into an account made again meanwhile.
    if (!GetUsers().IsAccount(m_strUser)) {
        // The shortage a known name would meet, its folder held while its password is read,
        // so that it tells no one which names are accounts.
        errno = GetUsers().UnknownAccountError(2);
        return PasswordFailure(errno);
    }
    m_fdFolder = ::open(m_strFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_fdFolder < 0) {
        int err = errno;
        KVL::GetLogger().Error("account folder \"%s\" cannot be opened (error=%s)", m_strFolder.GetBuffer(),
                               KVL::DescribeErrno(err).c_str());
        errno = err;  // for the reply
        // No folder (or a link at its name) is no account; anything else is the server's failure.
        return err == ENOENT || err == ENOTDIR || err == ELOOP ? unknownAccount : unavailable;
    }
    // A password file that is there but cannot be read now is no reason to blame the client.
    errno = 0;
    if (!GetUsers().GetPassword(m_strUser, m_strPassword)) return PasswordFailure(errno);
    m_config.Load(KVL::CFile::CombinePath("config", m_strFolder));
    if (!IsFolderCurrent()) {
        KVL::GetLogger().Error("account \"%s\" was removed during the login", m_strUser.GetBuffer());
        return unknownAccount;
    }
    if (!PasswordMatches(m_strPassword, password)) return wrongPassword;

    if (client == nullptr || !client->IsLoopback()) {
        KVL::CString key;
        key.Format("%s.Enable", m_pszService);
        int enabledByDefault = m_pProgramConfig->GetInt("Global.Enable", 1);
        if (m_config.GetInt(key, enabledByDefault) == 0) {
            KVL::CList<KVL::CString> allowed;
            m_pProgramConfig->GetList("Global.Enable.ACL", allowed, "");
            KVL::CString address = client ? client->ToString() : KVL::CString();
            bool listed = false;
            for (int i = 0; i < allowed.GetCount() && !listed; ++i) listed = !address.IsEmpty() && allowed.GetAt(i) == address;
            if (!listed) return serviceDisabled;
        }
    }
    if (!OnLoaded()) {
        // Removed while the login waited (for the maildrop lock): as if never there.
        if (m_fdFolder >= 0 && !IsFolderCurrent()) return unknownAccount;
        KVL::GetLogger().Error("loading the account failed");
        return loadFailed;
    }
    return loaded;
}
