// vorq_alias_del: removes one address of a domain from the aliases.
#include <string>

#include "kvl/CLogger.h"
#include "webadmin/WebPage.h"

int main() {
    CWebPage page;
    WriteContentType();
    std::string domain = page.Param("domain");
    std::string address = page.Param("address");
    CChangeResponse response(page, "Adressl&ouml;schung " + EscapeHtml(address), CWebPage::AccountsListUrl(domain));
    std::string error = page.RunChangeChain(domain, address);
    if (!error.empty()) {
        response.Message(error);
        return 0;
    }
    if (!page.Aliases().RemoveKey(address)) {
        response.Message("Konnte die Adresse <b>" + EscapeHtml(address) +
                         "</b> nicht entfernen, da der 'aliases'-Eintrag nicht entfernt werden konnte.");
        return 0;
    }
    if (!page.Aliases().Save()) {
        response.Message(Messages::kSaveAliases);
        return 0;
    }
    KVL::GetLogger().Notice("web user \"%s\" removed \"%s\"", page.Access().GetUser().c_str(), address.c_str());
    response.Redirect(CWebPage::AccountsListUrl(domain));
    return 0;
}
