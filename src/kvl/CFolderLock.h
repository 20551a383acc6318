// Locks on a folder or a file itself (flock on it), for data that programs of several
// configurations share: every process that reaches it excludes the others, whatever lock
// folder (MAILCONFIGDIR) it runs with.
#pragma once
#include "kvl/CSimpleString.h"
#include "kvl/ISyncObject.h"

namespace KVL {

class CPathLock : public ISyncObject {
public:
    ~CPathLock() override = default;
    CPathLock(const CPathLock&) = delete;
    CPathLock& operator=(const CPathLock&) = delete;

    // True when held within ms; INFINITE waits without limit. A thread that holds the folder
    // or file takes it again at once (through any lock of it) and must unlock as often; a
    // lock whose holder died is free. Held means the path still names what was locked: one
    // renamed away, replaced or removed while waited for is let go and the name looked up
    // again. False with errno ETIMEDOUT after ms, or with the errno of a shortage of open
    // files or memory that lasted the wait (at most kShortageWait when ms is INFINITE);
    // the kinds say what else.
    bool Lock(DWORD milliseconds) override;
    bool Lock() override { return Lock(INFINITE); }
    // Releases what the calling thread's last Lock of this path took; false when it holds
    // nothing through this path.
    bool Unlock() override;

    const CSimpleString& GetPath() const { return m_strPath; }

protected:
    enum class EKind { folder, file };
    CPathLock(const char* path, EKind kind);

private:
    CSimpleString m_strPath;
    EKind m_kind;
};

// The lock of a folder (an account's mailbox, a list folder). Nothing is put into the
// folder, so no name can be planted in the lock's place. Lock is false with errno ENOENT or
// ENOTDIR when no folder is at the path (nothing to guard); a symbolic link at the path, or
// a folder that cannot be opened or locked, is logged with its path and raises
// CFileException.
class CFolderLock : public CPathLock {
public:
    explicit CFolderLock(const char* folder) : CPathLock(folder, EKind::folder) {}
};

// The lock of one file that its writers replace whole (written aside and renamed over it,
// the last step under the lock), such as a record: it excludes only the writers of that
// file. An empty file (0600) is made when none is there. Lock is false with the reason in
// errno when a link (ELOOP), a folder (EISDIR), a FIFO or device (EINVAL), a file with a
// second name (EMLINK) is at the path or none can be made there; a file that cannot be locked is logged and raises CFileException.
class CFileLock : public CPathLock {
public:
    explicit CFileLock(const char* file) : CPathLock(file, EKind::file) {}
};

}  // namespace KVL
