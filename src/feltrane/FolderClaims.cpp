// The delivery agent's locks on the folders it empties.
#include "FolderClaims.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvl/CLogger.h"

namespace {

// Opens and locks the folder; the descriptor, or -1 after the log line.
int ClaimFolder(const char* role, const char* path, struct stat& st) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        KVL::GetLogger().Error("the %s folder \"%s\" cannot be claimed: %s", role, path, std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

bool LockFolder(const char* role, const char* path, int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (errno == EWOULDBLOCK)
        KVL::GetLogger().Error("the %s folder \"%s\" is served by another delivery agent", role, path);
    else
        KVL::GetLogger().Error("the %s folder \"%s\" cannot be claimed: %s", role, path, std::strerror(errno));
    return false;
}

}  // namespace

bool CFolderClaims::Prepare(const std::vector<SFolder>& folders) {
    std::map<CKey, int> fresh;
    std::set<CKey> wanted;
    bool ok = true;
    for (const SFolder& folder : folders) {
        struct stat st {};
        int fd = ClaimFolder(folder.pszRole, folder.strPath, st);
        if (fd < 0) {
            ok = false;
            break;
        }
        // Known by the folder itself, so that two spellings of one folder are one claim.
        CKey key(st.st_dev, st.st_ino);
        if (!wanted.insert(key).second || m_held.count(key) != 0) {
            ::close(fd);
            continue;
        }
        fresh.emplace(key, fd);
        if (!LockFolder(folder.pszRole, folder.strPath, fd)) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        for (const auto& entry : fresh) ::close(entry.second);
        return false;
    }
    m_held.merge(fresh);
    m_wanted = std::move(wanted);
    return true;
}

void CFolderClaims::Commit() {
    for (auto it = m_held.begin(); it != m_held.end();) {
        if (m_wanted.count(it->first) != 0) {
            ++it;
            continue;
        }
        ::close(it->second);
        it = m_held.erase(it);
    }
}

void CFolderClaims::Release() {
    m_wanted.clear();
    Commit();
}
