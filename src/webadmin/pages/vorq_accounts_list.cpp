// vorq_accounts_list: the addresses of one domain, each a mailbox address or a forwarding.
#include <string>

#include "webadmin/MapEx.h"
#include "webadmin/WebPage.h"

namespace {

// Writes the head row, then each address of the domain in sorted order, linking it to the edit
// page and delete script that fit its type.
void WriteAddressRows(CWebAliases& aliases, const std::string& domain) {
    WriteLine("\t\t<tr class=\"tablehead\"><td>Adresse</td><td>Typ</td><td align=\"center\">Aktion</td></tr>");
    CStringListEx addresses;
    for (const auto& [address, target] : aliases.GetPairs()) {
        // Listed when the domain text first occurs right behind the first "@".
        std::size_t p = address.find(domain), q = address.find('@');
        long pos = p == std::string::npos ? -1 : static_cast<long>(p);
        long at = q == std::string::npos ? -1 : static_cast<long>(q);
        if (pos - at == 1) addresses.AddSorted(address);
    }
    // An empty list writes a single placeholder row and returns before any address row.
    if (addresses.empty()) {
        WriteLine("<tr class=\"tableline0\"><td colspan=\"3\">keine Adressen eingerichtet</td></tr>");
        return;
    }
    int row = 0;
    for (const std::string& address : addresses) {
        std::string target;
        // The target is looked up again for each listed key; one holding an '@' counts as a
        // forwarding, anything else as an address with an account, and that choice picks both the
        // edit page and the delete script.
        aliases.Lookup(address, target);
        bool forwarding = target.find('@') != std::string::npos;
        std::string editUrl = std::string(forwarding ? "vorq_alias_form_edit" : "vorq_account_form_edit") +
                              "?domain=" + UrlEncode(domain) + "&address=" + UrlEncode(address);
        // The script is escaped for a JavaScript string first and then, at the write below, for
        // the HTML attribute, because the browser undoes the HTML escaping before it runs the
        // script.
        std::string script = std::string(forwarding ? "vorq_alias_del" : "vorq_account_del") + "( '" +
                             EscapeJs(address) + "', '" + EscapeJs(domain) + "' );";
        // row % 2 alternates tableline0 and tableline1, starting with 0.
        WriteLine("<tr class=\"tableline" + std::to_string(row % 2) + "\"><td><a href=\"" + EscapeHtml(editUrl) +
                  "\">" + EscapeHtml(address) + "</A></td><td>" + (forwarding ? "Weiterleitung" : "Adresse") +
                  "</td><td align=\"center\"><a href=\"javascript: " + EscapeHtml(script) +
                  "\"><img src=\"../elements/db_del.gif\" alt=\"delete\" width=\"14\" height=\"11\" border=\"0\" "
                  "hspace=\"4\" vspace=\"0\"></a></td></tr>");
        ++row;
    }
}

}  // namespace

int main() {
    CWebPage page;
    WriteContentType();
    EndHeader();
    std::string domain = page.Param("domain");
    page.Access().WriteDiagnostics();
    page.WriteHead(3, "Adressverwaltung f&uuml;r " + EscapeHtml(domain));
    std::string error = page.RunChain(domain);
    if (!error.empty()) {
        WriteErrorRow(3, error);
    } else {
        // The address rows and the add link are written only once the chain has passed.
        WriteAddressRows(page.Aliases(), domain);
        WriteLine("\t\t<tr class=\"tablefoot\">");
        WriteLine("\t\t\t<td>&nbsp;</td>");
        WriteLine("\t\t\t<td>&nbsp;</td>");
        WriteLine("\t\t\t<td align=\"center\"><a href=\"" +
                  EscapeHtml("vorq_account_form_new?domain=" + UrlEncode(domain)) +
                  "\"><img src=\"../elements/db_add.gif\" ALT=\"add\" width=\"14\" height=\"11\" border=\"0\" "
                  "hspace=\"4\" vspace=\"0\"></a></td>");
        WriteLine("\t\t</tr>");
    }
    // The footer leads back to the domain list in every case.
    WriteHtmlFoot(3, "Ok", "vorq_domains_list");
    return 0;
}
