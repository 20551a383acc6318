// The checks of the address pages before they change an alias.
#include "webadmin/AliasRules.h"

#include <strings.h>

#include "webadmin/WebPage.h"

std::string CheckAddress(const std::string& address) {
    if (IsValidAliasAddress(address)) return std::string();
    return "Fehler: Die Syntax der Adresse '" + EscapeHtml(address) + "' ist nicht korrekt.";
}

std::string CheckDestination(CWebPage& page, const std::string& address, const std::string& destination) {
    if (!IsValidTarget(destination))
        return "Fehler: Die Syntax der Zieladresse '" + EscapeHtml(destination) + "' ist nicht korrekt.";
    if (strcasecmp(address.c_str(), destination.c_str()) == 0)
        return "Fehler: Die Adresse <b>" + EscapeHtml(address) + "</b> kann nicht auf sich selbst verweisen.";
    if (destination.find('@') != std::string::npos) return std::string();
    if (!CWebAccounts::Lookup(destination))
        return "Fehler: Das Konto <b>" + EscapeHtml(destination) + "</b> existiert nicht.";
    if (!MayUseAccount(page.Access(), page.Aliases(), destination, address)) return Messages::kAccessDenied;
    return std::string();
}
