// vorq_domain_del: removes a local domain from "domains" (administrators only).
#include <string>

#include "kvl/CLogger.h"
#include "webadmin/MailConfigView.h"
#include "webadmin/MapEx.h"
#include "webadmin/UserPages.h"

int main() {
    CWebPage page;
    WriteContentType();
    CChangeResponse response(page, "Domainverwaltung - Domain entfernen", "vorq_domains_list");
    response.SetButton("Zur&uuml;ck");
    const CWebAccess& access = page.Access();
    CStorableList domains;
    std::string domain = page.Param("domain");
    std::string error = CheckAdministrator(page, true);
    // The same chain of checks as adding: removal is case-insensitive, and the file is saved only
    // when an entry was actually removed.
    if (!error.empty()) {
    } else if (!domains.LoadFromConfigDir("domains", "MAILCONFIGDIR")) error = Messages::kNoDomains;
    else if (page.Request().find("domain") == page.Request().end()) error = "Fehler: Ung&uuml;ltige Parameter&uuml;bergabe.";
    else if (!domains.RemoveNoCase(domain))
        error = "Fehler: Die Domain <b>" + EscapeHtml(domain) + "</b> ist nicht vorhanden.";
    else if (!domains.Save())
        error = "Fehler: Konnte die 'domains'-Datei nicht speichern.";
    if (!error.empty()) {
        response.Message(error);
        return 0;
    }
    // Logged once the domain is gone, before the leftover addresses are counted.
    KVL::GetLogger().Notice("web user \"%s\" removed domain \"%s\"", access.GetUser().c_str(), domain.c_str());
    // The domain's addresses stay in "aliases" but no longer receive mail: say so.
    CStorableMap aliases(true);
    int left = 0;
    // A failed load of "aliases" leaves the count at 0, so the page then redirects with no note.
    if (aliases.LoadFromConfigDir("aliases", "MAILCONFIGDIR"))
        for (const auto& pair : aliases.GetPairs()) left += IsAddressInDomain(pair.first, domain) ? 1 : 0;
    // With no address of the domain left, the page redirects straight back to the list.
    if (left == 0) {
        response.Redirect("vorq_domains_list");
        return 0;
    }
    // The wording follows the count: 1 gives "Eine Adresse … steht … erhält", 3 gives "3 Adressen
    // … stehen … erhalten".
    response.Message("Die Domain <b>" + EscapeHtml(domain) + "</b> wurde entfernt. " +
                     (left == 1 ? std::string("Eine Adresse") : std::to_string(left) + " Adressen") +
                     " dieser Domain " + (left == 1 ? "steht" : "stehen") +
                     " noch in der 'aliases'-Datei und " + (left == 1 ? "erh&auml;lt" : "erhalten") +
                     " keine Post mehr.");
    return 0;
}
