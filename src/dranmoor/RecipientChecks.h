// What MAIL, RCPT, VRFY and DATA ask of one address: may its account take a mail of a
// size, and does its domain have mail hosts.
#pragma once
#include <cstdint>

// True when the address's account may take a mail of size bytes: a forwarding target or
// an account without a maximum always may; an address that leads nowhere never.
bool CheckMaxSize(const char* address, std::uint64_t size);
// True when the account's mailbox plus size stays below its quota (same rules as above).
bool CheckQuota(const char* address, std::uint64_t size);

// Why a domain takes no mail.
struct CDomainCheck {
    bool bNoMail = false;     // it says so (a null MX)
    bool bTemporary = false;  // the lookup failed or found nothing for now
};
// True when the address's domain has at least one mail host address.
bool CheckAddressDomain(const char* address, CDomainCheck& result);
