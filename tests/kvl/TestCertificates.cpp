// Test support: certificates issued in-process, temporary folders, captured log lines.
#include "TestCertificates.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <sys/stat.h>

#include "kvl/CLogger.h"

namespace TestSupport {

TempDir::TempDir() {
    char pattern[] = "/tmp/tolvane-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when the folder is already gone
    // or cannot be removed.
    std::filesystem::remove_all(m_path, ec);
}

namespace {
EVP_PKEY* NewKey() {
    // Each call makes a fresh P-256 key that the caller owns and must release with EVP_PKEY_free.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("EVP_EC_gen");
    return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Passing issuer and subject lets "hash" read the subject's public key and "keyid" read the
    // issuer's subject key identifier, so the key must be set and the authority's identifier added
    // before this is used.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("extension");
    // X509_add_ext stores its own copy, which is why the local extension is freed right after.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* NewCertificate(const char* o, const char* cn, long serial, std::time_t now, long notBefore, long notAfter,
                     EVP_PKEY* key) {
    X509* cert = X509_new();
    // The value 2 marks an X.509 v3 certificate, the version that carries extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Times are offsets from now in seconds: with notBefore -86400 the certificate becomes valid
    // one day before now.
    X509_time_adj(X509_getm_notBefore(cert), notBefore, &now);
    X509_time_adj(X509_getm_notAfter(cert), notAfter, &now);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(o), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return cert;
}

void WritePem(const std::string& path, unsigned mode, const std::vector<X509*>& certs, EVP_PKEY* key) {
    ::unlink(path.c_str());
    BIO* bio = BIO_new_file(path.c_str(), "w");
    if (bio == nullptr) throw std::runtime_error("open " + path);
    // The issued certificate comes first, then the authority when chained, then the key.
    for (X509* c : certs) PEM_write_bio_X509(bio, c);
    // Null cipher arguments write the key unencrypted.
    if (key) PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(bio);
    ::chmod(path.c_str(), mode);
}
}  // namespace

TestAuthority::TestAuthority(const char* commonName) : m_now(std::time(nullptr)) {
    m_pKey = NewKey();
    m_pCert = NewCertificate("Tolvane Test", commonName, 1, m_now, -86400, 10 * 86400, m_pKey);
    // Issuer equal to its own subject makes the authority self-signed.
    X509_set_issuer_name(m_pCert, X509_get_subject_name(m_pCert));
    AddExtension(m_pCert, m_pCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(m_pCert, m_pCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(m_pCert, m_pCert, NID_subject_key_identifier, "hash");
    // Signing comes last because any later change to fields or extensions would not be covered by
    // the signature.
    X509_sign(m_pCert, m_pKey, EVP_sha256());
}

TestAuthority::~TestAuthority() {
    X509_free(m_pCert);
    EVP_PKEY_free(m_pKey);
}

void TestAuthority::Issue(const std::string& path, const CertSpec& spec, unsigned mode) {
    EVP_PKEY* key = NewKey();
    // A spec serial of 0 takes the running counter, so the first two such certificates get 100 and
    // 101; explicit serials leave the counter alone.
    X509* cert = NewCertificate("Tolvane Test", spec.commonName.c_str(), spec.serial ? spec.serial : m_nextSerial++,
                                m_now, spec.notBeforeSeconds, spec.notAfterSeconds, key);
    X509_set_issuer_name(cert, X509_get_subject_name(m_pCert));
    AddExtension(cert, m_pCert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, m_pCert, NID_ext_key_usage, "serverAuth,clientAuth");
    AddExtension(cert, m_pCert, NID_authority_key_identifier, "keyid");
    if (!spec.altNames.empty()) {
        std::string alt;
        for (const std::string& a : spec.altNames) {
            unsigned char buf[16];
            bool ip = inet_pton(AF_INET, a.c_str(), buf) == 1 || inet_pton(AF_INET6, a.c_str(), buf) == 1;
            alt += (alt.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + a;
        }
        AddExtension(cert, m_pCert, NID_subject_alt_name, alt.c_str());
    }
    // Signed with the authority's key, not the certificate's own.
    X509_sign(cert, m_pKey, EVP_sha256());
    std::vector<X509*> certs{cert};
    if (spec.withChain) certs.push_back(m_pCert);
    WritePem(path, mode, certs, spec.withKey ? key : nullptr);
    X509_free(cert);
    EVP_PKEY_free(key);
}

void TestAuthority::WriteCertificate(const std::string& path) const { WritePem(path, 0644, {m_pCert}, nullptr); }

void TestAuthority::WriteCrl(const std::string& path, const std::vector<long>& revokedSerials, long nextUpdateSeconds,
                             int reason) const {
    X509_CRL* crl = X509_CRL_new();
    // Version value 1 means a v2 CRL, the version that allows entry extensions such as the reason
    // code.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(m_pCert));
    std::time_t base = m_now;
    // lastUpdate and every revocation date lie a minute before the authority's now; nextUpdate is
    // now plus nextUpdateSeconds, so a negative value gives an already expired list.
    ASN1_TIME* now = X509_time_adj(nullptr, -60, &base);
    ASN1_TIME* next = X509_time_adj(nullptr, nextUpdateSeconds, &base);
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_set1_nextUpdate(crl, next);
    for (long serial : revokedSerials) {
        X509_REVOKED* rev = X509_REVOKED_new();
        ASN1_INTEGER* s = ASN1_INTEGER_new();
        ASN1_INTEGER_set(s, serial);
        X509_REVOKED_set_serialNumber(rev, s);
        X509_REVOKED_set_revocationDate(rev, now);
        ASN1_ENUMERATED* code = ASN1_ENUMERATED_new();
        ASN1_ENUMERATED_set(code, reason);
        // The reason is encoded into the entry, so the local enumerated value can be freed at
        // once.
        X509_REVOKED_add1_ext_i2d(rev, NID_crl_reason, code, 0, 0);
        ASN1_ENUMERATED_free(code);
        ASN1_INTEGER_free(s);
        // The entry passes to the CRL, which frees it with the list.
        X509_CRL_add0_revoked(crl, rev);
    }
    // Entries are put in serial order before signing, since the signature covers the list as
    // encoded.
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, m_pKey, EVP_sha256());
    BIO* bio = BIO_new_file(path.c_str(), "w");
    PEM_write_bio_X509_CRL(bio, crl);
    BIO_free(bio);
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    X509_CRL_free(crl);
}

void MemoryLog::Write(int level, const char* text, int) {
    // Lines may arrive from other threads while a test reads, so every access takes the lock.
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.emplace_back(level, text);
}

std::vector<std::pair<int, std::string>> MemoryLog::Lines() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Returns a copy taken under the lock, so the caller can go through it while writes continue.
    return m_lines;
}

bool MemoryLog::Contains(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& line : m_lines)
        if (line.second.find(text) != std::string::npos) return true;
    return false;
}

std::string MemoryLog::All() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::string all;
    // Each line renders as "level: text", e.g. level 2 with "hello" gives "2: hello\n".
    for (auto& line : m_lines) all += std::to_string(line.first) + ": " + line.second + "\n";
    return all;
}

CaptureLog::CaptureLog() : m_pLog(new MemoryLog) { KVL::GetLogger().SetDestination(m_pLog); }
CaptureLog::~CaptureLog() { KVL::GetLogger().SetDestination(nullptr); }

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    const char* old = std::getenv(name);
    // Remembering whether the variable existed lets the destructor tell unset from set-to-empty
    // and restore exactly.
    m_bHad = old != nullptr;
    if (old) m_old = old;
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (m_bHad)
        ::setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

}  // namespace TestSupport
