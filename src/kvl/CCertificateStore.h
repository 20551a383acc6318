// The certificate store: a folder of PEM files, each holding a certificate, its chain and its
// private key ("$MAILCONFIGDIR/certs" unless a folder is given).
#pragma once
#include "kvl/CCertificate.h"
#include "kvl/CSimpleString.h"

namespace KVL {

class CCertificateStore {
public:
    CCertificateStore() = default;
    ~CCertificateStore() { Close(); }
    CCertificateStore(const CCertificateStore&) = delete;
    CCertificateStore& operator=(const CCertificateStore&) = delete;

    // Opens the folder (null or empty: the default folder). A store already open raises
    // CCertificateException 6. The folder need not exist: absolute names work without it.
    void Open(const char* folder = nullptr);
    void Close();
    bool IsOpen() const { return m_bOpen; }
    const CSimpleString& GetFolder() const { return m_strFolder; }

    // The certificate a "Certificate" setting names; the caller deletes it.
    //  - an absolute path is that file;
    //  - a plain name with a file "<folder>/<name>.pem" is that file;
    //  - otherwise the folder's .pem files whose certificate carries the name as its common
    //    name, subject or DNS name: the time-valid one with the latest NotAfter, or, when
    //    none is time-valid, the one with the latest NotAfter.
    // Raises CCertificateException: E_INVALIDARG when closed, CRYPT_E_NOT_FOUND when no
    // certificate matches, or the error of the named file (CCertificate::Load).
    CCertificate* Find(const char* name) const;

    static CSimpleString GetDefaultFolder();
    // 0 when the certificate a "Certificate" setting names loads from the default folder
    // with its private key (what a TLS server needs), else the error (NTE_NO_KEY without
    // the key).
    static DWORD CheckServerCertificate(const char* name);

private:
    CCertificate* Search(const char* name) const;

    CSimpleString m_strFolder;
    bool m_bOpen = false;
};

}  // namespace KVL
