// A named mutex that serialises processes (and threads) by name: one lock file per name
// in the lock folder, taken with flock on a fresh descriptor per acquire.
#pragma once
#include <string>

#include "kvl/CException.h"
#include "kvl/CSimpleString.h"
#include "kvl/ISyncObject.h"

namespace KVL {

// The lock folder cannot be used: not a folder, not creatable, or the shared fallback
// belongs to another user or is open to others. The program entry turns it into an error
// message and a non-zero exit, not a crash.
class CLockFolderException : public CSystemException {
public:
    CLockFolderException(int line, DWORD error, const char* folder, const char* reason)
        : CSystemException("KVL/CMutex", line, error), m_strFolder(folder), m_strReason(reason) {}
    int Format(char* buffer, int size) const override;

private:
    std::string m_strFolder;
    std::string m_strReason;
};

// A lock file cannot be used: a symbolic or hard link, a FIFO, a folder or a name that
// cannot be opened stands at its path. Logged with its path where it is raised.
class CLockFileException : public CSystemException {
public:
    CLockFileException(int line, DWORD error, const char* path, const char* reason)
        : CSystemException("KVL/CMutex", line, error), m_strPath(path), m_strReason(reason) {}
    int Format(char* buffer, int size) const override;
    // The folder and the reason, not the file: a folder that takes no new file strikes
    // every lock file, and is one cause.
    int FormatCause(char* buffer, int size) const;

private:
    std::string m_strPath;
    std::string m_strReason;
};

class CMutex : public ISyncObject {
public:
    // Names longer than 260 characters raise CInvalidParameterException; the lock folder is
    // created (0700) when missing, a failure raises CLockFolderException.
    explicit CMutex(const char* name);
    ~CMutex() override = default;
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    // True when taken within ms (a lock file that is a link or not a regular file is
    // logged with its path and raises CLockFileException); INFINITE waits without limit. A thread that holds the
    // name already takes it again and must unlock as often. A lock whose holder died is free.
    // False with errno ETIMEDOUT when another holder kept it, or the shortage of
    // descriptors or memory that lasted the whole wait.
    bool Lock(DWORD milliseconds) override;
    bool Lock() override { return Lock(INFINITE); }
    // False when the calling thread does not hold the name.
    bool Unlock() override;

    const CSimpleString& GetName() const { return m_strName; }
    const CSimpleString& GetLockFilePath() const { return m_strPath; }

    // "$MAILCONFIGDIR/locks", or "/tmp/tolvane-locks-<uid>" when MAILCONFIGDIR is not set.
    static CSimpleString GetLockFolder();
    // The lock file name of a mutex name: safe bytes kept, others as %XX, a hash when long.
    static CSimpleString LockFileName(const char* name);

private:
    CSimpleString m_strName;
    CSimpleString m_strPath;
};

}  // namespace KVL
