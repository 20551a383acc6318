// The account lock with the account's identity.
#include "common/AccountLock.h"

#include <sys/stat.h>

#include <cerrno>

#include "kvl/CException.h"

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

bool CAccountLock::Recognise() {
    // Held, the account path names the folder locked; nothing that takes this lock can
    // move it or a folder inside it meanwhile.
    CIdentity account = Of(m_strFolder);
    CIdentity inner = m_strInner.IsEmpty() ? CIdentity() : Of(m_strInner);
    if (!account.bKnown || (!m_strInner.IsEmpty() && !inner.bKnown)) return false;
    std::lock_guard<std::mutex> guard(m_lockIdentity);
    if (!m_account.bKnown) m_account = account;
    if (!m_strInner.IsEmpty() && !m_inner.bKnown) m_inner = inner;
    return m_account == account && (m_strInner.IsEmpty() || m_inner == inner);
}

bool CAccountLock::Lock(KVL::DWORD milliseconds) {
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
    if (Recognise()) return true;
    m_lock.Unlock();
    errno = ENOENT;
    return false;
}

bool CAccountLock::Unlock() { return m_lock.Unlock(); }

bool CAccountLock::IsCurrent() const {
    std::lock_guard<std::mutex> guard(m_lockIdentity);
    if (m_account.bKnown && !(Of(m_strFolder) == m_account)) return false;
    return m_strInner.IsEmpty() || !m_inner.bKnown || Of(m_strInner) == m_inner;
}
