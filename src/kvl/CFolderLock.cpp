// Folder and file locks on flock. A process-wide table remembers which thread holds which
// folder or file, so the holder takes it again without blocking on its own flock; each thread
// remembers which one each of its locks took, so an unlock lets go of that one even after a
// rename.
#include "kvl/CFolderLock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/HeldLocks.h"
#include "kvl/LockWait.h"

namespace KVL {

namespace {

const char* const kFile = "KVL/CFolderLock";

// A folder or file is known by its device and inode, whatever name leads to it.
using CKey = std::pair<dev_t, ino_t>;

// Never destroyed: threads may still unlock while the program ends.
CHeldLocks<CKey>& HeldLocks() {
    static auto* table = new CHeldLocks<CKey>;
    return *table;
}

// Path -> the folders and files this thread's locks of that path hold, the latest last.
thread_local std::map<std::string, std::vector<CKey>> t_taken;

[[noreturn]] void Refuse(int line, const char* what, const std::string& path, int error, const char* reason) {
    GetLogger().Error("%s '%s' cannot be locked: %s", what, path.c_str(), reason);
    ThrowFileException(kFile, line, error, ErrnoToSystemError(error));
}

// Opens the folder at path without following a link; -1 with errno when none is there.
int OpenFolder(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno == ENOENT || IsPassingShortage(errno)) return fd;
    int err = errno;
    struct stat st {};
    if (err == ENOTDIR || err == ELOOP) {
        // O_DIRECTORY reports a link as no folder: a link is refused, never followed.
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            Refuse(__LINE__, "folder", path, ELOOP, "it is a symbolic link");
        errno = err;
        if (err == ENOTDIR) return fd;
    }
    Refuse(__LINE__, "folder", path, err, std::strerror(err));
}

// The errno refusing a file as a lock's target, 0 for a regular file with one name: a
// second name (a hard link) would make its writers share the lock and the content of
// another file.
int FileRefusal(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return EINVAL;
    return st.st_nlink > 1 ? EMLINK : 0;
}

// Opens the regular file at path, made empty when missing, without following a link or
// waiting for a FIFO's writer; -1 with errno when something else is there.
int OpenFile(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fd;
    struct stat st {};
    int refusal = ::fstat(fd, &st) == 0 ? FileRefusal(st) : errno;
    if (refusal == 0) return fd;
    ::close(fd);
    errno = refusal;
    return -1;
}

// One exclusive lock on fd, waiting or not. A folder takes a flock; a file takes a lock of
// its open file description, which the flock that file reads and writes share by leaves
// alone, so the holder still opens the file it guards.
int TakeOnce(bool file, int fd, bool wait) {
    if (!file) return ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &whole);
    if (rc != 0 && errno == EAGAIN) errno = EWOULDBLOCK;
    return rc;
}

// Takes the lock on fd within the time left; false when another holder kept it.
bool TakeLock(bool file, const char* what, const std::string& path, int fd, DWORD milliseconds,
              std::chrono::steady_clock::time_point start) {
    for (;;) {
        int rc = TakeOnce(file, fd, milliseconds == INFINITE);
        if (rc == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            int err = errno;
            ::close(fd);
            Refuse(__LINE__, what, path, err, std::strerror(err));
        }
        if (!WaitAPause(start, milliseconds)) return false;
    }
}

}  // namespace

CPathLock::CPathLock(const char* path, EKind kind) : m_strPath(path ? path : ""), m_kind(kind) {
    // "a/" and "a" are one folder; a trailing slash would also make the open follow a link.
    while (m_strPath.GetLength() > 1 && m_strPath[m_strPath.GetLength() - 1] == '/')
        m_strPath = m_strPath.Left(m_strPath.GetLength() - 1);
}

bool CPathLock::Lock(DWORD milliseconds) {
    const std::string path(m_strPath.GetBuffer(), m_strPath.GetLength());
    const char* what = m_kind == EKind::folder ? "folder" : "file";
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int fd = m_kind == EKind::folder ? OpenFolder(path) : OpenFile(path);
        if (fd < 0) {
            // Out of open files or memory for now: waited out like a holder.
            int err = errno;
            if (IsPassingShortage(err) && WaitAPause(start, ShortageWait(milliseconds))) continue;
            errno = err;
            return false;
        }
        struct stat held {};
        if (::fstat(fd, &held) != 0) {
            int err = errno;
            ::close(fd);
            Refuse(__LINE__, what, path, err, std::strerror(err));
        }
        const CKey key(held.st_dev, held.st_ino);
        if (HeldLocks().TakeAgain(key)) {
            ::close(fd);
            t_taken[path].push_back(key);
            return true;
        }
        // A fresh open file description per acquire: other threads of this process wait
        // like other processes do. The kernel drops the lock when its holder dies.
        if (!TakeLock(m_kind == EKind::file, what, path, fd, milliseconds, start)) {
            ::close(fd);
            errno = ETIMEDOUT;
            return false;
        }
        // Whoever held it may have renamed it away, replaced or removed it: then the lock
        // guards nothing at this name, and what stands there now is looked up again.
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            // A second name given to the file while it was waited for is refused as at the open.
            if (m_kind == EKind::file && FileRefusal(named) != 0) {
                CFile::CloseUnlocked(fd);
                errno = FileRefusal(named);
                return false;
            }
            HeldLocks().Hold(key, fd);
            t_taken[path].push_back(key);
            return true;
        }
        CFile::CloseUnlocked(fd);
    }
}

bool CPathLock::Unlock() {
    const std::string path(m_strPath.GetBuffer(), m_strPath.GetLength());
    auto taken = t_taken.find(path);
    if (taken == t_taken.end()) return false;
    const CKey key = taken->second.back();
    taken->second.pop_back();
    if (taken->second.empty()) t_taken.erase(taken);
    int fd = -1;
    if (!HeldLocks().Release(key, fd)) return false;
    if (fd < 0) return true;
    CFile::CloseUnlocked(fd);
    return true;
}

}  // namespace KVL
