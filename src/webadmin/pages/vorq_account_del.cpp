// vorq_account_del: removes a mailbox address and, when nothing else reaches its account,
// the account's folder with all its mail; a forwarding address goes alone.
#include <strings.h>

#include <string>

#include "kvl/CLogger.h"
#include "webadmin/AccountFolder.h"
#include "webadmin/AliasRules.h"
#include "webadmin/WebPage.h"

int main() {
    CWebPage page;
    WriteContentType();
    std::string domain = page.Param("domain");
    std::string address = LowerCase(page.Param("address"));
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
    if (!aliases.RemoveKey(address)) {
        response.Message("Konnte die Adresse <b>" + a +
                         "</b> nicht entfernen, da der 'aliases'-Eintrag nicht entfernt werden konnte.");
        return 0;
    }
    // Judged on the file as it is when it is written: the address that still reaches the
    // account keeps it, else the account goes with the address when the user may remove it.
    // The address goes first, the folder right after under the file's lock, so no other
    // request judges a change by an account about to go. A folder that cannot be removed
    // leaves an account that no address reaches, never an address whose account is gone.
    std::string other;
    bool removeAccount = false, removed = false;
    error = SaveAliasChange(
        page, std::string(),
        [&](const CAliasChange& change) {
            other.clear();
            removeAccount = false;
            std::string refusal = change.CheckAttachments();
            if (!refusal.empty() || account.empty()) return refusal;
            // Someone else may have changed the address since the page read the file.
            if (strcasecmp(change.Before().TargetOf(address).c_str(), account.c_str()) != 0) return refusal;
            // Another address keeps the account: one that reaches it after the change, or
            // one outside the user's domains that reaches it now or can (the same-name
            // delivery of another domain, a line kept for a removed domain).
            auto reaching = change.After().KeysReaching(account);
            other = reaching.empty() ? change.AddressFromOutside(account, false) : reaching.front();
            if (!other.empty()) return refusal;
            if (!change.MayUseAccount(account)) return std::string(Messages::kAccessDenied);
            removeAccount = true;
            return refusal;
        },
        Messages::kSaveAliases,
        [&](bool written) {
            if (written && removeAccount) removed = DeleteAccountFolder(GetSpoolDir(), account);
        });
    if (!error.empty()) {
        response.Message(error);
        return 0;
    }
    if (!other.empty()) {
        response.Message("Die Adresse <b>" + a +
                         "</b> wurde entfernt, das damit verbundene Konto jedoch noch nicht, da es noch durch die "
                         "Adresse <b>" + EscapeHtml(other) + "</b> referenziert wird.");
        return 0;
    }
    if (!removeAccount) {
        KVL::GetLogger().Notice("web user \"%s\" removed \"%s\"", page.Access().GetUser().c_str(), address.c_str());
        response.Redirect(CWebPage::AccountsListUrl(domain));
        return 0;
    }
    if (!removed) {
        response.Message("Fehler: Die Adresse <b>" + a + "</b> wurde entfernt, das Konto <b>" + EscapeHtml(account) +
                         "</b> konnte jedoch nicht entfernt werden.");
        return 0;
    }
    KVL::GetLogger().Notice("web user \"%s\" removed \"%s\" and account \"%s\"", page.Access().GetUser().c_str(),
                            address.c_str(), account.c_str());
    response.Redirect(CWebPage::AccountsListUrl(domain));
    return 0;
}
