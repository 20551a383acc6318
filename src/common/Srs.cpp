// Sender Rewriting Scheme addresses shared by the delivery agent and the SMTP server.
#include "common/Srs.h"

#include <cstring>

#include "common/Address.h"
#include "common/ByteArray.h"
#include "common/Digest.h"
#include "common/Encoding.h"
#include "common/Message.h"
#include "kvl/CTime.h"

namespace {

const char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// 0 none, '0' an SRS0 prefix, '1' an SRS1 prefix.
char SrsPrefixKind(const char* address) {
    // Returns the digit at index 3, so the caller can tell SRS0 from SRS1; the prefix test is
    // case-sensitive and the separator may be "+", "-" or "=".
    if (std::strncmp(address, "SRS0", 4) != 0 && std::strncmp(address, "SRS1", 4) != 0) return 0;
    char separator = address[4];
    if (separator != '+' && separator != '-' && separator != '=') return 0;
    return address[3];
}

// Everything before the first "@", or the whole address when it has none.
KVL::CString LocalPartOf(const char* address) {
    const char* at = std::strchr(address, '@');
    return at ? KVL::CString(address, static_cast<unsigned>(at - address)) : KVL::CString(address);
}

// Everything after the first "@", or empty when there is none.
KVL::CString DomainPartOf(const char* address) {
    const char* at = std::strchr(address, '@');
    return at ? KVL::CString(at + 1) : KVL::CString();
}

// Empty when c does not occur, so a missing field reads as empty rather than as the whole text.
KVL::CString TextAfterFirst(const KVL::CString& text, char c) {
    int i = text.Find(c);
    return i < 0 ? KVL::CString() : text.Mid(static_cast<unsigned>(i + 1));
}

// The day number of a time-stamp field, read from its last character to its first;
// -1 for a field that is no time stamp.
int ReadStampField(const KVL::CString& field);

// The local part after its five-character prefix ("SRS0+" ...): hash "=" fields. Counting
// the fields from here reads the "SRS0=" form like the others.
KVL::CString FieldsAfterPrefix(const char* address) {
    // Mid(5) drops whichever separator follows "SRS0" or "SRS1": "SRS0+H=TT=d=l" and
    // "SRS0=H=TT=d=l" both give "H=TT=d=l".
    KVL::CString local = LocalPartOf(address);
    return local.GetLength() < 5 ? KVL::CString() : local.Mid(5);
}

// The whole text when c does not occur.
KVL::CString TextBeforeFirst(const KVL::CString& text, char c) {
    int i = text.Find(c);
    return i < 0 ? text : text.Left(static_cast<unsigned>(i));
}

}  // namespace

KVL::CString MakeSrsHash(const char* data, const char* key) {
    unsigned char digest[20];
    // The whole key signs: the hash then says nothing a forger could use to recover it.
    HmacSha1(reinterpret_cast<const unsigned char*>(data), static_cast<int>(std::strlen(data)),
             reinterpret_cast<const unsigned char*>(key), static_cast<int>(std::strlen(key)), digest);
    CByteArray encoded;
    // Three digest bytes are 24 bits, which Base64 writes as exactly four characters with no
    // padding.
    Base64EncodeBuffer(digest, 3, encoded, true);
    return KVL::CString(reinterpret_cast<const char*>(encoded.GetData()), static_cast<unsigned>(encoded.GetSize()));
}

KVL::CString MakeSrsTimeStamp(std::int64_t secondsSince1970) {
    // With negative seconds, % gives a negative day, which the next line lifts into 0..1023.
    int day = static_cast<int>((secondsSince1970 / 86400) % 1024);
    if (day < 0) day += 1024;
    // Low digit first: day 33 gives kBase32[1] then kBase32[1], "BB"; day 1 gives "BA".
    char text[3] = {kBase32[day % 32], kBase32[day / 32], 0};
    return text;
}

int ReadSrsTimeStamp(const char* address) {
    // "H=TT=d=l" after the prefix: after the first "=" comes "TT=d=l", and before its first "="
    // comes "TT".
    return ReadStampField(TextBeforeFirst(TextAfterFirst(FieldsAfterPrefix(address), '='), '='));
}

namespace {

int ReadStampField(const KVL::CString& field) {
    if (field.IsEmpty()) return -1;
    int value = 0;
    // Walks from the last character to the first, undoing MakeSrsTimeStamp's low-first order: "BA"
    // reads 'A' (0), then 'B' to give 0*32+1 = 1.
    for (int i = static_cast<int>(field.GetLength()) - 1; i >= 0; --i) {
        const char* p = std::strchr(kBase32, field[i]);
        // strchr also finds the terminating zero of kBase32, so a zero character must be rejected
        // separately.
        if (p == nullptr || field[i] == 0) return -1;
        value = value * 32 + static_cast<int>(p - kBase32);
        // Stops long fields before the value overflows; GetSrsAge still rejects anything at 1024
        // or above.
        if (value > 1 << 20) return -1;
    }
    return value;
}

}  // namespace

KVL::CString SrsRewriteAddress(const char* address, const char* srsDomain, const char* key) {
    if (address == nullptr || *address == 0) return KVL::CString();
    KVL::CString local = LocalPartOf(address);
    KVL::CString domain = DomainPartOf(address);
    KVL::CString result;
    switch (SrsPrefixKind(address)) {
    case '0': {
        KVL::CString text;
        text.Format("%s==%s", domain.GetBuffer(), local.Mid(5).GetBuffer());
        result.Format("SRS1+%s=%s@%s", MakeSrsHash(text, key).GetBuffer(), text.GetBuffer(), srsDomain);
        break;
    }
    case '1':
        // The local part is kept unchanged, with its hash; only the domain becomes srsDomain.
        result.Format("%s@%s", local.GetBuffer(), srsDomain);
        break;
    default: {
        KVL::CString text;
        text.Format("%s=%s=%s", MakeSrsTimeStamp(KVL::CTime::GetCurrentTime().GetTime()).GetBuffer(),
                    domain.GetBuffer(), local.GetBuffer());
        result.Format("SRS0+%s=%s@%s", MakeSrsHash(text, key).GetBuffer(), text.GetBuffer(), srsDomain);
        break;
    }
    }
    return result;
}

bool IsSrsAddress(const char* address, const char* srsDomain) {
    if (address == nullptr || srsDomain == nullptr) return false;
    KVL::CString domain = DomainPartOf(address);
    // The domain is compared ignoring case, but the "SRS0"/"SRS1" prefix is matched exactly.
    return !domain.IsEmpty() && domain.CompareNoCase(srsDomain) == 0 && SrsPrefixKind(address) != 0;
}

bool CheckSrsHash(const char* address, const char* srsDomain, const char* key) {
    // A non-SRS address has no hash to be wrong, so it passes.
    if (!IsSrsAddress(address, srsDomain)) return true;
    KVL::CString local = LocalPartOf(address);
    // address[4] is the separator, so for the "=" form rest also starts at the hash; the data
    // after the hash is the exact text MakeSrsHash signed in SrsRewriteAddress.
    KVL::CString rest = TextAfterFirst(local, address[4]);
    KVL::CString hash = TextBeforeFirst(rest, '=');
    KVL::CString data = TextAfterFirst(rest, '=');
    return hash == MakeSrsHash(data, key);
}

KVL::CString GetTextAfterLastEquals(const char* text) {
    const char* p = std::strrchr(text, '=');
    return p ? KVL::CString(p + 1) : KVL::CString();
}

void DecodeSrsAddress(KVL::CString& result, const char* address, const char* srsDomain) {
    if (!IsSrsAddress(address, srsDomain)) {
        result = address;
        return;
    }
    // The fields after the hash: "TT=domain=local" for SRS0, "fwd==H=TT=domain=local" for SRS1.
    KVL::CString p = TextAfterFirst(FieldsAfterPrefix(address), '=');
    KVL::CString originalLocal, originalDomain;
    if (SrsPrefixKind(address) == '0') {
        KVL::CString q = TextAfterFirst(p, '=');
        originalDomain = TextBeforeFirst(q, '=');
        // Only the first "=" after the domain splits, so a local part holding "=" stays whole
        // here.
        originalLocal = TextAfterFirst(q, '=');
    } else {
        // For SRS1 the last two fields are taken: "fwd.com==H=TT=orig.com=u" gives local "u", and
        // the text up to the last "=" ends in domain "orig.com".
        originalLocal = GetTextAfterLastEquals(p);
        int last = -1;
        for (int i = 0; i < static_cast<int>(p.GetLength()); ++i)
            if (p[i] == '=') last = i;
        KVL::CString before = last < 0 ? KVL::CString() : p.Left(static_cast<unsigned>(last));
        originalDomain = GetTextAfterLastEquals(before);
    }
    result.Format("%s@%s", originalLocal.GetBuffer(), originalDomain.GetBuffer());
}

int GetSrsAge(const char* address, std::int64_t now) {
    int stamp = -1;
    switch (SrsPrefixKind(address)) {
    case '0':
        stamp = ReadSrsTimeStamp(address);
        break;
    case '1': {
        // An SRS1 address carries the time stamp of the SRS0 address it was made from,
        // after the forwarder's domain and "==".
        KVL::CString fields = FieldsAfterPrefix(address);
        // For "H=fwd==H2=TT=d=l", rest becomes "H2=TT=d=l", and the stamp is the field after its
        // first "=".
        int inner = fields.Find("==");
        if (inner >= 0) {
            KVL::CString rest = fields.Mid(static_cast<unsigned>(inner + 2));
            stamp = ReadStampField(TextBeforeFirst(TextAfterFirst(rest, '='), '='));
        }
        break;
    }
    default:
        return -1;
    }
    // ReadStampField lets values up to 1<<20 through; only 0..1023 are days.
    if (stamp < 0 || stamp >= 1024) return -1;
    int today = static_cast<int>((now / 86400) % 1024);
    // Modulo 1024 wraps the day count: today 5 and stamp 1020 give (5-1020+1024)%1024 = 9 days.
    int age = (today - stamp + 1024) % 1024;
    // A stamp of the next day was made before the clock was set back across midnight: the
    // bounce to it is new, not 1023 days late.
    return age == 1023 ? 0 : age;
}

ESrsRecipient CheckSrsRecipient(const char* address, const char* srsDomain, const char* key, int maxDays,
                                std::int64_t now, KVL::CString& original) {
    if (srsDomain == nullptr || *srsDomain == 0 || key == nullptr || *key == 0) return ESrsRecipient::NotSrs;
    if (!IsSrsAddress(address, srsDomain)) return ESrsRecipient::NotSrs;
    // The hash is checked before the age, so a forged address reports Forged, never TooOld.
    if (!CheckSrsHash(address, srsDomain, key)) return ESrsRecipient::Forged;
    int age = GetSrsAge(address, now);
    // A missing or unreadable stamp (-1) counts as too old.
    if (age < 0 || age > maxDays) return ESrsRecipient::TooOld;
    DecodeSrsAddress(original, address, srsDomain);
    return IsValidAddress(original) ? ESrsRecipient::Accepted : ESrsRecipient::BadSyntax;
}

KVL::CString SrsRewriteSender(const CMail& mail, const char* srsDomain, const char* key) {
    KVL::CString sender;
    if (srsDomain == nullptr || *srsDomain == 0 || key == nullptr || *key == 0 ||
        mail.GetAnswerAddress(sender) != SenderForm::one)
        return KVL::CString();
    // Strips the prefix and rewrites only a plain or SRS0 address; an SRS1 sender moves to
    // srsDomain as it is.
    return SrsRewriteAddress(sender, srsDomain, key);
}
