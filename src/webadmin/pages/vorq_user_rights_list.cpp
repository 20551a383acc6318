// vorq_user_rights_list: the domain rights of one web user with the forms to change them.
#include <string>

#include "webadmin/UserPages.h"

int main() {
    CWebPage page;
    WriteContentType();
    // The header ends before any check, so every failure below is shown as an HTML page and not as
    // a status.
    EndHeader();
    page.Access().WriteDiagnostics();
    std::string user = page.Param("user");
    CWebUserTable users;
    CStringListEx rights;
    // The checks are chained: each runs only while error is empty, so the first failure is the one
    // shown, and the rights are read only for an administrator.
    std::string error = CheckAdministrator(page, false);
    if (error.empty() && !users.LoadUsers()) error = Messages::kLoadAccess;
    // The rights are read from the table loaded just above, not from the file again.
    if (error.empty() && !users.GetRights(user, rights))
        error = "Fehler: Konnte die Berechtigungen des Benutzers <b>" + EscapeHtml(user) + "</b> nicht ermitteln.";
    if (!error.empty()) {
        WriteHtmlHead(2, "Benutzerverwaltung");
        WriteErrorRow(2, error);
        WriteHtmlFoot(2, "Zur&uuml;ck", "vorq_users_list");
        return 0;
    }
    WriteUsersHead("Benutzerverwaltung - Berechtigungen von <b>" + EscapeHtml(user) + "</b>");
    WriteLine("\t\t<tr class=\"tablehead\">");
    WriteLine("\t\t\t<td>Domain</td>");
    WriteLine("\t\t\t<td align=\"center\">Aktion</td>");
    WriteLine("\t\t</tr>");
    // The row counter alternates the row class: rows 0, 1, 2 get tableline0, tableline1,
    // tableline0.
    int row = 0;
    for (const std::string& right : rights) {
        WriteLine("\t\t<tr class=\"tableline" + std::to_string(row++ % 2) + "\">");
        WriteLine("\t\t\t<td>" + EscapeHtml(right) + "</td>");
        // The names are JS-escaped for the quoted script arguments first, then the whole call is
        // HTML-escaped for the href attribute. The browser HTML-decodes the attribute before it
        // runs the script, so this order matters.
        WriteLine("\t\t\t<td align=\"center\"><a href=\"javascript: " +
                  EscapeHtml("vorq_user_domain_del( '" + EscapeJs(user) + "', '" + EscapeJs(right) + "' );") +
                  "\"><img src=\"../elements/db_del.gif\" alt=\"delete\" width=\"14\" height=\"11\" border=\"0\" "
                  "hspace=\"4\" vspace=\"0\"></a></td>");
        WriteLine("\t\t</tr>");
    }
    // The placeholder row spans both columns so that an empty list still shows a table body.
    if (rights.empty()) WriteLine("<tr class=\"tableline0\"><td colspan=\"2\">keine Domains freigegeben</td></tr>");
    WriteLine("\t\t<form action=\"vorq_user_right_add\" method=\"post\">");
    // The hidden fields post the user and the page's token to vorq_user_right_add along with the
    // typed domain.
    WriteLine("\t\t\t<input type=\"hidden\" name=\"user\" value=\"" + EscapeHtml(user) + "\">");
    WriteLine("\t\t\t<input type=\"hidden\" name=\"token\" value=\"" + EscapeHtml(page.Access().GetToken()) + "\">");
    // The add link submits window.document.forms[0], so this form must stay the first form on the
    // page.
    WriteLine("\t\t\t<tr class=\"tablefoot\"><td><input type=\"text\" name=\"domain\" size=\"48\"></td><td "
              "align=\"center\"><a href=\"javascript: vorq_user_domain_add( window.document.forms[0] )\"><img "
              "src=\"../elements/db_add.gif\" alt=\"add\" width=\"14\" height=\"11\" border=\"0\" hspace=\"4\" "
              "vspace=\"0\"></a></td></tr>");
    WriteLine("\t\t</form>");
    WriteHtmlFoot(2, "Zur&uuml;ck", "vorq_users_list");
    return 0;
}
