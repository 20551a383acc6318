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
// folder and, where given, the account a change is about to make; the local domains and,
// where given, more domains counted as local.
class CAliasState : public CAliases {
public:
    // Validates text as the servers' load does, keeps the accepted pairs, pre-resolves.
    // moreDomains count as local too; addresses of ownDomains as addresses elsewhere: a
    // target there stays as written, so an entry reaches an account only without passing
    // through an address of those domains.
    void Load(const std::string& text, const std::string& newAccount,
              const std::vector<std::string>& moreDomains = std::vector<std::string>(),
              const std::vector<std::string>& ownDomains = std::vector<std::string>());
    // The domains (lower case) of keys of the text loaded that are no local domain: lines
    // kept for a domain that was removed, which come into force again when it is added.
    const std::vector<std::string>& GetDomainsElsewhere() const { return m_domainsElsewhere; }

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
    bool IsLocal(const KVL::CString& address) const override;
    bool ValidatePair(KVL::CString& key, KVL::CString& value) override;

private:
    std::string m_strNewAccount;
    std::vector<std::string> m_moreDomains;
    std::vector<std::string> m_ownDomains;
    std::vector<std::string> m_domainsElsewhere;
    std::map<std::string, std::string> m_accepted;
};

// One change judged for the page's user. Administrators may attach any account; every
// user gets only changes whose lines the servers take into force.
class CAliasChange {
public:
    explicit CAliasChange(const CWebAccess& access) : m_access(access) {}

    // before, after: the file's text; newAccount: the account the change makes, or empty.
    // A new account is also judged by the lines kept for removed domains (see
    // IsReachedFromOutside).
    void Load(const std::string& before, const std::string& after, const std::string& newAccount);
    const CAliasState& Before() const { return m_before; }
    const CAliasState& After() const { return m_after; }

    // Empty when the servers take the line key: target (key in lower case) into force as
    // written; else the message that says why they would not (an account as target that an
    // entry read before it replaces counts as not taken).
    std::string CheckInForce(const std::string& key, const std::string& target) const;
    // Empty when every address that reaches an account after the change and did not before
    // leads to an account the user may use (the new one aside); else the message.
    std::string CheckAttachments() const;
    // Whether the user may attach an address to the account or remove it, as things are
    // before the change: administrators always, others when an address of their domains
    // reaches it and no address outside them does (a name without a domain is outside)
    // other than through an address of the user's domains, whose target the user sets.
    bool MayUseAccount(const std::string& account) const;
    // Whether an address outside the user's domains reaches the account after the change,
    // other than through an address of the user's domains (which another domain forwards
    // to at its own choice); with fallback also an address of another local domain that has no entry for the
    // account's name and so is delivered to the account of that name. For a new account
    // also once a domain that lines of the file are kept for is added again. Never for
    // administrators, whose accounts keep the names they give them.
    bool IsReachedFromOutside(const std::string& account, bool fallback) const;
    // Whether a new account's name would be the login name of an address of a domain
    // outside the user's ("bob.other.org" for "bob@other.org"): the local domains and those
    // lines are kept for, the longest one that ends the name deciding, so that a user's
    // subdomain ("info.sub.example.org" for "info@sub.example.org") stays the user's.
    // Administrators never.
    bool TakesOutsideLogin(const std::string& name) const;
    // A local domain the user's rights name (its letter case aside).
    bool IsUsersDomain(const std::string& domain) const;

private:
    bool IsOutside(const std::string& key) const;
    bool IsReachedFromOutside(const CAliasState& state, const std::string& account, bool fallback,
                              const std::vector<std::string>& domains) const;
    // The local domains and those the lines kept for removed domains name.
    std::vector<std::string> DomainsToJudge() const;

    // The user's local domains.
    std::vector<std::string> OwnDomains() const;

    const CWebAccess& m_access;
    CAliasState m_before;
    CAliasState m_after;
    // For users without all rights: the texts with the user's domains counted as elsewhere
    // (see CAliasState::Load), which tell who reaches an account from outside them; after
    // the change also with the domains of kept lines counted as local, for a new account
    // when there are such lines.
    CAliasState m_beforeOutside;
    CAliasState m_afterOutside;
    CAliasState m_readded;
};
