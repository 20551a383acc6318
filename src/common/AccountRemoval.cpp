// Removing an account folder: renamed away under the account lock, then emptied.
#include "common/AccountRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/Users.h"
#include "kvl/CConfigFile.h"
#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {

constexpr char kHiddenPrefix[] = ".removed-";
constexpr int kDefaultLockWaitSeconds = 10;
// A writer that resolved a path just before the rename may still add one entry to the hidden
// folder; every later step of it finds no account. A few passes take such stragglers too.
constexpr int kRemovePasses = 5;

std::atomic<unsigned> g_hiddenCount{0};

bool IsHiddenName(const char* name) { return std::strncmp(name, kHiddenPrefix, sizeof kHiddenPrefix - 1) == 0; }

// Empties the folder open at fd, depth first; links are removed, never followed. An entry
// gone meanwhile counts as removed.
bool RemoveTreeAt(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            ok = ok && errno == 0;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                if (errno != ENOENT) ok = false;
            } else if (!RemoveTreeAt(child) || (::unlinkat(::dirfd(dir), name, AT_REMOVEDIR) != 0 && errno != ENOENT)) {
                ok = false;
            }
        } else if (::unlinkat(::dirfd(dir), name, 0) != 0 && errno != ENOENT) {
            ok = false;
        }
    }
    ::closedir(dir);
    return ok;
}

}  // namespace

KVL::DWORD CAccountRemoval::GetLockWait() {
    int seconds = KVL::GetConfig().GetInt("Account.Lock.Wait", kDefaultLockWaitSeconds);
    if (seconds < 0) seconds = kDefaultLockWaitSeconds;
    if (seconds > 3600) seconds = 3600;
    return static_cast<KVL::DWORD>(seconds) * 1000;
}

CAccountRemoval::CAccountRemoval(const char* spoolFolder, const char* name)
    : m_strSpool(spoolFolder ? spoolFolder : ""), m_strName(name ? name : ""),
      m_strFolder(KVL::CFile::CombinePath(m_strName, m_strSpool)), m_lock(m_strFolder) {}

CAccountRemoval::~CAccountRemoval() {
    if (m_bDetached) Purge();
    if (m_bLocked) m_lock.Unlock();
}

CAccountRemoval::EResult CAccountRemoval::Detach(KVL::DWORD milliseconds) {
    if (m_bDetached) return EResult::detached;
    if (!IsValidAccountName(m_strName)) return EResult::failed;
    struct stat st {};
    if (::lstat(m_strFolder, &st) != 0) return errno == ENOENT ? EResult::missing : EResult::failed;
    if (!S_ISDIR(st.st_mode)) {
        KVL::GetLogger().Error("account folder \"%s\" is no folder of its own", m_strFolder.GetBuffer());
        return EResult::failed;
    }
    m_bLocked = m_lock.Lock(milliseconds);
    if (!m_bLocked) {
        if (errno == ETIMEDOUT) return EResult::busy;
        // The folder seen above went (a link at the name is logged by the lock).
        return errno == ENOENT ? EResult::gone : EResult::failed;
    }
    // One rename: every program finds the account gone at once, and whoever waits for its
    // lock finds no folder at the name when it gets it.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        KVL::CString hidden;
        hidden.Format("%s%ld-%u", kHiddenPrefix, static_cast<long>(::getpid()), g_hiddenCount.fetch_add(1));
        m_strHidden = KVL::CFile::CombinePath(hidden, m_strSpool);
        if (KVL::CFile::RenameNoReplace(m_strFolder, m_strHidden)) {
            KVL::CDirectory::Sync(m_strSpool);
            m_bDetached = true;
            return EResult::detached;
        }
        if (errno != EEXIST) break;
    }
    KVL::GetLogger().Error("could not remove account folder \"%s\": %s", m_strFolder.GetBuffer(), std::strerror(errno));
    m_strHidden.Empty();
    m_lock.Unlock();
    m_bLocked = false;
    return EResult::failed;
}

bool CAccountRemoval::Restore() {
    if (!m_bDetached) return false;
    m_bDetached = false;
    bool restored = KVL::CFile::RenameNoReplace(m_strHidden, m_strFolder);
    if (restored) {
        KVL::CDirectory::Sync(m_strSpool);
    } else {
        // Left for the sweep of removals cut short: the account is gone after all.
        KVL::GetLogger().Error("could not give account folder \"%s\" its name \"%s\" back: %s", m_strHidden.GetBuffer(),
                               m_strFolder.GetBuffer(), std::strerror(errno));
    }
    if (m_bLocked) m_lock.Unlock();
    m_bLocked = false;
    return restored;
}

bool CAccountRemoval::Purge() {
    if (!m_bDetached) return false;
    m_bDetached = false;
    const char* slash = std::strrchr(m_strHidden.GetBuffer(), '/');
    bool removed = RemoveTree(m_strSpool, slash ? slash + 1 : m_strHidden.GetBuffer());
    // Held to the end, so that no sweep empties the same folder at the same time.
    if (m_bLocked) m_lock.Unlock();
    m_bLocked = false;
    if (!removed)
        KVL::GetLogger().Error("account \"%s\" is removed, but its folder \"%s\" could not be emptied: it goes with the "
                               "next removal",
                               m_strName.GetBuffer(), m_strHidden.GetBuffer());
    return removed;
}

CAccountRemoval::EResult CAccountRemoval::Remove(const char* spoolFolder, const char* name, KVL::DWORD milliseconds) {
    SweepLeftovers(spoolFolder);
    CAccountRemoval removal(spoolFolder, name);
    EResult result = removal.Detach(milliseconds);
    if (result == EResult::detached) removal.Purge();
    return result;
}

bool CAccountRemoval::RemoveTree(const char* spoolFolder, const char* name) {
    int spool = ::open(spoolFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (spool < 0) return false;
    bool removed = false;
    for (int pass = 0; pass < kRemovePasses && !removed; ++pass) {
        int fd = ::openat(spool, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            removed = errno == ENOENT;
            break;
        }
        bool emptied = RemoveTreeAt(fd);
        removed = emptied && ::unlinkat(spool, name, AT_REMOVEDIR) == 0;
        if (!removed && emptied && errno != ENOTEMPTY && errno != EEXIST) break;
    }
    KVL::CDirectory::Sync(spoolFolder);
    ::close(spool);
    return removed;
}

void CAccountRemoval::SweepLeftovers(const char* spoolFolder) {
    DIR* dir = ::opendir(spoolFolder ? spoolFolder : "");
    if (dir == nullptr) return;
    std::vector<KVL::CString> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (IsHiddenName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const KVL::CString& name : names) {
        KVL::CFolderLock lock(KVL::CFile::CombinePath(name, spoolFolder));
        try {
            if (!lock.Lock(0)) continue;  // its remover is still at work, or it is gone
        } catch (const KVL::CFileException&) {
            continue;  // not a folder of ours (logged)
        }
        if (RemoveTree(spoolFolder, name))
            KVL::GetLogger().Notice("removed \"%s\", left behind by an interrupted account removal",
                                    KVL::CFile::CombinePath(name, spoolFolder).GetBuffer());
        lock.Unlock();
    }
}
