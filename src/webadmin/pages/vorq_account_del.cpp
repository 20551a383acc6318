// vorq_account_del: removes a mailbox address and, when nothing else reaches its account,
// the account's folder with all its mail; a forwarding address goes alone.
#include <strings.h>

#include <memory>
#include <string>

#include "common/AccountRemoval.h"
#include "kvl/CLogger.h"
#include "webadmin/MailConfigView.h"
#include "webadmin/AliasRules.h"
#include "webadmin/WebPage.h"

namespace {

// Renames the account away (CAccountRemoval); empty when it is gone (or was already),
// else the message: the address then stays.
std::string DetachAccount(std::unique_ptr<CAccountRemoval>& removal, const std::string& address,
                          const std::string& account) {
    removal = std::make_unique<CAccountRemoval>(GetSpoolDir().c_str(), account.c_str());
    KVL::DWORD wait = CAccountRemoval::GetLockWait();
    switch (removal->Detach(wait)) {
    case CAccountRemoval::EResult::detached:
    case CAccountRemoval::EResult::missing:
    case CAccountRemoval::EResult::gone: return std::string();
    case CAccountRemoval::EResult::busy:
        KVL::GetLogger().Warning("account \"%s\" not removed: its lock was held for %u s", account.c_str(), wait / 1000);
        return "Fehler: Das Konto <b>" + EscapeHtml(account) + "</b> wird gerade benutzt (es war " +
               std::to_string(wait / 1000) + " s lang gesperrt). Die Adresse <b>" + address +
               "</b> und das Konto bleiben unver&auml;ndert; bitte sp&auml;ter noch einmal versuchen.";
    case CAccountRemoval::EResult::failed: break;
    }
    return "Fehler: Konnte die Adresse <b>" + address + "</b> nicht entfernen, da das Konto <b>" + EscapeHtml(account) +
           "</b> nicht entfernt werden konnte.";
}

}  // namespace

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
    // The account goes first, under the file's lock: renamed away under its own lock, so
    // that no other request judges a change by an account about to go. The address is
    // saved removed only then; a file that cannot be written gives the folder its name
    // back, and an account in use stays whole with its address.
    std::string other;
    bool removeAccount = false;
    std::unique_ptr<CAccountRemoval> removal;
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
            return DetachAccount(removal, a, account);
        },
        Messages::kSaveAliases,
        [&](bool written) {
            if (!written && removal) removal->Restore();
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
    // Gone for every program since the rename; what it held goes now, after the file's lock,
    // and so does what removals cut short left.
    if (removal) removal->Purge();
    CAccountRemoval::SweepLeftovers(GetSpoolDir().c_str());
    KVL::GetLogger().Notice("web user \"%s\" removed \"%s\" and account \"%s\"", page.Access().GetUser().c_str(),
                            address.c_str(), account.c_str());
    response.Redirect(CWebPage::AccountsListUrl(domain));
    return 0;
}
