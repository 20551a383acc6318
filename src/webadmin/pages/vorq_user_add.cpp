// vorq_user_add: creates a web user without rights (administrators only).
#include <string>

#include "common/Sasl.h"
#include "kvl/CLogger.h"
#include "webadmin/UserPages.h"

int main() {
    CWebPage page;
    WriteContentType();
    CChangeResponse response(page, "Benutzerverwaltung - Benutzer anlegen", "vorq_users_list");
    response.SetButton("Zur&uuml;ck");
    response.SetDomainsLink();
    std::string user = page.Param("username"), pwd = page.Param("pwd");
    std::string error = CheckAdministrator(page, true);
    if (!error.empty()) {
    } else if (user.empty()) {
        error = "Fehler: Es wurde kein anzulegender Benutzername angegeben.";
    } else if (!IsValidWebUserName(user)) {
        error = "Fehler: Der Benutzername <b>" + EscapeHtml(user) +
                "</b> ist ung&uuml;ltig (keine Leer- und Steuerzeichen, kein : # / , ; = \" \\).";
    } else if (pwd.empty()) {
        error = "Fehler: Es wurde kein Passwort angegeben.";
    } else if (HoldsNul(pwd)) {
        // No login is ever taken with it, and the key derivation would store "pw\0" as "pw".
        error = "Fehler: Das Passwort darf kein NUL-Zeichen enthalten.";
    } else if (pwd != page.Param("pwd2")) {
        error = "Fehler: Es wurden unterschiedliche Passw\xF6rter angegeben.";
    } else {
        // The key derivation is the slow part: it runs before the file's lock is taken.
        std::string hash = HashWebPassword(pwd);
        error = ChangeUserTable(page, [&](CWebUserTable& users) {
            return !hash.empty() && users.AddStoredUser(user, hash) ? std::string()
                                                                     : "Fehler: Konnte den Benutzer nicht anlegen.";
        });
    }
    if (!error.empty()) {
        response.Message(error);
        return 0;
    }
    KVL::GetLogger().Notice("web user \"%s\" created web user \"%s\"", page.Access().GetUser().c_str(), user.c_str());
    response.Redirect("vorq_users_list");
    return 0;
}
