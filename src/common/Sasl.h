// The challenge logins CRAM-MD5 and CRAM-SHA1 and the PLAIN message as the servers check
// them and the clients answer them, and what every password check of the suite shares.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "kvl/CSimpleString.h"

// Where the logins find an account's clear password; the user database is one.
class IPasswordStore {
public:
    // False for an unknown account or one whose password cannot be read: errno is then
    // ENOENT (or left alone) for an account without a usable password, else the reason the
    // store could not be read on the server's side.
    virtual bool GetPassword(const KVL::CString& account, KVL::CString& password) = 0;

protected:
    ~IPasswordStore() = default;
};

// Outcome of one login exchange; the servers log unknown accounts and wrong passwords
// apart and answer both alike. unavailable: the password could not be read on the
// server's side, which is no fault of the client's and is answered as such.
enum class SaslResult { accepted, unknownAccount, wrongPassword, badMessage, unavailable };

// Whether a GetPassword that failed with err (errno, cleared before the call) failed on the
// server's side rather than for an account without a usable password.
inline bool IsPasswordStoreFailure(int err) { return err != 0 && err != ENOENT; }
// The result of a login whose password lookup failed with err.
inline SaslResult PasswordLookupFailure(int err) {
    return IsPasswordStoreFailure(err) ? SaslResult::unavailable : SaslResult::unknownAccount;
}

// Compares two secrets in time that depends only on their lengths.
bool SecretsEqual(const void* a, std::size_t lengthA, const void* b, std::size_t lengthB);
// A login name or password holding a NUL is no login: every C string made of it (a path,
// a program's argument) would end there, and "alice\0x" would be alice.
inline bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
inline bool HoldsNul(const KVL::CString& text) { return HoldsNul(std::string_view(text.GetBuffer(), text.GetLength())); }
// The one password comparison: exact bytes, constant time; a stored password that is empty
// or blank never matches anything, a given one holding a NUL neither.
bool PasswordMatches(const KVL::CString& stored, const KVL::CString& given);
// True when the password has at least one byte that is not white space.
bool IsUsablePassword(const KVL::CString& password);

// Fills the buffer from the system's secure random source; raises when it has none.
void RandomBytes(void* buffer, std::size_t count);

// The PLAIN login (RFC 4616): authorisation identity, NUL, authentication identity
// (the login name), NUL, password.
struct PlainCredentials {
    KVL::CString authzid;
    KVL::CString authcid;
    KVL::CString password;
};
// Splits a decoded PLAIN message; false (nothing filled) unless it holds exactly two NULs
// with a login name and a password that are not empty.
bool ParsePlainMessage(const unsigned char* data, std::size_t count, PlainCredentials& credentials);
// The same for the Base64 line of the wire; the decoded bytes are wiped after use.
bool ParsePlainLine(const char* line, PlainCredentials& credentials);
// True when the authorisation identity names no one but the login itself: it is empty, or
// both name the same account (after NormalizeUserName, ignoring case). Acting for another
// account is not offered.
bool IsOwnAuthorization(const PlainCredentials& credentials);

enum class CramMechanism { md5, sha1 };

// The challenge text (sent Base64-encoded): time stamp, random part and the local address
// of the connection, in the angle brackets of a message id.
KVL::CString MakeCramChallenge(const char* localAddress);
// The answer a client sends (before Base64): user name, a blank, the lower-case hex digest
// of the challenge keyed with the password.
KVL::CString ComputeCramAnswer(CramMechanism mechanism, const char* challenge, const char* user,
                               const char* password);
// Checks a client's decoded answer against the challenge. The user name is what precedes
// the first blank; the account is that name through NormalizeUserName (set in account
// whenever a name was given).
SaslResult CheckCramAnswer(CramMechanism mechanism, const char* challenge, const KVL::CString& answer,
                           IPasswordStore& passwords, KVL::CString& account);

// The same on the wire (Base64 lines, as every server and client of the suite sends them).
// Client side: the answer line to a challenge line.
KVL::CString ComputeCramAnswerLine(CramMechanism mechanism, const char* challengeLine, const char* user,
                                   const char* password);

// One CRAM-MD5 or CRAM-SHA1 login on the server side.
class CCramServerExchange {
public:
    explicit CCramServerExchange(CramMechanism mechanism) : m_mechanism(mechanism) {}
    // Makes a fresh challenge and returns its line to send.
    KVL::CString Begin(const char* localAddress);
    // Checks the client's answer line against the challenge of Begin.
    SaslResult Check(const char* answerLine, IPasswordStore& passwords, KVL::CString& account) const;
    const KVL::CString& GetChallenge() const { return m_strChallenge; }

private:
    CramMechanism m_mechanism;
    KVL::CString m_strChallenge;
};
