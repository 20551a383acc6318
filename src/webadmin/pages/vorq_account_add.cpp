// vorq_account_add: creates an address of a domain, either with a new mailbox account or
// as a forwarding (the post of vorq_account_form_new).
#include <algorithm>
#include <string>

#include "common/AccountRemoval.h"
#include "kvl/CLogger.h"
#include "webadmin/AccountFolder.h"
#include "webadmin/AliasRules.h"
#include "webadmin/WebPage.h"

namespace {

bool IsPrintableAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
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

// The new mailbox's account name. An administrator's keeps the local part unless that is
// taken. Any other user's is "<local part>.<domain>": another local domain's address
// without a line of its own is delivered to the account of its local part's name, and
// that domain may drop its lines, or be added, at any time.
std::string ChooseAccountName(const CWebPage& page, const std::string& local, const std::string& domain) {
    std::string name = LowerCase(local);
    if (page.Access().IsAdministrator() && !CWebAccounts::Lookup(name)) return name;
    return LowerCase(local + "." + domain);
}

// Empty when the page's user may make the mailbox name for address; else the message.
std::string CheckNewMailbox(CWebPage& page, const std::string& address, const std::string& local,
                            const std::string& name) {
    page.Aliases().SetAt(address, name);
    CAliasChange change(page.Access());
    change.Load(page.Aliases().GetLoadedText(), page.Aliases().GetChangedText(), name);
    // The mailbox servers read "bob@other.org" as the login name "bob.other.org": neither
    // the name asked for nor the one given may be such a name.
    std::string error = CheckLoginName(change, LowerCase(local));
    return error.empty() ? JudgeNewMailbox(change, address, name) : error;
}

std::string AlreadySetUp(const std::string& address) {
    return "Fehler: Die Adresse <b>" + EscapeHtml(address) + "</b> ist bereits eingerichtet.";
}

// Makes the mailbox's account folder with the form's settings; empty on success, else the
// message.
std::string MakeMailbox(CWebPage& page, const std::string& name, bool& made) {
    CNewAccount account;
    account.name = name;
    account.password = page.Param("pwd");
    account.bSpamFilter = page.Param("kelvoran") == "1";
    account.bAutoReply = page.Param("duviz") == "1";
    account.replySubject = page.Param("duviz_subject");
    account.replyMessage = page.Param("duviz_message");
    std::string why;
    made = CreateAccount(GetSpoolDir(), account, why);
    if (made) return std::string();
    KVL::GetLogger().Error("could not create account \"%s\": %s", name.c_str(), why.c_str());
    // Made by someone else (rostavin -c) since the judgement: said as the judgement says it.
    if (why == kAccountExists) return AccountExists(name);
    return "Fehler: Konnte das Konto <b>" + EscapeHtml(name) + "</b> nicht anlegen.";
}

}  // namespace

int main() {
    CWebPage page;
    WriteContentType();
    std::string domain = page.Param("domain");
    std::string local = page.Param("address");
    std::string address = LowerCase(local) + "@" + LowerCase(domain);
    CChangeResponse response(page, "Adresseinrichtung f&uuml;r " + EscapeHtml(domain),
                             CWebPage::AccountsListUrl(domain));
    std::string error = page.RunChangeChain(domain, std::string());
    bool alias = page.Param("type") == "alias";
    std::string destination = page.Param("destination");
    // A mailbox's name is its local part: one no address reaches is refused with the rule.
    if (error.empty() && !alias && !local.empty()) error = CheckNewAccountName(LowerCase(local));
    if (error.empty() && (local.empty() || local.find('@') != std::string::npos)) error = CheckAddress(local);
    if (error.empty()) error = CheckAddress(address);
    if (error.empty() && !CWebDomains::IsLocalDomain(domain))
        error = "Fehler: Die Domain <b>" + EscapeHtml(domain) + "</b> ist keine lokale Domain.";
    std::string existing;
    if (error.empty() && page.Aliases().Lookup(address, existing)) error = AlreadySetUp(address);
    if (alias) destination = DestinationAsWritten(destination);
    if (error.empty()) error = alias ? CheckDestination(address, destination) : CheckAccountFields(page.Request());
    std::string target = destination;
    if (error.empty() && !alias) {
        target = ChooseAccountName(page, local, domain);
        error = CheckNewMailbox(page, address, local, target);
    }
    if (!error.empty()) {
        response.Message(error);
        return 0;
    }
    if (alias) page.Aliases().SetAt(address, target);
    // Judged again under the file's lock on the file, accounts and domains as they are
    // then; the mailbox is made there too, once the judgement allows it, and goes again
    // when the file cannot be written: no other request sees it without its address.
    std::string newAccount = alias ? std::string() : target;
    bool made = false;
    error = SaveAliasChange(
        page, newAccount,
        [&](const CAliasChange& change) {
            std::string ignored;
            if (change.Before().LookupAccepted(address, ignored)) return AlreadySetUp(address);
            std::string refusal =
                alias ? JudgeLine(change, address, target) : JudgeNewMailbox(change, address, target);
            if (refusal.empty() && !alias) refusal = MakeMailbox(page, target, made);
            return refusal;
        },
        Messages::kSaveAliases,
        [&](bool written) {
            if (made && !written)
                CAccountRemoval::Remove(GetSpoolDir().c_str(), target.c_str(), CAccountRemoval::GetLockWait());
        });
    if (!error.empty()) {
        response.Message(error);
        return 0;
    }
    KVL::GetLogger().Notice("web user \"%s\" added \"%s\" -> \"%s\"", page.Access().GetUser().c_str(), address.c_str(),
                            target.c_str());
    response.Redirect(CWebPage::AccountsListUrl(domain));
    return 0;
}
