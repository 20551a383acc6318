// vorq_user_right_add: adds a domain to the rights of a web user (administrators only).
#include <algorithm>
#include <string>

#include "kvl/CLogger.h"
#include "webadmin/UserPages.h"

int main() {
    CWebPage page;
    WriteContentType();
    std::string user = page.Param("user"), domain = page.Param("domain");
    // The title is split into two literals so that "\xFC" is not read together with the hex digits
    // of "gen".
    CChangeResponse response(page, "Benutzerverwaltung - Berechtigung hinzuf\xFC" "gen", UserRightsUrl(user));
    response.SetButton("Zur&uuml;ck");
    response.SetDomainsLink();
    // The back link and the redirect both lead to this user's rights page.
    std::string error = ChangeUserRights(page, user, [&](CStringListEx& rights) -> std::string {
        // The domain is checked inside the callback, so any error return comes before the list is
        // touched.
        if (!IsValidRight(domain))
            return "Fehler: Die Berechtigung <b>" + EscapeHtml(domain) +
                   "</b> ist ung&uuml;ltig (nur Buchstaben, Ziffern, '-', '.', '*' und '?').";
        // The match is exact and case-sensitive: "Example.test" and "example.test" would both be
        // stored.
        if (std::find(rights.begin(), rights.end(), domain) != rights.end())
            return "Fehler: Die Domain <b>" + EscapeHtml(domain) + "</b> ist bereits unter den vorhandenen Berechtigungen.";
        // A new right is appended, so the list keeps the order in which rights were added.
        rights.push_back(domain);
        return {};
    });
    if (!error.empty()) {
        response.Message(error);
        return 0;
    }
    KVL::GetLogger().Notice("web user \"%s\" gave \"%s\" the right \"%s\"", page.Access().GetUser().c_str(),
                            user.c_str(), domain.c_str());
    response.Redirect(UserRightsUrl(user));
    return 0;
}
