// The alias map, its validation, pre-resolution and recipient resolution.
#include "common/Aliases.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unordered_set>

#include "common/Address.h"
#include "common/Defaults.h"
#include "common/Users.h"
#include "kvl/CConfigFile.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {

bool HasAt(const KVL::CString& text) { return text.Find('@') >= 0; }

bool EqualNoCase(const KVL::CString& a, const KVL::CString& b) { return strcasecmp(a, b) == 0; }

bool HasWildcard(const char* text) { return std::strpbrk(text, "*?") != nullptr; }

bool HasUpperCase(const KVL::CString& text) {
    for (unsigned i = 0, n = text.GetLength(); i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text.GetBuffer()[i]);
        if (std::tolower(c) != c) return true;
    }
    return false;
}

// A target that holds "@" is one address as the SMTP server would take it, or the mark of
// an address that exists only to be refused.
bool IsAddressTarget(const KVL::CString& value) {
    return value.CompareNoCase("@bounce") == 0 || IsValidAddress(value);
}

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
    m_mapAwaiting.RemoveAll();
    m_mapPassing.RemoveAll();
    m_mapWaitingPatterns.RemoveAll();
    m_awaitLines.clear();
    return CAddressKeyedHash::OnBeforeRead();
}

bool CAliases::OnAfterRead() {
    m_mapRead.RemoveAll();
    m_awaitLines.clear();
    return true;
}

bool CAliases::SplitPair(const KVL::CString& text, KVL::CString& key, KVL::CString& value) const {
    if (!CAddressKeyedHash::SplitPair(text, key, value)) return false;
    key.MakeLower();
    return true;
}

bool CAliases::ValidatePair(KVL::CString& key, KVL::CString& value) {
    const KVL::CString written = value;
    bool accepted = CAddressKeyedHash::ValidatePair(key, value);
    if (accepted && HasAt(key)) {
        if (!IsLocal(key) || key[0] == '@') accepted = false;
    }
    if (accepted && EqualNoCase(key, value)) accepted = false;
    if (accepted && HasAt(value) && !IsAddressTarget(value)) {
        // The delivery agent would refuse it: mail for the key would bounce.
        KVL::GetLogger().Warning("\"%s\": line \"%s: %s\" skipped: its target is no valid address",
                                 m_strPath.GetBuffer(), key.GetBuffer(), value.GetBuffer());
        accepted = false;
    }
    KVL::CString waiting;
    if (accepted && !HasAt(value)) {
        // A local name: an alias read earlier stands for its target, and one read earlier
        // that waits for its account makes this one wait with it.
        KVL::CString earlier;
        m_mapAwaiting.Lookup(value, waiting);
        if (m_mapRead.Lookup(value, earlier)) value = earlier;
        accepted = !EqualNoCase(key, value) && IsAccount(value);
        // Refused only for want of the account: it may be made while this map is in use.
        if (waiting.IsEmpty() && !accepted && !EqualNoCase(key, value) && !HasAt(value) && IsValidAccountName(value))
            waiting = value;
    }
    if (EqualNoCase(key, waiting)) waiting = KVL::CString();
    KVL::CString first;
    if (m_mapAwaiting.Lookup(key, first)) TellOfAwaitedKey(key, written, first, accepted, !waiting.IsEmpty());
    else if (!waiting.IsEmpty()) {
        Await(key, waiting);
        m_awaitLines[std::string(key.GetBuffer(), key.GetLength())] = m_nReadLine;
    }
    if (!accepted) {
        ++m_nFaulty;
        return false;
    }
    ++m_nAccepted;
    m_mapRead.SetAt(key, value);
    return true;
}

void CAliases::TellOfAwaitedKey(const KVL::CString& key, const KVL::CString& value, const KVL::CString& account,
                                bool accepted, bool waits) const {
    auto first = m_awaitLines.find(std::string(key.GetBuffer(), key.GetLength()));
    int firstLine = first != m_awaitLines.end() ? first->second : 0;
    KVL::CLogger& log = KVL::GetLogger();
    if (accepted)
        log.Warning("\"%s\": line %d \"%s: %s\" counts only until the account %s is made: line %d names the key <%s> "
                    "already and counts from then on",
                    m_strPath.GetBuffer(), m_nReadLine, key.GetBuffer(), value.GetBuffer(), account.GetBuffer(),
                    firstLine, key.GetBuffer());
    else if (waits)
        log.Warning("\"%s\": line %d \"%s: %s\" skipped: line %d names the key <%s> already and counts once the "
                    "account %s is made",
                    m_strPath.GetBuffer(), m_nReadLine, key.GetBuffer(), value.GetBuffer(), firstLine, key.GetBuffer(),
                    account.GetBuffer());
}

void CAliases::CollectWalkKeys() const {
    m_walkKeys.clear();
    for (CIterator it = GetIterator(); it.HasNext(); it.Advance())
        if (HasWildcard(it.GetKey()) || HasUpperCase(it.GetKey())) m_walkKeys.push_back(it.GetKey());
    m_nWalkGeneration = GetGeneration();
}

bool CAliases::GetAlias(const char* name, KVL::CString& target) const {
    unsigned keyLength = 0;
    return GetAlias(name, target, keyLength);
}

bool CAliases::GetAlias(const char* name, KVL::CString& target, unsigned& keyLength) const {
    KVL::CString text = name ? name : "";
    KVL::CAutoLock lock(GetLockObject());
    if (Node* node = FindNode(text)) {
        target = node->value;
        keyLength = node->key.GetLength();
        return true;
    }
    // A name holding a wildcard matches no pattern.
    if (text.IsEmpty() || HasWildcard(text)) return false;
    // Keys removed since are skipped below; keys added make a new list.
    if (m_nWalkGeneration != GetGeneration()) CollectWalkKeys();
    // Every key that matches: the name's lower-case form, or one of the walk keys. The
    // longest wins; of equally long ones the first in the map's order.
    const Node* best = nullptr;
    auto consider = [&](const Node* node) {
        if (node == nullptr) return;
        if (best && (node->key.GetLength() < best->key.GetLength() ||
                     (node->key.GetLength() == best->key.GetLength() && !IsBefore(node, best))))
            return;
        if (KVL::MatchWildcardNoCase(text, node->key)) best = node;
    };
    KVL::CString lower = text;
    lower.MakeLower();
    if (!(lower == text)) consider(FindNode(lower));
    for (const KVL::CString& key : m_walkKeys) consider(FindNode(key));
    if (best == nullptr) return false;
    target = best->value;
    keyLength = best->key.GetLength();
    return true;
}

KVL::CString CAliases::Resolve(KVL::CString address) const {
    SAwaitedWalk walk;
    return ResolveStep(std::move(address), walk);
}

KVL::CString CAliases::ResolveStep(KVL::CString address, SAwaitedWalk& walk) const {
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
        if (Find(address, target, walk) || GetAlias(KVL::CString("*@") + domain, target) ||
            Find(local, target, walk))
            return target;
        return IsAccount(local) ? local : KVL::CString();
    }
    if (Find(address, target, walk)) return target;
    return IsAccount(address) ? address : KVL::CString();
}

void CAliases::Preresolve() {
    // The aliases are taken in the map's order, each followed to its end before the next,
    // against the map as it stands: the flattening the map always had, without walking
    // it again after every change.
    std::vector<KVL::CString> keys;
    {
        KVL::CAutoLock lock(GetLockObject());
        keys.reserve(static_cast<std::size_t>(GetCount()));
        for (CIterator it = GetIterator(); it.HasNext(); it.Advance()) keys.push_back(it.GetKey());
    }
    for (const KVL::CString& key : keys) Flatten(key);
}

void CAliases::Flatten(const KVL::CString& key) {
    // The targets met on the way, in lower case: meeting one again is a loop that never
    // ends (one back to the alias's own key or target ends it at once, as always).
    std::unordered_set<std::string> met;
    auto folded = [](const KVL::CString& text) {
        KVL::CString lower = text;
        lower.MakeLower();
        return std::string(lower.GetBuffer(), lower.GetLength());
    };
    for (;;) {
        KVL::CString value;
        {
            KVL::CAutoLock lock(GetLockObject());
            Node* node = FindNode(key);
            if (node == nullptr) return;
            value = node->value;
        }
        if (HasAt(value) && !IsLocal(value)) return;
        if (!HasAt(value) && IsAccount(value)) return;
        KVL::CString resolved;
        SAwaitedWalk walk;
        if (HasAt(value)) {
            met.insert(folded(value));
            resolved = ResolveStep(value, walk);
        }
        // A target that leads nowhere yet is followed again at each lookup until the file
        // is read again, and so is one that leads on only for now: an alias on its way
        // waits for its account.
        if (resolved.IsEmpty()) Await(key, value);
        else if (!walk.followed.empty()) Pass(key, value);
        KVL::CAutoLock lock(GetLockObject());
        if (resolved.IsEmpty() || EqualNoCase(resolved, key) || met.count(folded(resolved)) != 0) {
            RemoveKey(key);
            return;
        }
        SetAt(key, resolved);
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
    m_mapAwaiting.Swap(fresh.m_mapAwaiting);
    m_mapPassing.Swap(fresh.m_mapPassing);
    m_mapWaitingPatterns.Swap(fresh.m_mapWaitingPatterns);
}

void CAliases::Await(const KVL::CString& key, const KVL::CString& account) {
    // The first line of a key counts: a later one never replaces what it waits for.
    if (m_mapAwaiting.Contains(key)) return;
    m_mapAwaiting.SetAt(key, account);
    if (HasWildcard(key)) m_mapWaitingPatterns.SetAt(key, true);
}

void CAliases::Pass(const KVL::CString& key, const KVL::CString& target) {
    if (m_mapPassing.Contains(key)) return;
    m_mapPassing.SetAt(key, target);
    if (HasWildcard(key)) m_mapWaitingPatterns.SetAt(key, true);
}

bool CAliases::Find(const KVL::CString& name, KVL::CString& target, SAwaitedWalk& walk) const {
    if (GetAwaited(name, target, walk)) return true;
    unsigned keyLength = 0;
    bool found = GetAlias(name, target, keyLength);
    return GetAwaitedPattern(name, found ? keyLength : 0, target, walk) || found;
}

bool CAliases::GetAwaitedPattern(const KVL::CString& name, unsigned shortest, KVL::CString& target,
                                 SAwaitedWalk& walk) const {
    if (m_mapWaitingPatterns.GetCount() == 0 || HasWildcard(name)) return false;
    std::vector<KVL::CString> matching;
    {
        KVL::CAutoLock lock(&m_mapWaitingPatterns);
        for (auto it = m_mapWaitingPatterns.GetIterator(); it.HasNext(); it.Advance())
            if (it.GetKey().GetLength() >= shortest && KVL::MatchWildcardNoCase(name, it.GetKey()))
                matching.push_back(it.GetKey());
    }
    // The longest first, as the table's match is chosen.
    std::stable_sort(matching.begin(), matching.end(),
                     [](const KVL::CString& a, const KVL::CString& b) { return a.GetLength() > b.GetLength(); });
    for (const KVL::CString& key : matching)
        if (GetAwaited(key, target, walk)) return true;
    return false;
}

bool CAliases::GetAwaited(const KVL::CString& name, KVL::CString& target, SAwaitedWalk& walk) const {
    // Most maps wait for nothing: no key is hashed for them.
    if (m_mapAwaiting.GetCount() == 0 && m_mapPassing.GetCount() == 0) return false;
    KVL::CString waiting, passing, found;
    bool waits = m_mapAwaiting.Lookup(name, waiting);
    if (!m_mapPassing.Lookup(name, passing) && !waits) return false;
    // Each is followed once: a chain that comes back to one leads nowhere.
    for (const KVL::CString& done : walk.followed)
        if (done == name) return false;
    walk.followed.push_back(name);
    if (waits) {
        // A local address is followed to its end, through the aliases that wait as well,
        // as the flattening would follow it now.
        found = HasAt(waiting) ? ResolveStep(waiting, walk) : IsAccount(waiting) ? waiting : KVL::CString();
        walk.reached = walk.reached || !found.IsEmpty();
    }
    if (found.IsEmpty() && !passing.IsEmpty()) {
        // Its flattened target stands until an alias on its way reaches its account.
        bool reachedBefore = walk.reached;
        walk.reached = false;
        found = ResolveStep(passing, walk);
        if (!walk.reached) found = KVL::CString();
        walk.reached = walk.reached || reachedBefore;
    }
    if (found.IsEmpty()) return false;
    target = found;
    return true;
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
    // Only the table changes: path, lines and counts stay those of the last load. What the
    // flattening dropped for a missing account waits for it beside what the load left.
    Swap(fresh);
    for (auto it = fresh.m_mapAwaiting.GetIterator(); it.HasNext(); it.Advance()) Await(it.GetKey(), it.GetValue());
    for (auto it = fresh.m_mapPassing.GetIterator(); it.HasNext(); it.Advance()) Pass(it.GetKey(), it.GetValue());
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

KVL::CString GetLocalMailbox(const char* address) {
    if (address == nullptr || *address == 0 || !IsLocalAddress(address)) return KVL::CString();
    KVL::CString lowered(address);
    lowered.MakeLower();
    KVL::CString target = ResolveRecipient(lowered);
    return target.CompareNoCase("@bounce") == 0 ? KVL::CString() : target;
}

bool IsLocalMailbox(const char* address) { return !GetLocalMailbox(address).IsEmpty(); }
