// What the web user and rights pages share: the administrator check, the rights change.
#include "webadmin/UserPages.h"

// The login and administrator right are checked first. For a change, RefuseChange also requires
// the session's posted token.
std::string CheckAdministrator(const CWebPage& page, bool change) {
    const CWebAccess& access = page.Access();
    if (!access.IsLoggedIn() || !access.IsAdministrator()) return Messages::kAccessDenied;
    return change ? access.RefuseChange(page.Request()) : std::string();
}

std::string UserRightsUrl(const std::string& user) { return "vorq_user_rights_list?user=" + UrlEncode(user); }

std::string ChangeUserTable(const CWebPage& page, const std::function<std::string(CWebUserTable&)>& edit) {
    std::string error = CheckAdministrator(page, true);
    if (!error.empty()) return error;
    CWebUserTable users;
    // The callback stores edit's message in error. A non-empty message makes the callback return
    // false, so Change reports kRefused and that message is returned.
    switch (users.Change(false, [&] { return (error = edit(users)).empty(); })) {
    case CStorableMap::EUpdate::kDone: return std::string();
    case CStorableMap::EUpdate::kNotLoaded: return Messages::kLoadAccess;
    case CStorableMap::EUpdate::kNotSaved: return Messages::kSaveAccess;
    case CStorableMap::EUpdate::kRefused: break;
    }
    return error;
}

std::string ChangeUserRights(const CWebPage& page, const std::string& user,
                             const std::function<std::string(CStringListEx&)>& edit) {
    // A rights list that cannot be read or set becomes a message, which the outer callback turns
    // into kRefused, so nothing is written.
    return ChangeUserTable(page, [&](CWebUserTable& users) {
        CStringListEx rights;
        if (!users.GetRights(user, rights))
            return "Fehler: Konnte die Berechtigungen des Benutzers <b>" + EscapeHtml(user) + "</b> nicht ermitteln.";
        std::string error = edit(rights);
        if (error.empty() && !users.SetRights(user, rights))
            error = "Fehler: Konnte die Berechtigungen des Benutzers <b>" + EscapeHtml(user) + "</b> nicht \xE4" "ndern.";
        return error;
    });
}
