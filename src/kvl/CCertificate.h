// One side's certificate as read from a PEM file: the certificate, its chain and its private key.
#pragma once
#include <openssl/types.h>

#include "kvl/CSimpleString.h"

struct stack_st_X509;

namespace KVL {

class CCertificate {
public:
    ~CCertificate();
    CCertificate(const CCertificate&) = delete;
    CCertificate& operator=(const CCertificate&) = delete;

    // Reads a PEM file: its first certificate is this side's, the others its chain, and a
    // private key that belongs to that certificate may follow. A file that others may read is
    // refused with a warning before anything is read from it, since it may hold a key.
    // Raises CCertificateException: 2 no such file, 5 readable by others or not readable,
    // 13 no certificate in it, a key that does not belong to the certificate, or bad PEM data.
    static CCertificate* Load(const char* path);

    X509* GetX509() const { return m_pX509; }
    struct stack_st_X509* GetChain() const { return m_pChain; }
    EVP_PKEY* GetPrivateKey() const { return m_pKey; }
    const CSimpleString& GetPath() const { return m_strPath; }

    bool IsTimeValid() const;
    // Negative, 0 or positive as this certificate's NotAfter is earlier, equal or later.
    int CompareNotAfter(const CCertificate& other) const;
    // The name equals, without regard to case, the subject's common name, the subject as a
    // simple name string, or one of the certificate's DNS names.
    bool MatchesName(const char* name) const;

    // Helpers for log texts and name matching.
    static CSimpleString GetSimpleName(const X509_NAME* name);  // "US, Example, mail.example.org"
    static CSimpleString GetCommonName(X509* cert);
    static bool IsTimeValid(X509* cert);

private:
    CCertificate() = default;

    CSimpleString m_strPath;
    X509* m_pX509 = nullptr;
    struct stack_st_X509* m_pChain = nullptr;
    EVP_PKEY* m_pKey = nullptr;
};

}  // namespace KVL
