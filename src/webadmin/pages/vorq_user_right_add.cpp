// vorq_user_right_add: adds a domain to the rights of a web user (administrators only).
#include <algorithm>
#include <string>

#include "kvl/CLogger.h"
#include "webadmin/UserPages.h"

int main() {
    CWebPage page;
    WriteContentType();
    std::string user = page.Param("user"), domain = page.Param("domain");
    CChangeResponse response(page, "Benutzerverwaltung - Berechtigung hinzuf\xFC" "gen", UserRightsUrl(user));
    response.SetButton("Zur&uuml;ck");
    response.SetDomainsLink();
    CWebUserTable users;
    CStringListEx rights;
    std::string error = CheckAdministrator(page, true);
    if (error.empty() && !users.LoadUsers()) error = Messages::kLoadAccess;
    if (error.empty() && !users.GetRights(user, rights))
        error = "Fehler: Konnte die Berechtigungen des Benutzers <b>" + EscapeHtml(user) + "</b> nicht ermitteln.";
    auto found = std::find(rights.begin(), rights.end(), domain);
    if (error.empty() && !IsValidRight(domain))
        error = "Fehler: Die Berechtigung <b>" + EscapeHtml(domain) +
                "</b> ist ung&uuml;ltig (nur Buchstaben, Ziffern, '-', '.', '*' und '?').";
    if (error.empty() && found != rights.end())
        error = "Fehler: Die Domain <b>" + EscapeHtml(domain) + "</b> ist bereits unter den vorhandenen Berechtigungen.";
    if (error.empty()) {
        rights.push_back(domain);
        if (!users.SetRights(user, rights))
            error = "Fehler: Konnte die Berechtigungen des Benutzers <b>" + EscapeHtml(user) + "</b> nicht \xE4" "ndern.";
        else if (!users.Save())
            error = Messages::kSaveAccess;
    }
    if (!error.empty()) {
        response.Message(error);
        return 0;
    }
    KVL::GetLogger().Notice("web user \"%s\" gave \"%s\" the right \"%s\"", page.Access().GetUser().c_str(),
                            user.c_str(), domain.c_str());
    response.Redirect(UserRightsUrl(user));
    return 0;
}
