// vorq_user_right_del: removes a domain from the rights of a web user (administrators only).
#include <algorithm>
#include <string>

#include "kvl/CLogger.h"
#include "webadmin/UserPages.h"

int main() {
    CWebPage page;
    WriteContentType();
    std::string user = page.Param("user"), domain = page.Param("domain");
    CChangeResponse response(page, "Benutzerverwaltung - Berechtigung entfernen", UserRightsUrl(user));
    response.SetButton("Zur&uuml;ck");
    response.SetDomainsLink();
    std::string error = ChangeUserRights(page, user, [&](CStringListEx& rights) -> std::string {
        // std::find compares whole strings exactly, so the domain must be spelled as it is stored.
        auto found = std::find(rights.begin(), rights.end(), domain);
        if (found == rights.end())
            return "Fehler: Die Domain <b>" + EscapeHtml(domain) + "</b> ist nicht unter den Berechtigungen des Benutzers.";
        // Only the first matching entry is erased; the add page refuses duplicates.
        rights.erase(found);
        return {};
    });
    if (!error.empty()) {
        response.Message(error);
        return 0;
    }
    // Note the argument order: the domain comes before the user, as in the message text.
    KVL::GetLogger().Notice("web user \"%s\" took the right \"%s\" from \"%s\"", page.Access().GetUser().c_str(),
                            domain.c_str(), user.c_str());
    response.Redirect(UserRightsUrl(user));
    return 0;
}
