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
    // The domains (lower case, no pattern) of keys of the text loaded that are no local
    // domain: lines kept for a domain that was removed, which come into force again when it
    // is added.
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
//
// Who reaches an account from outside a user's domains is one rule for every page: an
// address of another domain by its line, or by the servers' delivery to the account of the
// same name where that domain has no line for it; a name without a domain; a line kept in
// the file for a domain that was removed, which adding the domain again puts in force. An
// address of another domain that reaches the account only through an address of the
// user's domains does not count: it follows wherever the user lets that address lead.
class CAliasChange {
public:
    explicit CAliasChange(const CWebAccess& access) : m_access(access) {}

    // before, after: the file's text; newAccount: the account the change makes, or empty.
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
    // reaches it and nothing outside them does (AddressFromOutside).
    bool MayUseAccount(const std::string& account) const;
    // The first address (in byte order) outside the user's domains that reaches the
    // account before the change or after it, by the rule above; empty when none, and
    // always for administrators. The same-name delivery never counts for a mailbox named
    // "<name>.<domain>" with one of the user's domains: such a local part stands for the
    // user's own address. For the new account it counts from every other domain, whatever
    // lines that domain has now: they may be removed at any time.
    std::string AddressFromOutside(const std::string& account, bool after) const;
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
    // The local domains and those the lines kept for removed domains name.
    std::vector<std::string> DomainsToJudge(bool after) const;
    // The domain whose login a name is: the longest of DomainsToJudge that ends it after a
    // "."; empty when none does.
    std::string LoginDomain(const std::string& name) const;

    // The user's local domains.
    std::vector<std::string> OwnDomains() const;

    const CWebAccess& m_access;
    std::string m_strNewAccount;
    CAliasState m_before;
    CAliasState m_after;
    // For users without all rights: the texts with the user's domains counted as elsewhere
    // and the domains of kept lines as local (see CAliasState::Load), which tell who
    // reaches an account from outside the user's domains now or once such a domain is
    // added again.
    CAliasState m_beforeOutside;
    CAliasState m_afterOutside;
};
