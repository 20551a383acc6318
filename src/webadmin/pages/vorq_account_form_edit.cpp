// vorq_account_form_edit: the details of a mailbox address: its account and the account's limits.
#include <string>

#include "common/Users.h"
#include "webadmin/WebPage.h"

int main() {
    CWebPage page;
    WriteContentType();
    EndHeader();
    std::string domain = page.Param("domain");
    std::string address = page.Param("address");
    page.Access().WriteDiagnostics();
    page.WriteHead(2, "Postfach " + EscapeHtml(address));
    // Checks run in order and the first failure wins: the domain chain first, then whether this
    // address belongs to the domain at all, so an address of another domain is refused even when
    // the chain passes.
    std::string error = page.RunChain(domain);
    if (error.empty() && !page.CoversAddress(domain, address)) error = Messages::kAccessDenied;
    // The shown account is where the address finally leads through the aliases, not its direct
    // target; it stays empty on an error so no lookup below runs.
    std::string account = error.empty() ? page.Aliases().FinalTarget(address) : std::string();
    CUserEntry limits;
    // The final target still holding an '@' means the address forwards out, and a name without an
    // entry in the users table has no limits; both give the same message.
    if (error.empty() && (account.find('@') != std::string::npos || !GetUsers().GetEntry(account.c_str(), limits)))
        error = "Fehler: Die Adresse <b>" + EscapeHtml(address) + "</b> f&uuml;hrt in kein Postfach.";
    if (!error.empty()) {
        WriteErrorRow(2, error);
    } else {
        // A limit of 0 reads as "unbegrenzt"; any other value gets its unit, e.g. nQuota 500 gives
        // "500 MB" and nMaxSize 2048 gives "2048 KB".
        auto limit = [](unsigned value, const char* unit) {
            return value == 0 ? std::string("unbegrenzt") : std::to_string(value) + " " + unit;
        };
        WriteLine("\t\t<tr class=\"tableline1\"><td>Adresse:</td><td>" + EscapeHtml(address) + "</td></tr>");
        WriteLine("\t\t<tr class=\"tableline1\"><td>Postfach:</td><td>" + EscapeHtml(account) + "</td></tr>");
        WriteLine("\t\t<tr class=\"tableline1\"><td>Speicherplatz:</td><td>" + limit(limits.nQuota, "MB") + "</td></tr>");
        WriteLine("\t\t<tr class=\"tableline1\"><td>Maximale E-Mail-Gr&ouml;&szlig;e:</td><td>" +
                  limit(limits.nMaxSize, "KB") + "</td></tr>");
    }
    WriteHtmlFoot(2, "Zur&uuml;ck", CWebPage::AccountsListUrl(domain));
    return 0;
}
