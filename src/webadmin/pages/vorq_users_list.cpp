// vorq_users_list: the web users, each linked to its rights (administrators only).
#include <string>

#include "webadmin/UserPages.h"

namespace {

// The error page and the full list both close the table, body and html through this helper, so
// they end the same way.
void WritePageEnd() {
    WriteLine("\t</table>");
    WriteLine("</body>");
    WriteLine("");
    WriteLine("</html>");
}

}  // namespace

int main() {
    CWebPage page;
    WriteContentType();
    EndHeader();
    page.Access().WriteDiagnostics();
    CWebUserTable users;
    std::string error = CheckAdministrator(page, false);
    // The users are loaded only after the administrator check has passed; a failure in either
    // shows its message and the page stops.
    if (error.empty() && !users.LoadUsers()) error = Messages::kLoadAccess;
    if (!error.empty()) {
        WriteHtmlHead(2, "Benutzerverwaltung");
        WriteErrorRow(2, error);
        WritePageEnd();
        return 0;
    }
    CStringListEx names;
    // Only the user names are taken from the pairs, and AddSorted keeps them in sorted order; the
    // stored values are not shown here.
    for (const auto& [name, value] : users.GetPairs()) names.AddSorted(name);
    WriteUsersHead("Benutzerverwaltung");
    WriteLine("\t\t<tr class=\"tablehead\">");
    WriteLine("\t\t\t<td>Benutzer</td>");
    WriteLine("\t\t\t<td align=\"center\" width=\"60\">Aktion</td>");
    WriteLine("\t\t</tr>");
    int row = 0;
    for (const std::string& name : names) {
        WriteLine("\t\t<tr class=\"tableline" + std::to_string(row++ % 2) + "\">");
        // Both the rights URL and the visible name are HTML-escaped, since a name may hold
        // characters that are special in HTML.
        WriteLine("\t\t\t<td><a href=\"" + EscapeHtml(UserRightsUrl(name)) + "\">" + EscapeHtml(name) + "</a></td>");
        // As on the rights page, the name is JS-escaped inside the script call, then the call is
        // HTML-escaped for the attribute.
        WriteLine("\t\t\t<td align=\"center\"><a href=\"javascript: " +
                  EscapeHtml("vorq_user_del( '" + EscapeJs(name) + "' );") +
                  "\"><img src=\"../elements/db_del.gif\" alt=\"delete\" width=\"14\" height=\"11\" border=\"0\" "
                  "hspace=\"4\" vspace=\"0\"></a></td>");
        WriteLine("\t\t</tr>");
    }
    if (names.empty()) WriteLine("<tr class=\"tableline0\"><td colspan=\"2\">keine Benutzer eingerichtet</td></tr>");
    WriteLine("\t\t<tr class=\"tablefoot\">");
    WriteLine("\t\t\t<td>&nbsp;</td>");
    // Adding a user goes through a static form page, not a form on this page.
    WriteLine("\t\t\t<td align=\"center\"><a href=\"../static/vorq_user_add_form.htm\"><img "
              "src=\"../elements/db_add.gif\" alt=\"add\" width=\"14\" height=\"11\" border=\"0\" hspace=\"4\" "
              "vspace=\"0\"></a></td>");
    WriteLine("\t\t</tr>");
    WritePageEnd();
    return 0;
}
