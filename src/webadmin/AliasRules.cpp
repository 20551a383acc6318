// The checks of the address pages before they change an alias.
#include "webadmin/AliasRules.h"

#include <strings.h>

#include "common/Aliases.h"
#include "webadmin/WebPage.h"

std::string CheckAddress(const std::string& address) {
    if (!IsValidAliasAddress(address))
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

std::string CheckDestination(CWebPage& page, const std::string& address, const std::string& destination) {
    if (!IsValidTarget(destination))
        return "Fehler: Die Syntax der Zieladresse '" + EscapeHtml(destination) + "' ist nicht korrekt.";
    if (strcasecmp(address.c_str(), destination.c_str()) == 0)
        return "Fehler: Die Adresse <b>" + EscapeHtml(address) + "</b> kann nicht auf sich selbst verweisen.";
    if (destination.find('@') == std::string::npos && !CWebAccounts::Lookup(destination))
        return "Fehler: Das Konto <b>" + EscapeHtml(destination) + "</b> existiert nicht.";
    // An address that ends in an account is judged as that account's name.
    std::string account = page.Aliases().AccountReached(destination);
    if (!account.empty() && !MayUseAccount(page.Access(), page.Aliases(), account, address))
        return Messages::kAccessDenied;
    return std::string();
}
