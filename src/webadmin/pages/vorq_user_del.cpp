// vorq_user_del: removes a web user with its rights (administrators only).
#include <string>

#include "kvl/CLogger.h"
#include "webadmin/UserPages.h"

// The acting user is checked only in the shared change routine, since nothing else on this page
// checks rights before the table is changed.
int main() {
    CWebPage page;
    WriteContentType();
    CChangeResponse response(page, "Benutzerverwaltung - Benutzer entfernen", "vorq_users_list");
    response.SetButton("Zur&uuml;ck");
    response.SetDomainsLink();
    std::string user = page.Param("user");
    // The callback returns an empty string on success, and that becomes the page's error, so an
    // empty result means the user was found and removed.
    std::string error = ChangeUserTable(page, [&](CWebUserTable& users) {
        return users.RemoveUser(user) ? std::string()
                                      : "Fehler: Der Benutzer <b>" + EscapeHtml(user) + "</b> ist nicht vorhanden.";
    });
    if (!error.empty()) {
        response.Message(error);
        return 0;
    }
    // The log entry is written only after a successful change.
    KVL::GetLogger().Notice("web user \"%s\" removed web user \"%s\"", page.Access().GetUser().c_str(), user.c_str());
    response.Redirect("vorq_users_list");
    return 0;
}
