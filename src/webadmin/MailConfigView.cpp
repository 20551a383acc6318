// Loading the mail configuration for a page and the rules a change must keep.
#include "webadmin/MailConfigView.h"

#include <cstdlib>
#include <string_view>
#include <strings.h>

#include "common/Address.h"
#include "common/AddressKeyedHash.h"
#include "common/Aliases.h"
#include "common/Defaults.h"
#include "common/Domains.h"
#include "common/Users.h"
#include "kvl/CConfigFile.h"
#include "kvl/CFile.h"
#include "webadmin/Cgi.h"

namespace {

// Empty when the configuration directory variable is unset or empty, which makes every load that
// uses it fail.
std::string ConfigPath(const char* fileName) {
    const char* folder = std::getenv(Defaults::kConfigDirVariable);
    if (folder == nullptr || *folder == 0) return std::string();
    return JoinPath(folder, fileName);
}

bool EqualNoCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// A key or target that stays one pair of one line of the file, as the servers read it.
bool IsOneLineValue(const std::string& text) {
    // One to 320 bytes with no control byte. '#' would begin a comment as ReadPair reads a line,
    // and ':', '"', '\' and the blank are refused as well.
    if (text.empty() || text.size() > 320 || HasControlBytes(text)) return false;
    return text.find_first_of("#:\"\\ ") == std::string::npos;
}

}  // namespace

bool LoadConfigMap(const char* fileName) {
    std::string path = ConfigPath(fileName);
    if (path.empty() || !KVL::GetConfig().Load(path.c_str())) return false;
    // The prefix from the configuration, with the built-in text as fallback, becomes the head's
    // title prefix once the map is loaded.
    SetTitlePrefix(KVL::GetConfig().GetString("Html.Title.Prefix", "Kestrom Pellumar 4.0 WebInterface").GetBuffer());
    return true;
}

std::string GetSpoolDir() { return KVL::GetConfig().GetPath("SpoolDir", Defaults::kSpoolFolder).GetBuffer(); }

bool CWebAccounts::Load() { return GetUsers().Load(GetSpoolDir().c_str()); }

bool CWebAccounts::Lookup(const std::string& name) { return GetUsers().IsAccount(name.c_str()); }

bool CWebDomains::Load() { return LoadDomains(); }

bool CWebDomains::IsLocalDomain(const std::string& domain) {
    // An empty domain is never local. Find returns an index, and any index from 0 up means found.
    return !domain.empty() && GetLocalDomains().Find(domain.c_str()) >= 0;
}

std::vector<std::string> CWebDomains::GetAll() {
    std::vector<std::string> domains;
    CDomains& list = GetLocalDomains();
    // The shared list is held locked while its names are copied out, so the caller gets a snapshot
    // it can use without the lock.
    KVL::CAutoLock lock(list);
    for (int i = 0; i < list.GetCount(); ++i) domains.push_back(list.GetAt(i).GetBuffer());
    return domains;
}

bool CAliasFileMap::ReadPair(const std::string& line, std::string& key, std::string& value) const {
    // Trimmed, then the comment cut off, as the servers' reader takes a line.
    KVL::CString trimmed(line.c_str());
    trimmed.Trim();
    std::string_view text(trimmed.GetBuffer(), trimmed.GetLength());
    KVL::CString readKey, readValue;
    // Only the text before the first '#' is parsed. The key is lowered as the servers store keys,
    // and a pair with an empty key or value counts as unreadable.
    if (!ReadAddressKeyedLine(text.substr(0, text.find('#')), readKey, readValue)) return false;
    readKey.MakeLower();
    key.assign(readKey.GetBuffer(), readKey.GetLength());
    value.assign(readValue.GetBuffer(), readValue.GetLength());
    return !key.empty() && !value.empty();
}

bool CWebAliases::Load() {
    std::string path = ConfigPath("aliases");
    // Three loads in order: the raw file, the resolved pairs and the shared alias view. The first
    // failure returns false, leaving the later ones unloaded.
    if (path.empty() || !m_file.Load(path.c_str())) return false;
    // The pairs in force are those the servers take: validated, then followed to their end.
    if (!m_resolved.LoadResolved(path.c_str())) return false;
    return GetAliases().Load(path.c_str());
}

std::vector<std::pair<std::string, std::string>> CWebAliases::GetPairs() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    CAliases& view = GetAliases();
    for (auto it = view.GetIterator(); it.HasNext(); it.Advance()) {
        std::string key = it.GetKey().GetBuffer(), target;
        // The target as written in the file is preferred; the view's value is used only when the
        // file holds no line for the key.
        if (!m_file.Lookup(key, target)) target = it.GetValue().GetBuffer();
        pairs.emplace_back(key, target);
    }
    return pairs;
}

bool CWebAliases::Lookup(const std::string& address, std::string& target) const {
    KVL::CString value;
    if (!GetAliases().Lookup(KVL::CString(address.c_str()), value)) return false;
    if (!m_file.Lookup(address, target)) target = value.GetBuffer();
    return true;
}

void CWebAliases::SetAt(const std::string& address, const std::string& target) {
    // The shared view and the file text are updated; the resolved final targets are not touched
    // here.
    GetAliases().SetAt(address.c_str(), target.c_str());
    m_file.SetAt(address, target);
}

bool CWebAliases::RemoveKey(const std::string& address) {
    KVL::CString key(address.c_str()), value;
    // An address absent from the shared view returns false without touching the file or the
    // resolved map. Otherwise it is removed from all three.
    if (!GetAliases().Lookup(key, value)) return false;
    GetAliases().RemoveKey(key);
    m_file.RemoveKey(address);
    m_resolved.RemoveKey(key);
    return true;
}

std::string CWebAliases::FinalTarget(const std::string& address) const {
    KVL::CString key(address.c_str()), target;
    // An unknown address gives an empty string.
    key.MakeLower();  // the keys are held in lower case
    return m_resolved.Lookup(key, target) ? target.GetBuffer() : std::string();
}

bool IsValidAliasAddress(const std::string& address) {
    if (!IsOneLineValue(address) || address.find('@') == std::string::npos) return false;
    if (address.compare(0, 2, "*@") == 0) return IsValidAddress(("x" + address.substr(1)).c_str());
    return IsValidAddress(address.c_str());
}

bool IsValidAliasKey(const std::string& key) {
    // A key without '@' is taken as a bare local name and only needs the one-line and address
    // checks.
    if (key.find('@') != std::string::npos) return IsValidAliasAddress(key);
    return IsOneLineValue(key) && IsValidAddress(key.c_str());
}

bool IsValidTarget(const std::string& target) {
    if (!IsOneLineValue(target) || !IsValidAddress(target.c_str())) return false;
    // A target without '@' must in addition be a valid account name.
    return target.find('@') != std::string::npos || IsValidAccountName(target.c_str());
}

std::string DomainOf(const std::string& address) {
    std::size_t at = address.find('@');
    // The domain is everything after the first '@': "a@b@c" gives "b@c", and a name without '@'
    // gives an empty string.
    return at == std::string::npos ? std::string() : address.substr(at + 1);
}

bool IsAddressInDomain(const std::string& address, const std::string& domain) {
    return address.find('@') != std::string::npos && EqualNoCase(DomainOf(address), domain);
}
