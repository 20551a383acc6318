// The alias map, its validation, pre-resolution and recipient resolution.
#include "common/Aliases.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/Address.h"
#include "common/Defaults.h"
#include "common/Users.h"
#include "kvl/CConfigFile.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {

bool HasAt(const KVL::CString& text) { return text.Find('@') >= 0; }

bool EqualNoCase(const KVL::CString& a, const KVL::CString& b) { return strcasecmp(a, b) == 0; }

}  // namespace

CAliases::~CAliases() = default;

CAliases& GetAliases() {
    static CAliases aliases;
    return aliases;
}

bool CAliases::IsAccount(const KVL::CString& name) const { return GetUsers().IsAccount(name); }

bool CAliases::IsLocal(const KVL::CString& address) const { return IsLocalAddress(address); }

bool CAliases::OnBeforeRead() {
    m_nAccepted = 0;
    m_nFaulty = 0;
    m_mapRead.RemoveAll();
    return true;
}

bool CAliases::OnAfterRead() {
    m_mapRead.RemoveAll();
    return true;
}

bool CAliases::ValidatePair(KVL::CString& key, KVL::CString& value) {
    key.MakeLower();
    bool accepted = true;
    if (HasAt(key)) {
        if (!IsLocal(key) || key[0] == '@') accepted = false;
    }
    if (accepted && EqualNoCase(key, value)) accepted = false;
    if (accepted && !HasAt(value)) {
        // A local name: an alias read earlier stands for its target.
        KVL::CString earlier;
        if (m_mapRead.Lookup(value, earlier)) value = earlier;
        accepted = IsAccount(value) && !EqualNoCase(key, value);
    }
    if (!accepted) {
        ++m_nFaulty;
        return false;
    }
    ++m_nAccepted;
    m_mapRead.SetAt(key, value);
    return true;
}

bool CAliases::GetAlias(const char* name, KVL::CString& target) const {
    KVL::CString text = name ? name : "";
    KVL::CAutoLock lock(GetLockObject());
    if (Node* node = FindNode(text)) {
        target = node->value;
        return true;
    }
    if (text.IsEmpty()) return false;
    const Node* best = nullptr;
    for (CIterator it = GetIterator(); it.HasNext(); it.Advance()) {
        const Node* node = it.GetNode();
        if (best && node->key.GetLength() <= best->key.GetLength()) continue;
        if (KVL::MatchWildcardNoCase(text, node->key)) best = node;
    }
    if (best == nullptr) return false;
    target = best->value;
    return true;
}

KVL::CString CAliases::Resolve(KVL::CString address) const {
    // Alias keys and account names are held in lower case: a local part is matched
    // without regard to case, as the delivery agent delivers it.
    address.MakeLower();
    char delimiter = GetLocalPartDelimiter();
    int at = address.Find('@');
    KVL::CString local = at < 0 ? address : address.Left(static_cast<unsigned>(at));
    KVL::CString domain = at < 0 ? KVL::CString() : address.Mid(static_cast<unsigned>(at + 1));
    int cut = local.Find(delimiter);
    if (!local.IsEmpty() && cut >= 0) {
        local = local.Left(static_cast<unsigned>(cut));
        address = domain.IsEmpty() ? local : local + "@" + domain;
    }
    KVL::CString target;
    if (!domain.IsEmpty()) {
        if (GetAlias(address, target) || GetAlias(KVL::CString("*@") + domain, target) || GetAlias(local, target))
            return target;
        return IsAccount(local) ? local : KVL::CString();
    }
    if (GetAlias(address, target)) return target;
    return IsAccount(address) ? address : KVL::CString();
}

void CAliases::Preresolve() {
    // Every change ends the walk and starts it over; the budget only guards against a
    // pattern set that keeps rewriting itself.
    long budget = 10L * (GetCount() + 1) * (GetCount() + 1);
    for (;;) {
        KVL::CString key, value;
        bool remove = false, change = false;
        for (CIterator it = GetIterator(); it.HasNext(); it.Advance()) {
            key = it.GetKey();
            value = it.GetValue();
            if (HasAt(value)) {
                if (!IsLocal(value)) continue;
                KVL::CString resolved = Resolve(value);
                if (resolved.IsEmpty() || EqualNoCase(resolved, key) || EqualNoCase(resolved, value)) {
                    remove = true;
                } else {
                    value = resolved;
                    change = true;
                }
            } else if (!IsAccount(value)) {
                remove = true;
            }
            if (remove || change) break;  // the iterator must not outlive the change
        }
        if (!remove && !change) return;
        if (--budget < 0) {
            KVL::GetLogger().Warning("preresolving aliases did not come to an end, some stay unresolved");
            return;
        }
        KVL::CAutoLock lock(GetLockObject());
        if (remove) RemoveKey(key);
        else SetAt(key, value);
    }
}

void CAliases::TakeOver(CAliases& fresh) {
    KVL::CAutoLock linesLock(m_lstLines);
    m_lstLines = fresh.m_lstLines;
    Swap(fresh);
    m_strPath = fresh.m_strPath;
    m_stampFile = fresh.m_stampFile;
    m_timeFile = fresh.m_timeFile;
    m_bLoaded = fresh.m_bLoaded.load();
    m_bModified = false;
    m_nAccepted = fresh.m_nAccepted;
    m_nFaulty = fresh.m_nFaulty;
}

bool CAliases::LoadResolved(const char* path) {
    CAliases fresh;
    if (!fresh.Load(path)) return false;
    fresh.Preresolve();
    TakeOver(fresh);
    return true;
}

void CAliases::PreresolveInPlace() {
    CAliases fresh;
    {
        KVL::CAutoLock lock(GetLockObject());
        for (CIterator it = GetIterator(); it.HasNext(); it.Advance()) fresh.SetAt(it.GetKey(), it.GetValue());
    }
    fresh.Preresolve();
    // Only the table changes: path, lines and counts stay those of the last load.
    Swap(fresh);
}

bool LoadAliases() {
    const char* folder = std::getenv(Defaults::kConfigDirVariable);
    if (folder == nullptr) return false;
    return GetAliases().LoadResolved(KVL::CFile::CombinePath("aliases", folder));
}

bool GetAlias(const char* name, KVL::CString& target) { return GetAliases().GetAlias(name, target); }

void PreresolveAliases() { GetAliases().PreresolveInPlace(); }

char GetLocalPartDelimiter() {
    KVL::CString value = KVL::GetConfig().GetString("LocalPart.Delimiter", "");
    return value.IsEmpty() ? '+' : value[0];
}

bool HasLocalPartDelimiter(const char* name) { return name != nullptr && std::strchr(name, GetLocalPartDelimiter()); }

void ResolveRecipient(KVL::CString address, KVL::CString& target) { target = GetAliases().Resolve(address); }

KVL::CString ResolveRecipient(const char* address) { return GetAliases().Resolve(address ? address : ""); }
