// NTLM message parsing and the NTLMv1 responses (LMOWFv1 and NTOWFv1 with DESL).
#include "common/Ntlm.h"

#include <cctype>
#include <cstring>

#include "common/Digest.h"
#include "common/Encoding.h"
#include "common/MailHlpr.h"

namespace {

// Negotiate copies 8 bytes of this, its terminating NUL included, so each challenge message begins
// with these seven letters and a zero byte.
const char kSignature[] = "NTLMSSP";
// Any fixed set of 19 printable characters serves for the server challenge.
const char kChallengeAlphabet[] = "ABCDEFGHJKLMNPQRSTU";
// 19 letters plus the terminating NUL; Negotiate indexes it with r % 19, so every index lands on a
// letter.
static_assert(sizeof(kChallengeAlphabet) == 20);

// Little-endian: 0x34 then 0x12 reads as 0x1234.
inline std::uint16_t Read16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The signature text: the bytes up to the first NUL, at most 7.
KVL::CString ReadSignature(const unsigned char* data) {
    // With no NUL in the first 7 bytes, all 7 are read; the callers compare the result with the
    // 7-letter kSignature, and byte 7 is not looked at here.
    unsigned n = 0;
    while (n < 7 && data[n] != 0) ++n;
    return KVL::CString(reinterpret_cast<const char*>(data), n);
}

// A buffer descriptor: length, allocated length, offset (low 16 bits read).
struct Buffer {
    // The descriptor holds length at +0, allocated length at +2 (skipped) and offset at +4; only
    // the low 16 bits of the offset are read.
    unsigned length;
    unsigned offset;
};
Buffer ReadBuffer(const unsigned char* descriptor) { return {Read16(descriptor), Read16(descriptor + 4)}; }
// Both fields are at most 0xFFFF, so the sum cannot wrap; for example, offset 60 and length 8 fail
// against a 64-byte message.
bool Fits(const Buffer& b, unsigned count) { return b.offset + b.length <= count; }

// The bytes of a buffer, a NUL among them kept: a name cut at one would be another
// account's. As UTF-16 every unit is one character: up to 0xFF its low byte, above it
// its UTF-8 form, so that "\u0174im" never reads as "tim". False for UTF-16 of an odd
// number of bytes: it is no text, and cutting the last byte off would make another name.
bool ReadText(const unsigned char* data, const Buffer& b, bool unicode, KVL::CString& text) {
    // from is valid for b.length bytes only after Fits has held for b; each caller checks it
    // first.
    const unsigned char* from = data + b.offset;
    text = KVL::CString();
    if (!unicode) {
        text = KVL::CString(reinterpret_cast<const char*>(from), b.length);
        return true;
    }
    if (b.length % 2 != 0) return false;
    for (unsigned i = 0; i + 2 <= b.length; i += 2) {
        unsigned unit = from[i] | (from[i + 1] << 8);
        char bytes[3];
        unsigned count = 1;
        // For example, unit 0x0174 becomes 0xC5 0xB4, while 0x0074 stays the single byte 't';
        // units from 0x800 up, surrogates included, each take three bytes.
        if (unit <= 0xFF) {
            bytes[0] = static_cast<char>(unit);
        } else if (unit <= 0x7FF) {
            bytes[0] = static_cast<char>(0xC0 | (unit >> 6));
            bytes[1] = static_cast<char>(0x80 | (unit & 0x3F));
            count = 2;
        } else {
            bytes[0] = static_cast<char>(0xE0 | (unit >> 12));
            bytes[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | (unit & 0x3F));
            count = 3;
        }
        text.Append(bytes, count);
    }
    return true;
}

// The 16-byte hash is zero-padded to 21 bytes and cut into three 7-byte keys; each key encrypts
// the same challenge into 8 of the 24 response bytes.
void DeslEncrypt(const unsigned char hash[16], const unsigned char challenge[8], unsigned char response[24]) {
    unsigned char padded[21] = {};
    std::memcpy(padded, hash, 16);
    for (int i = 0; i < 3; ++i) {
        DesKeySchedule schedule;
        NtlmSetDesKey(padded + 7 * i, &schedule);
        DesEcbEncrypt(challenge, response + 8 * i, &schedule);
    }
}

}  // namespace

bool NtlmParseNegotiate(NtlmNegotiateMessage& message, const unsigned char* data, unsigned count) {
    // 16 bytes cover the signature (0–7), the type at 8 and the flags at 12; only the low 16 bits
    // of the flags are read.
    if (data == nullptr || count < 16) return false;
    message.signature = ReadSignature(data);
    if (message.signature != kSignature) return false;
    message.type = data[8];
    if (message.type != 1) return false;
    message.flags = Read16(data + 12);
    if (message.flags & NtlmFlags::kDomainSupplied) {
        // 22 bytes reach the domain offset's low 16 bits at 20–21. For the same reason, the
        // workstation check needs 30 bytes, since its offset is read at 28–29.
        if (count < 22) return false;
        Buffer b = ReadBuffer(data + 16);
        if (!Fits(b, count)) return false;
        // Negotiate names are read as plain bytes, whatever the Unicode flag says.
        if (!ReadText(data, b, false, message.domain)) return false;
    }
    if (message.flags & NtlmFlags::kWorkstationSupplied) {
        if (count < 30) return false;
        Buffer b = ReadBuffer(data + 24);
        if (!Fits(b, count)) return false;
        if (!ReadText(data, b, false, message.workstation)) return false;
    }
    return true;
}

bool NtlmParseAuthenticate(NtlmAuthenticateMessage& message, const unsigned char* data, unsigned count,
                           std::uint16_t negotiateFlags) {
    // 62 bytes cover the five descriptors (12–51) and the low 16 bits of a flags field at 60.
    if (data == nullptr || count < 62) return false;
    message.signature = ReadSignature(data);
    if (message.signature != kSignature) return false;
    message.type = data[8];
    if (message.type != 3) return false;
    Buffer lm = ReadBuffer(data + 12), nt = ReadBuffer(data + 20);
    Buffer domain = ReadBuffer(data + 28), user = ReadBuffer(data + 36), workstation = ReadBuffer(data + 44);
    // A header with session key and flags fields puts the first payload at 64 or later.
    message.flags = negotiateFlags;
    // A payload at offset 52 means the header ends after the five descriptors, with no session key
    // or flags fields, so the flags from the negotiate message stay in force.
    if (domain.offset != 52 && user.offset != 52 && workstation.offset != 52) message.flags = Read16(data + 60);
    if (!Fits(lm, count) || !Fits(nt, count)) return false;
    std::memset(message.lmResponse, 0, sizeof message.lmResponse);
    std::memset(message.ntResponse, 0, sizeof message.ntResponse);
    // Only 24-byte responses are copied; any other length, or offset 0, leaves the field all zero.
    if (lm.offset != 0 && lm.length == 24) std::memcpy(message.lmResponse, data + lm.offset, 24);
    if (nt.offset != 0 && nt.length == 24) std::memcpy(message.ntResponse, data + nt.offset, 24);
    if (!Fits(domain, count) || !Fits(user, count) || !Fits(workstation, count)) return false;
    bool unicode = message.flags & NtlmFlags::kUnicode;
    // With neither the Unicode nor the OEM flag, the names are not read and keep whatever the
    // record held.
    if (unicode || (message.flags & NtlmFlags::kOem)) {
        if (!ReadText(data, domain, unicode, message.domain) || !ReadText(data, user, unicode, message.user) ||
            !ReadText(data, workstation, unicode, message.workstation))
            return false;
    }
    return true;
}

void NtlmSetDesKey(const unsigned char key[7], DesKeySchedule* schedule) {
    unsigned char bytes[8];
    bytes[0] = key[0];
    // Byte i takes the low i bits of key[i-1] as its top bits and the top 8-i bits of key[i] below
    // them, so each output byte carries 7 key bits in bits 7–1.
    for (int i = 1; i < 7; ++i) bytes[i] = static_cast<unsigned char>((key[i - 1] << (8 - i)) | (key[i] >> i));
    bytes[7] = static_cast<unsigned char>(key[6] << 1);
    for (unsigned char& b : bytes) {
        // The low bit makes the count of ones odd: 0x06 (two ones) becomes 0x07, and 0xFE (seven)
        // stays.
        b &= 0xFE;
        unsigned ones = 0;
        for (int bit = 1; bit < 8; ++bit) ones += (b >> bit) & 1;
        if ((ones & 1) == 0) b |= 1;
    }
    DesSetKey(bytes, schedule);
}

void NtlmComputeResponses(const char* password, const unsigned char challenge[8], unsigned char lmResponse[24],
                          unsigned char ntResponse[24]) {
    static const unsigned char kLmConstant[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    // A null password is hashed as an empty one.
    std::size_t length = password ? std::strlen(password) : 0;

    // The LM hash uses at most 14 bytes, upper-cased through std::toupper and zero-padded; bytes
    // past 14 are dropped.
    unsigned char upper[14] = {};
    for (std::size_t i = 0; i < length && i < 14; ++i)
        upper[i] = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(password[i])));
    unsigned char lmHash[16];
    // Each 7-byte half keys DES to encrypt the constant into its 8-byte half of the LM hash.
    for (int half = 0; half < 2; ++half) {
        DesKeySchedule schedule;
        NtlmSetDesKey(upper + 7 * half, &schedule);
        DesEcbEncrypt(kLmConstant, lmHash + 8 * half, &schedule);
    }

    // Each byte widened to one UTF-16 unit, with no code-page conversion.
    Md5Context context;
    Md4Init(&context);
    // For example, "ab" is hashed as 61 00 62 00.
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char unit[2] = {static_cast<unsigned char>(password[i]), 0};
        Md4Update(&context, unit, 2);
    }
    unsigned char ntHash[16];
    Md4Final(ntHash, &context);

    DeslEncrypt(lmHash, challenge, lmResponse);
    DeslEncrypt(ntHash, challenge, ntResponse);
    // The intermediate secrets are zeroed before return.
    std::memset(upper, 0, sizeof upper);
    std::memset(lmHash, 0, sizeof lmHash);
    std::memset(ntHash, 0, sizeof ntHash);
}

bool CNtlmServerExchange::Negotiate(const unsigned char* data, unsigned count,
                                    unsigned char challengeMessage[kChallengeMessageSize]) {
    NtlmNegotiateMessage negotiate;
    m_bNegotiated = false;
    if (!NtlmParseNegotiate(negotiate, data, count)) return false;
    m_nNegotiateFlags = negotiate.flags;

    // Uniform draws from the alphabet: bytes at or above 19 * 13 are thrown away.
    unsigned filled = 0;
    // 19 * 13 = 247 values map evenly (each letter 13 times); 247 of 256 bytes pass, so one
    // 16-byte draw nearly always fills all 8 bytes.
    while (filled < sizeof m_challenge) {
        unsigned char random[16];
        RandomBytes(random, sizeof random);
        for (unsigned char r : random)
            if (r < 19 * 13 && filled < sizeof m_challenge) m_challenge[filled++] = kChallengeAlphabet[r % 19];
    }

    // Layout: signature 0–7, type 8, target-name descriptor 12–19 (length zero), flags 20–23,
    // challenge 24–31, zeros to 39.
    std::memset(challengeMessage, 0, kChallengeMessageSize);
    std::memcpy(challengeMessage, kSignature, 8);
    challengeMessage[8] = 2;
    // The target name's offset points at the message's end, byte 40.
    challengeMessage[16] = 40;  // target name offset (empty name)
    std::uint16_t flags = NtlmFlags::kUnicode | NtlmFlags::kOem | NtlmFlags::kNtlm | NtlmFlags::kAlwaysSign;
    challengeMessage[20] = static_cast<unsigned char>(flags);
    challengeMessage[21] = static_cast<unsigned char>(flags >> 8);
    std::memcpy(challengeMessage + 24, m_challenge, 8);
    m_bNegotiated = true;
    return true;
}

SaslResult CNtlmServerExchange::Authenticate(const unsigned char* data, unsigned count, IPasswordStore& passwords,
                                             KVL::CString& account) {
    account.Empty();
    if (!m_bNegotiated) return SaslResult::badMessage;
    // This is cleared before parsing, so even a bad message uses up the challenge, and a new
    // Negotiate must follow.
    m_bNegotiated = false;  // one answer per challenge
    NtlmAuthenticateMessage message;
    if (!NtlmParseAuthenticate(message, data, count, m_nNegotiateFlags)) return SaslResult::badMessage;
    account = message.user;
    account.MakeLower();
    NormalizeUserName(account);
    KVL::CString password;
    if (account.IsEmpty()) return SaslResult::unknownAccount;
    // Cleared so that PasswordLookupFailure sees only an errno set by GetPassword.
    errno = 0;
    if (!passwords.GetPassword(account, password)) return PasswordLookupFailure(errno);
    if (!IsUsablePassword(password)) return SaslResult::wrongPassword;
    unsigned char lm[24], nt[24];
    NtlmComputeResponses(password, m_challenge, lm, nt);
    // Only the NT response decides the result; the LM response is computed but never compared.
    bool equal = SecretsEqual(nt, sizeof nt, message.ntResponse, sizeof message.ntResponse);
    std::memset(lm, 0, sizeof lm);
    std::memset(nt, 0, sizeof nt);
    return equal ? SaslResult::accepted : SaslResult::wrongPassword;
}

bool CNtlmServerExchange::Negotiate(const char* line, KVL::CString& challengeLine) {
    CByteArray message;
    // A null line is read as empty text.
    Base64DecodeBuffer(line ? line : "", message);
    unsigned char challenge[kChallengeMessageSize];
    challengeLine.Empty();
    // On failure, challengeLine stays empty.
    if (!Negotiate(message.GetData(), static_cast<unsigned>(ByteCount(message)), challenge)) return false;
    CByteArray encoded;
    Base64EncodeBuffer(challenge, kChallengeMessageSize, encoded);
    challengeLine = KVL::CString(reinterpret_cast<const char*>(encoded.GetData()), static_cast<unsigned>(ByteCount(encoded)));
    return true;
}

SaslResult CNtlmServerExchange::Authenticate(const char* line, IPasswordStore& passwords, KVL::CString& account) {
    CByteArray message;
    Base64DecodeBuffer(line ? line : "", message);
    return Authenticate(message.GetData(), static_cast<unsigned>(ByteCount(message)), passwords, account);
}
