// vorq_account_form_new: the form for a new address of a domain, mailbox or forwarding.
#include <string>

#include "webadmin/WebPage.h"

int main() {
    CWebPage page;
    WriteContentType();
    EndHeader();
    std::string domain = page.Param("domain");
    std::string title = "Adresseinrichtung f&uuml;r " + EscapeHtml(domain);
    std::string back = CWebPage::AccountsListUrl(domain);
    page.Access().WriteDiagnostics();
    // On a failed chain the page ends early in a two-column table and the form, with its token
    // field, is never written.
    std::string error = page.RunChain(domain);
    if (!error.empty()) {
        WriteHtmlHead(2, title);
        WriteErrorRow(2, error);
        WriteHtmlFoot(2, "Zur&uuml;ck", back);
        return 0;
    }
    // The form table has three columns: label, radio or checkbox cell, text; the colspan="2" cells
    // below fill the last two.
    page.WriteHead(3, title);
    std::string d = EscapeHtml(domain);
    // The form posts only when the client-side check it calls does not return false;
    // vorq_account_add then receives the fields below.
    WriteLine("\t\t<form action=\"vorq_account_add\" method=\"post\" onSubmit=\"return vorq_account_add( "
              "window.document.forms[0] );\">");
    // The domain travels hidden, while the user types only the local part; the same escaped text
    // is reused after the "@" on the next row.
    WriteLine("\t\t\t<input type=\"hidden\" name=\"domain\" value=\"" + d + "\">");
    // The session's token is posted back with the form, escaped as an attribute value like every
    // other value written here.
    WriteLine("\t\t\t<input type=\"hidden\" name=\"token\" value=\"" + EscapeHtml(page.Access().GetToken()) + "\">");
    WriteLine("\t\t\t<tr class=\"tableline1\"><td>Adresse:</td><td colspan=\"2\"><input type=\"text\" "
              "name=\"address\">@" + d + "</td></tr>");
    // The mailbox radio starts checked: its script shows the password rows and both checkboxes,
    // shows subject and message only while the auto-reply box is ticked, and hides the
    // destination.
    WriteLine("\t\t\t<tr class=\"tableline1\"><td>&nbsp;</td><td width=\"1%\"><input type=\"radio\" name=\"type\" "
              "value=\"account\" checked=\"checked\" onclick=\"displayShow( 'pwd' ); displayShow( 'pwd2' ); "
              "displayShow( 'kelvoran' ); displayShow( 'duviz' ); if( window.document.forms[0].elements['duviz']"
              ".checked ) { displayShow( 'subject' ); displayShow( 'message' ); } displayHide( 'destination' );\">"
              "</td><td><b>Postfach</b></td></tr>");
    // The forwarding radio does the reverse: it shows only the destination and hides every mailbox
    // row, subject and message included, whatever the checkbox holds.
    WriteLine("\t\t\t<tr class=\"tableline1\"><td>&nbsp;</td><td width=\"1%\"><input type=\"radio\" name=\"type\" "
              "value=\"alias\" onclick=\"displayShow( 'destination' ); displayHide( 'pwd' ); displayHide( 'pwd2' ); "
              "displayHide( 'kelvoran' ); displayHide( 'duviz' ); displayHide( 'subject' ); "
              "displayHide( 'message' );\"></td><td><b>Weiterleitung</b></td></tr>");
    WriteLine("\t\t\t<tr class=\"tableline1\" id=\"pwd\"><td>Passwort:</td><td colspan=\"2\"><input "
              "type=\"password\" name=\"pwd\"></td></tr>");
    WriteLine("\t\t\t<tr class=\"tableline1\" id=\"pwd2\"><td>Wiederholen:</td><td colspan=\"2\"><input "
              "type=\"password\" name=\"pwd2\"></td></tr>");
    // The destination row starts hidden because the mailbox radio starts checked; the initial
    // display styles must match the checked radio, or the first view shows the wrong rows.
    WriteLine("\t\t\t<tr class=\"tableline1\" id=\"destination\" style=\"display: none;\"><td>Zieladresse:</td>"
              "<td colspan=\"2\"><input type=\"text\" name=\"destination\"></td></tr>");
    WriteLine("\t\t\t<tr class=\"tableline1\" id=\"kelvoran\"><td>&nbsp;</td><td width=\"1%\"><input "
              "type=\"checkbox\" name=\"kelvoran\" value=\"1\"></td><td>Spamerkennung f\xFCr eintreffende E-Mails "
              "vornehmen</td></tr>");
    // Ticking the auto-reply box shows subject and message, and unticking hides them; both start
    // hidden because the box starts unticked.
    WriteLine("\t\t\t<tr class=\"tableline1\" id=\"duviz\"><td>&nbsp;</td><td width=\"1%\"><input "
              "type=\"checkbox\" name=\"duviz\" value=\"1\" onclick=\"if( this.checked ) { displayShow( 'subject' ); "
              "displayShow( 'message' ); } else { displayHide( 'subject' ); displayHide( 'message' ); }\"></td>"
              "<td>Automatische Antwort versenden</td></tr>");
    // The rows are switched by their ids (subject, message), while the posted fields carry the
    // names duviz_subject and duviz_message.
    WriteLine("\t\t\t<tr class=\"tableline1\" id=\"subject\" style=\"display: none;\"><td>Betreff:</td><td "
              "colspan=\"2\"><input type=\"text\" name=\"duviz_subject\" size=\"59\"></td></tr>");
    WriteLine("\t\t\t<tr class=\"tableline1\" id=\"message\" style=\"display: none;\"><td>Nachricht:</td><td "
              "colspan=\"2\"><textarea name=\"duviz_message\" rows=\"10\" cols=\"45\"></textarea></td></tr>");
    WriteLine("\t\t\t<tr class=\"tableline1\"><td>&nbsp;</td><td colspan=\"2\"><input type=\"submit\" "
              "value=\"Speichern\"></td></tr>");
    WriteLine("\t\t</form>");
    WriteHtmlFoot(3, "Zur&uuml;ck", back);
    return 0;
}
