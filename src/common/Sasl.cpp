// CRAM-MD5 and CRAM-SHA1 (RFC 2195), the PLAIN message (RFC 4616) and the shared password comparison.
#include "common/Sasl.h"

#include <cstring>
#include <ctime>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/ByteArray.h"
#include "common/Digest.h"
#include "common/Encoding.h"
#include "common/MailHlpr.h"
#include "kvl/CException.h"

// Unequal lengths return at once, so the time taken shows only whether the lengths match, never
// where the bytes differ. Two empty secrets are equal without either pointer being read.
bool SecretsEqual(const void* a, std::size_t lengthA, const void* b, std::size_t lengthB) {
    if (lengthA != lengthB) return false;
    if (lengthA == 0) return true;
    return CRYPTO_memcmp(a, b, lengthA) == 0;
}

// The result is true at the first byte that is not one of these six ASCII blanks, so " \t" is
// false and " a" is true. An empty password never enters the loop and is false. Bytes above 0x7f
// count as usable.
bool IsUsablePassword(const KVL::CString& password) {
    for (unsigned i = 0, n = password.GetLength(); i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(password[i]);
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return true;
    }
    return false;
}

// The stored password is checked first, so an empty stored one is refused even against an empty
// given one, which SecretsEqual alone would call equal.
bool PasswordMatches(const KVL::CString& stored, const KVL::CString& given) {
    if (HoldsNul(given) || !IsUsablePassword(stored)) return false;
    return SecretsEqual(stored.GetBuffer(), stored.GetLength(), given.GetBuffer(), given.GetLength());
}

void RandomBytes(void* buffer, std::size_t count) {
    if (RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(count)) != 1)
        KVL::ThrowSystemException("Common/Sasl", 40, 0x80090020u);  // NTE_FAIL: no random source
}

// The message needs a first NUL, a second one after it and no third. For "\0bob\0pw", the first
// NUL is at 0 and the second at 4, which gives an empty authzid, authcid "bob" and password "pw".
// "\0\0pw" fails on its empty login, and "\0bob\0" fails on its empty password. The fields are
// assigned only after every check, so a false return leaves credentials untouched.
bool ParsePlainMessage(const unsigned char* data, std::size_t count, PlainCredentials& credentials) {
    if (data == nullptr) return false;
    const unsigned char* end = data + count;
    const unsigned char* first = static_cast<const unsigned char*>(std::memchr(data, 0, count));
    if (first == nullptr) return false;
    // end - first - 1 counts the bytes after the first NUL. When that NUL is the last byte, the
    // count is zero and no second NUL is found.
    const unsigned char* second = static_cast<const unsigned char*>(std::memchr(first + 1, 0, end - first - 1));
    if (second == nullptr || std::memchr(second + 1, 0, end - second - 1) != nullptr) return false;
    if (second == first + 1 || second + 1 == end) return false;
    auto text = [](const unsigned char* from, const unsigned char* to) {
        return KVL::CString(reinterpret_cast<const char*>(from), static_cast<unsigned>(to - from));
    };
    credentials.authzid = text(data, first);
    credentials.authcid = text(first + 1, second);
    credentials.password = text(second + 1, end);
    return true;
}

// A null line is read as empty. The decoded bytes are wiped whether or not they parsed, but the
// copies in credentials remain.
bool ParsePlainLine(const char* line, PlainCredentials& credentials) {
    CByteArray decoded;
    Base64DecodeBuffer(line ? line : "", decoded);
    bool parsed = ParsePlainMessage(decoded.GetData(), ByteCount(decoded), credentials);
    if (ByteCount(decoded) > 0) OPENSSL_cleanse(decoded.GetData(), ByteCount(decoded));
    return parsed;
}

// An empty authzid passes without normalising. Otherwise copies are normalised, so the caller's
// credentials keep their spelling.
bool IsOwnAuthorization(const PlainCredentials& credentials) {
    if (credentials.authzid.IsEmpty()) return true;
    KVL::CString authzid = credentials.authzid, authcid = credentials.authcid;
    NormalizeUserName(authzid);
    NormalizeUserName(authcid);
    return authzid.CompareNoCase(authcid) == 0;
}

// The challenge holds fourteen digits of local date and time and three of milliseconds, then a dot
// and sixteen hex digits from eight random bytes. It ends with "@" and the local address, which is
// empty when none is given.
KVL::CString MakeCramChallenge(const char* localAddress) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    unsigned char random[8];
    RandomBytes(random, sizeof random);
    // The random part makes the challenge unpredictable; the time keeps it readable.
    KVL::CString challenge;
    challenge.Format("<%04d%02d%02d%02d%02d%02d%03d.%s@%s>", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     static_cast<int>(now.tv_nsec / 1000000), DigestToHex(random, sizeof random).GetBuffer(),
                     localAddress ? localAddress : "");
    return challenge;
}

namespace {

// MD5 fills only 16 bytes of the buffer, giving 32 hex digits. SHA-1 gives 40. standard matters
// only for SHA-1. Both texts must be non-null for strlen.
KVL::CString CramDigest(CramMechanism mechanism, const char* challenge, const char* password, bool standard = false) {
    const unsigned char* data = reinterpret_cast<const unsigned char*>(challenge);
    const unsigned char* key = reinterpret_cast<const unsigned char*>(password);
    int dataLength = static_cast<int>(std::strlen(challenge));
    int keyLength = static_cast<int>(std::strlen(password));
    unsigned char digest[20];
    if (mechanism == CramMechanism::md5) {
        HmacMd5(data, dataLength, key, keyLength, digest);
        return DigestToHex(digest, 16);
    }
    if (standard) StandardHmacSha1(data, dataLength, key, keyLength, digest);
    else HmacSha1(data, dataLength, key, keyLength, digest);
    return DigestToHex(digest, 20);
}

}  // namespace

KVL::CString ComputeCramAnswer(CramMechanism mechanism, const char* challenge, const char* user,
                               const char* password) {
    return KVL::CString(user) + " " + CramDigest(mechanism, challenge, password);
}

// account is set before any return, so a failure can still be logged under the name. The expected
// line is built from the name as sent, not from account, so the whole answer must match byte for
// byte. An answer without a blank has no name and yields unknownAccount.
SaslResult CheckCramAnswer(CramMechanism mechanism, const char* challenge, const KVL::CString& answer,
                           IPasswordStore& passwords, KVL::CString& account) {
    int blank = answer.Find(' ');
    KVL::CString user = blank < 0 ? KVL::CString() : answer.Left(static_cast<unsigned>(blank));
    account = user;
    NormalizeUserName(account);
    KVL::CString password;
    if (user.IsEmpty()) return SaslResult::unknownAccount;
    errno = 0;
    if (!passwords.GetPassword(account, password)) return PasswordLookupFailure(errno);
    // Anyone can compute the digest keyed with an empty password.
    if (!IsUsablePassword(password)) return SaslResult::wrongPassword;
    KVL::CString expected = user + " " + CramDigest(mechanism, challenge, password);
    bool matches = SecretsEqual(expected.GetBuffer(), expected.GetLength(), answer.GetBuffer(), answer.GetLength());
    if (mechanism == CramMechanism::sha1) {
        // The suite's own clients send its keyed SHA-1, standard clients RFC 2104 HMAC-SHA1:
        // both are compared, so the time taken does not tell which one was sent.
        KVL::CString standard = user + " " + CramDigest(mechanism, challenge, password, true);
        // Using | rather than || keeps the earlier result from skipping this comparison.
        matches = SecretsEqual(standard.GetBuffer(), standard.GetLength(), answer.GetBuffer(), answer.GetLength()) |
                  matches;
    }
    return matches ? SaslResult::accepted : SaslResult::wrongPassword;
}

// A null challenge line or password is taken as empty.
KVL::CString ComputeCramAnswerLine(CramMechanism mechanism, const char* challengeLine, const char* user,
                                   const char* password) {
    KVL::CString challenge = Base64Decode(challengeLine ? challengeLine : "");
    return Base64Encode(ComputeCramAnswer(mechanism, challenge, user, password ? password : ""));
}

// Each call replaces the challenge, so Check always compares against the latest one.
KVL::CString CCramServerExchange::Begin(const char* localAddress) {
    m_strChallenge = MakeCramChallenge(localAddress);
    return Base64Encode(m_strChallenge);
}

// Without a Begin there is no challenge to answer, and account is cleared so that no stale name is
// reported.
SaslResult CCramServerExchange::Check(const char* answerLine, IPasswordStore& passwords, KVL::CString& account) const {
    if (m_strChallenge.IsEmpty()) {
        account.Empty();
        return SaslResult::badMessage;
    }
    return CheckCramAnswer(m_mechanism, m_strChallenge, Base64Decode(answerLine ? answerLine : ""), passwords,
                           account);
}
