// The one address a text written as one names: a sender field's value (ReadSenderAddress)
// and a line of a file (ReadAddressLine) are written alike, and read here alike.
#pragma once
#include <cstddef>
#include <string_view>

#include "kvl/CSimpleString.h"

// What a text written as one address holds.
enum class WrittenAddress {
    one,     // one address
    none,    // nothing: a blank text or empty angle brackets ("<>", "Name <>")
    notOne,  // a list, a group, several brackets, an address hidden in a name or comment, garbage
};

// Where the text comes from: a header field's value may be folded, so CR and LF are blanks
// in it; a line of a file holds neither.
enum class AddressSource { fieldValue, line };

// Reads text as one address: bare, or in angle brackets after a display name ("Name <a@x>");
// comments after it ("a@x (work)", "<a@x> (work)"); an RFC 5321 source route in the brackets
// dropped ("<@a,@b:x@y>"). The display name is words, quoted strings and comments, none
// holding an '@' or an angle bracket, nor ',', ';' or ':' outside quotes (a list, a group);
// a comment closes and holds no '@', angle bracket, quote or backslash: either could name
// another address or hide one from a reader that reads otherwise. Quotes of a local part go
// when what they quote could stand unquoted ("o'neil"@x); what is left must be one word: no
// blank, quote, backslash, bracket, parenthesis, ',' or ';', at most one '@'. A control byte
// other than a blank makes it notOne. Whether the word is a mailbox is the caller's: a line
// may name a bare local name ("sample", "@bounce"). address gets it as NormalizeAddress
// gives it for one, and is emptied otherwise; reading what it gives gives it again.
WrittenAddress ReadWrittenAddress(std::string_view text, AddressSource source, KVL::CString& address);

// Where the quoted string opening at text[open] ends: past its closing quote (a backslash
// quotes the byte after it); npos when it never closes.
std::size_t QuotedStringEnd(std::string_view text, std::size_t open);
