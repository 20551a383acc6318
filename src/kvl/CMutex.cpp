// Named mutex on flock lock files. A process-wide table remembers which thread holds which
// lock file, so the holder can take it again without blocking on its own flock.
#include "kvl/CMutex.h"
#include "kvl/CFailureEpisode.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/CTime.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "kvl/HeldLocks.h"
#include "kvl/LockWait.h"
#include "kvl/ShortFileName.h"

namespace KVL {

namespace {

const char* const kFile = "KVL/CMutex";
constexpr std::size_t kMaxNameLength = 260;
constexpr std::size_t kMaxFileNameLength = 200;

// By lock file path. Never destroyed: threads may still unlock while the program ends.
CHeldLocks<std::string>& HeldLocks() {
    static auto* table = new CHeldLocks<std::string>;
    return *table;
}

bool IsSafeNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// Creates the folder with 0700 when missing and checks that it is a real folder.
void EnsureFolder(const CSimpleString& folder, bool mustBeOwn) {
    if (mkdir(folder, 0700) != 0 && errno != EEXIST)
        throw CLockFolderException(__LINE__, ErrnoToSystemError(errno), folder, std::strerror(errno));
    struct stat st {};
    if (lstat(folder, &st) != 0)
        throw CLockFolderException(__LINE__, ErrnoToSystemError(errno), folder, std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) throw CLockFolderException(__LINE__, 267, folder, "it is not a folder");
    // The fallback lives in a shared folder: refuse one that somebody else made.
    if (mustBeOwn && (st.st_uid != geteuid() || (st.st_mode & 077) != 0))
        throw CLockFolderException(__LINE__, 5, folder,
                                   "it belongs to another user or others may use it; set MAILCONFIGDIR");
}

// The refusals told since a lock they struck last worked for a while: a thread that
// retries a lock its folder refuses tells it once, not at every try, and a folder that
// takes no new file (out of inodes or space, read-only) is one refusal for all of its lock
// files, not one line per file. A refusal is news again only once a lock it struck has
// worked for the hold time of failure episodes (CFailureEpisode) with no refusal of that
// cause in between: a folder whose old lock files work and which takes no new one is told
// once, however the two alternate. Never destroyed, as above.
struct CToldRefusals {
    std::mutex mx;
    std::map<std::string, std::int64_t> told;    // by "<reason>\n<folder>": since when a lock it struck works (-1: none)
    std::map<std::string, std::string> refused;  // the paths refused, to their refusal
    std::atomic<bool> any{false};
};

CToldRefusals& ToldRefusals() {
    static auto* told = new CToldRefusals;
    return *told;
}

std::string RefusalKey(const std::string& path, const char* reason) {
    return std::string(reason) + "\n" + path.substr(0, path.rfind('/') + 1);
}

// A refused path that locks again starts the hold of its refusal. A look at one flag
// while none was told.
void ForgetRefusals(const std::string& path) {
    CToldRefusals& told = ToldRefusals();
    if (!told.any.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(told.mx);
    auto it = told.refused.find(path);
    if (it == told.refused.end()) return;
    auto key = told.told.find(it->second);
    if (key != told.told.end() && key->second < 0) key->second = CTime::GetSteadySeconds();
    told.refused.erase(it);
    told.any.store(!told.refused.empty(), std::memory_order_relaxed);
}

// Logs why the lock file at path cannot be used (once per folder and reason, until a lock
// it refused has worked for the hold time) and raises CLockFileException.
[[noreturn]] void Refuse(int line, const std::string& path, DWORD error, const char* reason) {
    bool fresh;
    {
        CToldRefusals& told = ToldRefusals();
        std::lock_guard<std::mutex> lock(told.mx);
        std::string key = RefusalKey(path, reason);
        auto it = told.told.find(key);
        fresh = it == told.told.end() ||
                (it->second >= 0 && CTime::GetSteadySeconds() - it->second >= CFailureEpisode::GetHoldSeconds());
        told.told[key] = -1;
        std::string& was = told.refused[path];
        // The same file refused for another reason: the cause changed, and is news next time.
        if (!was.empty() && was != key) told.told.erase(was);
        was = std::move(key);
        told.any.store(true, std::memory_order_relaxed);
    }
    if (fresh) GetLogger().Error("lock file '%s' cannot be used: %s", path.c_str(), reason);
    throw CLockFileException(line, error, path.c_str(), reason);
}

}  // namespace

int CLockFolderException::Format(char* buffer, int size) const {
    return FormatText(buffer, size, "lock folder \"%s\" cannot be used: %s", m_strFolder.c_str(), m_strReason.c_str());
}

int CLockFileException::Format(char* buffer, int size) const {
    return FormatText(buffer, size, "lock file '%s' cannot be used: %s", m_strPath.c_str(), m_strReason.c_str());
}

int CLockFileException::FormatCause(char* buffer, int size) const {
    std::string folder = m_strPath.substr(0, m_strPath.rfind('/') + 1);
    return FormatText(buffer, size, "lock files in '%s' cannot be used: %s", folder.c_str(), m_strReason.c_str());
}

CSimpleString CMutex::GetLockFolder() {
    const char* config = std::getenv("MAILCONFIGDIR");
    CSimpleString folder;
    if (config != nullptr && *config != 0) {
        folder = config;
        while (folder.GetLength() > 1 && folder[folder.GetLength() - 1] == '/') folder = folder.Left(folder.GetLength() - 1);
        folder += "/locks";
    } else {
        folder.Format("/tmp/tolvane-locks-%u", static_cast<unsigned>(geteuid()));
    }
    return folder;
}

CSimpleString CMutex::LockFileName(const char* name) {
    std::string escaped;
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // A leading dot would make ".", ".." or a hidden file.
        if (IsSafeNameByte(c) && !(c == '.' && p == name)) {
            escaped += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            escaped += hex;
        }
    }
    if (escaped.empty()) escaped.push_back('%');
    escaped = ShortFileName(escaped, name, kMaxFileNameLength);
    escaped += ".lock";
    return CSimpleString(escaped.c_str());
}

CMutex::CMutex(const char* name) {
    if (name == nullptr) ThrowNullPointerException(kFile, 33);
    if (std::strlen(name) > kMaxNameLength) ThrowInvalidParameterException(kFile, 33);
    m_strName = name;
    const char* config = std::getenv("MAILCONFIGDIR");
    CSimpleString folder = GetLockFolder();
    EnsureFolder(folder, config == nullptr || *config == 0);
    m_strPath = folder + "/" + LockFileName(name);
}

bool CMutex::Lock(DWORD milliseconds) {
    const std::string path(m_strPath.GetBuffer(), m_strPath.GetLength());
    if (HeldLocks().TakeAgain(path)) return true;
    const auto start = std::chrono::steady_clock::now();
    // A fresh open file description per acquire: flock then excludes other threads of this
    // process as well as other processes. The kernel drops it when the holder dies.
    int fd;
    while ((fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600)) < 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (!IsPassingShortage(err))
            Refuse(__LINE__, path, ErrnoToSystemError(err), err == ELOOP ? "it is a symbolic link" : std::strerror(err));
        // Out of open files or memory for now: waited out like a holder, not a bad lock file.
        if (!WaitAPause(start, milliseconds)) {
            errno = err;
            return false;
        }
    }
    // Only a regular file with one name is a lock file: a FIFO, a device or a hard link
    // planted at the name is refused.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        close(fd);
        Refuse(__LINE__, path, 1,
               S_ISREG(st.st_mode) ? "it has a second name (a hard link)" : "it is not a regular file");
    }

    for (;;) {
        int rc = milliseconds == INFINITE ? flock(fd, LOCK_EX) : flock(fd, LOCK_EX | LOCK_NB);
        if (rc == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            int err = errno;
            close(fd);
            ThrowSystemException(kFile, 57, ErrnoToSystemError(err));
        }
        if (!WaitAPause(start, milliseconds)) {
            close(fd);
            errno = ETIMEDOUT;
            return false;
        }
    }
    HeldLocks().Hold(path, fd);
    ForgetRefusals(path);
    return true;
}

bool CMutex::Unlock() {
    const std::string path(m_strPath.GetBuffer(), m_strPath.GetLength());
    int fd = -1;
    if (!HeldLocks().Release(path, fd)) return false;
    if (fd < 0) return true;
    // The lock file stays: removing it would let a waiter lock a file nobody else sees.
    CFile::CloseUnlocked(fd);
    return true;
}

}  // namespace KVL
