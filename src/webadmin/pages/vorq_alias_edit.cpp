// vorq_alias_edit: sets the target of one address of a domain.
#include <string>

#include "kvl/CLogger.h"
#include "webadmin/AliasRules.h"
#include "webadmin/WebPage.h"

int main() {
    CWebPage page;
    WriteContentType();
    std::string domain = page.Param("domain");
    // Keys are written in lower case, as the servers read them and the other pages write them.
    std::string address = LowerCase(page.Param("address"));
    // The destination is taken in the form DestinationAsWritten returns, and that same string is
    // checked, stored and logged.
    std::string destination = DestinationAsWritten(page.Param("destination"));
    CChangeResponse response(page, "Adressbearbeitung " + EscapeHtml(address), CWebPage::AccountsListUrl(domain));
    // Checks run in order and stop at the first error, so address and destination are judged only
    // for a request the chain accepts.
    std::string error = page.RunChangeChain(domain, address);
    if (error.empty()) error = CheckAddress(address);
    if (error.empty()) error = CheckDestination(address, destination);
    if (error.empty()) {
        // SetAt changes only the aliases held in memory; the file changes in SaveAliasChange,
        // where a non-empty answer from JudgeLine becomes the error and the custom message covers
        // a failed save.
        page.Aliases().SetAt(address, destination);
        error = SaveAliasChange(
            page, std::string(), [&](const CAliasChange& change) { return JudgeLine(change, address, destination); },
            "Fehler: Konnte die Adresse <b>" + EscapeHtml(address) +
                "</b> nicht &auml;ndern, da die 'aliases'-Datei nicht gespeichert werden konnte.");
    }
    if (!error.empty()) {
        response.Message(error);
        return 0;
    }
    // Logged only after the change has been saved.
    KVL::GetLogger().Notice("web user \"%s\" set \"%s\" to \"%s\"", page.Access().GetUser().c_str(), address.c_str(),
                            destination.c_str());
    response.Redirect(CWebPage::AccountsListUrl(domain));
    return 0;
}
