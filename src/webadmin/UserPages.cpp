// What the web user and rights pages share: the administrator check, the rights change.
#include "webadmin/UserPages.h"

std::string CheckAdministrator(const CWebPage& page, bool change) {
    const CWebAccess& access = page.Access();
    if (!access.IsLoggedIn() || !access.IsAdministrator()) return Messages::kAccessDenied;
    if (change && !access.MayChange(page.Request())) return Messages::kForged;
    return std::string();
}

std::string UserRightsUrl(const std::string& user) { return "vorq_user_rights_list?user=" + UrlEncode(user); }

std::string ChangeUserRights(const CWebPage& page, const std::string& user,
                             const std::function<std::string(CStringListEx&)>& edit) {
    CWebUserTable users;
    CStringListEx rights;
    std::string error = CheckAdministrator(page, true);
    if (error.empty() && !users.LoadUsers()) error = Messages::kLoadAccess;
    if (error.empty() && !users.GetRights(user, rights))
        error = "Fehler: Konnte die Berechtigungen des Benutzers <b>" + EscapeHtml(user) + "</b> nicht ermitteln.";
    if (error.empty()) error = edit(rights);
    if (error.empty()) {
        if (!users.SetRights(user, rights))
            error = "Fehler: Konnte die Berechtigungen des Benutzers <b>" + EscapeHtml(user) + "</b> nicht \xE4" "ndern.";
        else if (!users.Save())
            error = Messages::kSaveAccess;
    }
    return error;
}
