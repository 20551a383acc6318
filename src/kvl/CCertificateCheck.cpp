// Peer certificate checks on OpenSSL's chain verification with the system CA bundle.
#include "kvl/CCertificateCheck.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "kvl/CCertificate.h"
#include "kvl/CCertificateStore.h"
#include "kvl/CLogger.h"

namespace KVL {

namespace {

// Trust status bits of a chain element, as the log lines have always shown them.
constexpr DWORD TRUST_IS_NOT_TIME_VALID = 0x1;
// These are error bits, logged as dwErrorStatus.
constexpr DWORD TRUST_IS_REVOKED = 0x4;
constexpr DWORD TRUST_IS_NOT_SIGNATURE_VALID = 0x8;
constexpr DWORD TRUST_IS_NOT_VALID_FOR_USAGE = 0x10;
constexpr DWORD TRUST_IS_UNTRUSTED_ROOT = 0x20;
constexpr DWORD TRUST_INVALID_BASIC_CONSTRAINTS = 0x400;
constexpr DWORD TRUST_INVALID_NAME_CONSTRAINTS = 0x800;
constexpr DWORD TRUST_IS_PARTIAL_CHAIN = 0x10000;
// These two belong to the info word logged as dwInfoStatus. They are not error bits, so sharing
// 0x4 and 0x8 with the error bits above does not clash.
constexpr DWORD TRUST_HAS_NAME_MATCH_ISSUER = 0x4;
constexpr DWORD TRUST_IS_SELF_SIGNED = 0x8;

// status is what Verify returns for a failed chain; errorBits goes into the log line.
struct PolicyError {
    SECURITY_STATUS status;
    DWORD errorBits;
};

// Turns OpenSSL's verification error into a status and one error bit. For example,
// X509_V_ERR_CERT_HAS_EXPIRED gives CERT_E_EXPIRED with 0x1. A name mismatch sets no chain bit,
// and any unlisted code gives TRUST_E_FAIL with 0.
PolicyError MapVerifyError(int error) {
    switch (error) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return {CERT_E_EXPIRED, TRUST_IS_NOT_TIME_VALID};
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED: return {CERT_E_UNTRUSTEDROOT, TRUST_IS_UNTRUSTED_ROOT};
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return {CERT_E_CHAINING, TRUST_IS_PARTIAL_CHAIN};
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK: return {TRUST_E_CERT_SIGNATURE, TRUST_IS_NOT_SIGNATURE_VALID};
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN: return {CERT_E_WRONG_USAGE, TRUST_IS_NOT_VALID_FOR_USAGE};
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED: return {TRUST_E_BASIC_CONSTRAINTS, TRUST_INVALID_BASIC_CONSTRAINTS};
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX: return {CERT_E_INVALID_NAME, TRUST_INVALID_NAME_CONSTRAINTS};
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return {CERT_E_CN_NO_MATCH, 0};
    case X509_V_ERR_CERT_REVOKED: return {CRYPT_E_REVOKED, TRUST_IS_REVOKED};
    default: return {TRUST_E_FAIL, 0};
    }
}

// A CRL that is missing, has no issuer found, or is out of date leaves revocation unknown rather
// than failed.
bool IsRevocationOffline(int error) {
    switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID: return true;
    default: return false;
    }
}

// The system CA bundle (or the one SSL_CERT_FILE / SSL_CERT_DIR name), loaded once and again
// when those variables change. Returned with a reference the caller frees.
X509_STORE* GetTrustStore() {
    static std::mutex lock;
    static X509_STORE* store = nullptr;
    static std::string key;
    // The variables are read on every call, outside the lock, so a changed environment is noticed
    // on the next check.
    const char* file = std::getenv(X509_get_default_cert_file_env());
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    // The newline keeps the two variables apart. A file "a" with no folder gives "a\n", while a
    // folder "a" with no file gives "\na".
    std::string current = std::string(file ? file : "") + '\n' + (dir ? dir : "");
    std::lock_guard<std::mutex> guard(lock);
    if (store == nullptr || current != key) {
        X509_STORE* fresh = X509_STORE_new();
        // When a new store cannot be made, null is returned and the cached store and key are left
        // as they were.
        if (fresh == nullptr) return nullptr;
        X509_STORE_set_default_paths(fresh);
        ERR_clear_error();  // a missing default file or folder is not an error
        // Callers still holding the old store keep their own reference to it, so only the cache's
        // reference is dropped here.
        X509_STORE_free(store);
        store = fresh;
        key = current;
    }
    // The extra reference is the caller's. Verify gives it back with X509_STORE_free on every path
    // after this.
    X509_STORE_up_ref(store);
    return store;
}

STACK_OF(X509_CRL)* LoadCrls() {
    CSimpleString folder = CCertificateCheck::GetCrlFolder();
    if (folder.IsEmpty()) return nullptr;
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) return nullptr;
    std::vector<std::string> files;
    while (struct dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') files.emplace_back(entry->d_name);
    ::closedir(dir);
    // Sorted names make the order of the CRLs the same on every file system.
    std::sort(files.begin(), files.end());
    STACK_OF(X509_CRL)* crls = sk_X509_CRL_new_null();
    for (const std::string& name : files) {
        CSimpleString path = folder + "/" + name.c_str();
        BIO* bio = BIO_new_file(path, "rb");
        if (bio == nullptr) continue;
        bool any = false;
        // A PEM file may hold several CRLs. A push that fails frees the CRL instead of leaving it
        // unowned.
        while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr)) {
            any = true;
            if (!sk_X509_CRL_push(crls, crl)) X509_CRL_free(crl);
        }
        if (!any) {
            (void)BIO_reset(bio);
            if (X509_CRL* crl = d2i_X509_CRL_bio(bio, nullptr))
                if (!sk_X509_CRL_push(crls, crl)) X509_CRL_free(crl);
        }
        BIO_free(bio);
    }
    // Parse failures from files that were not CRLs are not reported.
    ERR_clear_error();
    // No CRL in any file returns null, which Verify treats the same as having no CRL folder.
    if (sk_X509_CRL_num(crls) == 0) {
        sk_X509_CRL_free(crls);
        return nullptr;
    }
    return crls;
}

// The CRL reason code with which cert is listed, 0 when none is given.
int RevocationReason(STACK_OF(X509_CRL)* crls, X509* cert) {
    for (int i = 0; i < sk_X509_CRL_num(crls); ++i) {
        X509_REVOKED* revoked = nullptr;
        // Only a lookup result of 1 counts as listed. The first CRL that lists the certificate
        // decides the reason.
        if (X509_CRL_get0_by_cert(sk_X509_CRL_value(crls, i), &revoked, cert) != 1 || revoked == nullptr) continue;
        ASN1_ENUMERATED* reason =
            static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(revoked, NID_crl_reason, nullptr, nullptr));
        // An entry without a reason extension gives 0.
        int code = reason ? static_cast<int>(ASN1_ENUMERATED_get(reason)) : 0;
        ASN1_ENUMERATED_free(reason);
        return code;
    }
    return 0;
}

// One run of OpenSSL's verification; the context is kept for the caller to inspect.
struct Verification {
    X509_STORE_CTX* ctx = nullptr;
    int result = 0;
    // The context is freed even when RunVerification returned early after creating it.
    ~Verification() { X509_STORE_CTX_free(ctx); }
};

// Returns false only when the context or its name settings cannot be set up. The verification
// outcome is in v.result, where 1 means the chain and name were accepted.
bool RunVerification(Verification& v, X509_STORE* store, X509* cert, STACK_OF(X509)* chain, const char* serverName,
                     bool checkingClient, STACK_OF(X509_CRL)* crls) {
    v.ctx = X509_STORE_CTX_new();
    if (v.ctx == nullptr || !X509_STORE_CTX_init(v.ctx, store, cert, chain)) return false;
    X509_STORE_CTX_set_purpose(v.ctx, checkingClient ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(v.ctx);
    // A client is checked for its chain only. A server is also checked against the name the caller
    // connected to.
    if (!checkingClient) {
        unsigned char addr[16];
        // Text that parses as an IPv4 or IPv6 address is matched against the certificate's IP
        // entries, not its host names.
        if (inet_pton(AF_INET, serverName, addr) == 1 || inet_pton(AF_INET6, serverName, addr) == 1) {
            if (!X509_VERIFY_PARAM_set1_ip_asc(param, serverName)) return false;
        } else {
            // Wildcards must be a whole label. "*.example.org" can match, but "mail*.example.org"
            // never does.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (!X509_VERIFY_PARAM_set1_host(param, serverName, 0)) return false;
        }
    }
    if (crls) {
        // The context does not take the CRLs over, so Verify frees them. CRL_CHECK alone checks
        // the end certificate, not the issuers above it.
        X509_STORE_CTX_set0_crls(v.ctx, crls);
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK);
    }
    v.result = X509_verify_cert(v.ctx);
    return true;
}

STACK_OF(X509)* ChainOf(Verification& v, X509* cert, STACK_OF(X509)* sent) {
    // The chain OpenSSL built, with its own references. When verification stopped before building
    // one, the chain is put together from the end certificate and what the peer sent.
    STACK_OF(X509)* chain = v.ctx ? X509_STORE_CTX_get1_chain(v.ctx) : nullptr;
    if (chain && sk_X509_num(chain) > 0) return chain;
    sk_X509_pop_free(chain, X509_free);
    chain = sk_X509_new_null();
    if (chain == nullptr) return nullptr;
    X509_up_ref(cert);
    sk_X509_push(chain, cert);
    for (int i = 0; i < sk_X509_num(sent); ++i) {
        X509* c = sk_X509_value(sent, i);
        // A copy of the end certificate among the sent ones is left out, so it appears only once,
        // at depth 0.
        if (X509_cmp(c, cert) == 0) continue;
        X509_up_ref(c);
        sk_X509_push(chain, c);
    }
    return chain;
}

// Self-signed sets both info bits. Any other element sets the name-match bit only when an issuer
// follows it. For example, in a three-certificate chain, depth 0 gives 0x4 and a self-signed root
// at depth 2 gives 0xC. A depth past the end gives 0.
DWORD InfoBits(STACK_OF(X509)* chain, int depth) {
    X509* element = sk_X509_value(chain, depth);
    if (element == nullptr) return 0;
    DWORD bits = 0;
    if (X509_self_signed(element, 0) == 1) bits |= TRUST_IS_SELF_SIGNED | TRUST_HAS_NAME_MATCH_ISSUER;
    else if (depth + 1 < sk_X509_num(chain)) bits |= TRUST_HAS_NAME_MATCH_ISSUER;
    return bits;
}

void LogPolicyError(SECURITY_STATUS status, DWORD errorBits, int depth, STACK_OF(X509)* chain) {
    CLogger& log = GetLogger();
    const unsigned error = static_cast<unsigned>(status);
    // A negative depth means no chain element was named, so only the chain-wide line is written.
    if (depth < 0)
        log.Error("error 0x%08X in chain: dwErrorStatus=0x%08X dwInfoStatus=0x%08X", error, errorBits, 0u);
    else
        log.Error("error 0x%08X in pChainContext->rgpChain[%d]->rgpElement[%d]: dwErrorStatus=0x%08X "
                  "dwInfoStatus=0x%08X",
                  error, 0, depth, errorBits, InfoBits(chain, depth));
}

}  // namespace

CSimpleString CCertificateCheck::GetCrlFolder() {
    CSimpleString certs = CCertificateStore::GetDefaultFolder();
    // With no configuration folder there is no CRL folder, and revocation is then never checked.
    return certs.IsEmpty() ? certs : certs + "/crl";
}

void CCertificateCheck::LogChain(STACK_OF(X509)* chain) {
    CLogger& log = GetLogger();
    for (int j = 0; j < sk_X509_num(chain); ++j) {
        X509* cert = sk_X509_value(chain, j);
        // Names are cut where a 256-byte buffer would have cut them.
        log.Info("[%d][%d]", 0, j);
        // Left(255) keeps names at the length the older fixed buffer allowed.
        log.Info("Subject: %s", CCertificate::GetSimpleName(X509_get_subject_name(cert)).Left(255).GetBuffer());
        log.Info("Issuer:  %s", CCertificate::GetSimpleName(X509_get_issuer_name(cert)).Left(255).GetBuffer());
    }
}

SECURITY_STATUS CCertificateCheck::Verify(X509* cert, STACK_OF(X509)* sent, const char* serverName,
                                          bool checkingClient) {
    if (cert == nullptr) return SEC_E_WRONG_PRINCIPAL;
    // The end certificate's dates are tested before any store is loaded, so an expired peer is
    // refused without chain building or log lines.
    if (!CCertificate::IsTimeValid(cert)) return SEC_E_CERT_EXPIRED;
    if (!checkingClient && (serverName == nullptr || *serverName == 0)) return SEC_E_WRONG_PRINCIPAL;

    X509_STORE* store = GetTrustStore();
    if (store == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    SECURITY_STATUS status = SEC_E_OK;
    {
        Verification chainCheck;
        // The first run checks chain and name without CRLs, so a CRL problem cannot hide a chain
        // error.
        if (!RunVerification(chainCheck, store, cert, sent, serverName, checkingClient, nullptr)) {
            status = SEC_E_INSUFFICIENT_MEMORY;
        } else if (chainCheck.result != 1) {
            int error = X509_STORE_CTX_get_error(chainCheck.ctx);
            PolicyError policy = MapVerifyError(error);
            STACK_OF(X509)* chain = ChainOf(chainCheck, cert, sent);
            LogPolicyError(policy.status, policy.errorBits, X509_STORE_CTX_get_error_depth(chainCheck.ctx), chain);
            LogChain(chain);
            sk_X509_pop_free(chain, X509_free);
            status = policy.status;
        }
    }
    // A chain or name failure is returned at once. Revocation is only checked for a chain that
    // passed.
    if (status != SEC_E_OK) {
        X509_STORE_free(store);
        ERR_clear_error();
        return status;
    }

    // Revocation of the end certificate; without CRL files its status is unknown, which is
    // logged and accepted like an unreachable revocation server.
    STACK_OF(X509_CRL)* crls = LoadCrls();
    // Stays at OFFLINE when no CRL was found, so the peer is accepted with a logged line.
    SECURITY_STATUS revocation = CRYPT_E_REVOCATION_OFFLINE;
    int index = 0, reason = 0;
    if (crls) {
        Verification crlCheck;
        // The second run repeats the chain and name checks with the CRLs added. An error it
        // reports other than revocation maps like a chain error.
        if (!RunVerification(crlCheck, store, cert, sent, serverName, checkingClient, crls)) {
            revocation = SEC_E_INSUFFICIENT_MEMORY;
        } else if (crlCheck.result == 1) {
            revocation = SEC_E_OK;
        } else {
            int error = X509_STORE_CTX_get_error(crlCheck.ctx);
            // A negative depth is logged as element 0.
            index = std::max(0, X509_STORE_CTX_get_error_depth(crlCheck.ctx));
            if (error == X509_V_ERR_CERT_REVOKED) {
                revocation = CRYPT_E_REVOKED;
                // The reason is looked up for the certificate OpenSSL was checking when it found
                // the revocation.
                reason = RevocationReason(crls, X509_STORE_CTX_get_current_cert(crlCheck.ctx));
            } else if (IsRevocationOffline(error)) {
                revocation = CRYPT_E_REVOCATION_OFFLINE;
            } else {
                revocation = MapVerifyError(error).status;
            }
        }
        // Both an accepted certificate and an unknown status are kept out of this error line and
        // the chain dump.
        if (revocation != SEC_E_OK && revocation != CRYPT_E_REVOCATION_OFFLINE) {
            GetLogger().Error("CERT_REVOCATION_STATUS.dwError: 0x%08X .dwIndex: %d .dwReason: %d",
                                    static_cast<unsigned>(revocation), index, reason);
            STACK_OF(X509)* chain = ChainOf(crlCheck, cert, sent);
            LogChain(chain);
            sk_X509_pop_free(chain, X509_free);
        }
    }
    // crlCheck's context was freed at the end of its block, so the CRLs it referred to can go now.
    // A null stack is accepted.
    sk_X509_CRL_pop_free(crls, X509_CRL_free);
    X509_STORE_free(store);
    // The error queue is emptied on every exit, so later OpenSSL calls on this thread do not see
    // errors left by these checks.
    ERR_clear_error();
    // Unknown revocation status is logged with reason 0 and then accepted as success.
    if (revocation == CRYPT_E_REVOCATION_OFFLINE) {
        GetLogger().Error("CERT_REVOCATION_STATUS.dwError: 0x%08X .dwIndex: %d .dwReason: %d",
                                static_cast<unsigned>(revocation), index, 0);
        return SEC_E_OK;
    }
    return revocation;
}

}  // namespace KVL
