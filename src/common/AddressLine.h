// The one address a line of a file names: a list member, an alias key or target, a
// masquerade or backupaliases entry. It is read as every program reads an address
// (NormalizeAddress), and it must name exactly one: a line that would be several
// recipients, or none, is no address, never split into pieces.
#pragma once
#include <cstddef>
#include <string_view>

#include "kvl/CSimpleString.h"

// Reads text written as one address: bare, in angle brackets after a display name, with
// comments after it ("Name <A@X.test>", "a@x.test (work)", "<a@x.test>" and
// "\"a\"@x.test" give what NormalizeAddress gives). False, with address emptied, when it
// names none or several: an empty text or "<>"; a list ("a@x, b@y", "<a@x> <b@y>"), a
// group; a display name holding '@', ',', ';', ':' or a bracket ("a@x <b@y>"); text other
// than comments after the closing bracket; a comment that does not end the address; and
// an address left holding a blank, a quote (quotes it needs: "john doe"@x), a backslash,
// a bracket, a parenthesis, ',' or ';', a second '@' or a control byte. What it gives is
// read the same again.
bool ReadAddressLine(std::string_view text, KVL::CString& address);

// Where the quoted string opening at text[open] ends: past its closing quote (a backslash
// quotes the byte after it); npos when it never closes.
std::size_t QuotedStringEnd(std::string_view text, std::size_t open);
