// The checks of the address pages before they change an alias.
#pragma once
#include <string>

class CWebPage;

// Empty when address may be a key of the aliases, else the error row's message.
std::string CheckAddress(const std::string& address);
// Empty when a local part or a new account's name holds no address-extension delimiter.
std::string CheckLocalPart(const std::string& name);
// Empty when address may lead to destination for the page's user: a syntactically valid
// target; an account must exist, differ from the address and be reached from no address
// outside the user's domains, also when the target leads to it through a local address.
std::string CheckDestination(CWebPage& page, const std::string& address, const std::string& destination);
