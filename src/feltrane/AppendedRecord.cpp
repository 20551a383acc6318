// CAppendedRecord: a record file grown by synced appends, rewritten at a sweep.
#include "AppendedRecord.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvl/CFile.h"
#include "kvl/CStorableFile.h"

namespace {

// Reads what fd holds from its start; false with errno.
bool ReadAll(int fd, std::string& text) {
    text.clear();
    char buffer[65536];
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

// The whole lines of text: up to and including its last newline.
std::size_t WholeLines(const std::string& text) {
    std::size_t end = text.rfind('\n');
    return end == std::string::npos ? 0 : end + 1;
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A new name in the folder of path is lasting only once the folder is synced.
void SyncFolderOf(const std::string& path) {
    int fd = ::open(KVL::CFile::FolderOf(path.c_str()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Keeps errno across the close of a locked descriptor.
bool Finish(int fd, bool ok) {
    int error = errno;
    KVL::CFile::CloseUnlocked(fd);
    errno = error;
    return ok;
}

}  // namespace

int CAppendedRecord::OpenLocked(int lockType, bool create, bool& created) const {
    created = false;
    // Not waiting on a FIFO put at the name: it is refused below (O_NONBLOCK changes nothing
    // for a regular file).
    int access = (lockType == LOCK_SH ? O_RDONLY : O_RDWR | O_APPEND) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (;;) {
        int fd = ::open(m_strPath.c_str(), access);
        if (fd < 0 && errno == ENOENT && create) {
            fd = ::open(m_strPath.c_str(), access | O_CREAT | O_EXCL, 0600);
            if (fd < 0 && errno == EEXIST) continue;
            created = fd >= 0;
        }
        if (fd < 0 && errno == ELOOP && create) {
            // A link at the name is replaced, never followed.
            if (!ReplaceOther()) return -1;
            continue;
        }
        if (fd < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        int rc;
        do {
            rc = ::flock(fd, lockType);
        } while (rc != 0 && errno == EINTR);
        struct stat held {}, named {};
        if (rc != 0 || ::fstat(fd, &held) != 0) {
            Finish(fd, false);
            return -1;
        }
        if (!S_ISREG(held.st_mode)) {
            KVL::CFile::CloseUnlocked(fd);
            if (create && !S_ISDIR(held.st_mode) && ReplaceOther()) continue;
            errno = S_ISDIR(held.st_mode) ? EISDIR : EINVAL;
            return -1;
        }
        // A rewrite by another process renamed a new file in (or removed it) while the
        // lock was waited for: the file now at the path is the record.
        if (::lstat(m_strPath.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return fd;
        KVL::CFile::CloseUnlocked(fd);
        created = false;
    }
}

bool CAppendedRecord::ReplaceOther() const {
    // An empty record renamed over it, as a rewrite would: the next open finds the record.
    struct stat named {};
    if (::lstat(m_strPath.c_str(), &named) == 0 && S_ISREG(named.st_mode)) return true;
    return KVL::CStorableFile::ReplaceWith(m_strPath.c_str(), "", 0, m_pszOwner);
}

bool CAppendedRecord::Read(std::string& text) const {
    bool created = false;
    int fd = OpenLocked(LOCK_SH, false, created);
    if (fd < 0) return false;
    bool ok = ReadAll(fd, text);
    if (ok) text.resize(WholeLines(text));
    return Finish(fd, ok);
}

bool CAppendedRecord::Append(const std::string& lines) const {
    bool created = false;
    int fd = OpenLocked(LOCK_EX, true, created);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Finish(fd, false);
    char last = '\n';
    if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) return Finish(fd, false);
    if (last != '\n') {
        // An append cut short by a kill: its part goes, so that these lines stand alone.
        std::string text;
        if (!ReadAll(fd, text) || ::ftruncate(fd, static_cast<off_t>(WholeLines(text))) != 0)
            return Finish(fd, false);
    }
    // One write of whole lines, synced before the caller counts on them.
    bool ok = WriteAll(fd, lines) && ::fdatasync(fd) == 0;
    if (ok && created) SyncFolderOf(m_strPath);
    return Finish(fd, ok);
}

bool CAppendedRecord::Rewrite(const std::function<std::string(const std::string& lines)>& rewrite) const {
    bool created = false;
    int fd = OpenLocked(LOCK_EX, true, created);
    if (fd < 0) return false;
    std::string text;
    if (!ReadAll(fd, text)) return Finish(fd, false);
    text.resize(WholeLines(text));
    std::string result = rewrite(text);
    bool ok;
    if (result.empty()) {
        // Removed under the lock: an appender waiting for it makes a new record.
        ok = ::unlink(m_strPath.c_str()) == 0 || errno == ENOENT;
        if (ok) SyncFolderOf(m_strPath);
    } else if (result == text && !created) {
        ok = true;
    } else {
        // On disk before the rename puts it in place: a crash leaves the old record or the
        // new one, never none.
        ok = KVL::CStorableFile::ReplaceWith(m_strPath.c_str(), result.data(), result.size(), m_pszOwner);
    }
    return Finish(fd, ok);
}
