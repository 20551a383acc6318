// Test support: a throw-away certificate authority that issues certificates into PEM files,
// a temporary folder, and a log destination that keeps the lines.
#pragma once
#include <ctime>
#include <mutex>
#include <openssl/types.h>
#include <string>
#include <vector>

#include "kvl/ILogDestination.h"

namespace TestSupport {

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

struct CertSpec {
    explicit CertSpec(std::string cn) : commonName(std::move(cn)) {}
    CertSpec& Alt(std::vector<std::string> names) { altNames = std::move(names); return *this; }
    CertSpec& NotBefore(long seconds) { notBeforeSeconds = seconds; return *this; }
    CertSpec& NotAfter(long seconds) { notAfterSeconds = seconds; return *this; }
    CertSpec& Serial(long n) { serial = n; return *this; }
    CertSpec& NoKey() { withKey = false; return *this; }
    CertSpec& NoChain() { withChain = false; return *this; }

    std::string commonName;
    std::vector<std::string> altNames;  // DNS names, or IP addresses
    long notBeforeSeconds = -3600;      // relative to the authority's now
    long notAfterSeconds = 86400;
    long serial = 0;                    // 0: a running number
    bool withKey = true;
    bool withChain = true;
};

// Every time it writes is relative to one "now", taken when the authority is made: two
// certificates issued with the same spec get the same validity, even when the clock's
// second turns between them.
class TestAuthority {
public:
    explicit TestAuthority(const char* commonName = "Tolvane Unit CA");
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    // Writes certificate (+ authority) (+ key) to path with the given mode.
    void Issue(const std::string& path, const CertSpec& spec, unsigned mode = 0600);
    void WriteCertificate(const std::string& path) const;
    // A CRL of this authority listing the serials, valid from now for nextUpdateSeconds.
    void WriteCrl(const std::string& path, const std::vector<long>& revokedSerials, long nextUpdateSeconds = 86400,
                  int reason = 1) const;
    X509* GetCertificate() const { return m_pCert; }
    std::time_t GetNow() const { return m_now; }

private:
    std::time_t m_now;
    EVP_PKEY* m_pKey = nullptr;
    X509* m_pCert = nullptr;
    long m_nextSerial = 100;
};

// Collects every line written to it.
class MemoryLog : public KVL::ILogDestination {
public:
    void Write(int level, const char* text, int) override;
    void Flush() override {}
    std::vector<std::pair<int, std::string>> Lines();
    bool Contains(const std::string& text);
    std::string All();

private:
    std::mutex m_lock;
    std::vector<std::pair<int, std::string>> m_lines;
};

// Installs a MemoryLog as the global destination for the extent of a scope.
class CaptureLog {
public:
    CaptureLog();
    ~CaptureLog();
    MemoryLog& operator*() { return *m_pLog; }
    MemoryLog* operator->() { return m_pLog; }

private:
    MemoryLog* m_pLog;
};

// Sets an environment variable for the extent of a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();

private:
    std::string m_name;
    bool m_bHad;
    std::string m_old;
};

}  // namespace TestSupport
