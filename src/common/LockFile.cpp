// The services' pid file.
#include "common/LockFile.h"

#include <cstdio>
#include <cstdlib>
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
        Open(path, typeText | modeCreate | modeReadWrite | shareDenyWrite | modeTruncate | modeRegularOnly, 0600);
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
