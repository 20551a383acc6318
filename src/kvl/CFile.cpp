// Files over POSIX descriptors. Share modes become advisory flock locks, which the
// suite's programs honour between each other.
#include "kvl/CFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"
#include "kvl/LockWait.h"

namespace KVL {

namespace {
const char* const kSource = "KVL/CFile";

// Last modification time as nanoseconds since 1970.
std::int64_t Nanos(const struct statx_timestamp& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Writes all bytes to a descriptor; false with errno set on failure.
bool WriteAll(int fd, const void* buffer, size_t count) {
    const char* p = static_cast<const char*>(buffer);
    while (count > 0) {
        ssize_t n = ::write(fd, p, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// The status of path in folder (statx flags), or of folder itself with AT_EMPTY_PATH.
void StatusAt(int folder, const char* path, int flags, CFileStatus& status) {
    struct statx sx {};
    if (::statx(folder, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        ThrowErrnoFileException(kSource, __LINE__, false);
    std::uint8_t attributes = 0;
    if ((sx.stx_mode & S_IWUSR) == 0) attributes |= CFileStatus::attrReadOnly;
    if (S_ISDIR(sx.stx_mode)) attributes |= CFileStatus::attrDirectory;
    else if (!S_ISREG(sx.stx_mode)) attributes |= CFileStatus::attrDevice;
    status.m_nAttributes = attributes;
    status.m_nSize = sx.stx_size;
    status.m_timeModified = CTime(static_cast<std::int64_t>(sx.stx_mtime.tv_sec));
    status.m_timeAccessed = CTime(static_cast<std::int64_t>(sx.stx_atime.tv_sec));
    bool haveBirth = (sx.stx_mask & STATX_BTIME) != 0 && sx.stx_btime.tv_sec != 0;
    status.m_timeCreated = CTime(haveBirth ? static_cast<std::int64_t>(sx.stx_btime.tv_sec) : 0);
    if (status.m_timeCreated.GetTime() == 0) status.m_timeCreated = status.m_timeModified;
    if (status.m_timeAccessed.GetTime() == 0) status.m_timeAccessed = status.m_timeModified;
    status.m_nModifiedNanos = Nanos(sx.stx_mtime);
    status.m_nInode = sx.stx_ino;
}

// How long a reader waits for a writer's lock (Lock.Read.Wait, milliseconds): a save
// holds its file for an instant, which is no reason to put the reading work off.
DWORD ReadLockWait() {
    int wait = GetConfig().GetInt("Lock.Read.Wait", CFile::kDefaultReadLockWait);
    return static_cast<DWORD>(std::clamp(wait, 0, 60000));
}

// Takes the share lock on fd without blocking; a reader (LOCK_SH) meets a writer's lock
// again until the read lock wait is over. 0, or -1 with errno.
int TakeShareLock(int fd, int lock) {
    std::chrono::steady_clock::time_point start{};
    DWORD wait = 0;
    for (;;) {
        if (::flock(fd, lock | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || lock != LOCK_SH) return -1;
        if (start == std::chrono::steady_clock::time_point{}) {
            start = std::chrono::steady_clock::now();
            wait = ReadLockWait();
        }
        if (!WaitAPause(start, wait)) {
            errno = EWOULDBLOCK;
            return -1;
        }
    }
}

}  // namespace

void ThrowErrnoFileException(const char* file, int line, bool libIsErrno) {
    int err = errno;
    throw CFileException(file, line, libIsErrno ? err : -1, ErrnoToSystemError(err), err);
}

CFile::~CFile() {
    if (m_bAutoClose && m_hFile != -1) {
        ReleaseShareLock();
        ::close(m_hFile);
        m_hFile = -1;
    }
}

void CFile::Open(const char* path, int flags, int permission) { OpenAt(AT_FDCWD, path, flags, permission); }

void CFile::OpenAt(int folder, const char* path, int flags, int permission) {
    if ((flags & (typeText | typeBinary)) == 0) {
        GetLogger().Error("must specify either KVL::CFile::typeText or KVL::CFile::typeBinary in call to CFile::Open");
        ThrowFileException(kSource, __LINE__, EINVAL, 160);
    }
    if ((flags & modeCreate) && (flags & (modeWrite | modeReadWrite)) == 0) {
        GetLogger().Error("must specify either KVL::CFile::modeWrite or KVL::CFile::modeReadWrite with "
                          "KVL::CFile::modeCreate in call to CFile::Open");
        ThrowFileException(kSource, __LINE__, EINVAL, 160);
    }
    if (path == nullptr || *path == 0) ThrowFileException(kSource, __LINE__, ENOENT, 3);
    if (m_hFile != -1) Close();

    int share = flags & kShareMask;
    if (share == 0) share = shareDenyNone;
    int openFlags = flags & ~kShareMask;
    bool writing = (openFlags & (modeWrite | modeReadWrite)) != 0;

    int posix = O_CLOEXEC;
    if (openFlags & modeReadWrite) posix |= O_RDWR;
    else if (openFlags & modeWrite) posix |= O_WRONLY;
    else posix |= O_RDONLY;
    bool unnamed = (openFlags & modeUnnamed) != 0;
    if (unnamed) {
        if (!writing) ThrowFileException(kSource, __LINE__, EINVAL, 87);
        // Nothing else can open a file without a name: no share lock is needed.
        posix |= O_TMPFILE;
        share = shareDenyNone;
        openFlags &= ~(modeCreate | modeExclusive | modeTruncate | modeDeleteOnClose);
    }
    bool fresh = (openFlags & modeFresh) != 0;
    if (fresh && (!writing || folder != AT_FDCWD)) ThrowFileException(kSource, __LINE__, EINVAL, 87);
    if (openFlags & modeCreate) posix |= O_CREAT;
    if ((openFlags & modeExclusive) && (openFlags & modeCreate)) posix |= O_EXCL;
    if (openFlags & modeAppend) posix |= O_APPEND;
    if (openFlags & modeNoFollow) posix |= O_NOFOLLOW;
    // Not blocking while opening: a FIFO would wait for a writer before fstat could refuse it.
    bool oneName = (openFlags & modeOneName) != 0;
    bool regularOnly = oneName || (openFlags & modeRegularOnly) != 0;
    bool noWait = regularOnly || (openFlags & modeNoWait) != 0;
    if (regularOnly) posix |= O_NOFOLLOW;
    if (noWait) posix |= O_NONBLOCK;
    // Truncation waits until the share lock is held, so a refused open changes nothing.

    int fd;
    if (fresh) {
        fd = CreateFresh(path, posix, permission);
    } else {
        do {
            fd = ::openat(folder, path, posix, static_cast<mode_t>(permission));
        } while (fd == -1 && errno == EINTR);
    }
    if (fd == -1) {
        m_hFile = -1;
        ThrowErrnoFileException(kSource, __LINE__);
    }
    auto fail = [&](int line, int libError, unsigned sysError) {
        ::close(fd);
        m_hFile = -1;
        ThrowFileException(kSource, line, libError, sysError);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(132, errno, ErrnoToSystemError(errno));
    if (S_ISDIR(st.st_mode)) fail(133, regularOnly ? EISDIR : EACCES, 5);
    if (regularOnly) {
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            m_hFile = -1;
            errno = EINVAL;  // callers that look at errno see why
            ThrowFileException(kSource, 134, EINVAL, 1);
        }
        if ((writing || oneName) && st.st_nlink > 1) {
            ::close(fd);
            m_hFile = -1;
            errno = EMLINK;
            ThrowFileException(kSource, 134, EMLINK, 1);
        }
    }
    if (noWait) {
        int fl = ::fcntl(fd, F_GETFL);
        if (fl == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) fail(135, errno, ErrnoToSystemError(errno));
    }

    int lock = 0;
    if (share == shareDenyWrite) lock = writing ? LOCK_EX : LOCK_SH;
    else if (share == shareDenyRead || share == shareExclusive) lock = LOCK_EX;
    if (lock != 0) {
        if (int rc = TakeShareLock(fd, lock); rc != 0) {
            if (errno == EWOULDBLOCK) fail(143, EACCES, 32);
            fail(144, errno, ErrnoToSystemError(errno));
        }
    }
    if ((openFlags & modeTruncate) && writing && ::ftruncate(fd, 0) != 0) fail(147, errno, ErrnoToSystemError(errno));
    // The descriptor keeps the file alive; no name is left behind, even after a crash.
    if ((openFlags & modeDeleteOnClose) && ::unlinkat(folder, path, 0) != 0)
        fail(149, errno, ErrnoToSystemError(errno));

    m_hFile = fd;
    m_bShareLocked = lock != 0;
    m_bAutoClose = true;
    m_strPath = path;
    m_nOpenFlags = openFlags;
}

void CFile::ReleaseShareLock() {
    // Explicitly: a child started meanwhile by another thread holds a copy of the descriptor
    // until its exec, and with it the lock, which close() would leave held. A file written
    // aside and renamed in would then refuse its readers' share lock under its live name.
    if (m_bShareLocked) ::flock(m_hFile, LOCK_UN);
    m_bShareLocked = false;
}

void CFile::CloseUnlocked(int fd) {
    if (fd < 0) return;
    int error = errno;
    ::flock(fd, LOCK_UN);
    struct flock whole {};
    whole.l_type = F_UNLCK;
    whole.l_whence = SEEK_SET;
    ::fcntl(fd, F_OFD_SETLK, &whole);
    ::close(fd);
    errno = error;
}

void CFile::Close() {
    if (m_hFile == -1) return;
    ReleaseShareLock();
    int rc = ::close(m_hFile);
    m_hFile = -1;
    // EINTR: Linux has released the descriptor; only a real error means lost data.
    if (rc != 0 && errno != EINTR) ThrowErrnoFileException(kSource, __LINE__);
}

int CFile::Read(void* buffer, int count) {
    if (count < 0) ThrowFileException(kSource, __LINE__, EINVAL, 87);
    ssize_t n;
    do {
        n = ::read(m_hFile, buffer, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    if (n < 0) ThrowErrnoFileException(kSource, __LINE__);
    return static_cast<int>(n);
}

void CFile::Write(const void* buffer, int count) {
    if (count < 0) ThrowFileException(kSource, __LINE__, EINVAL, 87);
    if (!WriteAll(m_hFile, buffer, static_cast<size_t>(count))) ThrowErrnoFileException(kSource, __LINE__);
}

bool CFile::IsEOF() {
    struct stat st {};
    if (::fstat(m_hFile, &st) != 0) ThrowFileException(kSource, __LINE__, errno, 0xFFFFFFFFu);
    off_t pos = ::lseek(m_hFile, 0, SEEK_CUR);
    if (pos < 0) ThrowFileException(kSource, __LINE__, errno, 0xFFFFFFFFu);
    return pos >= st.st_size;
}

long CFile::Seek(long offset, int origin) {
    int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    off_t pos = ::lseek(m_hFile, offset, whence);
    if (pos < 0) ThrowErrnoFileException(kSource, __LINE__);
    return static_cast<long>(pos);
}

long CFile::GetPosition() {
    off_t pos = ::lseek(m_hFile, 0, SEEK_CUR);
    if (pos < 0) ThrowErrnoFileException(kSource, __LINE__);
    return static_cast<long>(pos);
}

void CFile::Sync() {
    if (::fsync(m_hFile) != 0) ThrowErrnoFileException(kSource, __LINE__);
}

bool CFile::LinkTo(const char* path) {
    if (path == nullptr || m_hFile == -1) {
        errno = EINVAL;
        return false;
    }
    // Through /proc, as an unprivileged process may; linking the descriptor itself needs
    // a capability, tried only where /proc is missing.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", m_hFile);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return true;
    int error = errno;
    if (error != ENOENT || ::access("/proc/self/fd", F_OK) == 0) {
        errno = error;
        return false;
    }
    return ::linkat(m_hFile, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0;
}

void CFile::GetStatus(CFileStatus& status) const {
    // The file open, whatever its name stands for by now (or its name is relative to).
    if (m_hFile != -1) {
        StatusAt(m_hFile, "", AT_EMPTY_PATH, status);
        return;
    }
    if (m_strPath.IsEmpty()) ThrowFileException(kSource, __LINE__, EINVAL, 160);
    GetStatus(m_strPath, status);
}

namespace {
// What stands at a name that a new file should take, in words for a log line; null for a
// leftover of our own: a regular file with one name, owned by us.
const char* PlantedKind(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (!S_ISREG(st.st_mode)) return "a device";
    if (st.st_nlink > 1) return "a hard link";
    if (st.st_uid != ::geteuid()) return "a file of another user";
    return nullptr;
}

// True when a writer holds the regular file at path locked (a save in progress).
bool IsBeingWritten(const char* path, const struct stat& seen) {
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool busy = ::fstat(fd, &st) == 0 && st.st_ino == seen.st_ino && st.st_dev == seen.st_dev &&
                ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    CFile::CloseUnlocked(fd);
    return busy;
}

// Clears the name path for a new file; false (errno set, the reason logged) when it must stay.
bool ClearStaleName(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        GetLogger().Error("'%s' is a folder where a new file should be made; it is left as it is", path);
        errno = EISDIR;
        return false;
    }
    const char* planted = PlantedKind(st);
    if (planted == nullptr && IsBeingWritten(path, st)) {
        GetLogger().Error("'%s' is being written by another process; it is left as it is", path);
        errno = EBUSY;
        return false;
    }
    if (::unlink(path) != 0 && errno != ENOENT) {
        int error = errno;
        GetLogger().Error("could not remove %s at '%s' where a new file should be made: %s",
                          planted ? planted : "an old file", path, std::strerror(error));
        errno = error;
        return false;
    }
    if (planted)
        GetLogger().Warning("removed %s at '%s' where a new file should be made; what it named is untouched", planted,
                            path);
    return true;
}
}  // namespace

bool CFile::RemoveLeftOver(const char* path) {
    struct stat st {};
    if (path == nullptr || ::lstat(path, &st) != 0 || PlantedKind(st) != nullptr) return false;
    return !IsBeingWritten(path, st) && ::unlink(path) == 0;
}

int CFile::CreateFresh(const char* path, int flags, int permission) {
    if (path == nullptr || *path == 0) {
        errno = ENOENT;
        return -1;
    }
    flags |= O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    flags &= ~O_TRUNC;
    if ((flags & O_ACCMODE) == O_RDONLY) flags |= O_WRONLY;
    // Once cleared, the name is taken again only by a concurrent writer: that is refused.
    for (int attempt = 0;; ++attempt) {
        int fd;
        do {
            fd = ::open(path, flags, static_cast<mode_t>(permission));
        } while (fd == -1 && errno == EINTR);
        if (fd >= 0 || errno != EEXIST) return fd;
        if (attempt > 0) {
            GetLogger().Error("'%s' was made again by another process; it is left as it is", path);
            errno = EEXIST;
            return -1;
        }
        if (!ClearStaleName(path)) return -1;
    }
}

void CFile::Delete(const char* path) {
    if (path == nullptr || ::unlink(path) != 0) ThrowErrnoFileException(kSource, __LINE__, false);
}

bool CFile::Rename(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) ThrowFileException(kSource, __LINE__, -1, 87);
    if (::rename(from, to) == 0) return true;
    if (errno != EXDEV) ThrowErrnoFileException(kSource, __LINE__, false);
    Copy(from, to);
    Delete(from);
    return true;
}

bool CFile::RenameNoReplace(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        errno = EINVAL;
        return false;
    }
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    // File systems without renameat2 flags: a hard link also refuses a taken name.
    if (::link(from, to) != 0) return false;
    ::unlink(from);
    return true;
}

void CFile::Copy(const char* source, const char* target) {
    if (source == nullptr || target == nullptr) ThrowFileException(kSource, __LINE__, -1, 87);
    int in = ::open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) ThrowErrnoFileException(kSource, __LINE__, false);
    struct stat st {};
    if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(in);
        errno = err;
        ThrowErrnoFileException(kSource, __LINE__, false);
    }
    // Made new: a link planted at the target is replaced, never written through.
    int out = CreateFresh(target, O_WRONLY, static_cast<int>(st.st_mode & 07777));
    if (out < 0) {
        int err = errno;
        ::close(in);
        errno = err;
        ThrowErrnoFileException(kSource, __LINE__, false);
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && !WriteAll(out, buffer, static_cast<size_t>(n)))) {
            ok = false;
            break;
        }
        if (n == 0) break;
    }
    int err = errno;
    ::close(in);
    if (ok) {
        // Like a copy on the old platform: the target keeps the source's write time.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    if (::close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        errno = err;
        ThrowErrnoFileException(kSource, __LINE__, false);
    }
}

const char* CFile::RefusalReason(int libError) {
    switch (libError) {
        case ELOOP:
            return "it is a symbolic link";
        case EINVAL:
            return "it is not a regular file";
        case ENXIO:
            return "it is a FIFO or a device";
        case EMLINK:
            return "it has a second name (a hard link)";
        case EISDIR:
            return "it is a folder";
        default:
            return std::strerror(libError);
    }
}

CSimpleString CFile::CombinePath(const char* name, const char* folder) {
    if (name != nullptr && name[0] == '/') return CSimpleString(name);
    CSimpleString path(folder ? folder : "");
    if (!path.IsEmpty() && path[path.GetLength() - 1] != '/') path += '/';
    if (name) path += name;
    return path;
}

CSimpleString CFile::FolderOf(const char* path) {
    const char* slash = path ? std::strrchr(path, '/') : nullptr;
    if (slash == nullptr) return CSimpleString(".");
    return slash == path ? CSimpleString("/") : CSimpleString(path, static_cast<unsigned>(slash - path));
}

CSimpleString CFile::NormalizePath(const char* path) {
    CSimpleString result(path ? path : "");
    for (unsigned i = 0; i < result.GetLength(); ++i)
        if (result[i] == '\\') result.SetAt(static_cast<int>(i), '/');
    return result;
}

void CFile::GetStatus(const char* path, CFileStatus& status) {
    if (path == nullptr) ThrowFileException(kSource, __LINE__, -1, 87);
    StatusAt(AT_FDCWD, path, 0, status);
}


void CFile::SetStatus(const char* path, const CFileStatus& status) {
    SetAttributes(path, status.m_nAttributes);
    if (status.m_timeModified.GetTime() == 0) return;
    // The creation time cannot be set here; modification and access times can.
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(status.m_timeAccessed.GetTime());
    times[0].tv_nsec = status.m_timeAccessed.GetTime() == 0 ? UTIME_OMIT : 0;
    times[1].tv_sec = static_cast<time_t>(status.m_timeModified.GetTime());
    times[1].tv_nsec = 0;
    if (::utimensat(AT_FDCWD, path, times, 0) != 0) ThrowErrnoFileException(kSource, __LINE__, false);
}

void CFile::SetAttributes(const char* path, std::uint8_t attributes) {
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0) ThrowErrnoFileException(kSource, __LINE__, false);
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = (attributes & CFileStatus::attrReadOnly) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
    if (wanted != mode && ::chmod(path, wanted) != 0) ThrowErrnoFileException(kSource, __LINE__, false);
}

bool CFile::Exists(const char* path) {
    if (path == nullptr || *path == 0) return false;
    struct stat st {};
    if (::stat(path, &st) == 0) return !S_ISDIR(st.st_mode) && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
    if (errno == ENOENT || errno == ENOTDIR) return false;
    ThrowErrnoFileException(kSource, __LINE__, false);
}

bool CFile::KeepOwnerAndMode(int fd, const char* path) {
    struct stat old {};
    if (path == nullptr || ::lstat(path, &old) != 0 || !S_ISREG(old.st_mode) || old.st_nlink != 1) return false;
    ::fchmod(fd, old.st_mode & 07777);
    if (::geteuid() == 0) (void)!::fchown(fd, old.st_uid, old.st_gid);
    return true;
}

void CFile::WarnIfReadableByOthers(const char* path) {
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0 || (st.st_mode & S_IROTH) == 0) return;
    GetLogger().Warning("file '%s' holds a password and is readable by others; change its mode (chmod o-rwx)", path);
}

CFileStamp CFileStamp::Of(const struct stat& st) {
    auto nanos = [](const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return CFileStamp{static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size), nanos(st.st_mtim),
                      nanos(st.st_ctim)};
}

CFileStamp CFileStamp::Of(const char* path) {
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0) return CFileStamp{};
    return Of(st);
}

CFileIdentity CFileIdentity::Of(const char* path) {
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0) return CFileIdentity{};
    return CFileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace KVL
