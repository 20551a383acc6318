// Hosts to try for one mail, and the smart-host table ("smarthosts") that routes mail to
// fixed relay hosts by the recipient's or the sender's domain.
#pragma once
#include "kvl/CConfigFile.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/CSocketEndPoint.h"

// TLS handling of a host.
enum : int {
    kModePlain = 0,          // STARTTLS is never sent
    kModeStartTLS = 1,       // STARTTLS when offered; plain retry after a TLS failure
    kModeStartTLSOnly = 2,   // STARTTLS when offered; no plain retry
    kModeTLS = 3,            // TLS from the first byte
};

class CSmartHost {
public:
    CSmartHost() = default;
    CSmartHost(const char* host, const char* user, const char* password, int mode, const KVL::CSocketEndPoint& endPoint)
        : m_strHost(host), m_endPoint(endPoint), m_strUser(user), m_strPassword(password), m_nMode(mode) {}
    CSmartHost(const char* host, int mode, const KVL::CSocketEndPoint& endPoint)
        : m_strHost(host), m_endPoint(endPoint), m_nMode(mode) {}
    CSmartHost(const CSmartHost&) = default;
    CSmartHost& operator=(const CSmartHost&) = default;

    bool HasCredentials() const { return !m_strUser.IsEmpty() || !m_strPassword.IsEmpty(); }

    KVL::CString m_strHost;
    KVL::CSocketEndPoint m_endPoint;
    KVL::CString m_strUser;
    KVL::CString m_strPassword;
    int m_nMode = kModeStartTLS;
    // The server certificate is checked on TLS connections unless the entry opts out.
    bool m_bVerifyPeer = true;
};

using CSmartHostList = KVL::CList<CSmartHost>;

// The "smarthosts" list file of the configuration folder: key ':' host specifications.
class CSmartHosts : public KVL::CConfigFile {
public:
    // The entry's value split at ','; a missing key raises CNoSuchElementException.
    void GetHosts(const char* key, KVL::CStringList& hosts) const;
    // The value of the matching key with the most dots (the first met among equals);
    // false when no key matches.
    bool FindBestEntry(const char* senderDomain, const char* recipientDomain, KVL::CString& key) const;
    // Whether a key matches the sender's and recipient's domains.
    static bool KeyMatches(const char* key, const char* senderDomain, const char* recipientDomain);

protected:
    // A table with a user:password entry in a file that others may read gets a warning.
    bool OnAfterLoad() override;
};

// The program's one table.
CSmartHosts& GetSmartHosts();

// One host specification: [user[:password]@]host[:port[flags]] or the same with
// "[IPv6 address]". Port 25 without ':', 0 with nothing after it. Flags after the port
// number: 's' TLS from the first byte, 't' STARTTLS without plain retry, 'i' plain only
// (the last of these wins; none: STARTTLS with plain retry), and 'n' no check of the
// server certificate.
void ParseSmartHost(const char* specification, KVL::CString& host, int& port, KVL::CString& user,
                    KVL::CString& password, int& mode, bool& verifyPeer);

// Clears list and fills it with the resolved hosts of the entry; returns the dots of key.
int LoadSmartHostList(const char* key, CSmartHostList& list);
// Fills list from the best matching entry of the global table; empty when none matches or
// none of its hosts resolves.
void FindSmartHost(const char* senderDomain, const char* recipientDomain, CSmartHostList& list);
