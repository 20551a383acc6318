// Reading certificate files and the names a certificate is known by.
#include "kvl/CCertificate.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace KVL {

namespace {
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_DATA = 13;
// 1 MiB (1048576 bytes). A larger file, or anything that is not a regular file, is refused with 13
// before any byte is read.
constexpr off_t MAX_FILE_SIZE = 1 << 20;

// Never asks for a pass phrase: an encrypted key cannot be used by a service.
int NoPassphrase(char*, int, int, void*) { return 0; }

// The file's bytes; the caller wipes them (they may hold a private key).
std::vector<char> ReadCertificateFile(const char* path) {
    // A missing file or a missing folder on the path maps to 2. Every other open failure keeps its
    // converted errno.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        DWORD error = (errno == ENOENT || errno == ENOTDIR) ? ERROR_FILE_NOT_FOUND : ErrnoToSystemError(errno);
        ThrowCertificateException(__LINE__, error);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_FILE_SIZE) {
        ::close(fd);
        ThrowCertificateException(__LINE__, ERROR_INVALID_DATA);
    }
    // Checked on the open descriptor, before a byte is read.
    if (st.st_mode & S_IROTH) {
        ::close(fd);
        GetLogger().Warning("certificate file '%s' is readable by others; it is not used until its mode is "
                                  "changed (chmod o-rwx)",
                                  path);
        ThrowCertificateException(__LINE__, ERROR_ACCESS_DENIED);
    }
    std::vector<char> data(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        // A read cut short by a signal is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Zero bytes before the size that fstat reported means the file shrank while it was
            // being read, which counts as bad data (13).
            DWORD error = n < 0 ? ErrnoToSystemError(errno) : ERROR_INVALID_DATA;
            OPENSSL_cleanse(data.data(), data.size());
            ::close(fd);
            ThrowCertificateException(__LINE__, error);
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return data;
}
}  // namespace

CCertificate::~CCertificate() {
    X509_free(m_pX509);
    sk_X509_pop_free(m_pChain, X509_free);
    EVP_PKEY_free(m_pKey);
}

CCertificate* CCertificate::Load(const char* path) {
    if (path == nullptr || *path == 0) ThrowCertificateException(__LINE__, ERROR_FILE_NOT_FOUND);
    std::vector<char> data = ReadCertificateFile(path);

    // On failure the bytes read are wiped before the exception leaves, since they may hold a key.
    CCertificate* cert = new (std::nothrow) CCertificate;
    if (cert == nullptr) {
        OPENSSL_cleanse(data.data(), data.size());
        ThrowOutOfMemoryException("KVL/CCertificateStore", __LINE__);
    }
    cert->m_strPath = path;
    cert->m_pChain = sk_X509_new_null();
    DWORD error = 0;
    // The memory BIO reads straight from the vector. The vector is only wiped after the BIO is
    // freed.
    BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    // With NoPassphrase, an encrypted key is not decrypted. Its entry keeps enc_data set, which
    // the loop below refuses.
    STACK_OF(X509_INFO)* infos = bio ? PEM_X509_INFO_read_bio(bio, nullptr, &NoPassphrase, nullptr) : nullptr;
    BIO_free(bio);
    OPENSSL_cleanse(data.data(), data.size());
    ERR_clear_error();  // parser details may quote the file; nothing of it goes further

    if (infos == nullptr || cert->m_pChain == nullptr) error = ERROR_INVALID_DATA;
    // The first certificate in file order becomes this side's certificate, and any later ones join
    // the chain. A failed push stops the loop with 13.
    for (int i = 0; error == 0 && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509) {
            if (cert->m_pX509 == nullptr)
                cert->m_pX509 = info->x509;
            else if (!sk_X509_push(cert->m_pChain, info->x509))
                error = ERROR_INVALID_DATA;
            // Taking the pointer out of the entry gives ownership to cert, so
            // sk_X509_INFO_pop_free does not free it. After a failed push the entry keeps it and
            // frees it.
            if (error == 0) info->x509 = nullptr;
        }
        // Only the first decrypted key is taken. Later keys stay in their entries and are freed
        // with them.
        if (info->x_pkey && info->x_pkey->dec_pkey && cert->m_pKey == nullptr) {
            cert->m_pKey = info->x_pkey->dec_pkey;
            info->x_pkey->dec_pkey = nullptr;
        } else if (info->enc_data) {
            error = ERROR_INVALID_DATA;  // an encrypted key cannot be read without a pass phrase
        }
    }
    // The remaining entries and everything still attached to them are freed here, whether or not
    // an error occurred.
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (error == 0 && cert->m_pX509 == nullptr) error = ERROR_INVALID_DATA;
    // A file with no key is accepted. A key that is present must match the certificate's public
    // key.
    if (error == 0 && cert->m_pKey && X509_check_private_key(cert->m_pX509, cert->m_pKey) != 1) {
        GetLogger().Warning("certificate file '%s': the private key does not belong to the certificate", path);
        error = ERROR_INVALID_DATA;
    }
    ERR_clear_error();
    if (error != 0) {
        // The destructor frees whatever cert took from the file before the error.
        delete cert;
        ThrowCertificateException(__LINE__, error);
    }
    return cert;
}

bool CCertificate::IsTimeValid(X509* cert) {
    // X509_cmp_current_time gives 0 for a time it cannot parse. A malformed NotBefore or NotAfter
    // therefore also makes the certificate count as not valid.
    return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

bool CCertificate::IsTimeValid() const { return IsTimeValid(m_pX509); }

int CCertificate::CompareNotAfter(const CCertificate& other) const {
    // ASN1_TIME_compare gives -2 when a time cannot be compared. Callers that test for > 0 treat
    // this like an earlier NotAfter.
    return ASN1_TIME_compare(X509_get0_notAfter(m_pX509), X509_get0_notAfter(other.m_pX509));
}

CSimpleString CCertificate::GetSimpleName(const X509_NAME* name) {
    CSimpleString result;
    if (name == nullptr) return result;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return result;
    // With no field names and ", " between entries, a subject prints as "US, Example,
    // mail.example.org". Control characters and bytes above 0x7F are written as escapes rather
    // than raw.
    const unsigned long flags = XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_NONE | ASN1_STRFLGS_ESC_CTRL |
                                ASN1_STRFLGS_ESC_MSB | ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_DUMP_UNKNOWN;
    if (X509_NAME_print_ex(bio, name, 0, flags) >= 0) {
        char* text = nullptr;
        long len = BIO_get_mem_data(bio, &text);
        // An empty subject prints nothing, so len is 0 and the result stays empty.
        if (len > 0) result = CSimpleString(text, static_cast<unsigned>(len));
    }
    BIO_free(bio);
    return result;
}

CSimpleString CCertificate::GetCommonName(X509* cert) {
    CSimpleString result;
    X509_NAME* subject = X509_get_subject_name(cert);
    // Only the first common name entry is used, when a subject has several.
    int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (index < 0) return result;
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    // A failed conversion gives a negative length and leaves utf8 null, so the result stays empty.
    if (len > 0) result = CSimpleString(reinterpret_cast<char*>(utf8), static_cast<unsigned>(len));
    OPENSSL_free(utf8);
    return result;
}

bool CCertificate::MatchesName(const char* name) const {
    if (name == nullptr || *name == 0) return false;
    CSimpleString cn = GetCommonName(m_pX509);
    // Matching is exact apart from case. A wildcard such as "*.example.org" only matches that
    // literal text, in any of the three forms tried here.
    if (!cn.IsEmpty() && strcasecmp(cn, name) == 0) return true;
    CSimpleString simple = GetSimpleName(X509_get_subject_name(m_pX509));
    if (!simple.IsEmpty() && strcasecmp(simple, name) == 0) return true;
    bool found = false;
    GENERAL_NAMES* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(m_pX509, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; !found && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        // IP, e-mail and other alternative name types are never compared.
        if (gn->type != GEN_DNS) continue;
        const ASN1_STRING* dns = gn->d.dNSName;
        int len = ASN1_STRING_length(dns);
        found = len > 0 && CSimpleString(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                         static_cast<unsigned>(len))
                                   .CompareNoCase(name) == 0;
    }
    GENERAL_NAMES_free(names);
    return found;
}

}  // namespace KVL
