// vorq_account_add: creates an address of a domain, either with a new mailbox account or
// as a forwarding (the post of vorq_account_form_new).
#include <algorithm>
#include <cctype>
#include <string>

#include "kvl/CLogger.h"
#include "webadmin/AccountFolder.h"
#include "webadmin/AliasRules.h"
#include "webadmin/WebPage.h"

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool IsPrintableAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
}

// The new account's folder name: the local part, or local part and domain when that is taken.
std::string ChooseAccountName(const std::string& local, const std::string& domain) {
    std::string name = Lower(local);
    if (!CWebAccounts::Lookup(name)) return name;
    return Lower(local + "." + domain);
}

std::string CheckAccountFields(const CCgiRequest& request) {
    std::string pwd = request.Get("pwd");
    if (pwd.empty()) return "Fehler: Bitte ein Passwort angeben.";
    if (pwd != request.Get("pwd2")) return "Fehler: Die Passw&ouml;rter stimmen nicht &uuml;berein.";
    if (!IsPrintableAscii(pwd)) return "Fehler: Das Passwort darf nur druckbare ASCII-Zeichen enthalten.";
    if (HasControlBytes(request.Get("duviz_subject")))
        return "Fehler: Der Betreff darf keine Steuerzeichen enthalten.";
    return std::string();
}

}  // namespace

int main() {
    CWebPage page;
    WriteContentType();
    std::string domain = page.Param("domain");
    std::string local = page.Param("address");
    std::string address = Lower(local) + "@" + Lower(domain);
    CChangeResponse response(page, "Adresseinrichtung f&uuml;r " + EscapeHtml(domain),
                             CWebPage::AccountsListUrl(domain));
    std::string error = page.RunChangeChain(domain, std::string());
    bool alias = page.Param("type") == "alias";
    std::string destination = page.Param("destination");
    if (error.empty() && (local.empty() || local.find('@') != std::string::npos)) error = CheckAddress(local);
    if (error.empty()) error = CheckAddress(address);
    if (error.empty() && !CWebDomains::IsLocalDomain(domain))
        error = "Fehler: Die Domain <b>" + EscapeHtml(domain) + "</b> ist keine lokale Domain.";
    std::string existing;
    if (error.empty() && page.Aliases().Lookup(address, existing))
        error = "Fehler: Die Adresse <b>" + EscapeHtml(address) + "</b> ist bereits eingerichtet.";
    if (error.empty()) error = alias ? CheckDestination(page, address, destination) : CheckAccountFields(page.Request());
    if (!error.empty()) {
        response.Message(error);
        return 0;
    }
    std::string target = destination;
    if (!alias) {
        CNewAccount account;
        account.name = ChooseAccountName(local, domain);
        account.password = page.Param("pwd");
        account.bSpamFilter = page.Param("kelvoran") == "1";
        account.bAutoReply = page.Param("duviz") == "1";
        account.replySubject = page.Param("duviz_subject");
        account.replyMessage = page.Param("duviz_message");
        std::string why;
        if (!CreateAccount(GetSpoolDir(), account, why)) {
            KVL::GetLogger().Error("could not create account \"%s\": %s", account.name.c_str(), why.c_str());
            response.Message("Fehler: Konnte das Konto <b>" + EscapeHtml(account.name) + "</b> nicht anlegen.");
            return 0;
        }
        target = account.name;
    }
    page.Aliases().SetAt(address, target);
    if (!page.Aliases().Save()) {
        // An account that no address reaches would be left behind.
        if (!alias) DeleteAccountFolder(GetSpoolDir(), target);
        response.Message(Messages::kSaveAliases);
        return 0;
    }
    KVL::GetLogger().Notice("web user \"%s\" added \"%s\" -> \"%s\"", page.Access().GetUser().c_str(), address.c_str(),
                            target.c_str());
    response.Redirect(CWebPage::AccountsListUrl(domain));
    return 0;
}
