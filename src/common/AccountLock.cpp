// The account lock with the account's identity.
#include "common/AccountLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kvl/CException.h"
#include "kvl/LockWait.h"

CAccountLock::CAccountLock(const char* accountFolder) : m_strFolder(accountFolder ? accountFolder : ""), m_lock(m_strFolder) {}

CAccountLock::CAccountLock(const CAccountLock& account, const char* innerFolder)
    : m_strFolder(account.m_strFolder), m_strInner(innerFolder ? innerFolder : ""), m_lock(m_strFolder) {
    std::lock_guard<std::mutex> guard(account.m_lockIdentity);
    m_account = account.m_account;
}

CAccountLock::CIdentity CAccountLock::Of(const char* path) {
    CIdentity identity;
    struct stat st {};
    if (path == nullptr || *path == 0 || ::lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return identity;
    identity.dev = st.st_dev;
    identity.ino = st.st_ino;
    identity.bKnown = true;
    return identity;
}

CAccountLock::~CAccountLock() {
    if (m_fdAccount >= 0) ::close(m_fdAccount);
    if (m_fdInner >= 0) ::close(m_fdInner);
}

bool CAccountLock::CheckOrTake(const char* path, CIdentity& identity, int& fd) {
    if (identity.bKnown) {
        CIdentity now = Of(path);
        if (now.bKnown && now == identity) return true;
        errno = ENOENT;
        return false;
    }
    int opened = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (opened < 0 || ::fstat(opened, &st) != 0) {
        int err = errno;
        if (opened >= 0) ::close(opened);
        // No folder there (a link is none); a folder that is there but cannot be opened (no
        // right to, a shortage of descriptors) is the reason itself.
        errno = err == ENOENT || err == ENOTDIR || err == ELOOP ? ENOENT : err;
        return false;
    }
    fd = opened;
    identity.dev = st.st_dev;
    identity.ino = st.st_ino;
    identity.bKnown = true;
    return true;
}

bool CAccountLock::Identify() {
    // Held, the account path names the folder locked; nothing that takes this lock can
    // move it or a folder inside it meanwhile.
    std::lock_guard<std::mutex> guard(m_lockIdentity);
    if (!CheckOrTake(m_strFolder, m_account, m_fdAccount)) return false;
    return m_strInner.IsEmpty() || CheckOrTake(m_strInner, m_inner, m_fdInner);
}

bool CAccountLock::Lock(KVL::DWORD milliseconds) {
    // The folders are taken before the wait, not after it: a holder that renames them away
    // meanwhile (a removal) leaves this waiter with an account that is gone, never with
    // one made again under the name while it waited. No folder there yet is left to the
    // lock, which says why.
    {
        std::lock_guard<std::mutex> guard(m_lockIdentity);
        if (!m_account.bKnown) CheckOrTake(m_strFolder, m_account, m_fdAccount);
        if (m_account.bKnown && !m_strInner.IsEmpty() && !m_inner.bKnown) CheckOrTake(m_strInner, m_inner, m_fdInner);
    }
    bool locked = false;
    try {
        locked = m_lock.Lock(milliseconds);
    } catch (const KVL::CFileException& e) {
        // Logged by the lock (a link at the path, a folder that cannot be opened).
        errno = e.GetLibError() > 0 ? e.GetLibError() : EIO;
        return false;
    }
    if (!locked) {
        if (errno == ENOTDIR) errno = ENOENT;
        return false;
    }
    if (Identify()) return true;
    int err = errno;
    m_lock.Unlock();
    errno = err;
    return false;
}

bool CAccountLock::Unlock() { return m_lock.Unlock(); }

bool CAccountLock::IsCurrent() const {
    std::lock_guard<std::mutex> guard(m_lockIdentity);
    if (m_account.bKnown && !(Of(m_strFolder) == m_account)) return false;
    return m_strInner.IsEmpty() || !m_inner.bKnown || Of(m_strInner) == m_inner;
}

bool CAccountLock::IsAccountFolder(int folder) const {
    struct stat st {};
    if (::fstat(folder, &st) != 0) return false;
    std::lock_guard<std::mutex> guard(m_lockIdentity);
    return m_account.bKnown && m_account.dev == st.st_dev && m_account.ino == st.st_ino;
}

bool CAccountLock::IsWorkFolder(int folder) const {
    if (m_strInner.IsEmpty()) return IsAccountFolder(folder);
    struct stat st {};
    if (::fstat(folder, &st) != 0) return false;
    std::lock_guard<std::mutex> guard(m_lockIdentity);
    return m_inner.bKnown && m_inner.dev == st.st_dev && m_inner.ino == st.st_ino;
}
