// Judging a change of the aliases file by the map the servers would load after it.
#include "webadmin/AliasEffect.h"

#include <algorithm>
#include <strings.h>

#include "common/Address.h"
#include "webadmin/WebPage.h"

namespace {

bool EqualNoCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

bool IsPattern(const std::string& key) { return key.find_first_of("*?") != std::string::npos; }

}  // namespace

void CAliasState::Load(const std::string& text, const std::string& newAccount) {
    m_strNewAccount = newAccount;
    LoadText(KVL::CString(text.data(), static_cast<unsigned>(text.size())));
    m_accepted.clear();
    for (auto it = GetIterator(); it.HasNext(); it.Advance())
        m_accepted[it.GetKey().GetBuffer()] = it.GetValue().GetBuffer();
    Preresolve();
}

bool CAliasState::IsAccount(const KVL::CString& name) const {
    return (!m_strNewAccount.empty() && m_strNewAccount == name.GetBuffer()) || CAliases::IsAccount(name);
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
    m_before.Load(before, std::string());
    m_after.Load(after, newAccount);
}

std::string CAliasChange::CheckInForce(const std::string& key, const std::string& target) const {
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
    } else if (accepted != target && !(target.find('@') == std::string::npos &&
                                        m_after.LookupAccepted(target, earlier) && earlier == accepted)) {
        // A later line whose key differs only in letter case replaces the first one.
        why = "eine weitere Zeile derselben Adresse in anderer Schreibweise ihr Ziel ersetzt";
    } else if (m_after.TargetOf(key).empty()) {
        why = "das Ziel <b>" + EscapeHtml(target) +
              "</b> zu keinem Konto und keiner Adresse au&szlig;erhalb f&uuml;hrt (unbekannte Adresse oder Schleife)";
    }
    if (why.empty()) return std::string();
    return "Fehler: Die Adresse <b>" + EscapeHtml(key) + "</b> wurde nicht gespeichert: die Mail-Server w&uuml;rden " +
           "sie nicht &uuml;bernehmen, da " + why + ".";
}

std::string CAliasChange::CheckAttachments() const {
    if (m_access.IsAdministrator()) return std::string();
    for (const std::string& key : m_after.Keys()) {
        std::string account = m_after.TargetOf(key);
        if (account.empty() || account.find('@') != std::string::npos || !m_after.IsAccountName(account)) continue;
        // The new account is judged by who reaches it (IsReachedFromOutside).
        if (!m_before.IsAccountName(account)) continue;
        if (EqualNoCase(m_before.TargetOf(key), account)) continue;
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
    for (const std::string& key : m_before.KeysReaching(account)) {
        if (IsOutside(key)) return false;
        reached = true;
    }
    return reached;
}

bool CAliasChange::IsReachedFromOutside(const std::string& account, bool fallback) const {
    if (m_access.IsAdministrator()) return false;
    for (const std::string& key : m_after.KeysReaching(account))
        if (IsOutside(key)) return true;
    if (!fallback) return false;
    for (const std::string& domain : CWebDomains::GetAll())
        if (!IsUsersDomain(domain) && EqualNoCase(m_after.TargetOf(account + "@" + domain), account)) return true;
    return false;
}

bool CAliasChange::TakesOutsideLogin(const std::string& name) const {
    if (m_access.IsAdministrator()) return false;
    // The mailbox servers turn "@" and "%" of a login name into "." before they look the
    // account up.
    for (const std::string& domain : CWebDomains::GetAll()) {
        if (domain.empty() || IsUsersDomain(domain) || name.size() <= domain.size() + 1) continue;
        std::size_t dot = name.size() - domain.size() - 1;
        if (name[dot] == '.' && EqualNoCase(name.substr(dot + 1), domain)) return true;
    }
    return false;
}

bool CAliasChange::IsUsersDomain(const std::string& domain) const {
    if (domain.empty()) return false;
    if (m_access.MayManageDomain(domain)) return true;
    for (const std::string& local : CWebDomains::GetAll())
        if (EqualNoCase(local, domain) && m_access.MayManageDomain(local)) return true;
    return false;
}
