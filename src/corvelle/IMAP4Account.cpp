// The pool of logged-in accounts and each account's subscriptions.
#include "corvelle/IMAP4Account.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <string>
#include <vector>

#include "corvelle/IMAP4Failure.h"
#include "corvelle/IMAP4MailboxState.h"
#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {

// Login name -> account. The lock also guards every reference count change that can
// free an account, so a lookup never hands out an account being freed.
std::recursive_mutex g_lockAccounts;
std::map<std::string, CIMAP4Account*>& Accounts() {
    static auto* accounts = new std::map<std::string, CIMAP4Account*>;
    return *accounts;
}

// Held shared while the hook runs, so that it is never replaced under a running call.
std::shared_mutex g_lockHook;
std::function<void(const char*)>& PoolHook() {
    static auto* hook = new std::function<void(const char*)>;
    return *hook;
}

void CallPoolHook(const std::string& user) {
    std::shared_lock<std::shared_mutex> lock(g_lockHook);
    if (PoolHook()) PoolHook()(user.c_str());
}

}  // namespace

CIMAP4Account::CIMAP4Account(const char* user)
    : CAccount("IMAP4"), m_nRefCount(0), m_nDebugLogging(KVL::GetConfig().GetInt("DebugLogging", 0)) {
    m_strUser = user;
    if (m_nDebugLogging > 3) KVL::GetLogger().Log(7, "CIMAP4Account::CIMAP4Account(): %p", static_cast<void*>(this));
}

CIMAP4Account::~CIMAP4Account() {
    if (m_nDebugLogging > 3) KVL::GetLogger().Log(7, "CIMAP4Account::~CIMAP4Account(): %p", static_cast<void*>(this));
}

CIMAP4Account* CIMAP4Account::Acquire(const KVL::CString& user, const KVL::CString& password, KVL::IIPAddress* peer,
                                      int& error) {
    int debug = KVL::GetConfig().GetInt("DebugLogging", 0);
    error = loaded;
    if (user.IsEmpty()) {
        error = unknownAccount;
        return nullptr;
    }
    const char* name = user.GetBuffer();
    std::unique_lock<std::recursive_mutex> lock(g_lockAccounts);
    auto it = Accounts().find(std::string(name, user.GetLength()));
    if (it != Accounts().end() && !it->second->IsCurrent()) {
        // The account was removed (and maybe made again) since it was pooled: its sessions
        // keep it until they end, finding it gone; a new login gets the account there now.
        if (debug > 2) KVL::GetLogger().Info("pooled account \"%s\" is gone", name);
        Accounts().erase(it);
        it = Accounts().end();
    }
    if (it != Accounts().end()) {
        // The user database decides on every login: a changed password or a disabled
        // account takes effect at once, whoever else is logged in.
        CAccount check("IMAP4");
        int result = check.Load(user, password, peer);
        if (result != loaded) {
            error = result;
            return nullptr;
        }
        CIMAP4Account* account = it->second;
        if (account->GetLock().IsAccountFolder(check.GetFolderHandle())) {
            ++account->m_nRefCount;
            if (debug > 2) KVL::GetLogger().Info("reusing pooled account \"%s\" at %p", name, static_cast<void*>(account));
            return account;
        }
        // Removed and made again since the look above: the login is for the account there now.
        Accounts().erase(it);
    }
    auto* account = new CIMAP4Account(name);
    int result = account->Load(user, password, peer);
    if (result != loaded) {
        int err = errno;
        error = result;
        account->Unload();
        delete account;
        errno = err;
        return nullptr;
    }
    if (debug > 2) KVL::GetLogger().Info("creating pooled account \"%s\" at %p", name, static_cast<void*>(account));
    account->m_nRefCount = 1;
    Accounts()[name] = account;
    lock.unlock();
    CallPoolHook(name);
    return account;
}

CIMAP4Account* CIMAP4Account::FindPooled(const char* user) {
    if (user == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(g_lockAccounts);
    auto it = Accounts().find(user);
    if (it == Accounts().end()) return nullptr;
    ++it->second->m_nRefCount;
    return it->second;
}

void CIMAP4Account::AddRef() {
    std::lock_guard<std::recursive_mutex> lock(g_lockAccounts);
    ++m_nRefCount;
}

void CIMAP4Account::Release() {
    if (m_nDebugLogging > 2)
        KVL::GetLogger().Info("dereferencing pooled account \"%s\" at %p", m_strUser.GetBuffer(), static_cast<void*>(this));
    std::string user;
    {
        std::lock_guard<std::recursive_mutex> lock(g_lockAccounts);
        if (--m_nRefCount >= 1) return;
        if (m_nDebugLogging > 2)
            KVL::GetLogger().Info("freeing pooled account \"%s\" at %p", m_strUser.GetBuffer(), static_cast<void*>(this));
        user = m_strUser.GetBuffer();
        auto it = Accounts().find(user);
        if (it != Accounts().end() && it->second == this) Accounts().erase(it);
        Unload();
        delete this;
    }
    CallPoolHook(user);
}

bool CIMAP4Account::IsPooled(const char* user) {
    std::lock_guard<std::recursive_mutex> lock(g_lockAccounts);
    return user != nullptr && Accounts().count(user) != 0;
}

std::vector<std::string> CIMAP4Account::GetPooledUsers() {
    std::lock_guard<std::recursive_mutex> lock(g_lockAccounts);
    std::vector<std::string> users;
    for (const auto& entry : Accounts()) users.push_back(entry.first);
    return users;
}

void CIMAP4Account::SetPoolHook(std::function<void(const char*)> hook) {
    std::unique_lock<std::shared_mutex> lock(g_lockHook);
    PoolHook() = std::move(hook);
}

void CIMAP4Account::FreePool() {
    std::lock_guard<std::recursive_mutex> lock(g_lockAccounts);
    for (auto& entry : Accounts()) {
        entry.second->Unload();
        delete entry.second;
    }
    Accounts().clear();
}

int CIMAP4Account::GetPoolCount() {
    std::lock_guard<std::recursive_mutex> lock(g_lockAccounts);
    return static_cast<int>(Accounts().size());
}

KVL::CString CIMAP4Account::GetConfigPath() const { return KVL::CFile::CombinePath("config", GetFolder()); }

bool CIMAP4Account::OnLoaded() {
    // The account is the folder there at login; a login of an account that has its files
    // takes no lock, so a delivery in progress holds it up no more than it holds a reader.
    // A false return leaves the reason in errno.
    m_pLock = std::make_unique<CAccountLock>(GetFolder());
    if (!m_pLock->Identify()) {
        KVL::GetLogger().Error("account folder \"%s\" cannot be opened (error=%s)", GetFolder().GetBuffer(),
                               KVL::DescribeErrno(errno).c_str());
        return false;
    }
    // The account is the folder whose password was checked, not one made under its name
    // since; the lock holds it from here on.
    if (!m_pLock->IsAccountFolder(GetFolderHandle())) {
        KVL::GetLogger().Error("account \"%s\" was removed during the login", GetUserName().GetBuffer());
        return false;
    }
    ReleaseFolder();
    KVL::CString placeholder = KVL::CFile::CombinePath("INBOX", GetFolder());
    m_strSubscriptionsPath = KVL::CFile::CombinePath("subscriptions", GetFolder());
    struct stat st {};
    bool placed = ::lstat(placeholder, &st) == 0;
    bool subscribed = ::lstat(m_strSubscriptionsPath, &st) == 0 || errno != ENOENT;
    if (placed && subscribed) return true;
    KVL::CAutoLock held(*m_pLock);
    if (!held.IsLocked()) {
        KVL::GetLogger().Error("account folder \"%s\" cannot be locked (error=%s)", GetFolder().GetBuffer(),
                               KVL::DescribeErrno(errno).c_str());
        return false;
    }
    if (!KVL::CDirectory::Create(placeholder) && errno != EEXIST) {
        KVL::GetLogger().Error("folder \"%s\" cannot be made: %s", placeholder.GetBuffer(),
                               KVL::DescribeErrno(errno).c_str());
        return false;
    }
    if (::lstat(m_strSubscriptionsPath, &st) != 0 && errno == ENOENT) ConvertSubscriptions();
    return true;
}

unsigned CIMAP4Account::TakeUIDValidity() {
    // Two high marks: the account's, and the spool's, which outlives the account, so that
    // an account removed and made again (within the same second, or after the clock went
    // back) never gives its mailboxes an old UIDVALIDITY.
    KVL::CString path = GetConfigPath();
    KVL::CAutoLock held(GetLock());
    if (!held.IsLocked()) return 0;
    KVL::CConfigFile config;
    if (!LoadStateFile(config, path)) return 0;
    unsigned last = std::max(ReadStateNumber(config, kUIDValidityHighKey), ReadStateNumber(config, "UIDValidity"));
    KVL::CString spool = KVL::CFile::FolderOf(GetFolder());
    unsigned value = TakeSpoolUIDValidity(spool, last);
    if (value == 0) {
        // The spool's mark is out of reach (its failure logged): the account's own mark
        // still keeps this account's mailboxes apart, so they open all the same.
        value = NextUIDValidity(last);
        KVL::GetLogger().Error("UIDVALIDITY %u for account <%s> taken without the mark \"%s\" of the spool: an account "
                               "removed and made again may see an old UIDVALIDITY",
                               value, GetUserName().GetBuffer(),
                               KVL::CFile::CombinePath(kSpoolUIDValidityFile, spool).GetBuffer());
    }
    KVL::CString text;
    text.Format("%u", value);
    config.SetString(kUIDValidityHighKey, text);
    if (!SaveStateFile(config, path)) return 0;
    return value;
}

// ---- subscriptions ---------------------------------------------------------------------

void CIMAP4Account::ConvertSubscriptions() {
    // Built once from the older config key (under the account lock OnLoaded holds); the
    // key itself stays in the file.
    try {
        KVL::CString configPath = GetConfigPath();
        KVL::CConfigFile config;
        config.Load(configPath);
        KVL::CList<KVL::CString> names;
        config.GetList("Subscribed", names, "");
        m_lstSubscriptions.RemoveAll();
        for (int i = 0; i < names.GetCount(); ++i) {
            KVL::CString name = names.GetAt(i);
            name.Trim();
            if (!name.IsEmpty()) m_lstSubscriptions.AddTail(name);
        }
        if (!m_lstSubscriptions.Save(m_strSubscriptionsPath))
            KVL::GetLogger().Error("failed to save converted subscription-list: %s", m_strSubscriptionsPath.GetBuffer());
    } catch (const KVL::CException&) {
        KVL::GetLogger().Error("failed to convert subscription-list: %s", m_strSubscriptionsPath.GetBuffer());
    }
}

bool CIMAP4Account::LoadSubscriptions() {
    struct stat st {};
    if (::lstat(m_strSubscriptionsPath, &st) != 0) {
        m_lstSubscriptions.RemoveAll();
        return errno == ENOENT;
    }
    errno = 0;
    if (m_lstSubscriptions.Load(m_strSubscriptionsPath)) return true;
    if (errno == 0) errno = EIO;
    KVL::GetLogger().Error("failed to load subscription-list: %s", m_strSubscriptionsPath.GetBuffer());
    return false;
}

bool CIMAP4Account::SaveSubscriptions() {
    bool saved = false;
    errno = 0;
    try {
        saved = m_lstSubscriptions.Save(m_strSubscriptionsPath);
    } catch (const KVL::CFileException& e) {
        errno = SystemErrorOf(e);
    }
    if (saved) return true;
    if (errno == 0) errno = EIO;
    KVL::GetLogger().Error("failed to save subscription-list: %s", m_strSubscriptionsPath.GetBuffer());
    return false;
}

bool CIMAP4Account::Subscribe(const char* name) {
    if (name == nullptr || *name == 0) {
        errno = EINVAL;
        return false;
    }
    KVL::CAutoLock held(GetLock());
    if (!held.IsLocked() || !LoadSubscriptions()) return false;
    KVL::CString entry = EscapeSubscriptionName(CanonicalName(name));
    if (m_lstSubscriptions.Contains(entry)) return true;
    m_lstSubscriptions.AddTail(entry);
    return SaveSubscriptions();
}

bool CIMAP4Account::Unsubscribe(const char* name) {
    if (name == nullptr || *name == 0) {
        errno = ENOENT;
        return false;
    }
    KVL::CAutoLock held(GetLock());
    if (!held.IsLocked() || !LoadSubscriptions()) return false;
    KVL::CString entry = EscapeSubscriptionName(CanonicalName(name));
    if (!m_lstSubscriptions.Contains(entry)) {
        errno = ENOENT;
        return false;
    }
    m_lstSubscriptions.Remove(entry);
    return SaveSubscriptions();
}

bool CIMAP4Account::ListSubscriptions(const char* pattern, KVL::CString& output) {
    KVL::CAutoLock held(GetLock());
    if (!held.IsLocked() || !LoadSubscriptions()) return false;
    KVL::CList<KVL::CString> entries;
    {
        KVL::CAutoLock listLock(m_lstSubscriptions);
        entries = m_lstSubscriptions;
    }
    const char* match = pattern ? pattern : "";
    std::vector<std::string> names;
    for (int i = 0; i < entries.GetCount(); ++i) names.emplace_back(UnescapeSubscriptionName(entries.GetAt(i)).GetBuffer());
    std::set<std::string> listed;
    auto add = [&](const std::string& name, bool selectable) {
        if (!listed.insert(name).second) return;
        KVL::CString line;
        line.Format("* LSUB (%s) \"/\" \"%s\"\r\n", selectable ? "" : "\\Noselect", QuoteMailboxName(name.c_str()).GetBuffer());
        output += line;
    };
    for (const std::string& name : names) {
        if (name.empty() || !MatchMailboxPattern(name.c_str(), match)) continue;
        KVL::CString folder;
        add(name, GetMailboxFolder(name.c_str(), folder) && IsFolder(folder));
    }
    // A "%" that stops above a subscribed mailbox lists the parent it reaches, \Noselect
    // as it is not subscribed itself (RFC 3501, 6.3.9).
    for (const std::string& name : names) {
        if (name.empty() || MatchMailboxPattern(name.c_str(), match)) continue;
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            std::string parent = name.substr(0, slash);
            if (!parent.empty() && MatchMailboxPattern(parent.c_str(), match)) add(parent, false);
        }
    }
    return true;
}
