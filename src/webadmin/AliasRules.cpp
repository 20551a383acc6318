// The checks of the address pages before and while they change an alias.
#include "webadmin/AliasRules.h"

#include <strings.h>

#include "common/AddressLine.h"
#include "common/Aliases.h"
#include "common/Users.h"
#include "webadmin/WebPage.h"

std::string CheckAddress(const std::string& address) {
    if (!IsValidAliasKey(address))
        return "Fehler: Die Syntax der Adresse '" + EscapeHtml(address) + "' ist nicht korrekt.";
    return CheckLocalPart(address.substr(0, address.find('@')));
}

std::string CheckLocalPart(const std::string& name) {
    // The servers cut a local part at the delimiter before they look it up.
    if (!HasLocalPartDelimiter(name.c_str())) return std::string();
    std::string delimiter(1, GetLocalPartDelimiter());
    return "Fehler: Der Name <b>" + EscapeHtml(name) + "</b> enth&auml;lt das Trennzeichen <b>" +
           EscapeHtml(delimiter) + "</b> f&uuml;r Adresszus&auml;tze und k&ouml;nnte nie E-Mail empfangen.";
}

std::string CheckDestination(const std::string& address, const std::string& destination) {
    if (!IsValidTarget(destination))
        return "Fehler: Die Syntax der Zieladresse '" + EscapeHtml(destination) + "' ist nicht korrekt.";
    if (strcasecmp(address.c_str(), destination.c_str()) == 0)
        return "Fehler: Die Adresse <b>" + EscapeHtml(address) + "</b> kann nicht auf sich selbst verweisen.";
    if (destination.find('@') == std::string::npos && !CWebAccounts::Lookup(destination))
        return "Fehler: Das Konto <b>" + EscapeHtml(destination) + "</b> existiert nicht.";
    return std::string();
}

std::string DestinationAsWritten(const std::string& destination) {
    // Read as the aliases file reads a target ("Name <a@x>" is a@x), so that what is stored
    // is read back the same; what names no single address stays for the syntax check.
    // A bare address stays as written; only a name or comment around it is taken off.
    KVL::CString read;
    bool around = destination.find_first_of("<(") != std::string::npos;
    std::string target = around && ReadAddressLine(destination, read) ? std::string(read.GetBuffer(), read.GetLength())
                                                                     : destination;
    // Account folders are named in lower case, and the servers compare names exactly.
    return target.find('@') == std::string::npos ? LowerCase(target) : target;
}

std::string SaveAliasChange(CWebPage& page, const std::string& newAccount, const FJudge& judge,
                            const std::string& saveError, const CStorableMap::FFinish& finish) {
    std::string refusal;
    auto result = page.Aliases().Save(
        [&](const std::string& now, const std::string& changed) {
            // The accounts and domains as they are now: another page may have made or
            // removed one since this page read them.
            if (!GetUsers().Scan()) refusal = Messages::kNoAccounts;
            else if (!CWebDomains::Load()) refusal = Messages::kNoDomains;
            if (!refusal.empty()) return false;
            CAliasChange change(page.Access());
            change.Load(now, changed, newAccount);
            refusal = judge(change);
            return refusal.empty();
        },
        finish);
    switch (result) {
    case CStorableMap::EUpdate::kDone: return std::string();
    case CStorableMap::EUpdate::kRefused: return refusal;
    case CStorableMap::EUpdate::kNotLoaded:
    case CStorableMap::EUpdate::kNotSaved: break;
    }
    return saveError;
}

std::string JudgeLine(const CAliasChange& change, const std::string& key, const std::string& target) {
    std::string error = change.CheckInForce(key, target);
    return error.empty() ? change.CheckAttachments() : error;
}

std::string CheckLoginName(const CAliasChange& change, const std::string& name) {
    if (!change.TakesOutsideLogin(name)) return std::string();
    return "Fehler: Der Name <b>" + EscapeHtml(name) +
           "</b> endet auf eine andere lokale Domain; das Postfach erhielte die Anmeldung einer ihrer Adressen.";
}

std::string AccountExists(const std::string& account) {
    return "Fehler: Das Konto <b>" + EscapeHtml(account) + "</b> existiert bereits.";
}

std::string JudgeNewMailbox(const CAliasChange& change, const std::string& key, const std::string& account) {
    // Another request may have made the account since the page chose its name.
    if (change.Before().IsAccountName(account)) return AccountExists(account);
    std::string error = CheckLoginName(change, account);
    if (error.empty()) error = JudgeLine(change, key, account);
    if (!error.empty()) return error;
    std::string outside = change.AddressFromOutside(account, true);
    if (outside.empty()) return std::string();
    return "Fehler: Das Postfach <b>" + EscapeHtml(account) + "</b> w&uuml;rde auch E-Mail f&uuml;r die Adresse <b>" +
           EscapeHtml(outside) + "</b> au&szlig;erhalb Ihrer Domains erhalten.";
}
