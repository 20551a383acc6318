// vorq_alias_form_edit: the form to change the target of one forwarding address.
#include <string>

#include "webadmin/WebPage.h"

int main() {
    CWebPage page;
    WriteContentType();
    EndHeader();
    std::string domain = page.Param("domain");
    std::string address = page.Param("address");
    page.Access().WriteDiagnostics();
    page.WriteHead(2, "Adressbearbeitung " + EscapeHtml(address));
    std::string error = page.RunChain(domain);
    // The right is on the domain: an address of another domain is not shown.
    if (error.empty() && !address.empty() && !page.CoversAddress(domain, address)) error = Messages::kAccessDenied;
    if (!error.empty()) {
        WriteErrorRow(2, error);
    } else {
        std::string target;
        // The current target prefills the field; Lookup's result is not checked.
        page.Aliases().Lookup(address, target);
        WriteLine("\t\t<form action=\"vorq_alias_edit\" method=\"post\">");
        WriteLine("\t\t\t<input type=\"hidden\" name=\"domain\" value=\"" + EscapeHtml(domain) + "\">");
        // The address is posted back hidden, so vorq_alias_edit works on the same key; it
        // lowercases it there.
        WriteLine("\t\t\t<input type=\"hidden\" name=\"address\" value=\"" + EscapeHtml(address) + "\">");
        // The session's token goes with the post, escaped as an attribute value.
        WriteLine("\t\t\t<input type=\"hidden\" name=\"token\" value=\"" + EscapeHtml(page.Access().GetToken()) +
                  "\">");
        WriteLine("\t\t\t<tr class=\"tableline1\"><td>Adresse:</td><td>" + EscapeHtml(address) + "</td></tr>");
        // The target is HTML-escaped into the value attribute, so quotes in it cannot end the
        // attribute.
        WriteLine("\t\t\t<tr class=\"tableline1\"><td>Ziel:</td><td><input type=\"text\" name=\"destination\" "
                  "value=\"" + EscapeHtml(target) + "\"></td></tr>");
        WriteLine("\t\t\t<tr class=\"tableline1\"><td>&nbsp;</td><td><input type=\"submit\" "
                  "value=\"Speichern\"></td></tr>");
        WriteLine("\t\t</form>");
    }
    // The back link is written whether or not an error row was shown.
    WriteHtmlFoot(2, "Zur&uuml;ck", CWebPage::AccountsListUrl(domain));
    return 0;
}
