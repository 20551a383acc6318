// CRAM-MD5, CRAM-SHA1 and NTLM as the servers check them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md4.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/Digest.h"
#include "common/Encoding.h"
#include "common/MailHlpr.h"
#include "common/Ntlm.h"
#include "common/Sasl.h"

namespace {

using Bytes = std::vector<unsigned char>;

// An in-memory IPasswordStore keyed by account name. GetPassword records every name it is asked
// for, in order, and fills the password only when the name is a key; an unknown name returns false
// and leaves the out parameter as it was.
struct FakePasswords : IPasswordStore {
    std::map<std::string, std::string> accounts;
    std::vector<std::string> asked;
    bool GetPassword(const KVL::CString& account, KVL::CString& password) override {
        // The name is recorded before the lookup, so names that are not found are recorded too.
        asked.push_back(account.GetBuffer());
        auto it = accounts.find(account.GetBuffer());
        if (it == accounts.end()) return false;
        password = it->second.c_str();
        return true;
    }
};

// Renders n bytes as two hex digits each, lower case as the expected strings below show, so 24
// bytes give 48 characters.
std::string Hex(const unsigned char* p, size_t n) { return DigestToHex(p, static_cast<unsigned>(n)).GetBuffer(); }

}  // namespace

TEST(Cram, Rfc2195ExampleVerifies) {
    const char* challenge = "<1896.697170952@postoffice.reston.mci.net>";
    // The answer is the user name, one blank, then the HMAC-MD5 digest in hex: 16 bytes become 32
    // digits.
    EXPECT_EQ(std::string(ComputeCramAnswer(CramMechanism::md5, challenge, "tim", "tanstaaftanstaaf")),
              "tim b913a602c7eda7a495b4e6e7334d3890");
    FakePasswords store;
    store.accounts["tim"] = "tanstaaftanstaaf";
    KVL::CString account;
    // On success CheckCramAnswer also writes the name it looked up into account.
    EXPECT_EQ(CheckCramAnswer(CramMechanism::md5, challenge, "tim b913a602c7eda7a495b4e6e7334d3890", store, account),
              SaslResult::accepted);
    EXPECT_EQ(std::string(account), "tim");
}

TEST(Cram, AnswerCases) {
    const char* challenge = "<20240101120000123.0011223344556677@127.0.0.1>";
    FakePasswords store;
    store.accounts["tim"] = "secret";
    store.accounts["alice.example.org"] = "wonder";
    store.accounts["blank"] = "   ";
    // Every case answers the same fixed challenge, so only the mechanism, user and password vary.
    auto answer = [&](CramMechanism m, const char* user, const char* pw) {
        return ComputeCramAnswer(m, challenge, user, pw);
    };
    // What a standard client sends for CRAM-SHA1: RFC 2104 HMAC-SHA1.
    static const char kLongPassword[] = "a password longer than the sixty-four bytes of one SHA-1 block....";
    // HMAC hashes a key longer than one block before using it, so this case checks that the
    // checker takes the same step.
    store.accounts["long"] = kLongPassword;
    // Builds the answer with OpenSSL's HMAC rather than ComputeCramAnswer. SHA-1 gives 20 bytes,
    // so the answer has 40 hex digits.
    auto standard = [&](const char* user, const char* pw) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        HMAC(EVP_sha1(), pw, static_cast<int>(std::strlen(pw)), reinterpret_cast<const unsigned char*>(challenge),
             std::strlen(challenge), digest, &length);
        return KVL::CString(user) + " " + DigestToHex(digest, length);
    };
    // Upper-cases the whole answer, then puts the lower-case "tim" back: Mid(3) keeps everything
    // from the blank on. Only the hex digits change case, and the expected wrongPassword shows
    // that digits are compared with case.
    KVL::CString upper = answer(CramMechanism::md5, "tim", "secret");
    upper.MakeUpper();
    upper = KVL::CString("tim") + upper.Mid(3);
    struct Case {
        const char* name;
        CramMechanism mechanism;
        KVL::CString answer;
        SaslResult expected;
        const char* account;
    } cases[] = {
        {"md5 right", CramMechanism::md5, answer(CramMechanism::md5, "tim", "secret"), SaslResult::accepted, "tim"},
        {"sha1 right", CramMechanism::sha1, answer(CramMechanism::sha1, "tim", "secret"), SaslResult::accepted, "tim"},
        {"sha1 standard hmac", CramMechanism::sha1, standard("tim", "secret"), SaslResult::accepted, "tim"},
        {"sha1 standard hmac, long key", CramMechanism::sha1, standard("long", kLongPassword), SaslResult::accepted,
         "long"},
        {"sha1 standard hmac, wrong password", CramMechanism::sha1, standard("tim", "secreT"),
         SaslResult::wrongPassword, "tim"},
        {"sha1 answer to md5", CramMechanism::md5, answer(CramMechanism::sha1, "tim", "secret"),
         SaslResult::wrongPassword, "tim"},
        {"wrong password", CramMechanism::md5, answer(CramMechanism::md5, "tim", "secreT"), SaslResult::wrongPassword,
         "tim"},
        {"upper-case hex", CramMechanism::md5, upper, SaslResult::wrongPassword, "tim"},
        {"trailing blank", CramMechanism::md5, answer(CramMechanism::md5, "tim", "secret") + " ",
         SaslResult::wrongPassword, "tim"},
        {"address login", CramMechanism::md5, answer(CramMechanism::md5, "alice@example.org", "wonder"),
         SaslResult::accepted, "alice.example.org"},
        {"percent login", CramMechanism::sha1, answer(CramMechanism::sha1, "alice%example.org", "wonder"),
         SaslResult::accepted, "alice.example.org"},
        {"unknown", CramMechanism::md5, answer(CramMechanism::md5, "bob", "secret"), SaslResult::unknownAccount,
         "bob"},
        {"no blank", CramMechanism::md5, "timb913a602c7eda7a495b4e6e7334d3890", SaslResult::unknownAccount, ""},
        {"blank stored password", CramMechanism::md5, answer(CramMechanism::md5, "blank", "   "),
         SaslResult::wrongPassword, "blank"},
    };
    for (const auto& c : cases) {
        // A fresh CString for each case, so a name left by one case cannot pass for the next
        // case's result.
        KVL::CString account;
        EXPECT_EQ(CheckCramAnswer(c.mechanism, challenge, c.answer, store, account), c.expected) << c.name;
        EXPECT_EQ(std::string(account), c.account) << c.name;
    }
}

TEST(Cram, ChallengesAreFreshMessageIds) {
    // Two challenges made for the same host must differ. Each is a bracketed token that ends in
    // "@" plus the host.
    KVL::CString a = MakeCramChallenge("192.0.2.1"), b = MakeCramChallenge("192.0.2.1");
    EXPECT_NE(std::string(a), std::string(b));
    std::string s = a.GetBuffer();
    EXPECT_EQ(s.front(), '<');
    EXPECT_EQ(s.back(), '>');
    EXPECT_NE(s.find("@192.0.2.1>"), std::string::npos);
}

TEST(Password, EmptyOrBlankStoredPasswordNeverMatches) {
    // The first argument is the stored password and the second the one given. The match is exact:
    // no case folding and no trimming of a trailing blank.
    EXPECT_TRUE(PasswordMatches("secret", "secret"));
    EXPECT_FALSE(PasswordMatches("secret", "Secret"));
    EXPECT_FALSE(PasswordMatches("secret", "secret "));
    // A NUL would end the given password early in any C string made of it.
    EXPECT_FALSE(PasswordMatches("secret", KVL::CString("secret\0x", 8)));
    // An empty or all-blank stored password fails even against an identical given one. Blanks
    // inside a password are kept and compared.
    EXPECT_FALSE(PasswordMatches("", ""));
    EXPECT_FALSE(PasswordMatches(" \t", " \t"));
    EXPECT_TRUE(PasswordMatches("a b", "a b"));
}

TEST(NormalizeUserName, ReplacesAtAndPercent) {
    struct {
        const char *in, *out;
    } cases[] = {{"alice@example.org", "alice.example.org"}, {"a%b@c", "a.b.c"}, {"Alice", "Alice"}, {"", ""}};
    for (const auto& c : cases) {
        KVL::CString s = c.in;
        NormalizeUserName(s);
        EXPECT_EQ(std::string(s), c.out);
    }
}

// [MS-NLMP] 4.2.2: NTLMv1 with password "Password" and server challenge 0123456789abcdef.
TEST(Ntlm, ResponsesOfThePublishedExample) {
    const unsigned char challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    unsigned char lm[24], nt[24];
    // Fills both 24-byte responses. The NT one is compared against the published value, and so is
    // the LM one.
    NtlmComputeResponses("Password", challenge, lm, nt);
    EXPECT_EQ(Hex(nt, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(Hex(lm, 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
}

// Independent check: NT hash from OpenSSL's MD4 over UTF-16LE, DES from OpenSSL; bytes
// above 127 are widened as they are, with no code-page conversion.
TEST(Ntlm, NtResponseMatchesAnIndependentComputation) {
    const unsigned char challenge[8] = {'S', 'E', 'R', 'V', 'E', 'R', 'C', 'H'};
    // Covers an empty password, one longer than fourteen bytes, and one with bytes above 127.
    for (const char* password : {"Password", "", "a much longer password than fourteen", "p\xe4ss\xfc"}) {
        Bytes wide;
        // Widens each byte by appending a zero high byte. The loop stops at the first NUL, so the
        // empty password hashes zero bytes.
        for (const char* p = password; *p; ++p) wide.push_back(static_cast<unsigned char>(*p)), wide.push_back(0);
        // MD4 fills only the first 16 bytes. The last five stay zero, which makes 21 = 3 × 7 key
        // bytes.
        unsigned char hash[21] = {};
        MD4(wide.data(), wide.size(), hash);
        unsigned char expected[24];
        // Each 7-byte third of the padded hash keys one DES encryption of the same challenge, and
        // the three 8-byte outputs concatenate into the 24-byte response.
        for (int i = 0; i < 3; ++i) {
            DesKeySchedule ours;
            NtlmSetDesKey(hash + 7 * i, &ours);
            // the key bytes NtlmSetDesKey spreads, rebuilt for OpenSSL
            DES_cblock key;
            const unsigned char* k = hash + 7 * i;
            key[0] = k[0];
            // Spreads 56 key bits over 8 bytes, 7 bits per byte, aligned to the top. Byte j takes
            // the low j bits of k[j-1] and the high 8-j bits of k[j]; for j = 1 that is (k[0] <<
            // 7) | (k[1] >> 1). The free low bit is the parity bit.
            for (int j = 1; j < 7; ++j) key[j] = static_cast<unsigned char>((k[j - 1] << (8 - j)) | (k[j] >> j));
            // The last byte gets the remaining low 7 bits of k[6], shifted up by one.
            key[7] = static_cast<unsigned char>(k[6] << 1);
            DES_set_odd_parity(&key);
            DES_key_schedule ks;
            // DES_set_key_unchecked skips OpenSSL's parity and weak-key checks; parity was already
            // set on the line above.
            DES_set_key_unchecked(&key, &ks);
            DES_cblock in, out;
            std::memcpy(in, challenge, 8);
            DES_ecb_encrypt(&in, &out, &ks, DES_ENCRYPT);
            std::memcpy(expected + 8 * i, out, 8);
        }
        unsigned char lm[24], nt[24];
        NtlmComputeResponses(password, challenge, lm, nt);
        // Only the NT response is compared here; the LM output is not checked.
        EXPECT_EQ(Hex(nt, 24), Hex(expected, 24)) << password;
    }
}

namespace {

// Writes the low 16 bits of v little-endian at offset at.
void Put16(Bytes& m, size_t at, unsigned v) {
    m[at] = static_cast<unsigned char>(v);
    m[at + 1] = static_cast<unsigned char>(v >> 8);
}
// Writes a security-buffer descriptor: length, the same length again, then the offset. Only 16
// bits of the offset are written; its high two bytes stay as the zero-filled message left them.
void PutBuffer(Bytes& m, size_t at, unsigned length, unsigned offset) {
    Put16(m, at, length);
    Put16(m, at + 2, length);
    Put16(m, at + 4, offset);
}

// A 32-byte type 1 message. memcpy of 8 bytes copies "NTLMSSP" and its terminating NUL, the type
// byte 1 goes at offset 8, and the flags go at 12. Everything else is zero, so any descriptor is
// empty.
Bytes Negotiate(unsigned flags) {
    Bytes m(32, 0);
    std::memcpy(m.data(), "NTLMSSP", 8);
    m[8] = 1;
    Put16(m, 12, flags);
    return m;
}

// A type 3 message: header of headerSize bytes (52 without, 64 with session key and
// flags), then domain, user, workstation, LM and NT response.
Bytes Authenticate(const std::string& user, const unsigned char nt[], unsigned ntLength, bool unicode,
                   unsigned headerSize = 64, unsigned flagsAt60 = 0) {
    // Each character, followed by a zero byte when unicode is set: UTF-16LE for ASCII text.
    auto encode = [&](const std::string& s) {
        Bytes b;
        for (char c : s) {
            b.push_back(static_cast<unsigned char>(c));
            if (unicode) b.push_back(0);
        }
        return b;
    };
    Bytes domain = encode("DOMAIN"), name = encode(user), ws = encode("WS");
    Bytes m(headerSize, 0);
    std::memcpy(m.data(), "NTLMSSP", 8);
    m[8] = 3;
    // Each field's offset is the message's size at the moment it is added. Fields therefore follow
    // the header with no gaps, in the order of the calls below.
    auto append = [&](size_t descriptor, const Bytes& data) {
        PutBuffer(m, descriptor, static_cast<unsigned>(data.size()), static_cast<unsigned>(m.size()));
        m.insert(m.end(), data.begin(), data.end());
    };
    // With a 64-byte unicode header, "DOMAIN" sits at offset 64 (12 bytes). The user follows at
    // 76, then the workstation, the 24-byte LM filler and the NT response.
    append(28, domain);
    append(36, name);
    append(44, ws);
    append(12, Bytes(24, 0x11));
    append(20, Bytes(nt, nt + ntLength));
    // Guarded because in a 52-byte header offset 60 already holds field data appended above.
    if (headerSize >= 64) Put16(m, 60, flagsAt60);
    return m;
}

}  // namespace

TEST(Ntlm, NegotiateParsing) {
    NtlmNegotiateMessage msg;
    Bytes good = Negotiate(0x0207);
    // 16 bytes cover the signature, the type and the flags; 15 bytes cut the flags short.
    EXPECT_TRUE(NtlmParseNegotiate(msg, good.data(), 16));
    EXPECT_EQ(msg.flags, 0x0207);
    EXPECT_FALSE(NtlmParseNegotiate(msg, good.data(), 15));
    Bytes other = good;
    other[4] = 'X';
    EXPECT_FALSE(NtlmParseNegotiate(msg, other.data(), 32));
    Bytes type3 = good;
    type3[8] = 3;
    EXPECT_FALSE(NtlmParseNegotiate(msg, type3.data(), 32));

    Bytes withDomain = Negotiate(0x1207);
    const char domain[] = "EXAMPLE";
    // The domain descriptor at 16 points at the 7 bytes appended right after the 32-byte header.
    PutBuffer(withDomain, 16, 7, 32);
    withDomain.insert(withDomain.end(), domain, domain + 7);
    EXPECT_TRUE(NtlmParseNegotiate(msg, withDomain.data(), static_cast<unsigned>(withDomain.size())));
    EXPECT_EQ(std::string(msg.domain), "EXAMPLE");
    // One byte short leaves the domain running past the end of the message.
    EXPECT_FALSE(NtlmParseNegotiate(msg, withDomain.data(), static_cast<unsigned>(withDomain.size()) - 1));
    // At 21 bytes the descriptor at 16..23 is itself cut off.
    EXPECT_FALSE(NtlmParseNegotiate(msg, withDomain.data(), 21));
}

TEST(Ntlm, AuthenticateParsing) {
    // Only the first three bytes are non-zero. The 16- and 32-byte NT responses below are taken
    // from this same array.
    unsigned char nt[32] = {1, 2, 3};
    NtlmAuthenticateMessage msg;
    Bytes m = Authenticate("alice", nt, 24, true, 64, NtlmFlags::kUnicode);
    // 61 bytes cannot even hold the flags at offset 60.
    EXPECT_FALSE(NtlmParseAuthenticate(msg, m.data(), 61, NtlmFlags::kOem));
    // The flags at offset 60 win over the negotiated OEM flag: the name is read as UTF-16.
    EXPECT_TRUE(NtlmParseAuthenticate(msg, m.data(), static_cast<unsigned>(m.size()), NtlmFlags::kOem));
    EXPECT_EQ(std::string(msg.user), "alice");
    EXPECT_EQ(std::string(msg.domain), "DOMAIN");
    EXPECT_EQ(msg.ntResponse[0], 1);
    // Without session key and flags fields the negotiated flags count.
    Bytes oem = Authenticate("bob", nt, 24, false, 52);
    // A 52-byte header has no flags field, so the negotiated OEM flag makes the name single-byte
    // text.
    EXPECT_TRUE(NtlmParseAuthenticate(msg, oem.data(), static_cast<unsigned>(oem.size()), NtlmFlags::kOem));
    EXPECT_EQ(std::string(msg.user), "bob");
    // An NT response that is not 24 bytes stays zero.
    for (unsigned length : {16u, 32u}) {
        Bytes odd = Authenticate("bob", nt, length, false, 52);
        EXPECT_TRUE(NtlmParseAuthenticate(msg, odd.data(), static_cast<unsigned>(odd.size()), NtlmFlags::kOem));
        EXPECT_EQ(Hex(msg.ntResponse, 24), std::string(48, '0'));
    }
    // Buffers beyond the message fail it.
    EXPECT_FALSE(NtlmParseAuthenticate(msg, m.data(), static_cast<unsigned>(m.size()) - 1, NtlmFlags::kOem));
    Bytes badUser = m;
    // 200 bytes from offset 64 run well past the 138-byte message.
    PutBuffer(badUser, 36, 200, 64);
    EXPECT_FALSE(NtlmParseAuthenticate(msg, badUser.data(), static_cast<unsigned>(badUser.size()), NtlmFlags::kOem));
}

// UTF-16 of an odd number of bytes is no name: "t\0i\0m\0x" never reads as "tim", in any
// of the message's text fields; OEM text of any length stays as it is.
TEST(Ntlm, AnOddLengthUnicodeFieldFailsTheMessage) {
    unsigned char nt[24] = {1};
    NtlmAuthenticateMessage msg;
    // Layout: header 64, domain 12 at 64, "tim" 6 at 76, workstation 4 at 82, LM 24 at 86, NT 24
    // at 110, 134 bytes in total.
    Bytes even = Authenticate("tim", nt, 24, true, 64, NtlmFlags::kUnicode);
    ASSERT_TRUE(NtlmParseAuthenticate(msg, even.data(), static_cast<unsigned>(even.size()), NtlmFlags::kOem));
    ASSERT_EQ(std::string(msg.user), "tim");
    for (size_t field : {28u, 36u, 44u}) {  // domain, user, workstation
        for (unsigned extra : {1u, 3u}) {
            // The field grows by one byte ("x") or three ("x\0y") over the bytes after it.
            Bytes odd = even;
            // Reads only the low byte of the length and of the offset, which is enough because
            // this message is under 256 bytes. The user field goes from 6 bytes to 7 or 9, still
            // in range, so only the odd length can fail it.
            unsigned length = odd[field] + extra;
            PutBuffer(odd, field, length, odd[field + 4]);
            EXPECT_FALSE(NtlmParseAuthenticate(msg, odd.data(), static_cast<unsigned>(odd.size()), NtlmFlags::kOem))
                << field << " +" << extra;
        }
    }
    // The exchange refuses "t\0i\0m\0x" with tim's password as a bad message.
    FakePasswords store;
    store.accounts["tim"] = "secret";
    CNtlmServerExchange exchange;
    Bytes negotiate = Negotiate(0x8207);
    unsigned char challengeMessage[CNtlmServerExchange::kChallengeMessageSize];
    ASSERT_TRUE(exchange.Negotiate(negotiate.data(), 32, challengeMessage));
    unsigned char lm[24];
    // Overwrites nt with tim's correct NT response to the server's challenge, which starts at
    // offset 24 of the challenge message.
    NtlmComputeResponses("secret", challengeMessage + 24, lm, nt);
    Bytes auth = Authenticate("tim", nt, 24, true, 64, NtlmFlags::kUnicode);
    // auth[40] is the user's offset (76), and 6 more bytes reach the end of "t\0i\0m\0". tail
    // keeps everything after the name.
    Bytes tail(auth.begin() + auth[36 + 4] + 6, auth.end());
    // Cut after the name, insert 'x', then reattach the rest, so the name field becomes 7 bytes.
    auth.resize(auth[36 + 4] + 6);
    auth.push_back('x');
    auth.insert(auth.end(), tail.begin(), tail.end());
    PutBuffer(auth, 36, 7, auth[36 + 4]);
    // Moves the workstation, LM and NT offsets up by one to follow the inserted byte. The domain
    // lies before the user and keeps its offset. The message is then consistent apart from the odd
    // user length, and the NT response is right for tim.
    for (size_t field : {44u, 12u, 20u}) PutBuffer(auth, field, auth[field], auth[field + 4] + 1u);
    KVL::CString account;
    EXPECT_EQ(exchange.Authenticate(auth.data(), static_cast<unsigned>(auth.size()), store, account),
              SaslResult::badMessage);
}

TEST(Ntlm, ServerExchange) {
    FakePasswords store;
    store.accounts["alice.example.org"] = "Password";
    store.accounts["empty"] = "";
    struct Case {
        const char* name;
        std::string user;
        std::string password;  // the client's
        SaslResult expected;
        const char* account;
    } cases[] = {
        {"right", "Alice@Example.org", "Password", SaslResult::accepted, "alice.example.org"},
        {"wrong", "alice@example.org", "password", SaslResult::wrongPassword, "alice.example.org"},
        {"unknown", "bob", "Password", SaslResult::unknownAccount, "bob"},
        {"empty stored", "empty", "", SaslResult::wrongPassword, "empty"},
    };
    for (const auto& c : cases) {
        // A fresh exchange for each case, because one exchange accepts a single authenticate
        // message (see the replay check below).
        CNtlmServerExchange exchange;
        Bytes negotiate = Negotiate(0x8207);
        unsigned char challengeMessage[CNtlmServerExchange::kChallengeMessageSize];
        ASSERT_TRUE(exchange.Negotiate(negotiate.data(), 32, challengeMessage));
        // Signature with its NUL, then type 2 as a 32-bit little-endian value.
        EXPECT_EQ(std::memcmp(challengeMessage, "NTLMSSP\0\2\0\0\0", 12), 0);
        EXPECT_EQ(challengeMessage[20], 0x03);
        EXPECT_EQ(challengeMessage[21], 0x82);
        // The byte at 16 equals 40, which is also the length of the whole challenge message
        // decoded in NtlmOnTheWire.
        EXPECT_EQ(challengeMessage[16], 40);
        const unsigned char* challenge = challengeMessage + 24;
        unsigned char lm[24], nt[24];
        NtlmComputeResponses(c.password.c_str(), challenge, lm, nt);
        Bytes auth = Authenticate(c.user, nt, 24, true, 64, NtlmFlags::kUnicode);
        KVL::CString account;
        EXPECT_EQ(exchange.Authenticate(auth.data(), static_cast<unsigned>(auth.size()), store, account), c.expected)
            << c.name;
        EXPECT_EQ(std::string(account), c.account) << c.name;
        // The same answer twice does not log in twice.
        EXPECT_EQ(exchange.Authenticate(auth.data(), static_cast<unsigned>(auth.size()), store, account),
                  SaslResult::badMessage);
    }
}

TEST(Ntlm, ChallengesAreRandomFromTheAlphabet) {
    std::map<std::string, int> seen;
    // Fifty independent exchanges. Each challenge byte must come from the listed letters, and a
    // repeated challenge would leave the map with fewer than 50 keys.
    for (int i = 0; i < 50; ++i) {
        CNtlmServerExchange exchange;
        Bytes negotiate = Negotiate(0x0207);
        unsigned char message[40];
        ASSERT_TRUE(exchange.Negotiate(negotiate.data(), 32, message));
        std::string challenge(reinterpret_cast<const char*>(message + 24), 8);
        for (char c : challenge) EXPECT_NE(std::strchr("ABCDEFGHJKLMNPQRSTU", c), nullptr);
        ++seen[challenge];
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(SaslLines, CramOnTheWire) {
    // RFC 2195: the client's answer line to the example challenge line.
    EXPECT_EQ(std::string(ComputeCramAnswerLine(CramMechanism::md5,
                                                "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+", "tim",
                                                "tanstaaftanstaaf")),
              "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
    FakePasswords store;
    store.accounts["tim"] = "tanstaaftanstaaf";
    for (CramMechanism mechanism : {CramMechanism::md5, CramMechanism::sha1}) {
        CCramServerExchange exchange(mechanism);
        KVL::CString account;
        // Checking before Begin has produced a challenge is a bad message, whatever the answer.
        EXPECT_EQ(exchange.Check("dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw", store, account),
                  SaslResult::badMessage);  // no challenge yet
        // Begin makes the challenge line for the given host; the client answers that line as sent.
        KVL::CString line = exchange.Begin("127.0.0.1");
        EXPECT_EQ(exchange.Check(ComputeCramAnswerLine(mechanism, line, "tim", "tanstaaftanstaaf"), store, account),
                  SaslResult::accepted);
        // The same exchange still checks answers after accepting one: a wrong password here is
        // reported as such, not as a bad message.
        EXPECT_EQ(exchange.Check(ComputeCramAnswerLine(mechanism, line, "tim", "wrong"), store, account),
                  SaslResult::wrongPassword);
    }
}

TEST(SaslLines, NtlmOnTheWire) {
    FakePasswords store;
    store.accounts["user"] = "Password";
    CNtlmServerExchange exchange;
    KVL::CString challengeLine;
    EXPECT_FALSE(exchange.Negotiate("bm90IE5UTE0=", challengeLine));  // "not NTLM"
    Bytes negotiate = Negotiate(0x8207);
    CByteArray negotiateLine;
    Base64EncodeBuffer(negotiate.data(), static_cast<int>(negotiate.size()), negotiateLine);
    // The encoded bytes carry no terminator, so the line is built with an explicit length.
    ASSERT_TRUE(exchange.Negotiate(
        KVL::CString(reinterpret_cast<const char*>(negotiateLine.GetData()), static_cast<unsigned>(ByteCount(negotiateLine))),
        challengeLine));
    CByteArray challenge;
    Base64DecodeBuffer(challengeLine, challenge);
    // The challenge line decodes to the 40-byte challenge message; its server challenge starts at
    // offset 24.
    ASSERT_EQ(ByteCount(challenge), 40u);
    unsigned char lm[24], nt[24];
    NtlmComputeResponses("Password", challenge.GetData() + 24, lm, nt);
    // The name "User" comes back as the account "user".
    Bytes auth = Authenticate("User", nt, 24, true, 64, NtlmFlags::kUnicode);
    CByteArray encoded;
    Base64EncodeBuffer(auth.data(), static_cast<int>(auth.size()), encoded);
    KVL::CString line(reinterpret_cast<const char*>(encoded.GetData()), static_cast<unsigned>(ByteCount(encoded)));
    KVL::CString account;
    EXPECT_EQ(exchange.Authenticate(line, store, account), SaslResult::accepted);
    EXPECT_EQ(std::string(account), "user");
    // Once the exchange has finished, a further line is a bad message.
    EXPECT_EQ(exchange.Authenticate("AAAA", store, account), SaslResult::badMessage);
}

TEST(Plain, MessageCases) {
    struct Case {
        const char* name;
        std::string message;
        bool parsed;
        const char* authzid;
        const char* authcid;
        const char* password;
        bool own;
    };
    using namespace std::string_literals;
    // A message is authzid, NUL, authcid, NUL, password: exactly two NULs, with a non-empty login
    // and password. authzid may be empty. The third case shows that '@' against '%' and letter
    // case do not make an authzid someone else's.
    const Case cases[] = {
        {"no authzid", "\0tim\0secret"s, true, "", "tim", "secret", true},
        {"authzid is the login", "tim\0tim\0secret"s, true, "tim", "tim", "secret", true},
        {"authzid is the login as an address", "Tim@example.org\0tim%example.org\0pw"s, true, "Tim@example.org",
         "tim%example.org", "pw", true},
        {"authzid of someone else", "root\0tim\0secret"s, true, "root", "tim", "secret", false},
        {"password with blanks", "\0tim\0 s e c r e t "s, true, "", "tim", " s e c r e t ", true},
        {"no NUL", "timsecret"s, false, "", "", "", false},
        {"one NUL", "tim\0secret"s, false, "", "", "", false},
        {"three NULs", "\0tim\0secret\0"s, false, "", "", "", false},
        {"empty login", "\0\0secret"s, false, "", "", "", false},
        {"empty password", "\0tim\0"s, false, "", "", "", false},
        {"empty", ""s, false, "", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlainCredentials credentials;
        // The size is passed along with the data, so the embedded NULs stay inside the message.
        const auto* data = reinterpret_cast<const unsigned char*>(c.message.data());
        ASSERT_EQ(ParsePlainMessage(data, c.message.size(), credentials), c.parsed);
        // The Base64 line form below is checked only for messages that parse.
        if (!c.parsed) continue;
        EXPECT_EQ(std::string(credentials.authzid), c.authzid);
        EXPECT_EQ(std::string(credentials.authcid), c.authcid);
        EXPECT_EQ(std::string(credentials.password), c.password);
        EXPECT_EQ(IsOwnAuthorization(credentials), c.own);
        // The same message as a Base64 line of the wire.
        PlainCredentials fromLine;
        CByteArray line;
        Base64EncodeBuffer(data, static_cast<int>(c.message.size()), line);
        // The encoded bytes have no terminator; this zero lets ParsePlainLine read them as a C
        // string.
        line.Add(0);
        ASSERT_TRUE(ParsePlainLine(reinterpret_cast<const char*>(line.GetData()), fromLine));
        EXPECT_EQ(std::string(fromLine.authcid), c.authcid);
        EXPECT_EQ(std::string(fromLine.password), c.password);
    }
}
