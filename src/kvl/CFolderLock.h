// A lock on a folder itself (flock on the folder), for data that programs of several
// configurations share: every process that reaches the folder excludes the others, whatever
// lock folder (MAILCONFIGDIR) it runs with. Nothing is put into the folder, so no name can
// be planted in the lock's place.
#pragma once
#include "kvl/CSimpleString.h"
#include "kvl/ISyncObject.h"

namespace KVL {

class CFolderLock : public ISyncObject {
public:
    explicit CFolderLock(const char* folder);
    ~CFolderLock() override = default;
    CFolderLock(const CFolderLock&) = delete;
    CFolderLock& operator=(const CFolderLock&) = delete;

    // True when held within ms; INFINITE waits without limit. A thread that holds the folder
    // takes it again at once (through any lock of that folder) and must unlock as often; a
    // lock whose holder died is free. Held means the path still names the folder locked: a
    // folder renamed away or removed while waited for is let go and the name looked up again.
    // False with errno ETIMEDOUT after ms, and ENOENT or ENOTDIR when no folder is at the path
    // (nothing to guard). A symbolic link at the path, or a folder that cannot be opened or
    // locked, is logged with its path and raises CFileException.
    bool Lock(DWORD milliseconds) override;
    bool Lock() override { return Lock(INFINITE); }
    // Releases what the calling thread's last Lock of this path took; false when it holds
    // nothing through this path.
    bool Unlock() override;

    const CSimpleString& GetPath() const { return m_strPath; }

private:
    CSimpleString m_strPath;
};

}  // namespace KVL
