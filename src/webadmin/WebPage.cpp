// The common run of a page program.
#include "webadmin/WebPage.h"

#include <cstdio>
#include <memory>
#include <strings.h>

#include "kvl/CLogger.h"
#include "kvl/CSysLog.h"

// Every later log call of the page goes to syslog through the destination set here, until
// something sets another.
void InitWebLog() {
    KVL::GetLogger().SetDestination(std::make_shared<KVL::CSysLog>("VORQ", 24, "127.0.0.1", 514));
}

// m_request and m_access are members, so they are built, and the cookie checked, before this body
// runs; the token is set only for a logged-in user, as GetToken is empty otherwise.
CWebPage::CWebPage() {
    InitWebLog();
    LoadConfigMap("vorq.cfg");
    if (m_access.IsLoggedIn()) SetPageToken(m_access.GetToken());
}

void CWebPage::WriteHead(int colspan, const std::string& title) const {
    if (m_access.IsAdministrator())
        WriteHtmlHeadWithLink(colspan, title, "vorq_users_list", "../elements/vorq_users.gif", "Benutzer");
    else
        WriteHtmlHead(colspan, title);
}

// The right is checked before any file is read, so a refused user causes no loads; the first load
// that fails ends the chain with its own message, and the rest are not tried.
std::string CWebPage::RunChain(const std::string& domain) {
    if (!m_access.IsLoggedIn() || !m_access.MayManageDomain(domain)) return Messages::kAccessDenied;
    if (!LoadConfigMap("feltrane.cfg") || !CWebAccounts::Load()) return Messages::kNoAccounts;
    if (!CWebDomains::Load()) return Messages::kNoDomains;
    if (!m_aliases.Load()) return Messages::kNoAliases;
    return std::string();
}

std::string CWebPage::RunChangeChain(const std::string& domain, const std::string& address) {
    if (!m_access.IsLoggedIn()) return Messages::kAccessDenied;
    // First, as the domain itself is a field of the posted body.
    std::string refusal = m_access.RefuseChange(m_request);
    if (!refusal.empty()) return refusal;
    if (!m_access.MayManageDomain(domain)) return Messages::kAccessDenied;
    // The right is on the domain, so the address changed must lie in it.
    if (!address.empty() && !CoversAddress(domain, address)) return Messages::kAccessDenied;
    // RunChain checks login and right again, then loads; the loads come only after the token has
    // passed.
    return RunChain(domain);
}

bool CWebPage::CoversAddress(const std::string& domain, const std::string& address) const {
    if (IsAddressInDomain(address, domain)) return true;
    return domain.empty() && !address.empty() && address.find('@') == std::string::npos && m_access.IsAdministrator();
}

std::string CWebPage::AccountsListUrl(const std::string& domain) { return "vorq_accounts_list?domain=" + UrlEncode(domain); }

void CChangeResponse::Redirect(const std::string& url) const { WriteRedirect(url); }

// The header is ended first, then the diagnostics (HTML comments) are written ahead of the head,
// and the one error row sits between head and foot.
void CChangeResponse::Message(const std::string& message) const {
    EndHeader();
    m_page.Access().WriteDiagnostics();
    if (m_bDomainsLink) WriteUsersHead(m_strTitle);
    else WriteHtmlHead(2, m_strTitle);
    WriteErrorRow(2, message);
    WriteHtmlFoot(2, m_strButton, m_strBackUrl);
}

void WriteUsersHead(const std::string& title) {
    WriteHtmlHeadWithLink(2, title, "vorq_domains_list", "../elements/vorq_domains.gif", "Domains");
}
