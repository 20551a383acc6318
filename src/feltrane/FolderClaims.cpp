// The delivery agent's lock files in the folders it empties.
#include "FolderClaims.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "kvl/CFile.h"
#include "kvl/CLogger.h"

bool CFolderClaims::Prepare(const std::vector<SFolder>& folders) {
    std::map<CKey, std::unique_ptr<CLockFile>> fresh;
    std::set<CKey> wanted;
    for (const SFolder& folder : folders) {
        struct stat st {};
        int rc = ::stat(folder.strPath, &st);
        if (rc != 0 || !S_ISDIR(st.st_mode)) {
            KVL::GetLogger().Error("the %s folder \"%s\" cannot be claimed: %s", folder.pszRole,
                                   folder.strPath.GetBuffer(), rc != 0 ? std::strerror(errno) : "it is no folder");
            return false;
        }
        // Known by the folder itself, so that two spellings of one folder are one claim.
        CKey key(st.st_dev, st.st_ino);
        if (!wanted.insert(key).second || m_held.count(key) != 0) continue;
        auto claim = std::make_unique<CLockFile>("");
        if (!claim->Create(KVL::CFile::CombinePath(kFileName, folder.strPath))) {
            KVL::GetLogger().Error("the %s folder \"%s\" cannot be claimed: lock file '%s' cannot be used: %s",
                                   folder.pszRole, folder.strPath.GetBuffer(), claim->GetTriedPath().GetBuffer(),
                                   claim->GetFailure().GetBuffer());
            return false;
        }
        fresh.emplace(key, std::move(claim));
    }
    m_held.merge(fresh);
    m_wanted = std::move(wanted);
    return true;
}

void CFolderClaims::Release() {
    m_held.clear();
    m_wanted.clear();
}

void CFolderClaims::Commit() {
    for (auto it = m_held.begin(); it != m_held.end();) {
        if (m_wanted.count(it->first) == 0) it = m_held.erase(it);
        else ++it;
    }
}
