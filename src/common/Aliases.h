// The alias file "aliases" of the configuration folder, its validation, the flattening of
// alias chains (pre-resolution) and the resolution of one recipient to its local target.
#pragma once
#include <string>
#include <unordered_map>
#include <vector>

#include "common/AddressKeyedHash.h"

// Key (lower case: a local name, an address in a local domain, or a wildcard pattern
// such as the catch-all "*@domain") -> target (an account, any address, or "@bounce").
class CAliases : public CAddressKeyedHash {
public:
    CAliases() = default;
    ~CAliases() override;

    // The target of a name: its own entry, else the longest key that matches it as a
    // pattern ignoring case, the first in the map's order of equally long ones; false when
    // none matches.
    bool GetAlias(const char* name, KVL::CString& target) const;
    // The final local target of an address through this map (see ResolveRecipient).
    KVL::CString Resolve(KVL::CString address) const;
    // Flattens this map: local targets are followed to their end; aliases that lead
    // nowhere, back to themselves or into a loop are dropped. Only for a map no one else
    // reads yet.
    void Preresolve();
    // Loads path into a map of its own, pre-resolves it there and only then swaps it in:
    // lookups see the old aliases or the new flattened ones, never a mixture.
    bool LoadResolved(const char* path);
    // Pre-resolves a copy of this map and swaps it in (after the accounts changed).
    void PreresolveInPlace();

    int GetAcceptedCount() const { return m_nAccepted; }
    int GetFaultyCount() const { return m_nFaulty; }

protected:
    // Whether a name is an account: validation, resolution and pre-resolution ask here.
    // The user database by default; a map that judges a planned change may count more.
    virtual bool IsAccount(const KVL::CString& name) const;
    // Whether an address lies in a local domain (a name without "@" always does), asked
    // likewise: the local domains list by default.
    virtual bool IsLocal(const KVL::CString& address) const;
    // Keys are read as addresses and held in lower case: the first line of a key in any
    // letter case counts, and a save finds each line's key again.
    bool SplitPair(const KVL::CString& text, KVL::CString& key, KVL::CString& value) const override;
    bool ValidatePair(KVL::CString& key, KVL::CString& value) override;
    bool OnBeforeRead() override;
    bool OnAfterRead() override;

private:
    // Moves the table, lines, path and counts of a freshly built map into this one.
    void TakeOver(CAliases& fresh);
    // Follows one alias's target to its end and stores it, or drops the alias.
    void Flatten(const KVL::CString& key);
    // Callers hold the lock.
    void CollectWalkKeys() const;
    // The state of one lookup through the aliases that wait: those followed already (each
    // is followed once, so a loop ends), and whether one of them reached its account.
    struct SAwaitedWalk {
        std::vector<KVL::CString> followed;
        bool reached = false;
    };
    // The target of an alias to a local name or address that led to no account when the
    // file was read (the line was skipped as faulty, or dropped by the flattening), once
    // an account it leads to stands in the spool: it takes mail at once, as the account
    // does, not only after the rescan its folder brings about reads the file again. So
    // does an alias in force whose chain passes such an alias, once that one reaches its
    // account.
    bool GetAwaited(const KVL::CString& name, KVL::CString& target, SAwaitedWalk& walk) const;
    // A waiting pattern key (a catch-all, "sales-*") that matches name and reaches its
    // account: the longest first, of those at least as long as the key the table matched
    // (shortest), as a reload would then choose among them.
    bool GetAwaitedPattern(const KVL::CString& name, unsigned shortest, KVL::CString& target,
                           SAwaitedWalk& walk) const;
    // The target of one name: an alias that waits and reaches its account, else the
    // table's match.
    bool Find(const KVL::CString& name, KVL::CString& target, SAwaitedWalk& walk) const;
    // GetAlias, telling the length of the key that matched.
    bool GetAlias(const char* name, KVL::CString& target, unsigned& keyLength) const;
    KVL::CString ResolveStep(KVL::CString address, SAwaitedWalk& walk) const;
    // The first alias of a key that waits counts.
    void Await(const KVL::CString& key, const KVL::CString& account);
    // Records an alias in force whose chain passes one that waits (its first record counts).
    void Pass(const KVL::CString& key, const KVL::CString& target);
    // Warns of a later line of a key whose earlier line waits for its account: that line
    // takes the key's mail once the account is made.
    void TellOfAwaitedKey(const KVL::CString& key, const KVL::CString& value, const KVL::CString& account,
                          bool accepted, bool waits) const;

    int m_nAccepted = 0;
    int m_nFaulty = 0;
    // The pairs accepted so far by the load in progress: a later line may name them.
    KVL::CHashMap<KVL::CString, KVL::CString> m_mapRead{false};
    // Key -> local name of the aliases that wait for their account (GetAwaited).
    KVL::CHashMap<KVL::CString, KVL::CString> m_mapAwaiting{true};
    // Key -> target as written of the aliases in force whose chain passes one that waits.
    KVL::CHashMap<KVL::CString, KVL::CString> m_mapPassing{true};
    // The keys of those two maps that are patterns: a lookup matches them one by one, under
    // the map's lock.
    mutable KVL::CHashMap<KVL::CString, bool> m_mapWaitingPatterns{true};
    // The line each waiting key of the load in progress came from.
    std::unordered_map<std::string, int> m_awaitLines;
    // The keys a plain lookup cannot find for a name (patterns, keys holding upper case),
    // in the map's order, as of the map's generation m_nWalkGeneration; gathered again
    // once keys were added. A missed lookup tries only these.
    mutable std::vector<KVL::CString> m_walkKeys;
    mutable unsigned long long m_nWalkGeneration = 0;
};

// The program's alias map.
CAliases& GetAliases();

// Loads "$MAILCONFIGDIR/aliases" into the program's alias map, pre-resolved; false when
// the variable is not set or the file cannot be read (the old aliases then stay).
bool LoadAliases();
bool GetAlias(const char* name, KVL::CString& target);
// Flattens the program's alias map again (after the accounts changed).
void PreresolveAliases();
// The first character of LocalPart.Delimiter; "+" when it is missing or empty.
char GetLocalPartDelimiter();
// Whether a local part or an account name holds that delimiter: resolution cuts an address
// there first, so no mail reaches a mailbox or an address made with such a name.
bool HasLocalPartDelimiter(const char* name);
// The final local target of an address: an alias target (an account, an address that is
// not local, or "@bounce"), an account name, or empty when the address leads nowhere. A
// detail after the delimiter ("alice+tag@example.org") is dropped first. The domain is
// not checked: callers first decide with IsLocalAddress. The local part is matched
// without regard to ASCII case.
void ResolveRecipient(KVL::CString address, KVL::CString& target);
KVL::CString ResolveRecipient(const char* address);
// Where mail for an address taken in here goes: the account or the alias target (a forward
// of ours) it leads to, as ResolveRecipient gives it; empty when its domain is not local or
// it leads nowhere or to "@bounce".
KVL::CString GetLocalMailbox(const char* address);
// Whether mail for an address is taken in here (GetLocalMailbox is not empty).
bool IsLocalMailbox(const char* address);
