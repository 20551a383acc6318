// vorq_domain_del: removes a local domain from "domains" (administrators only).
#include <string>

#include "kvl/CLogger.h"
#include "webadmin/MapEx.h"
#include "webadmin/WebPage.h"

int main() {
    CWebPage page;
    WriteContentType();
    CChangeResponse response(page, "Domainverwaltung - Domain entfernen", "vorq_domains_list");
    response.SetButton("Zur&uuml;ck");
    const CWebAccess& access = page.Access();
    CStorableList domains;
    std::string domain = page.Param("domain");
    std::string error;
    if (!access.IsLoggedIn() || !access.IsAdministrator()) error = Messages::kAccessDenied;
    else if (!access.MayChange(page.Request())) error = Messages::kForged;
    else if (!domains.LoadFromConfigDir("domains", "MAILCONFIGDIR")) error = Messages::kNoDomains;
    else if (page.Request().find("domain") == page.Request().end()) error = "Fehler: Ung&uuml;ltige Parameter&uuml;bergabe.";
    else if (!domains.RemoveNoCase(domain))
        error = "Fehler: Die Domain <b>" + EscapeHtml(domain) + "</b> ist nicht vorhanden.";
    else if (!domains.Save())
        error = "Fehler: Konnte die 'domains'-Datei nicht speichern.";
    if (!error.empty()) {
        response.Message(error);
        return 0;
    }
    KVL::GetLogger().Notice("web user \"%s\" removed domain \"%s\"", access.GetUser().c_str(), domain.c_str());
    response.Redirect("vorq_domains_list");
    return 0;
}
