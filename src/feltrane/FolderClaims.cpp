// The delivery agent's locks on the folders it empties.
#include "FolderClaims.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {

// Opens the folder; the descriptor, or -1 after the log line.
int OpenFolder(const char* role, const char* path, struct stat& st) {
    int fd;
    do {
        // Retried while a signal interrupts the open; O_CLOEXEC keeps the descriptor, and so the
        // flock lock on it, out of the programs the agent starts.
        fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        KVL::GetLogger().Error("the %s folder \"%s\" cannot be claimed: %s", role, path, std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// 0 when the lock is taken, else the error (EWOULDBLOCK: another agent holds it).
int LockFolder(int fd) {
    int rc;
    do {
        // LOCK_NB: a folder another process holds fails at once with EWOULDBLOCK rather than
        // waiting.
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

void LogRefusal(const char* role, const char* path, int error) {
    if (error == EWOULDBLOCK)
        KVL::GetLogger().Error("the %s folder \"%s\" is served by another delivery agent", role, path);
    else
        KVL::GetLogger().Error("the %s folder \"%s\" cannot be claimed: %s", role, path, std::strerror(error));
}

}  // namespace

bool CFolderClaims::Prepare(const std::vector<SFolder>& folders) {
    std::lock_guard<std::mutex> lock(m_mx);
    // Only descriptors opened by this call go here, so a failure closes just these and leaves
    // m_held as it was.
    std::map<CKey, int> fresh;
    std::set<CKey> wanted;
    std::map<std::string, CKey> names;
    bool ok = true;
    for (const SFolder& folder : folders) {
        struct stat st {};
        int fd = OpenFolder(folder.pszRole, folder.strPath, st);
        if (fd < 0) {
            ok = false;
            break;
        }
        // Known by the folder itself, so that two spellings of one folder are one claim.
        CKey key(st.st_dev, st.st_ino);
        names[folder.strPath.GetBuffer()] = key;
        // A second name of a folder in this call, or a folder held since an earlier Prepare, needs
        // no new descriptor; its name is still recorded above.
        if (!wanted.insert(key).second || m_held.count(key) != 0) {
            ::close(fd);
            continue;
        }
        // Put in fresh before the lock is tried, so that a refused descriptor is closed with the
        // rest below.
        fresh.emplace(key, fd);
        if (int error = LockFolder(fd)) {
            LogRefusal(folder.pszRole, folder.strPath, error);
            ok = false;
            break;
        }
    }
    if (!ok) {
        for (const auto& entry : fresh) KVL::CFile::CloseUnlocked(entry.second);
        return false;
    }
    // Folders held before but not named now stay held, out of m_wanted, until Commit lets go of
    // them.
    m_held.merge(fresh);
    m_wanted = std::move(wanted);
    m_names = std::move(names);
    return true;
}

void CFolderClaims::Commit() {
    std::lock_guard<std::mutex> lock(m_mx);
    for (auto it = m_held.begin(); it != m_held.end();) {
        if (m_wanted.count(it->first) != 0) {
            ++it;
            continue;
        }
        KVL::CFile::CloseUnlocked(it->second);
        it = m_held.erase(it);
    }
}

void CFolderClaims::Release() {
    {
        std::lock_guard<std::mutex> lock(m_mx);
        // With nothing wanted, Commit closes every held descriptor.
        m_wanted.clear();
        m_names.clear();
    }
    Commit();
}

bool CFolderClaims::Confirm(const char* role, const KVL::CString& path) {
    struct stat st {};
    // A folder that is gone is no one's: the listing reports it.
    if (::stat(path, &st) != 0) return true;
    std::lock_guard<std::mutex> lock(m_mx);
    if (m_held.count(CKey(st.st_dev, st.st_ino)) != 0) return true;
    // Another folder now stands at the name; its key is taken again from the opened descriptor,
    // since the name may have changed once more between stat and open.
    int fd = OpenFolder(role, path, st);
    if (fd < 0) return false;
    CKey key(st.st_dev, st.st_ino);
    if (m_held.count(key) != 0) {
        ::close(fd);
        return true;
    }
    if (int error = LockFolder(fd)) {
        ::close(fd);
        // m_refused keeps the refusal to one log line until the folder is locked, which erases it.
        if (m_refused.insert(key).second) LogRefusal(role, path, error);
        return false;
    }
    m_refused.erase(key);
    m_held.emplace(key, fd);
    m_wanted.insert(key);
    auto name = m_names.find(path.GetBuffer());
    if (name != m_names.end()) {
        // The folder the name led to before is let go, unless Drop finds another name still
        // leading to it.
        CKey replaced = name->second;
        name->second = key;
        Drop(replaced);
    } else {
        m_names.emplace(path.GetBuffer(), key);
    }
    KVL::GetLogger().Warning("the %s folder \"%s\" was replaced; the agent holds the new one", role, path.GetBuffer());
    return true;
}

void CFolderClaims::Drop(const CKey& key) {
    // For example, an outgoing name that leads into the old queue folder keeps that folder held
    // after the queue name moves to a new one.
    for (const auto& name : m_names)
        if (name.second == key) return;
    auto held = m_held.find(key);
    if (held == m_held.end()) return;
    KVL::CFile::CloseUnlocked(held->second);
    m_held.erase(held);
    m_wanted.erase(key);
}
