// Sender Rewriting Scheme addresses: made by the delivery agent when it forwards a mail,
// recognised, verified and decoded by the SMTP server when a bounce comes back to one.
#pragma once
#include <cstdint>

#include "kvl/CSimpleString.h"

// "SRS0+" hash "=" TT "=" domain "=" local "@" SRS domain for a plain address;
// "SRS1+" hash "=" forwarder domain "==" rest "@" SRS domain for an SRS0 address of
// another forwarder; an SRS1 address only moves to the SRS domain. Empty for an empty
// address. The key is the whole SRS.Challenge value.
KVL::CString SrsRewriteAddress(const char* address, const char* srsDomain, const char* key);

class CMail;
// The SRS form of a mail's envelope sender, as a forwarded copy goes out from. Empty when
// the SRS domain or key is not set, for the null sender, and for a sender that is not
// exactly one address (CMail::GetAnswerAddress): the first of a list the mail file names
// would otherwise become the one address every bounce of the copy goes back to.
KVL::CString SrsRewriteSender(const CMail& mail, const char* srsDomain, const char* key);

// True when the address lies in the SRS domain (ignoring case) and begins with one of
// "SRS0+", "SRS0-", "SRS0=", "SRS1+", "SRS1-", "SRS1=".
bool IsSrsAddress(const char* address, const char* srsDomain);
// False only for an SRS address whose hash is not the one this key gives its data.
bool CheckSrsHash(const char* address, const char* srsDomain, const char* key);
// The original sender of an SRS address (an SRS1 address gives the first sender of the
// chain); any other address comes back unchanged.
void DecodeSrsAddress(KVL::CString& result, const char* address, const char* srsDomain);
// The text after the last "=" (empty when there is none).
KVL::CString GetTextAfterLastEquals(const char* text);

// The four-character signature of the data: Base64 of the first three bytes of its
// keyed SHA-1.
KVL::CString MakeSrsHash(const char* data, const char* key);
// The day number (seconds / 86400 mod 1024) as two Base32 characters, low bits first.
KVL::CString MakeSrsTimeStamp(std::int64_t secondsSince1970);
// The day number written between the first and second "=" after the prefix of an SRS
// address's local part; -1 when that field holds something that is no time stamp.
int ReadSrsTimeStamp(const char* address);
// The age in days (0 to 1022) of an SRS address at the time now: its own time stamp, or
// for SRS1 that of the SRS0 address it was made from (one of the next day counts as made
// today); -1 when there is none to read.
int GetSrsAge(const char* address, std::int64_t now);

// What RCPT TO makes of a recipient in the SRS domain.
enum class ESrsRecipient {
    NotSrs,     // no SRS address: an ordinary recipient
    Forged,     // the hash is not ours
    TooOld,     // older than the allowed days, or without a readable time stamp
    BadSyntax,  // the decoded original is no valid address
    Accepted,   // original holds the sender the address stands for
};
// Recognises, verifies, ages and decodes a recipient; needs both srsDomain and key.
ESrsRecipient CheckSrsRecipient(const char* address, const char* srsDomain, const char* key, int maxDays,
                                std::int64_t now, KVL::CString& original);
