// Adding mail files to an account's mailbox under the account lock.
#include "common/AccountMailbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace {

// Longest lock name a named mutex takes, less one.
constexpr unsigned kMutexNameLength = 259;

// The UID of a hidden mail file name "<digits>.eml.tmp", else 0.
unsigned HiddenMailUID(const char* name) {
    static const char kSuffix[] = ".eml.tmp";
    std::size_t digits = std::strspn(name, "0123456789");
    if (digits == 0 || digits > 9 || std::strcmp(name + digits, kSuffix) != 0) return 0;
    return static_cast<unsigned>(std::strtoul(name, nullptr, 10));
}

// A hidden mail file written before its UID is known, "<pid>-<n>.eml.tmp": one shown to a
// program that may run long, which the account lock is not held for.
bool IsUnnumberedHidden(const char* name) {
    static const char kSuffix[] = ".eml.tmp";
    std::size_t pid = std::strspn(name, "0123456789");
    if (pid == 0 || name[pid] != '-') return false;
    std::size_t count = std::strspn(name + pid + 1, "0123456789");
    return count > 0 && std::strcmp(name + pid + 1 + count, kSuffix) == 0;
}

std::atomic<unsigned> g_unnumbered{0};

bool SyncFile(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    errno = err;
    return synced;
}

}  // namespace

KVL::CString MakeMutexName(const char* path) {
    KVL::CString name = path ? path : "";
    if (name.GetLength() > kMutexNameLength) name = name.Right(kMutexNameLength);
    return name.Replace("\\", "/");
}

void SetNextUID(KVL::CConfigFile& config, const char* text) { config.SetString("NextUID", text); }

KVL::CString CAccountMailbox::MailFileName(unsigned uid) {
    KVL::CString name;
    name.Format("%u.eml", uid);
    return name;
}

CAccountMailbox::CAccountMailbox(const char* folder)
    : m_strFolder(folder), m_lock(folder), m_bLocked(false), m_bGone(false), m_nError(0) {
    m_strConfigPath = KVL::CFile::CombinePath("config", m_strFolder);
}

CAccountMailbox::~CAccountMailbox() { Close(); }

bool CAccountMailbox::Open(KVL::DWORD milliseconds) {
    if (!m_bLocked) {
        m_bLocked = m_lock.Lock(milliseconds);
        if (!m_bLocked) {
            m_nError = errno != 0 ? errno : EIO;
            m_bGone = m_nError == ENOENT;
            return false;
        }
        m_bGone = false;
    }
    errno = 0;
    if (!m_config.Load(m_strConfigPath)) {
        m_nError = errno != 0 ? errno : ENOENT;
        Close();
        return false;
    }
    return true;
}

void CAccountMailbox::Close() {
    if (m_bLocked) m_lock.Unlock();
    m_bLocked = false;
}

unsigned CAccountMailbox::FirstFreeUID(unsigned uid) const {
    for (;; ++uid) {
        if (uid == 0) continue;  // 0 is no UID
        struct stat st {};
        KVL::CString path = KVL::CFile::CombinePath(MailFileName(uid), m_strFolder);
        if (::lstat(path, &st) != 0 && errno == ENOENT) return uid;
    }
}

bool CAccountMailbox::WriteHidden(const char* hidden, const Writer& write) {
    KVL::CFile file;
    try {
        // A leftover of a delivery that crashed is cleared first; we hold the account lock.
        file.Open(hidden, KVL::CFile::typeBinary | KVL::CFile::modeFresh | KVL::CFile::modeWrite |
                              KVL::CFile::shareExclusive,
                  0600);
        if (!write(file)) {
            m_nError = errno != 0 ? errno : EIO;
            file.Close();
            ::unlink(hidden);
            return false;
        }
        file.Sync();
        file.Close();
    } catch (const KVL::CFileException& e) {
        m_nError = e.GetLibError() > 0 ? e.GetLibError() : EIO;
        ::unlink(hidden);
        return false;
    }
    return true;
}

bool CAccountMailbox::SaveNextUID(unsigned next) {
    KVL::CString text;
    text.Format("%u", next);
    SetNextUID(m_config, text);
    errno = 0;
    try {
        if (m_config.Save()) return true;
        m_nError = errno != 0 ? errno : EIO;
    } catch (const KVL::CFileException& e) {
        m_nError = e.GetLibError() > 0 ? e.GetLibError() : EIO;
    }
    KVL::GetLogger().Error("could not save \"%s\" (error=%s)", m_strConfigPath.GetBuffer(),
                           KVL::DescribeErrno(m_nError).c_str());
    return false;
}

bool CAccountMailbox::AddMail(const Writer& write, const BeforeVisible& beforeVisible, unsigned& uid,
                              KVL::CString& path) {
    if (!m_bLocked) {
        m_nError = EINVAL;
        return false;
    }
    // Order of writes: the mail is complete and on disk under its hidden name, then
    // NextUID is moved past its UID and saved, and only then does the rename show it. A
    // crash at any point leaves at most a gap in the UIDs, never a UID given out twice
    // (a lagging NextUID and a deleted newest mail would give its UID again).
    KVL::CString hidden;
    if (beforeVisible) {
        // The program shown the mail may run for minutes: the lock is let go meanwhile, so
        // that other writers and readers of the account go on, and taken again for the UID.
        // The file is made under it: a removal of the account takes it along.
        hidden.Format("%s/%ld-%u.eml.tmp", m_strFolder.GetBuffer(), static_cast<long>(::getpid()),
                      g_unnumbered.fetch_add(1));
        errno = 0;
        bool written = WriteHidden(hidden, write);
        Close();
        if (!written) return false;
        if (!beforeVisible(hidden)) {
            ::unlink(hidden);
            m_nError = ECANCELED;
            return false;
        }
        // An account removed meanwhile took the file along: the lock finds it gone.
        if (!Open()) {
            ::unlink(hidden);
            return false;
        }
        // A program shown the file may have rewritten it; what becomes visible must be on disk.
        if (!SyncFile(hidden)) {
            m_nError = errno;
            ::unlink(hidden);
            return false;
        }
    }
    uid = FirstFreeUID(static_cast<unsigned>(std::strtoul(m_config.GetString("NextUID", "1"), nullptr, 10)));
    path = KVL::CFile::CombinePath(MailFileName(uid), m_strFolder);
    if (!beforeVisible) {
        hidden = path + ".tmp";
        errno = 0;
        if (!WriteHidden(hidden, write)) return false;
    }
    for (;;) {
        if (!SaveNextUID(uid + 1)) {
            ::unlink(hidden);
            return false;
        }
        if (KVL::CFile::RenameNoReplace(hidden, path)) break;
        if (errno != EEXIST) {
            m_nError = errno;
            ::unlink(hidden);
            return false;
        }
        // Someone who does not take the account lock took the name meanwhile.
        uid = FirstFreeUID(uid + 1);
        path = KVL::CFile::CombinePath(MailFileName(uid), m_strFolder);
    }
    KVL::CDirectory::Sync(m_strFolder);
    return true;
}

std::vector<KVL::CString> CAccountMailbox::RemoveStaleHidden(int minAgeSeconds) {
    std::vector<KVL::CString> removed;
    if (!m_bLocked) return removed;
    // Held under the account lock, so no add that takes it is half done: below NextUID a
    // hidden file can only be left over. The age spares a writer that does not lock, and
    // an add whose unnumbered file is shown to a program without the lock.
    unsigned next = static_cast<unsigned>(std::strtoul(m_config.GetString("NextUID", "1"), nullptr, 10));
    DIR* dir = ::opendir(m_strFolder);
    if (dir == nullptr) return removed;
    std::time_t oldest = std::time(nullptr) - minAgeSeconds;
    while (const dirent* entry = ::readdir(dir)) {
        unsigned uid = HiddenMailUID(entry->d_name);
        if ((uid == 0 || uid >= next) && !IsUnnumberedHidden(entry->d_name)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_mtime > oldest)
            continue;
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) removed.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return removed;
}
