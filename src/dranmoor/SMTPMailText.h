// Texts of a mail transaction: the server's Received header, the Date header check and
// generated Message-IDs.
#pragma once
#include <cstdint>

#include "kvl/CSimpleString.h"
#include "kvl/CTime.h"

// What the server's Received header says about one copy of a mail.
struct CReceivedView {
    KVL::CString strHelo;        // the client's HELO/EHLO name, already fit for a header
    KVL::CString strSource;      // "host [address]", "[address]" or empty
    KVL::CString strServer;      // this server's host name
    bool bExtended = false;      // EHLO
    bool bSecured = false;       // TLS
    bool bAuthenticated = false;
    KVL::CString strProtocol;    // TLS protocol and cipher names, when secured
    KVL::CString strCipher;
    KVL::CString strRecipient;   // the recipient clause's address, or empty for none
    KVL::CTime time;
};
KVL::CString FormatReceived(const CReceivedView& view);
// The source text of Received: "host [IPv6:address]" or "[address]".
KVL::CString FormatReceivedSource(const char* hostName, const char* address, bool ipv6, bool resolve);

// Minutes since the moment a Date header names (negative: in the future), taken at now;
// false when the text does not have the form "Day, 1 Jan 2024 10:00:00 +0000".
bool GetDateHeaderAge(const char* date, std::int64_t now, int& minutes);
// True when a Date header is at most ten days old and at most an hour ahead; a text that
// does not parse passes.
bool IsDateHeaderPlausible(const char* date, std::int64_t now, int* pMinutes = nullptr);

// "YYYYMMDDhhmmssCCCCTTTT@host": creation time of the mail, a process-wide counter, the
// thread id, the server's host name.
KVL::CString MakeMessageID(const KVL::CTime& created, const char* host);
