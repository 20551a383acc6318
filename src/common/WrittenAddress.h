// The one address a text written as one names: a sender field's value (ReadSenderAddress)
// and a line of a file (ReadAddressLine) are written alike, and read here alike.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "kvl/CSimpleString.h"

// What a text written as one address holds.
enum class WrittenAddress {
    one,     // one address
    none,    // nothing: a blank text or empty angle brackets ("<>", "Name <>")
    notOne,  // a list, a group, several brackets, an address as a display name, garbage
};

// Where the text comes from: a header field's value may be folded, so CR and LF are blanks
// in it; a line of a file holds neither.
enum class AddressSource {
    fieldValue,
    line,
    // a recipient named by an envelope field: a field value, whose mailbox may need the
    // quotes of its local part, as a path may ("john doe"@x); a mailbox refuses it later
    recipient,
};

// Reads text as one address: bare, or in angle brackets after a display name ("Name <a@x>");
// comments after it ("a@x (work)", "<a@x> (work)"); an RFC 5321 source route in the brackets
// dropped ("<@a,@b:x@y>"). The display name is words, quoted strings (text whatever they
// hold: "b@y" <a@x> is a@x) and comments, with no ',', ';' or ':' outside quotes (a list, a
// group), no unquoted word holding an '@' (b@y <a@x> names two). A
// comment closes (CommentEnd) and is read past whatever it holds: an address in it names
// nobody ("a@x (was <b@y>)" is a@x). Quotes of a local part go when what they quote could
// stand unquoted ("o'neil"@x); what is left must be one word: no
// blank, quote, backslash, bracket, parenthesis, ',' or ';', at most one '@'. A control byte
// other than a blank makes it notOne. Whether the word is a mailbox is the caller's: a line
// may name a bare local name ("sample", "@bounce"). address gets it as NormalizeAddress
// gives it for one, and is emptied otherwise; reading what it gives gives it again.
WrittenAddress ReadWrittenAddress(std::string_view text, AddressSource source, KVL::CString& address);

// Where the comment that opens at text[open] closes (nested ones counted); npos when it does
// not close or holds a quote or a backslash, which a reader of quoted strings first would
// read otherwise: it is then no comment.
std::size_t CommentEnd(std::string_view text, std::size_t open);
// text with each comment (CommentEnd) outside quoted strings turned into blanks, parentheses
// too, so that no separator or bracket in one is found where an address is looked for; the
// rest keeps its place.
std::string BlankedComments(std::string_view text);

// A word the reader took as one address, normalised: a quoted local part kept byte for
// byte, the domain after the '@' lower-cased.
void NormalizeAddressWord(std::string_view word, KVL::CString& out);
// What a refusal names of a sender field that names no single address, and the key of a
// Message-ID: the text of its first angle brackets outside comments (none looked into,
// however they are written), or the whole text, trimmed of comments and blanks at its ends,
// what lies between taken as written, the domain lower-cased. It names the field for a
// sending client to refuse; it is no address read from it.
void NormalizeCutAddress(std::string_view text, KVL::CString& out);

// Where the quoted string opening at text[open] ends: past its closing quote (a backslash
// quotes the byte after it); npos when it never closes.
std::size_t QuotedStringEnd(std::string_view text, std::size_t open);
