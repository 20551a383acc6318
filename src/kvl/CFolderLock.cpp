// Folder locks on flock. A process-wide table remembers which thread holds which folder, so
// the holder takes it again without blocking on its own flock; each thread remembers which
// folder each of its locks took, so an unlock lets go of that one even after a rename.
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
#include "kvl/CLogger.h"

namespace KVL {

namespace {

const char* const kFile = "KVL/CFolderLock";

// A folder is known by its device and inode, whatever name leads to it.
using CKey = std::pair<dev_t, ino_t>;

struct Holder {
    std::thread::id owner;
    int count;
    int fd;
};

std::mutex g_tableLock;
std::map<CKey, Holder>& HeldFolders() {
    static auto* table = new std::map<CKey, Holder>;
    return *table;
}

// Path -> the folders this thread's locks of that path hold, the latest last.
thread_local std::map<std::string, std::vector<CKey>> t_taken;

[[noreturn]] void Refuse(int line, const std::string& path, int error, const char* reason) {
    GetLogger().Error("folder '%s' cannot be locked: %s", path.c_str(), reason);
    ThrowFileException(kFile, line, error, ErrnoToSystemError(error));
}

// Opens the folder at path without following a link; -1 with errno when none is there.
int OpenFolder(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno == ENOENT) return fd;
    int err = errno;
    struct stat st {};
    if (err == ENOTDIR || err == ELOOP) {
        // O_DIRECTORY reports a link as no folder: a link is refused, never followed.
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            Refuse(__LINE__, path, ELOOP, "it is a symbolic link");
        errno = err;
        if (err == ENOTDIR) return fd;
    }
    Refuse(__LINE__, path, err, std::strerror(err));
}

// Takes the flock on fd within the time left; false when another holder kept it.
bool TakeFlock(const std::string& path, int fd, DWORD milliseconds,
               std::chrono::steady_clock::time_point start) {
    using Clock = std::chrono::steady_clock;
    const auto limit = std::chrono::milliseconds(milliseconds);
    const auto pause = std::chrono::milliseconds(std::min<DWORD>(std::max<DWORD>(milliseconds / 10, 1), 20));
    for (;;) {
        int rc = milliseconds == INFINITE ? ::flock(fd, LOCK_EX) : ::flock(fd, LOCK_EX | LOCK_NB);
        if (rc == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            int err = errno;
            ::close(fd);
            Refuse(__LINE__, path, err, std::strerror(err));
        }
        auto waited = Clock::now() - start;
        if (waited >= limit) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, limit - waited));
    }
}

}  // namespace

CFolderLock::CFolderLock(const char* folder) : m_strPath(folder ? folder : "") {
    // "a/" and "a" are one folder; a trailing slash would also make the open follow a link.
    while (m_strPath.GetLength() > 1 && m_strPath[m_strPath.GetLength() - 1] == '/')
        m_strPath = m_strPath.Left(m_strPath.GetLength() - 1);
}

bool CFolderLock::Lock(DWORD milliseconds) {
    const std::string path(m_strPath.GetBuffer(), m_strPath.GetLength());
    const auto self = std::this_thread::get_id();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int fd = OpenFolder(path);
        if (fd < 0) return false;
        struct stat held {};
        if (::fstat(fd, &held) != 0) {
            int err = errno;
            ::close(fd);
            Refuse(__LINE__, path, err, std::strerror(err));
        }
        const CKey key(held.st_dev, held.st_ino);
        {
            std::lock_guard<std::mutex> guard(g_tableLock);
            auto it = HeldFolders().find(key);
            if (it != HeldFolders().end() && it->second.owner == self) {
                ++it->second.count;
                ::close(fd);
                t_taken[path].push_back(key);
                return true;
            }
        }
        // A fresh open file description per acquire: other threads of this process wait
        // like other processes do. The kernel drops the lock when its holder dies.
        if (!TakeFlock(path, fd, milliseconds, start)) {
            ::close(fd);
            errno = ETIMEDOUT;
            return false;
        }
        // Whoever held it may have renamed the folder away or removed it: then the lock
        // guards nothing at this name, and what stands there now is looked up again.
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            std::lock_guard<std::mutex> guard(g_tableLock);
            HeldFolders()[key] = Holder{self, 1, fd};
            t_taken[path].push_back(key);
            return true;
        }
        ::close(fd);
    }
}

bool CFolderLock::Unlock() {
    const std::string path(m_strPath.GetBuffer(), m_strPath.GetLength());
    auto taken = t_taken.find(path);
    if (taken == t_taken.end()) return false;
    const CKey key = taken->second.back();
    taken->second.pop_back();
    if (taken->second.empty()) t_taken.erase(taken);
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(g_tableLock);
        auto it = HeldFolders().find(key);
        if (it == HeldFolders().end() || it->second.owner != std::this_thread::get_id()) return false;
        if (--it->second.count > 0) return true;
        fd = it->second.fd;
        HeldFolders().erase(it);
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return true;
}

}  // namespace KVL
