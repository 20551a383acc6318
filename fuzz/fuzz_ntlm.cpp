// Fuzzes the NTLM negotiate and authenticate parsers, the CRAM answer check and the PLAIN
// message parser.
#include <cstddef>
#include <cstdint>

#include "common/Ntlm.h"
#include "common/Sasl.h"

namespace {
// Answers "secret" for every account but reports a password found only for a non-empty account
// name, so each check below compares against one known password.
struct OnePassword : IPasswordStore {
    bool GetPassword(const KVL::CString& account, KVL::CString& password) override {
        password = "secret";
        return !account.IsEmpty();
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Larger inputs are skipped, so the size fits the unsigned count the NTLM and CRAM calls take.
    if (size > 65535) return 0;
    unsigned count = static_cast<unsigned>(size);
    NtlmNegotiateMessage negotiate;
    NtlmParseNegotiate(negotiate, data, count);
    NtlmAuthenticateMessage authenticate;
    // The input's first byte is reused as the last argument, and zero stands in when the input is
    // empty.
    NtlmParseAuthenticate(authenticate, data, count, size ? data[0] : 0);

    OnePassword passwords;
    CNtlmServerExchange exchange;
    static const std::uint8_t kNegotiate[32] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0, 0x07, 0x82};
    unsigned char challenge[CNtlmServerExchange::kChallengeMessageSize];
    KVL::CString account;
    // The fixed negotiate message is sent first so that Authenticate runs against a challenge this
    // exchange issued; an acceptance of the fuzzed bytes traps.
    if (exchange.Negotiate(kNegotiate, sizeof kNegotiate, challenge) &&
        exchange.Authenticate(data, count, passwords, account) == SaslResult::accepted)
        __builtin_trap();  // random bytes never know the password

    KVL::CString answer(reinterpret_cast<const char*>(data), count);
    // The whole input is also checked as a CRAM-MD5 answer to a fixed challenge against the same
    // store, and its result is ignored.
    CheckCramAnswer(CramMechanism::md5, "<1.2@host>", answer, passwords, account);

    PlainCredentials plain;
    if (ParsePlainMessage(data, size, plain)) {
        // Any PLAIN message the parser accepts must carry a non-empty authentication identity and
        // password, or the run traps.
        if (plain.authcid.IsEmpty() || plain.password.IsEmpty()) __builtin_trap();
        IsOwnAuthorization(plain);
    }
    return 0;
}
