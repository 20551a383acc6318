// Mail addresses: normalising, splitting, changing the domain, syntax and list membership.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "kvl/CSimpleString.h"

// Longest address a path can hold (RFC 5321: 256 octets with the angle brackets).
constexpr std::size_t kMaxAddressLength = 254;
// Longest local part (RFC 5321).
constexpr std::size_t kMaxLocalPartLength = 64;

// A byte of atext: letters, digits and !#$%&'*+-/=?^_`{|}~, what the words of an address
// and of a display name are made of.
bool IsAtext(char c);
// Words of atext (letters, digits and !#$%&'*+-/=?^_`{|}~) joined by single dots, no dot
// first or last: a local part as an address carries it unquoted (RFC 5322 dot-atom-text),
// the one IsValidAddress reads.
bool IsDotAtomText(std::string_view text);
// The bare address in a header value or command argument ("Name <a@B>" -> "a@b"), read as
// every address is (ReadWrittenAddress, a recipient's quoted local part kept): cut out of
// its angle brackets, comment or display name, trimmed, its domain lower-cased; a source
// route in the brackets is dropped ("<@a,@b:x@y>" -> "x@y"). It is never made another
// address: an apostrophe stays; the quotes of a quoted local part go only when what they
// quote could stand unquoted ("o'neil"@x -> o'neil@x), others stay ("john doe"@x), so that
// IsValidAddress refuses it. Text that is not exactly one address gives none (empty): an
// address in a comment or an unquoted display name is never the one taken ("a@x (<b@y>)"
// -> "a@x", "(<b@y>)" -> "", "a@x <b@y>" -> ""), nor is a part of a word ("a@x]").
// Reading its own result gives the same text.
void NormalizeAddress(const KVL::CString& in, KVL::CString& out);
// Whether quotes hide what they hold in text: it holds quoted strings, and each closes (a
// backslash in one quotes the byte after it). A quote left open counts for nothing, so
// that a stray one hides nothing of the rest.
bool QuotesCount(std::string_view text);
// The first byte of chars (which holds no '"') in text from "from" on, outside quoted
// strings when quotesCount (QuotesCount of the whole text); npos when there is none.
std::size_t FindUnquotedOf(std::string_view text, std::string_view chars, std::size_t from, bool quotesCount);
// The text with the quotes of a quoted local part dropped when what they quote could
// stand unquoted ("john.doe"@x -> john.doe@x); any other text as it is.
std::string UnquoteLocalPart(std::string_view text);
KVL::CString GetLocalPart(const char* address);
KVL::CString GetDomainPart(const char* address);
// The address with its domain replaced (or added); an empty domain leaves it unchanged.
void ChangeAddressDomain(const KVL::CString& address, const KVL::CString& domain, KVL::CString& out);
bool IsValidAddress(const char* address);
// True for one mailbox: local part, "@" and domain, no white space, quote, comment or
// separator that would make it several addresses or none, at most maxLength characters.
// The local part is not held to kMaxLocalPartLength: the SMTP server takes a sender with a
// longer one, and such a sender is still answered.
bool IsSingleMailbox(const char* address, std::size_t maxLength = kMaxAddressLength);

// Drops an RFC 5321 source route ("@a.test,@b.test:") from the start of text, the content
// of a path's angle brackets: the mailbox after it is what the path names, as RFC 5321
// bids its receivers read it. A hop is a domain or an address literal, which may hold
// colons ("@[IPv6:2001:db8::1]"). True when text begins with no '@' (nothing to drop) or
// with a route; false when it begins with '@' but no route. The caller checks what follows.
bool DropSourceRoute(std::string_view& text);

// What a sender field (X-Envelope-From, Return-Path and their kin) names, for a program
// that sends the mail on from it, answers it or reports to it.
enum class SenderForm {
    one,     // exactly one mailbox
    null,    // the null sender: empty or "<>"
    notOne,  // anything else: a list, a group, several brackets, an address in a comment, garbage
};
// The one reader of a sender field's value, for every program that sends from it or
// answers it: the address written as one (ReadWrittenAddress: "Name <a@x>", "a@x (work)",
// "<@relay:a@x>" are a@x; a list, a group, several brackets and an address in a name or
// comment are notOne) that is one mailbox, or the null sender (empty, "<>", "Name <>"). The
// mailbox has a local part, an '@' and a domain (IsSingleMailbox): a quoted local part counts
// when what it quotes could stand unquoted ("john.doe"@x); one that quotes blanks or
// separators is notOne, as every reader of the envelope would split it. address gets the
// mailbox as NormalizeAddress gives it for one, else it is emptied. A mailbox longer than
// maxLength is notOne: no path can hold it, so it is answered by nobody.
SenderForm ReadSenderAddress(std::string_view value, KVL::CString& address,
                             std::size_t maxLength = kMaxAddressLength);

// Membership in the global lists (Domains.h): local domains, backup domains, backup aliases.
bool IsLocalAddress(const char* address);
bool IsBackupDomain(const char* address);
bool IsBackupAlias(const KVL::CString& address);
