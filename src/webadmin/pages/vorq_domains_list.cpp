// vorq_domains_list: the local domains the web user may manage; administrators add and remove them here.
#include <string>

#include "webadmin/MapEx.h"
#include "webadmin/WebPage.h"

namespace {

// Writes the domains the user may manage, sorted, each linked to its address list; only
// administrators get delete links and the add form.
void WriteDomainRows(const CWebAccess& access, const CStorableList& domains) {
    bool admin = access.IsAdministrator();
    WriteLine("\t\t<tr class=\"tablehead\">");
    WriteLine("\t\t\t<td>Domain</td>");
    WriteLine(admin ? "\t\t\t<td align=\"center\">Aktion</td>" : "\t\t\t<td>&nbsp;</td>");
    WriteLine("\t\t</tr>");
    CStringListEx sorted;
    // The entries are sorted into a copy, so the order in the file does not affect the page.
    for (const std::string& domain : domains.GetEntries()) sorted.AddSorted(domain);
    int row = 0;
    for (const std::string& domain : sorted) {
        // Domains the user may not manage are skipped and not counted, so the stripes and the
        // empty-table row follow only the rows actually shown.
        if (!access.MayManageDomain(domain)) continue;
        WriteLine("\t\t<tr class=\"tableline" + std::to_string(row % 2) + "\">");
        WriteLine("\t\t\t<td><a href=\"" + EscapeHtml(CWebPage::AccountsListUrl(domain)) + "\">" + EscapeHtml(domain) +
                  "</a></td>");
        // Non-administrators get an empty cell instead of the delete link, so every row keeps two
        // cells.
        if (admin)
            WriteLine("\t\t\t<td align=\"center\"><a href=\"javascript: " +
                      EscapeHtml("vorq_domain_del( '" + EscapeJs(domain) + "' );") +
                      "\"><img src=\"../elements/db_del.gif\" alt=\"delete\" width=\"14\" height=\"11\" border=\"0\" "
                      "hspace=\"4\" vspace=\"0\"></a></td>");
        else
            WriteLine("\t\t\t<td>&nbsp;</td>");
        WriteLine("\t\t</tr>");
        ++row;
    }
    // row 0 covers both an empty file and a user who may manage none of the listed domains.
    if (row == 0) WriteLine("<tr class=\"tableline0\"><td colspan=\"2\">keine Domains eingerichtet</td></tr>");
    // Administrators get the add form with the session token; its link passes forms[0] to the
    // client-side check, which is this form.
    if (admin) {
        WriteLine("\t\t<form action=\"vorq_domain_add\" method=\"post\">");
        WriteLine("\t\t\t<input type=\"hidden\" name=\"token\" value=\"" + EscapeHtml(access.GetToken()) + "\">");
        WriteLine("\t\t\t<tr class=\"tablefoot\"><td><input type=\"text\" name=\"domain\" size=\"48\"></td><td "
                  "align=\"center\"><a href=\"javascript: vorq_domain_add( window.document.forms[0] )\"><img "
                  "src=\"../elements/db_add.gif\" alt=\"add\" width=\"14\" height=\"11\" border=\"0\" hspace=\"4\" "
                  "vspace=\"0\"></a></td></tr>");
        WriteLine("\t\t</form>");
    } else {
        WriteLine("\t\t<tr class=\"tablefoot\"><td colspan=\"2\">&nbsp;</td></tr>");
    }
}

}  // namespace

int main() {
    CWebPage page;
    WriteContentType();
    EndHeader();
    page.Access().WriteDiagnostics();
    page.WriteHead(2, "Domainverwaltung");
    CStorableList domains;
    // The login check comes first, so the domains file is read only for a logged-in user.
    if (!page.Access().IsLoggedIn())
        WriteErrorRow(2, Messages::kAccessDenied);
    else if (!domains.LoadFromConfigDir("domains", "MAILCONFIGDIR"))
        WriteErrorRow(2, Messages::kNoDomains);
    else
        WriteDomainRows(page.Access(), domains);
    // The page is closed by hand instead of with WriteHtmlFoot, so this page has no back button.
    WriteLine("\t</table>");
    WriteLine("</body>");
    WriteLine("");
    WriteLine("</html>");
    return 0;
}
