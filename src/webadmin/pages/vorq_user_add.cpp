// vorq_user_add: creates a web user without rights (administrators only).
#include <string>

#include "kvl/CLogger.h"
#include "webadmin/UserPages.h"

int main() {
    CWebPage page;
    WriteContentType();
    CChangeResponse response(page, "Benutzerverwaltung - Benutzer anlegen", "vorq_users_list");
    response.SetButton("Zur&uuml;ck");
    response.SetDomainsLink();
    std::string user = page.Param("username"), pwd = page.Param("pwd");
    CWebUserTable users;
    std::string error = CheckAdministrator(page, true);
    if (!error.empty()) {
    } else if (user.empty()) {
        error = "Fehler: Es wurde kein anzulegender Benutzername angegeben.";
    } else if (!IsValidWebUserName(user)) {
        error = "Fehler: Der Benutzername <b>" + EscapeHtml(user) +
                "</b> ist ung&uuml;ltig (keine Leer- und Steuerzeichen, kein : # / , ; = \" \\).";
    } else if (pwd.empty()) {
        error = "Fehler: Es wurde kein Passwort angegeben.";
    } else if (pwd != page.Param("pwd2")) {
        error = "Fehler: Es wurden unterschiedliche Passw\xF6rter angegeben.";
    } else if (!users.LoadUsers()) {
        error = Messages::kLoadAccess;
    } else if (!users.AddUser(user, pwd)) {
        error = "Fehler: Konnte den Benutzer nicht anlegen.";
    } else if (!users.Save()) {
        error = Messages::kSaveAccess;
    }
    if (!error.empty()) {
        response.Message(error);
        return 0;
    }
    KVL::GetLogger().Notice("web user \"%s\" created web user \"%s\"", page.Access().GetUser().c_str(), user.c_str());
    response.Redirect("vorq_users_list");
    return 0;
}
