// Judging a change of the aliases file by the map the servers would load after it.
#include "webadmin/AliasEffect.h"

#include <algorithm>
#include <set>
#include <strings.h>

#include "common/Address.h"
#include "common/AddressLine.h"
#include "webadmin/WebPage.h"

namespace {

bool EqualNoCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

bool IsPattern(const std::string& key) { return key.find_first_of("*?") != std::string::npos; }

}  // namespace

void CAliasState::Load(const std::string& text, const std::string& newAccount,
                       const std::vector<std::string>& moreDomains, const std::vector<std::string>& ownDomains) {
    m_strNewAccount = newAccount;
    m_moreDomains = moreDomains;
    m_ownDomains = ownDomains;
    m_domainsElsewhere.clear();
    LoadText(KVL::CString(text.data(), static_cast<unsigned>(text.size())));
    m_accepted.clear();
    for (auto it = GetIterator(); it.HasNext(); it.Advance())
        m_accepted[it.GetKey().GetBuffer()] = it.GetValue().GetBuffer();
    Preresolve();
}

bool CAliasState::IsAccount(const KVL::CString& name) const {
    return (!m_strNewAccount.empty() && m_strNewAccount == name.GetBuffer()) || CAliases::IsAccount(name);
}

bool CAliasState::IsLocal(const KVL::CString& address) const {
    std::string domain = DomainOf(address.GetBuffer());
    if (address.Find('@') >= 0)
        for (const std::string& own : m_ownDomains)
            if (EqualNoCase(own, domain)) return false;
    if (CAliases::IsLocal(address)) return true;
    for (const std::string& more : m_moreDomains)
        if (EqualNoCase(more, domain)) return true;
    return false;
}

bool CAliasState::ValidatePair(KVL::CString& key, KVL::CString& value) {
    std::string domain = LowerCase(DomainOf(key.GetBuffer()));
    // A pattern names no domain that could be added again: its line never comes into force.
    if (!domain.empty() && !IsPattern(domain) && !IsLocal(key) &&
        std::find(m_domainsElsewhere.begin(), m_domainsElsewhere.end(), domain) == m_domainsElsewhere.end())
        m_domainsElsewhere.push_back(domain);
    return CAliases::ValidatePair(key, value);
}

bool CAliasState::LookupAccepted(const std::string& key, std::string& target) const {
    auto it = m_accepted.find(key);
    if (it == m_accepted.end()) return false;
    target = it->second;
    return true;
}

std::string CAliasState::TargetOf(const std::string& address) const {
    KVL::CString key(LowerCase(address).c_str()), target;
    if (Lookup(key, target)) return target.GetBuffer();
    // A pattern is no address anyone sends to: once its entry is gone it reaches nothing.
    if (IsPattern(address)) return std::string();
    return Resolve(key).GetBuffer();
}

std::vector<std::string> CAliasState::Keys() const {
    std::vector<std::string> keys;
    for (auto it = GetIterator(); it.HasNext(); it.Advance()) keys.push_back(it.GetKey().GetBuffer());
    return keys;
}

std::vector<std::string> CAliasState::KeysReaching(const std::string& account) const {
    std::vector<std::string> keys;
    for (auto it = GetIterator(); it.HasNext(); it.Advance())
        if (EqualNoCase(it.GetValue().GetBuffer(), account)) keys.push_back(it.GetKey().GetBuffer());
    // The map's order is a hash order: sorted, a message names the same address every time.
    std::sort(keys.begin(), keys.end());
    return keys;
}

void CAliasChange::Load(const std::string& before, const std::string& after, const std::string& newAccount) {
    m_strNewAccount = newAccount;
    m_before.Load(before, std::string());
    m_after.Load(after, newAccount);
    if (m_access.IsAdministrator()) return;
    std::vector<std::string> own = OwnDomains();
    // A removed domain's lines come into force once it is added again: counted as local.
    auto kept = [this](const CAliasState& state) {
        std::vector<std::string> domains;
        for (const std::string& domain : state.GetDomainsElsewhere())
            if (!IsUsersDomain(domain)) domains.push_back(domain);
        return domains;
    };
    m_beforeOutside.Load(before, std::string(), kept(m_before), own);
    m_afterOutside.Load(after, newAccount, kept(m_after), own);
}

std::vector<std::string> CAliasChange::OwnDomains() const {
    std::vector<std::string> own;
    for (const std::string& domain : CWebDomains::GetAll())
        if (IsUsersDomain(domain)) own.push_back(domain);
    return own;
}

std::string CAliasChange::CheckInForce(const std::string& key, const std::string& written) const {
    // The target as the servers read the line: an address's domain in lower case.
    KVL::CString read;
    std::string target = ReadAddressLine(written, read) ? std::string(read.GetBuffer(), read.GetLength()) : written;
    std::string why;
    std::string accepted, earlier;
    if (!m_after.LookupAccepted(key, accepted)) {
        std::string domain = DomainOf(key);
        if (!domain.empty() && !CWebDomains::IsLocalDomain(domain)) {
            why = "die Domain <b>" + EscapeHtml(domain) + "</b> keine lokale Domain ist";
        } else if (target.find('@') == std::string::npos && m_after.LookupAccepted(LowerCase(target), earlier)) {
            // The load replaces a name by the target of an entry read before it, and only
            // then asks for an account.
            why = "sie das Ziel <b>" + EscapeHtml(target) + "</b> durch den weiter oben stehenden Eintrag <b>" +
                  EscapeHtml(LowerCase(target)) + "</b> ersetzen, dessen Ziel <b>" + EscapeHtml(earlier) +
                  "</b> kein Konto ist";
        } else {
            why = "sie die Zeile als ung&uuml;ltig verwerfen";
        }
    } else if (accepted != target) {
        bool replaced = target.find('@') == std::string::npos && m_after.LookupAccepted(target, earlier) &&
                        earlier == accepted;
        if (!replaced) {
            // Another line of the address (in another spelling) is read before this one.
            why = "eine weitere Zeile derselben Adresse in anderer Schreibweise ihr Ziel ersetzt";
        } else if (m_after.IsAccountName(target)) {
            // An earlier name of the account's name takes its place: the mail would not
            // reach the account the line names. (A name that is no account stands for the
            // earlier entry's target, as meant.)
            why = "sie das Konto <b>" + EscapeHtml(target) + "</b> durch das Ziel <b>" + EscapeHtml(accepted) +
                  "</b> des weiter oben stehenden Eintrags <b>" + EscapeHtml(target) + "</b> ersetzen";
        }
    }
    if (why.empty() && m_after.TargetOf(key).empty()) {
        why = "das Ziel <b>" + EscapeHtml(target) +
              "</b> zu keinem Konto und keiner Adresse au&szlig;erhalb f&uuml;hrt (unbekannte Adresse oder Schleife)";
    }
    if (why.empty()) return std::string();
    return "Fehler: Die Adresse <b>" + EscapeHtml(key) + "</b> wurde nicht gespeichert: die Mail-Server w&uuml;rden " +
           "sie nicht &uuml;bernehmen, da " + why + ".";
}

std::string CAliasChange::CheckAttachments() const {
    if (m_access.IsAdministrator()) return std::string();
    // Each account judged once: a change of one address can attach many that lead through it.
    std::set<std::string> judged;
    for (const std::string& key : m_after.Keys()) {
        std::string account = m_after.TargetOf(key);
        if (account.empty() || account.find('@') != std::string::npos || !m_after.IsAccountName(account)) continue;
        // The new account is judged by who reaches it (AddressFromOutside).
        if (!m_before.IsAccountName(account)) continue;
        if (EqualNoCase(m_before.TargetOf(key), account)) continue;
        if (!judged.insert(LowerCase(account)).second) continue;
        if (!MayUseAccount(account)) return Messages::kAccessDenied;
    }
    return std::string();
}

bool CAliasChange::IsOutside(const std::string& key) const {
    std::string domain = DomainOf(key);
    // A name without a domain reaches the account from every local domain.
    return key.find('@') == std::string::npos || !IsUsersDomain(domain);
}

bool CAliasChange::MayUseAccount(const std::string& account) const {
    if (m_access.IsAdministrator()) return true;
    // An account no address of the user's domains reaches (none at all included) belongs
    // to no domain of the user: otherwise a new address would take over a stray mailbox.
    bool reached = false;
    for (const std::string& key : m_before.KeysReaching(account)) reached = reached || !IsOutside(key);
    return reached && AddressFromOutside(account, false).empty();
}

std::string CAliasChange::AddressFromOutside(const std::string& account, bool after) const {
    if (m_access.IsAdministrator()) return std::string();
    const CAliasState& state = after ? m_afterOutside : m_beforeOutside;
    for (const std::string& key : state.KeysReaching(account))
        if (IsOutside(key)) return key;
    std::string login = LoginDomain(account);
    if (!login.empty() && IsUsersDomain(login)) return std::string();
    bool isNew = after && !m_strNewAccount.empty() && EqualNoCase(account, m_strNewAccount);
    std::vector<std::string> reaching;
    for (const std::string& domain : DomainsToJudge(after)) {
        if (IsUsersDomain(domain)) continue;
        std::string address = LowerCase(account + "@" + domain);
        if (isNew || EqualNoCase(state.TargetOf(address), account)) reaching.push_back(address);
    }
    std::sort(reaching.begin(), reaching.end());
    return reaching.empty() ? std::string() : reaching.front();
}

std::vector<std::string> CAliasChange::DomainsToJudge(bool after) const {
    std::vector<std::string> domains = CWebDomains::GetAll();
    const std::vector<std::string>& kept = (after ? m_after : m_before).GetDomainsElsewhere();
    domains.insert(domains.end(), kept.begin(), kept.end());
    return domains;
}

std::string CAliasChange::LoginDomain(const std::string& name) const {
    // The mailbox servers turn "@" and "%" of a login name into "." before they look the
    // account up. "info.sub.example.org" is the login of "info@sub.example.org" as well as
    // of "info.sub@example.org": the longest domain names the address it stands for.
    std::string longest;
    for (const std::string& domain : DomainsToJudge(true)) {
        if (domain.empty() || name.size() <= domain.size() + 1 || domain.size() <= longest.size()) continue;
        std::size_t dot = name.size() - domain.size() - 1;
        if (name[dot] == '.' && EqualNoCase(name.substr(dot + 1), domain)) longest = domain;
    }
    return longest;
}

bool CAliasChange::TakesOutsideLogin(const std::string& name) const {
    if (m_access.IsAdministrator()) return false;
    std::string domain = LoginDomain(name);
    return !domain.empty() && !IsUsersDomain(domain);
}

bool CAliasChange::IsUsersDomain(const std::string& domain) const {
    if (domain.empty()) return false;
    if (m_access.MayManageDomain(domain)) return true;
    for (const std::string& local : CWebDomains::GetAll())
        if (EqualNoCase(local, domain) && m_access.MayManageDomain(local)) return true;
    return false;
}
