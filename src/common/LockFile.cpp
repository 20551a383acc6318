// The services' pid file.
#include "common/LockFile.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Defaults.h"

CLockFile::~CLockFile() {
    if (m_bCreated) {
        // Removed while still locked, so a starting copy never sees a stale file vanish.
        try {
            KVL::CFile::Delete(m_strPath);
        } catch (const KVL::CException&) {
        }
        try {
            Close();
        } catch (const KVL::CException&) {
        }
    }
}

bool CLockFile::Create() {
    const char* folder = std::getenv(Defaults::kConfigDirVariable);
    if (folder == nullptr) return false;
    KVL::CString name;
    name.Format("%s.pid", m_strServiceName.GetBuffer());
    return Create(KVL::CFile::CombinePath(name, folder));
}

bool CLockFile::Create(const char* path) {
    m_strTried = path;
    m_strFailure.Empty();
    try {
        // An older run's longer pid must not leave digits behind: the file is emptied
        // once the lock is held.
        // A copy that is stopping removes its file and then lets go of the lock: a lock
        // taken in between is on a file no longer at the name, and is taken again.
        for (int attempt = 0;; ++attempt) {
            Open(path, typeText | modeCreate | modeReadWrite | shareDenyWrite | modeTruncate | modeRegularOnly, 0600);
            struct stat held {}, named {};
            if (::fstat(GetHandle(), &held) == 0 && ::lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino)
                break;
            Close();
            if (attempt == 10) {
                m_strFailure = "it is removed and made again as it is taken";
                return false;
            }
        }
        char text[32];
        int n = std::snprintf(text, sizeof text, "%d", static_cast<int>(::getpid()));
        Write(text, n);
    } catch (const KVL::CFileException& e) {
        // A sharing violation: another running copy holds the file locked.
        m_strFailure = e.GetSysError() == 32 ? "another copy of the program holds it"
                                              : KVL::CFile::RefusalReason(e.GetLibError());
        if (IsOpen()) {
            try {
                Close();
            } catch (const KVL::CException&) {
            }
        }
        return false;
    }
    m_bCreated = true;
    return true;
}
