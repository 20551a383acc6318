// What every page program does around its own rows: configuration, log, request, access
// check, the check-and-load chain of the mail configuration and the response shapes.
#pragma once
#include <string>
#include <utility>

#include "webadmin/Cgi.h"
#include "webadmin/MailConfigView.h"
#include "webadmin/WebAccess.h"

// The pages' log: syslog datagrams with the ident "VORQ", facility mail, to 127.0.0.1:514.
void InitWebLog();

class CWebPage {
public:
    // Loads vorq.cfg, starts the log, reads the request and checks the web user.
    CWebPage();

    const CCgiRequest& Request() const { return m_request; }
    std::string Param(const char* name) const { return m_request.Get(name); }
    const CWebAccess& Access() const { return m_access; }
    CWebAliases& Aliases() { return m_aliases; }

    // The head: with the users link for administrators.
    void WriteHead(int colspan, const std::string& title) const;

    // The check-and-load chain: the right on domain, then feltrane.cfg and the accounts,
    // the domains and the aliases. Empty on success, else the error row's message.
    std::string RunChain(const std::string& domain);
    // The same for a page that changes something: also a POST with the session's token,
    // and, when address is given, an address that lies in domain.
    std::string RunChangeChain(const std::string& domain, const std::string& address);

    // Whether address is one the right on domain covers: an address of domain, or, for
    // administrators on the empty domain, a name without a domain (it holds in every domain
    // and is listed under the empty one).
    bool CoversAddress(const std::string& domain, const std::string& address) const;

    // "vorq_accounts_list?domain=<domain>", encoded.
    static std::string AccountsListUrl(const std::string& domain);

private:
    CCgiRequest m_request;
    CWebAccess m_access;
    CWebAliases m_aliases;
};

// The response of a page that changes something: a redirect, or a page with one row.
class CChangeResponse {
public:
    CChangeResponse(CWebPage& page, std::string title, std::string backUrl)
        : m_page(page), m_strTitle(std::move(title)), m_strBackUrl(std::move(backUrl)) {}
    void Redirect(const std::string& url) const;
    // The page with one errorline row holding message (HTML).
    void Message(const std::string& message) const;
    // The foot button's label ("Ok" unless set).
    void SetButton(const std::string& label) { m_strButton = label; }
    // The head with the link to the domains list (the web user pages).
    void SetDomainsLink() { m_bDomainsLink = true; }

private:
    CWebPage& m_page;
    std::string m_strTitle;
    std::string m_strBackUrl;
    std::string m_strButton = "Ok";
    bool m_bDomainsLink = false;
};

// The head of the web user pages: with the link to the domains list.
void WriteUsersHead(const std::string& title);

// The messages of the chain and the changing pages.
namespace Messages {
inline constexpr const char* kAccessDenied = "Fehler: Zugriff verweigert.";
inline constexpr const char* kNoAccounts = "Fehler: Konnte die Kontenliste nicht laden.";
inline constexpr const char* kNoDomains = "Fehler: Konnte die 'domains'-Datei nicht laden.";
inline constexpr const char* kNoAliases = "Fehler: Konnte die 'aliases'-Datei nicht laden.";
inline constexpr const char* kForged =
    "Fehler: Die Anfrage wurde abgewiesen, da sie nicht aus einem Formular dieser Sitzung stammt.";
inline constexpr const char* kTooLarge = "Fehler: Die Anfrage war zu gro&szlig; (h&ouml;chstens 64 KiB).";
inline constexpr const char* kSaveAliases = "Fehler: Konnte die 'aliases'-Datei nicht speichern.";
}  // namespace Messages
