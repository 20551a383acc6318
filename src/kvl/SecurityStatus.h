// Status codes of the TLS layer and their message texts. The values are the ones the suite
// has always logged and that its callers test (invalid token, algorithm mismatch, ...).
#pragma once
#include <cstdint>

namespace KVL {

using SECURITY_STATUS = std::int32_t;

constexpr SECURITY_STATUS SecStatus(std::uint32_t value) { return static_cast<SECURITY_STATUS>(value); }

constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = SecStatus(0x00090312);
constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = SecStatus(0x00090317);
constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = SecStatus(0x00090321);
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = SecStatus(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = SecStatus(0x80090301);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = SecStatus(0x80090302);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = SecStatus(0x80090304);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = SecStatus(0x80090308);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = SecStatus(0x8009030E);
constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = SecStatus(0x8009030F);
constexpr SECURITY_STATUS SEC_E_CONTEXT_EXPIRED = SecStatus(0x80090317);
constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = SecStatus(0x80090318);
constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = SecStatus(0x80090322);
constexpr SECURITY_STATUS SEC_E_UNTRUSTED_ROOT = SecStatus(0x80090325);
constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = SecStatus(0x80090326);
constexpr SECURITY_STATUS SEC_E_CERT_UNKNOWN = SecStatus(0x80090327);
constexpr SECURITY_STATUS SEC_E_CERT_EXPIRED = SecStatus(0x80090328);
constexpr SECURITY_STATUS SEC_E_ENCRYPT_FAILURE = SecStatus(0x80090329);
constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = SecStatus(0x80090330);
constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = SecStatus(0x80090331);

// Results of the peer certificate check (chain policy and revocation).
constexpr SECURITY_STATUS E_INVALIDARG = SecStatus(0x80070057);
constexpr SECURITY_STATUS CRYPT_E_NOT_FOUND = SecStatus(0x80092004);
constexpr SECURITY_STATUS CRYPT_E_REVOKED = SecStatus(0x80092010);
constexpr SECURITY_STATUS CRYPT_E_REVOCATION_OFFLINE = SecStatus(0x80092013);
constexpr SECURITY_STATUS TRUST_E_CERT_SIGNATURE = SecStatus(0x80096004);
constexpr SECURITY_STATUS TRUST_E_BASIC_CONSTRAINTS = SecStatus(0x80096019);
constexpr SECURITY_STATUS CERT_E_EXPIRED = SecStatus(0x800B0101);
constexpr SECURITY_STATUS CERT_E_UNTRUSTEDROOT = SecStatus(0x800B0109);
constexpr SECURITY_STATUS CERT_E_CHAINING = SecStatus(0x800B010A);
constexpr SECURITY_STATUS TRUST_E_FAIL = SecStatus(0x800B010B);
constexpr SECURITY_STATUS CERT_E_CN_NO_MATCH = SecStatus(0x800B010F);
constexpr SECURITY_STATUS CERT_E_WRONG_USAGE = SecStatus(0x800B0110);
constexpr SECURITY_STATUS CERT_E_INVALID_NAME = SecStatus(0x800B0114);

// The text shown behind a status in exception texts; "unknown error" for values outside the table.
const char* GetSecurityStatusText(SECURITY_STATUS status);

// Makes CSecurityException use the table above (idempotent).
void InstallSecurityStatusTexts();

}  // namespace KVL
