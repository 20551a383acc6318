// The mail configuration as the pages see and change it: the delivery agent's settings,
// the accounts of the spool folder, the local domains and the aliases. Reading goes through
// the mail library's own classes, so a page sees exactly what the servers see.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "common/Aliases.h"
#include "webadmin/MapEx.h"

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
    // The entries as the file writes them.
    static std::vector<std::string> GetAll();
};

// The aliases file as the pages change it: a line's key is the address the servers read
// in it ("<a@x>: b" is the line of a@x), so a change finds the line in force.
class CAliasFileMap : public CStorableMap {
public:
    CAliasFileMap() : CStorableMap(true) {}

protected:
    bool ReadPair(const std::string& line, std::string& key, std::string& value) const override;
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
    // Saves when accept takes the change on the file as it is now; finish runs under the
    // file's lock after the write (see CStorableMap::Save).
    CStorableMap::EUpdate Save(const CStorableMap::FAccept& accept,
                               const CStorableMap::FFinish& finish = CStorableMap::FFinish()) {
        return m_file.Save(accept, finish);
    }
    // The file's text as loaded, and with the changes made so far.
    std::string GetLoadedText() const { return m_file.GetLoadedText(); }
    std::string GetChangedText() const { return m_file.GetChangedText(); }

    // The final target of an address as the servers resolve it; empty when it leads nowhere.
    std::string FinalTarget(const std::string& address) const;

private:
    CAliasFileMap m_file;
    CAliases m_resolved;  // address -> final target, as the servers hold it
};

// An address in the form the pages accept for a key: "local@domain" or "*@domain" (the
// catch-all) with nothing that could change the file's lines.
bool IsValidAliasAddress(const std::string& address);
// A key the pages change: such an address, or a name without a domain (it holds in every
// local domain) with nothing that could change the file's lines.
bool IsValidAliasKey(const std::string& key);
// A target: an address (IsValidAddress) or an account name, with no '#', ':' or blank.
bool IsValidTarget(const std::string& target);
// The domain of an address (after the first '@'); empty without one.
std::string DomainOf(const std::string& address);
// Whether the address has '@' and its domain is domain, ignoring case.
bool IsAddressInDomain(const std::string& address, const std::string& domain);
