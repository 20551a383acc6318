// Local and backup domain lists, backup aliases, and the address tests over them.
#include "common/Domains.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "common/Address.h"
#include "common/AddressLine.h"
#include "kvl/CLogger.h"
#include "kvl/CFile.h"

namespace {

// The file name combined with $MAILCONFIGDIR; false when the variable is not set.
bool ConfigPath(const char* name, KVL::CString& path) {
    const char* folder = std::getenv("MAILCONFIGDIR");
    // An empty variable counts the same as an unset one.
    if (folder == nullptr || *folder == 0) return false;
    path = KVL::CFile::CombinePath(name, folder);
    return true;
}

}  // namespace

CDomains::~CDomains() = default;

// For example, after = 2 starts the comparison at index 3, and the default of -1 compares every
// entry. A non-null name is matched with strcasecmp.
int CDomains::Find(const char* name, int after) const {
    KVL::CStringList::CIterator it(this);
    for (int i = 0; it.HasNext(); ++i, it.Advance()) {
        if (i <= after) continue;
        const KVL::CString& entry = it.Current();
        if (name == nullptr ? entry.IsEmpty() : strcasecmp(entry, name) == 0) return i;
    }
    return -1;
}

CBackupAliases::CBackupAliases() : m_lstCoveredDomains(false) {}

CBackupAliases::~CBackupAliases() = default;

bool CBackupAliases::ValidateEntry(KVL::CString& entry) {
    // An entry is the address it names, as the SMTP server reads the recipient
    // ("\"o'neil\"@x" and "<o'neil@x>" are o'neil@x); one that names none or several is no
    // entry.
    KVL::CString address;
    if (!ReadAddressLine(std::string_view(entry.GetBuffer(), entry.GetLength()), address)) {
        KVL::GetLogger().Warning("\"%s\": entry \"%s\" skipped: it names no single address", m_strPath.GetBuffer(),
                                 entry.GetBuffer());
        return false;
    }
    entry = address;
    const char* at = std::strchr(entry, '@');
    // An address without '@' is dropped without a warning.
    if (entry.IsEmpty() || at == nullptr) return false;
    // The recorded domain keeps its spelling from backupdomains, which is the form OnAfterLoad
    // looks up.
    KVL::CStringList::CIterator it(GetBackupDomains());
    for (; it.HasNext(); it.Advance()) {
        const KVL::CString& domain = it.Current();
        if (strcasecmp(domain, at + 1) != 0) continue;
        if (!m_lstCoveredDomains.Contains(domain)) m_lstCoveredDomains.AddTail(domain);
        return true;
    }
    return false;
}

bool CBackupAliases::OnBeforeLoad() {
    // Cleared so that a reload counts coverage from nothing.
    m_lstCoveredDomains.RemoveAll();
    return true;
}

bool CBackupAliases::OnAfterLoad() {
    // Lock order: backup aliases, then backup domains.
    KVL::CAutoLock lock(this);
    KVL::CStringList::CIterator it(GetBackupDomains());
    for (; it.HasNext(); it.Advance()) {
        const KVL::CString& domain = it.Current();
        if (!domain.IsEmpty() && !m_lstCoveredDomains.Contains(domain)) AddTail("*@" + domain);
    }
    return true;
}

CDomains& GetLocalDomains() {
    // Each list is a function-local static, built at its first call and shared by every caller.
    static CDomains domains;
    return domains;
}

CDomains& GetBackupDomains() {
    static CDomains domains;
    return domains;
}

CBackupAliases& GetBackupAliases() {
    static CBackupAliases aliases;
    return aliases;
}

bool LoadDomains() {
    KVL::CString path;
    return ConfigPath("domains", path) && GetLocalDomains().Load(path);
}

bool LoadBackupDomains() {
    KVL::CString path;
    return ConfigPath("backupdomains", path) && GetBackupDomains().LoadOrEmpty(path);
}

bool LoadBackupAliases() {
    KVL::CString path;
    if (!ConfigPath("backupaliases", path)) return false;
    CBackupAliases& aliases = GetBackupAliases();
    // On failure the catch-alls are added directly; the friend declaration allows the call to the
    // protected OnAfterLoad.
    if (aliases.LoadOrEmpty(path)) return true;
    aliases.OnAfterLoad();
    return false;
}

// ---- address tests over the lists -------------------------------------------------------

bool IsLocalAddress(const char* address) {
    if (address == nullptr) return false;
    const char* at = std::strchr(address, '@');
    // A bare name such as "postmaster" counts as local whenever it is non-empty.
    if (at == nullptr) return *address != 0;
    return GetLocalDomains().Find(at + 1) >= 0;
}

bool IsBackupDomain(const char* address) {
    if (address == nullptr) return false;
    const char* at = std::strchr(address, '@');
    // An address without '@' is never at a backup domain.
    return at != nullptr && GetBackupDomains().Find(at + 1) >= 0;
}

bool IsBackupAlias(const KVL::CString& address) {
    if (address.IsEmpty()) return false;
    KVL::CStringList::CIterator it(GetBackupAliases());
    for (; it.HasNext(); it.Advance())
        if (KVL::MatchWildcardNoCase(address, it.Current())) return true;
    return false;
}
