// Looking up a certificate by the name a setting gives.
#include "kvl/CCertificateStore.h"

#include <cstring>
#include <dirent.h>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/SecurityStatus.h"

namespace KVL {

namespace {
constexpr DWORD ERROR_INVALID_HANDLE = 6;

// A name that can stand for a file in the store folder without leaving it.
bool IsPlainFileName(const char* name) {
    // Names such as "mail.example.org" pass. "..", "../x", "a/b", "a\b" and names with control
    // characters or DEL do not.
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return false;
    return true;
}

bool HasPemExtension(const char* name) {
    size_t len = std::strlen(name);
    // Needs at least one character before ".pem", and the name may not start with a dot. "a.pem"
    // passes, while ".pem", ".a.pem" and "a.PEM" do not.
    return len > 4 && std::strcmp(name + len - 4, ".pem") == 0 && name[0] != '.';
}
}  // namespace

CSimpleString CCertificateStore::GetDefaultFolder() {
    CSimpleString config = CConfigFile::GetConfigFolder();
    if (config.IsEmpty()) return config;
    while (config.GetLength() > 1 && config[config.GetLength() - 1] == '/') config = config.Left(config.GetLength() - 1);
    return config + "/certs";
}

void CCertificateStore::Open(const char* folder) {
    // A second Open without a Close in between is refused with 6.
    if (m_bOpen) ThrowCertificateException(__LINE__, ERROR_INVALID_HANDLE);
    m_strFolder = (folder && *folder) ? CSimpleString(folder) : GetDefaultFolder();
    m_bOpen = true;
}

void CCertificateStore::Close() {
    m_bOpen = false;
    m_strFolder.Empty();
}

CCertificate* CCertificateStore::Find(const char* name) const {
    if (!m_bOpen) ThrowCertificateException(__LINE__, static_cast<DWORD>(E_INVALIDARG));
    if (name == nullptr || *name == 0) ThrowCertificateException(__LINE__, static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    // An absolute path is loaded as it stands, and every error from Load reaches the caller.
    if (name[0] == '/') return CCertificate::Load(name);
    if (!m_strFolder.IsEmpty() && IsPlainFileName(name)) {
        CSimpleString path = m_strFolder + "/" + name + ".pem";
        struct stat st;
        // For example, "mail.example.org" tries "<folder>/mail.example.org.pem". When that file
        // exists, its load errors (such as 5 for a mode readable by others) are raised here,
        // without a search by name.
        if (::stat(path, &st) == 0) return CCertificate::Load(path);
    }
    // Without such a file, or for a name that is not a plain file name, every .pem file in the
    // folder is matched by certificate name instead.
    CCertificate* found = Search(name);
    if (found == nullptr) ThrowCertificateException(__LINE__, static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return found;
}

CCertificate* CCertificateStore::Search(const char* name) const {
    if (m_strFolder.IsEmpty()) return nullptr;
    DIR* dir = ::opendir(m_strFolder);
    if (dir == nullptr) return nullptr;
    // Sorted, so that "the first one found" does not depend on the file system.
    std::vector<std::string> files;
    while (struct dirent* entry = ::readdir(dir))
        if (HasPemExtension(entry->d_name)) files.emplace_back(entry->d_name);
    ::closedir(dir);
    std::sort(files.begin(), files.end());

    // chosen holds the best time-valid match. fallback holds the best match that is outside its
    // dates, and it is only used when no valid match exists.
    std::unique_ptr<CCertificate> chosen, fallback;
    for (const std::string& file : files) {
        std::unique_ptr<CCertificate> cert;
        try {
            cert.reset(CCertificate::Load(m_strFolder + "/" + file.c_str()));
        } catch (const CException&) {
            continue;  // unreadable files are not candidates; Load has warned where it matters
        }
        if (!cert->MatchesName(name)) continue;
        // Strictly later NotAfter wins, so of equal times the first one found stays.
        if (cert->IsTimeValid()) {
            if (!chosen || cert->CompareNotAfter(*chosen) > 0) chosen = std::move(cert);
            // Once any valid match is seen, an invalid one can no longer be returned.
            fallback.reset();
        } else if (!chosen && (!fallback || cert->CompareNotAfter(*fallback) > 0)) {
            fallback = std::move(cert);
        }
    }
    // The caller owns the certificate returned. Null means no file in the folder matched the name.
    return chosen ? chosen.release() : fallback.release();
}

DWORD CCertificateStore::CheckServerCertificate(const char* name) {
    constexpr DWORD kNoKey = 0x8009000D;  // NTE_NO_KEY
    try {
        CCertificateStore store;
        store.Open();
        std::unique_ptr<CCertificate> certificate(store.Find(name));
        // 0 only when a certificate was found and its file also held a matching private key.
        return certificate->GetPrivateKey() == nullptr ? kNoKey : 0;
    } catch (const CCertificateException& e) {
        // An exception without a code reports the missing key. Exceptions of any type other than
        // CCertificateException reach the caller.
        return e.GetError() != 0 ? e.GetError() : kNoKey;
    }
}

}  // namespace KVL
