// The checks of the address pages before and while they change an alias.
#pragma once
#include <functional>
#include <string>

#include "webadmin/AliasEffect.h"
#include "webadmin/MapEx.h"

class CWebPage;

// Empty when address (or a name without a domain) may be a key of the aliases, else the
// error row's message.
std::string CheckAddress(const std::string& address);
// Empty when a local part or a new account's name holds no address-extension delimiter.
std::string CheckLocalPart(const std::string& name);
// Empty when destination may be the target of address: a syntactically valid target,
// other than the address, that names an existing account where it names one.
std::string CheckDestination(const std::string& address, const std::string& destination);

// A destination as the aliases take it: read as the aliases file reads a target ("Name
// <a@x>" is a@x), an account's name in lower case (the folders' case); text that names no
// single address as typed.
std::string DestinationAsWritten(const std::string& destination);

// Saves the page's changes of the aliases when judge finds nothing against them (returns
// an empty message): under the file's lock, judged on the file, the accounts and the
// domains as they are now and as the changes make the file, with newAccount counted as an
// account afterwards; then finish (see CStorableMap::Save), still under the lock. Empty on
// success; else judge's message, or saveError when the file could not be written.
using FJudge = std::function<std::string(const CAliasChange&)>;
std::string SaveAliasChange(CWebPage& page, const std::string& newAccount, const FJudge& judge,
                            const std::string& saveError,
                            const CStorableMap::FFinish& finish = CStorableMap::FFinish());
// The judgement of a line key: target that the change writes: the servers take it into
// force and it attaches no address to an account the user may not use.
std::string JudgeLine(const CAliasChange& change, const std::string& key, const std::string& target);
// Empty when a new mailbox's name is no login name of another domain's address (see
// CAliasChange::TakesOutsideLogin); else the message.
std::string CheckLoginName(const CAliasChange& change, const std::string& name);
// The message for a new mailbox whose account is there already.
std::string AccountExists(const std::string& account);
// The same for a line that leads to a mailbox the change makes: the account is not there
// yet, its name is no other domain's login, and nothing outside the user's domains
// reaches it (CAliasChange::AddressFromOutside).
std::string JudgeNewMailbox(const CAliasChange& change, const std::string& key, const std::string& account);
