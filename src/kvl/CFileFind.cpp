// Folder search over opendir/readdir with the suite's wildcard matching.
#include "kvl/CFileFind.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvl/CException.h"
#include "kvl/CFile.h"

namespace KVL {

namespace {
const char* const kSource = "KVL/CFileFind";
}

CFileFind::CFileFind(const char* pattern)
    : m_strPattern(pattern ? pattern : ""), m_hFind(nullptr), m_bDone(false), m_nAttributes(0), m_nSize(0),
      m_timeModified(0) {
    int slash = -1;
    for (unsigned i = 0; i < m_strPattern.GetLength(); ++i)
        if (m_strPattern[i] == '/') slash = static_cast<int>(i);
    if (slash < 0) {
        m_strFolder = ".";
        m_strMask = m_strPattern;
    } else {
        m_strFolder = slash == 0 ? CSimpleString("/") : m_strPattern.Left(static_cast<unsigned>(slash));
        m_strMask = m_strPattern.Mid(static_cast<unsigned>(slash + 1));
    }
    if (m_strMask == "*.*") m_strMask = "*";
}

// The folder "." is opened again through the held descriptor, so the search gets a descriptor of
// its own that closedir may close while the caller's stays open.
CFileFind::CFileFind(int folder, const char* mask)
    : m_strPattern(mask ? mask : ""), m_nFolder(folder), m_strFolder("."), m_strMask(m_strPattern), m_hFind(nullptr),
      m_bDone(false), m_nAttributes(0), m_nSize(0), m_timeModified(0) {
    if (m_strMask == "*.*") m_strMask = "*";
}

// Marking the search done makes a later FindNext return false instead of opening the folder again.
void CFileFind::Close() {
    if (m_hFind) {
        ::closedir(m_hFind);
        m_hFind = nullptr;
    }
    m_bDone = true;
}

bool CFileFind::FindNext() {
    // The folder is opened on the first call only; a search that has ended stays ended.
    if (m_hFind == nullptr) {
        if (m_bDone) return false;
        int fd = ::openat(m_nFolder, m_strFolder, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        m_hFind = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (m_hFind == nullptr) {
            int err = errno;
            // When fdopendir fails, the descriptor is still ours and would leak without this
            // close.
            if (fd >= 0) ::close(fd);
            m_bDone = true;
            // O_DIRECTORY makes a path that is not a folder fail with ENOTDIR, and it raises as a
            // missing folder does.
            if (err == ENOENT || err == ENOTDIR) ThrowFileException(kSource, 52, -1, 3);
            ThrowFileException(kSource, 53, -1, ErrnoToSystemError(err));
        }
    }
    for (;;) {
        // readdir returns null both at the end and on an error; only a nonzero errno tells an
        // error, so it is cleared first.
        errno = 0;
        struct dirent* entry = ::readdir(m_hFind);
        if (entry == nullptr) {
            int err = errno;
            Close();
            if (err != 0) ThrowFileException(kSource, 62, -1, ErrnoToSystemError(err));
            return false;
        }
        if (!MatchWildcard(entry->d_name, m_strMask)) continue;
        struct stat st {};
        // An entry removed since the folder was read is no longer there to report.
        if (::fstatat(::dirfd(m_hFind), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::uint8_t attributes = 0;
        if (S_ISDIR(st.st_mode)) attributes |= 0x10;
        else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) attributes |= 0x40;
        // The read-only bit comes from the owner's write bit alone, whoever runs the search.
        if ((st.st_mode & S_IWUSR) == 0) attributes |= 0x01;
        m_strName = entry->d_name;
        m_nAttributes = attributes;
        m_bRegular = S_ISREG(st.st_mode);
        m_nSize = static_cast<std::uint64_t>(st.st_size);
        m_timeModified = CTime(static_cast<std::int64_t>(st.st_mtim.tv_sec));
        m_nInode = static_cast<std::uint64_t>(st.st_ino);
        // Seconds and nanoseconds are joined into one count: tv_sec 2 with tv_nsec 5 gives
        // 2000000005.
        m_nModifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        m_nChangedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        return true;
    }
}

}  // namespace KVL
