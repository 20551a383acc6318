// vorq_alias_del: removes one address of a domain from the aliases.
#include <string>

#include "kvl/CLogger.h"
#include "webadmin/AliasRules.h"
#include "webadmin/WebPage.h"

int main() {
    CWebPage page;
    WriteContentType();
    std::string domain = page.Param("domain");
    std::string address = LowerCase(page.Param("address"));
    CChangeResponse response(page, "Adressl&ouml;schung " + EscapeHtml(address), CWebPage::AccountsListUrl(domain));
    std::string error = page.RunChangeChain(domain, address);
    if (error.empty() && !page.Aliases().RemoveKey(address))
        error = "Konnte die Adresse <b>" + EscapeHtml(address) +
                "</b> nicht entfernen, da der 'aliases'-Eintrag nicht entfernt werden konnte.";
    // Where the address leads afterwards (a catch-all, a name of every domain) is judged too.
    if (error.empty())
        error = SaveAliasChange(
            page, std::string(), [](const CAliasChange& change) { return change.CheckAttachments(); },
            Messages::kSaveAliases);
    if (!error.empty()) {
        response.Message(error);
        return 0;
    }
    KVL::GetLogger().Notice("web user \"%s\" removed \"%s\"", page.Access().GetUser().c_str(), address.c_str());
    response.Redirect(CWebPage::AccountsListUrl(domain));
    return 0;
}
