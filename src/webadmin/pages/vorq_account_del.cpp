// vorq_account_del: removes a mailbox address and, when nothing else reaches its account,
// the account's folder with all its mail; a forwarding address goes alone.
#include <string>

#include "kvl/CLogger.h"
#include "webadmin/AccountFolder.h"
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
    CWebAliases& aliases = page.Aliases();
    std::string a = EscapeHtml(address);
    // The account is the address's own target when that names one; an address that
    // forwards (to an address, local or not) goes alone, whatever it leads to.
    std::string account;
    if (aliases.Lookup(address, account) && (account.find('@') != std::string::npos || !CWebAccounts::Lookup(account) ||
                                             aliases.FinalTarget(address) != account))
        account.clear();
    // Judged on the addresses as they are before this one goes.
    bool mayRemoveAccount = account.empty() || MayUseAccount(page.Access(), aliases, account, address);
    if (!aliases.RemoveKey(address)) {
        response.Message("Konnte die Adresse <b>" + a +
                         "</b> nicht entfernen, da der 'aliases'-Eintrag nicht entfernt werden konnte.");
        return 0;
    }
    std::string other;
    if (!account.empty() && aliases.FindAddressByTarget(account, address, other)) {
        if (!aliases.Save()) {
            response.Message(Messages::kSaveAliases);
            return 0;
        }
        response.Message("Die Adresse <b>" + a +
                         "</b> wurde entfernt, das damit verbundene Konto jedoch noch nicht, da es noch durch die "
                         "Adresse <b>" + EscapeHtml(other) + "</b> referenziert wird.");
        return 0;
    }
    if (!mayRemoveAccount) {
        response.Message(Messages::kAccessDenied);
        return 0;
    }
    // The address goes first: a folder that cannot be removed leaves an account that no
    // address reaches, never an address whose account is gone.
    if (!aliases.Save()) {
        response.Message(Messages::kSaveAliases);
        return 0;
    }
    if (account.empty()) {
        KVL::GetLogger().Notice("web user \"%s\" removed \"%s\"", page.Access().GetUser().c_str(), address.c_str());
        response.Redirect(CWebPage::AccountsListUrl(domain));
        return 0;
    }
    if (!DeleteAccountFolder(GetSpoolDir(), account)) {
        response.Message("Fehler: Die Adresse <b>" + a + "</b> wurde entfernt, das Konto <b>" + EscapeHtml(account) +
                         "</b> konnte jedoch nicht entfernt werden.");
        return 0;
    }
    KVL::GetLogger().Notice("web user \"%s\" removed \"%s\" and account \"%s\"", page.Access().GetUser().c_str(),
                            address.c_str(), account.c_str());
    response.Redirect(CWebPage::AccountsListUrl(domain));
    return 0;
}
