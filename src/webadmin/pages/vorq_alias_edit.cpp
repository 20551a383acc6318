// vorq_alias_edit: sets the target of one address of a domain.
#include <string>

#include "kvl/CLogger.h"
#include "webadmin/AliasRules.h"
#include "webadmin/WebPage.h"

int main() {
    CWebPage page;
    WriteContentType();
    std::string domain = page.Param("domain");
    std::string address = page.Param("address");
    std::string destination = page.Param("destination");
    CChangeResponse response(page, "Adressbearbeitung " + EscapeHtml(address), CWebPage::AccountsListUrl(domain));
    std::string error = page.RunChangeChain(domain, address);
    if (error.empty()) error = CheckAddress(address);
    if (error.empty()) error = CheckDestination(page, address, destination);
    if (!error.empty()) {
        response.Message(error);
        return 0;
    }
    page.Aliases().SetAt(address, destination);
    if (!page.Aliases().Save()) {
        response.Message("Fehler: Konnte die Adresse <b>" + EscapeHtml(address) +
                         "</b> nicht &auml;ndern, da die 'aliases'-Datei nicht gespeichert werden konnte.");
        return 0;
    }
    KVL::GetLogger().Notice("web user \"%s\" set \"%s\" to \"%s\"", page.Access().GetUser().c_str(), address.c_str(),
                            destination.c_str());
    response.Redirect(CWebPage::AccountsListUrl(domain));
    return 0;
}
