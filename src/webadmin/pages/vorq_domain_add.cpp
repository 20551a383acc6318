// vorq_domain_add: appends a new local domain to "domains" (administrators only).
#include <string>

#include "kvl/CLogger.h"
#include "webadmin/MapEx.h"
#include "webadmin/UserPages.h"
#include "webadmin/WebUserTable.h"

int main() {
    CWebPage page;
    WriteContentType();
    CChangeResponse response(page, "Domainverwaltung - Domain hinzuf&uuml;gen", "vorq_domains_list");
    response.SetButton("Zur&uuml;ck");
    const CWebAccess& access = page.Access();
    CStorableList domains;
    std::string domain = page.Param("domain");
    // Each later step runs only when all earlier ones passed; the empty first branch keeps the
    // administrator check's error as it is.
    std::string error = CheckAdministrator(page, true);
    if (!error.empty()) {
    } else if (!domains.LoadFromConfigDir("domains", "MAILCONFIGDIR")) error = Messages::kNoDomains;
    else if (page.Request().find("domain") == page.Request().end()) error = "Fehler: Ung&uuml;ltige Parameter&uuml;bergabe.";
    else if (!IsValidDomainName(domain)) error = "Fehler: Ung&uuml;ltiger Domainname.";
    else if (domains.FindNoCase(domain) >= 0)
        error = "Fehler: Die Domain <b>" + EscapeHtml(domain) + "</b> ist bereits vorhanden.";
    if (error.empty()) {
        // The new domain is appended at the end as it was typed, and the file is saved only after
        // every check passed.
        domains.AddTail(domain);
        if (!domains.Save()) error = "Fehler: Konnte die 'domains'-Datei nicht speichern.";
    }
    if (!error.empty()) {
        response.Message(error);
        return 0;
    }
    // Logged only after the file was saved.
    KVL::GetLogger().Notice("web user \"%s\" added domain \"%s\"", access.GetUser().c_str(), domain.c_str());
    response.Redirect("vorq_domains_list");
    return 0;
}
