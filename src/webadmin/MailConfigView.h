// The mail configuration as the pages see and change it: the delivery agent's settings,
// the accounts of the spool folder, the local domains and the aliases. Reading goes through
// the mail library's own classes, so a page sees exactly what the servers see.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "common/Aliases.h"
#include "webadmin/MapEx.h"

class CWebAccess;

// Loads a file of the configuration folder into the program's configuration map (which it
// replaces) and takes the page title prefix from it; false when it cannot be read.
bool LoadConfigMap(const char* fileName);
// "SpoolDir" of the configuration map in force.
std::string GetSpoolDir();

// The accounts of the spool folder (the mail library's user database).
class CWebAccounts {
public:
    // Scans SpoolDir; false when it cannot be searched.
    static bool Load();
    static bool Lookup(const std::string& name);
};

// The local domains list ("domains").
class CWebDomains {
public:
    static bool Load();
    static bool IsLocalDomain(const std::string& domain);
};

// The aliases: the pairs in force (as the servers validate them) and the file's lines,
// which a change edits one by one.
class CWebAliases {
public:
    // Needs the accounts and the domains loaded first.
    bool Load();

    // The accepted addresses (lower case) with their targets as the file writes them.
    std::vector<std::pair<std::string, std::string>> GetPairs() const;
    bool Lookup(const std::string& address, std::string& target) const;
    void SetAt(const std::string& address, const std::string& target);
    bool RemoveKey(const std::string& address);
    bool Save() { return m_file.Save(); }

    // Another address whose final target is the account (ignoring case); false when none.
    bool FindAddressByTarget(const std::string& account, const std::string& except, std::string& address) const;
    // The final target of an address as the servers resolve it; empty when it leads nowhere.
    std::string FinalTarget(const std::string& address) const;
    // Every address whose final target is the account.
    std::vector<std::string> AddressesReaching(const std::string& account) const;
    // The account a target leads to, as the servers resolve it: a name, or an address of a
    // local domain in any case, with or without a detail after the delimiter, through
    // further aliases. Empty for a target that ends outside the local domains or nowhere.
    std::string AccountReached(const std::string& target) const;

private:
    CStorableMap m_file{true};
    CAliases m_resolved;  // address -> final target, as the servers hold it
};

// An address in the form the pages accept for a key: "local@domain" or "*@domain" (the
// catch-all) with nothing that could change the file's lines.
bool IsValidAliasAddress(const std::string& address);
// A target: an address (IsValidAddress) or an account name, with no '#', ':' or blank.
bool IsValidTarget(const std::string& target);
// The domain of an address (after the first '@'); empty without one.
std::string DomainOf(const std::string& address);
// Whether the address has '@' and its domain is domain, ignoring case.
bool IsAddressInDomain(const std::string& address, const std::string& domain);
// Whether the user may let an alias lead to the account, or remove it: administrators
// always; others only when some address that reaches it, and every one but except (the
// address being changed), lies in one of their domains.
bool MayUseAccount(const CWebAccess& access, const CWebAliases& aliases, const std::string& account,
                   const std::string& except);
