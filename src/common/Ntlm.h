// The NTLM login (NTLMv1 responses) as the servers check it: the negotiate and
// authenticate message parsers, the response computation and one server-side exchange.
#pragma once
#include <cstdint>

#include "common/Des.h"
#include "common/Sasl.h"
#include "kvl/CSimpleString.h"

namespace NtlmFlags {
constexpr std::uint16_t kUnicode = 0x0001;
constexpr std::uint16_t kOem = 0x0002;
constexpr std::uint16_t kNtlm = 0x0200;
constexpr std::uint16_t kDomainSupplied = 0x1000;
constexpr std::uint16_t kWorkstationSupplied = 0x2000;
constexpr std::uint16_t kAlwaysSign = 0x8000;
}  // namespace NtlmFlags

struct NtlmNegotiateMessage {
    KVL::CString signature;
    unsigned char type = 0;
    std::uint16_t flags = 0;
    KVL::CString domain;
    KVL::CString workstation;
};

struct NtlmAuthenticateMessage {
    KVL::CString signature;
    unsigned char type = 0;
    std::uint16_t flags = 0;
    unsigned char lmResponse[24] = {};
    unsigned char ntResponse[24] = {};
    KVL::CString domain;
    KVL::CString user;
    KVL::CString workstation;
};

// Each parser gives false for a message it cannot accept; the record may be partly filled.
bool NtlmParseNegotiate(NtlmNegotiateMessage& message, const unsigned char* data, unsigned count);
bool NtlmParseAuthenticate(NtlmAuthenticateMessage& message, const unsigned char* data, unsigned count,
                           std::uint16_t negotiateFlags);
// The LM and NT responses (24 bytes each) of a password for an 8-byte server challenge.
void NtlmComputeResponses(const char* password, const unsigned char challenge[8], unsigned char lmResponse[24],
                          unsigned char ntResponse[24]);
// Spreads 56 key bits over 8 DES key bytes (odd parity) and builds the key schedule.
void NtlmSetDesKey(const unsigned char key[7], DesKeySchedule* schedule);

// One NTLM login on the server side: negotiate, then authenticate, in that order.
class CNtlmServerExchange {
public:
    static constexpr unsigned kChallengeMessageSize = 40;

    // Parses the client's negotiate message and builds the challenge message to send
    // (always 40 bytes); false for a bad message.
    bool Negotiate(const unsigned char* data, unsigned count, unsigned char challengeMessage[kChallengeMessageSize]);
    // Parses the authenticate message and checks its NT response against the account's
    // password. account is the message's user name, lower-cased and normalised.
    SaslResult Authenticate(const unsigned char* data, unsigned count, IPasswordStore& passwords,
                            KVL::CString& account);

    // The same for the Base64 lines of the wire.
    bool Negotiate(const char* line, KVL::CString& challengeLine);
    SaslResult Authenticate(const char* line, IPasswordStore& passwords, KVL::CString& account);

    const unsigned char* GetChallenge() const { return m_challenge; }

private:
    bool m_bNegotiated = false;
    std::uint16_t m_nNegotiateFlags = 0;
    unsigned char m_challenge[8] = {};
};
