// What a change of the aliases file does to the mail servers: the file's text before and
// after the change, each run through the mail library's load, validation and
// pre-resolution, compared address by address for the page's user.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "common/Aliases.h"

class CWebAccess;

// The aliases the servers would hold for one text of the file: the accounts of the spool
// folder and, where given, the account a change is about to make.
class CAliasState : public CAliases {
public:
    // Validates text as the servers' load does, keeps the accepted pairs, pre-resolves.
    void Load(const std::string& text, const std::string& newAccount);

    // The target the servers' load took for the line of key (lower case); false when it
    // drops the line.
    bool LookupAccepted(const std::string& key, std::string& target) const;
    // Where mail for an address ends: its own entry, else (for an address, not a pattern)
    // the servers' resolution. An account, an address elsewhere, "@bounce", or empty.
    std::string TargetOf(const std::string& address) const;
    bool IsAccountName(const std::string& name) const { return IsAccount(name.c_str()); }
    // The keys in force, and those whose final target is the account (ignoring case).
    std::vector<std::string> Keys() const;
    std::vector<std::string> KeysReaching(const std::string& account) const;

protected:
    bool IsAccount(const KVL::CString& name) const override;

private:
    std::string m_strNewAccount;
    std::map<std::string, std::string> m_accepted;
};

// One change judged for the page's user. Administrators may attach any account; every
// user gets only changes whose lines the servers take into force.
class CAliasChange {
public:
    explicit CAliasChange(const CWebAccess& access) : m_access(access) {}

    // before, after: the file's text; newAccount: the account the change makes, or empty.
    void Load(const std::string& before, const std::string& after, const std::string& newAccount);
    const CAliasState& Before() const { return m_before; }
    const CAliasState& After() const { return m_after; }

    // Empty when the servers take the line key: target (key in lower case) into force;
    // else the message that says why they would not.
    std::string CheckInForce(const std::string& key, const std::string& target) const;
    // Empty when every address that reaches an account after the change and did not before
    // leads to an account the user may use (the new one aside); else the message.
    std::string CheckAttachments() const;
    // Whether the user may attach an address to the account or remove it, as things are
    // before the change: administrators always, others when an address of their domains
    // reaches it and no address outside them does (a name without a domain is outside).
    bool MayUseAccount(const std::string& account) const;
    // Whether an address outside the user's domains reaches the account after the change;
    // with fallback also an address of another local domain that has no entry for the
    // account's name and so is delivered to the account of that name. Never for
    // administrators, whose accounts keep the names they give them.
    bool IsReachedFromOutside(const std::string& account, bool fallback) const;
    // Whether a new account's name would be the login name of an address of a local domain
    // outside the user's ("bob.other.org" for "bob@other.org"): administrators never.
    bool TakesOutsideLogin(const std::string& name) const;
    // A local domain the user's rights name (its letter case aside).
    bool IsUsersDomain(const std::string& domain) const;

private:
    bool IsOutside(const std::string& key) const;

    const CWebAccess& m_access;
    CAliasState m_before;
    CAliasState m_after;
};
