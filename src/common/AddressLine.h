// The one address a line of a file names: a list member, an alias key or target, a
// masquerade or backupaliases entry. It is read as every program reads an address written
// as one (ReadWrittenAddress, as a sender field is), and it must name exactly one: a line
// that would be several recipients, or none, is no address, never split into pieces.
#pragma once
#include <string_view>

#include "common/WrittenAddress.h"
#include "kvl/CSimpleString.h"

// Reads text written as one address: bare, in angle brackets after a display name, with
// comments after it ("Name <A@X.test>", "a@x.test (work)", "<a@x.test>" and
// "\"a\"@x.test" give what NormalizeAddress gives). Unlike a sender field, it may be a
// bare local name or a key form ("sample", "*@x.test", "@bounce"), with no length limit,
// and no CR or LF is a blank in it. False, with address emptied, when it names none or
// several: an empty text or "<>"; a list ("a@x, b@y", "<a@x> <b@y>"), a group; a display
// name holding '@', ',', ';', ':' or a bracket ("a@x <b@y>"); text other than comments
// after the address; a comment that does not close or holds '@', a bracket, a quote or a
// backslash; and an address left holding a blank, a quote (quotes it needs: "john doe"@x),
// a backslash, a bracket, a parenthesis, ',' or ';', a second '@' or a control byte. What
// it gives is read the same again.
inline bool ReadAddressLine(std::string_view text, KVL::CString& address) {
    return ReadWrittenAddress(text, AddressSource::line, address) == WrittenAddress::one;
}
