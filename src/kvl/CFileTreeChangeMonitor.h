// Watches a folder and its whole subtree and hands one record per changed file to virtual
// handlers; a derived class decides which changes matter. The owner polls it.
#pragma once
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "kvl/CFolderTimes.h"
#include "kvl/CSimpleString.h"
#include "kvl/ISyncObject.h"
#include "kvl/Types.h"

namespace KVL {

// Kinds of change a tree monitor can watch (combine with |).
constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;   // files created, removed, renamed
constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;    // folders created, removed, renamed
constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;  // mode, owner, times set
constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x008;        // written
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;  // written
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x020; // read
constexpr DWORD FILE_NOTIFY_CHANGE_CREATION = 0x040;    // times set
constexpr DWORD FILE_NOTIFY_CHANGE_SECURITY = 0x100;    // mode, owner

// Actions of a change record.
constexpr DWORD FILE_ACTION_ADDED = 1;
constexpr DWORD FILE_ACTION_REMOVED = 2;
constexpr DWORD FILE_ACTION_MODIFIED = 3;
constexpr DWORD FILE_ACTION_RENAMED_OLD_NAME = 4;
constexpr DWORD FILE_ACTION_RENAMED_NEW_NAME = 5;

// One change of one batch. The name is relative to the watched folder with "/" between
// its components ("account/password").
struct CFileNotifyRecord {
    const CFileNotifyRecord* pNext = nullptr;  // the next record of the same batch
    DWORD dwAction = 0;
    CSimpleString strFileName;
};

class CFileTreeChangeMonitor {
public:
    CFileTreeChangeMonitor() = default;
    virtual ~CFileTreeChangeMonitor();
    CFileTreeChangeMonitor(const CFileTreeChangeMonitor&) = delete;
    CFileTreeChangeMonitor& operator=(const CFileTreeChangeMonitor&) = delete;

    // Starts watching folder and, with subtree, every folder below it for the kinds of
    // change in filter. A symbolic link at folder itself is followed; links below it are
    // not. False (logged) when it is already created or no folder is named. When no watch
    // can be set (the folder missing or unreadable, the system's limits reached), the
    // monitor warns once and compares the folder's times at each poll instead (true,
    // IsPolling); so too when a read of the changes fails later, or the folder's own watch
    // ends (the folder removed) and none can be set again. When another folder comes to
    // stand at the path (a link there set elsewhere, the folder renamed away and another
    // put in its place), the next poll reports a change and watches that one.
    bool Create(const char* folder, DWORD filter, bool subtree = true);
    // Watches the folder rel (relative to the watched folder) and every folder below it
    // as well, for a monitor created without subtree; ForgetSubtree stops that. False
    // (warned once per monitor) when the system grants no more watches.
    bool WatchSubtree(const CSimpleString& rel);
    void ForgetSubtree(const CSimpleString& rel);
    // Non-blocking: hands every queued change to OnNotification and returns true when one
    // of them mattered, or when changes were lost because the queue overflowed. While
    // polling: true when the folder's times changed (no handler runs). False, and nothing
    // logged, on a monitor that is not created.
    bool Poll();
    // Stops watching; the monitor can be created again.
    void Close();
    bool IsCreated() const { return m_fd >= 0; }
    bool IsPolling() const { return m_pTimes != nullptr; }

protected:
    // The lock every operation holds (recursive): a derived class that decides what to
    // watch from other state takes it around the decision and the change.
    CCriticalSection& GetLock() { return m_lock; }

    virtual void OnAdded(CSimpleString name);
    virtual void OnRemoved(CSimpleString name);
    virtual void OnModified(CSimpleString name);
    virtual void OnRenamed(CSimpleString oldName, CSimpleString newName);
    virtual void OnUnknownAction(CSimpleString name, int action);
    // Suppresses a record repeated by its successor and calls the handlers; true when the
    // record counts as a change.
    virtual bool OnNotification(const CFileNotifyRecord* record);

private:
    // Watches folder rel (relative to the root) and the folders below it. With report set
    // the entries found are recorded as added: they may have appeared before the watch.
    // 0, or the errno of the folder's own watch.
    int WatchFolder(const CSimpleString& rel, bool report, std::vector<CFileNotifyRecord>& records);
    void ForgetFolder(const CSimpleString& rel);
    void RenameFolder(const CSimpleString& oldRel, const CSimpleString& newRel);
    // rootLost: the watch of the folder itself ended (the folder removed or unmounted).
    void Translate(const std::vector<char>& events, std::vector<CFileNotifyRecord>& records, bool& overflow,
                   bool& rootLost);
    // 0, or the errno of a failed read.
    int ReadEvents(std::vector<char>& events);
    // Gives up the watches and compares the folder's times from now on; warns once.
    void StartPolling(const char* call, int error);
    // Gives up the watches and sets them again on whatever folder stands at the path now
    // (with the subtrees chosen), or polls when none can be set.
    void WatchAnew();
    CSimpleString FullPath(const CSimpleString& rel) const;
    bool Wants(bool isDir) const;
    // Whether the folders below rel are watched too.
    bool IsDeep(const CSimpleString& rel) const;
    void WarnWatchLimit(const CSimpleString& full, int error);

    DWORD m_dwFilter = 0;
    bool m_bWatchSubtree = false;
    int m_fd = -1;  // inotify descriptor; -1 when not created
    CSimpleString m_strFolder;
    CFileIdentity m_rootIdentity;               // of the folder watched at m_strFolder
    std::map<int, CSimpleString> m_mapWatches;  // watch descriptor -> folder relative to the root
    std::set<CSimpleString> m_setSubtrees;      // folders watched with all below them
    std::unique_ptr<CFolderTimes> m_pTimes;     // while polling
    bool m_bLimitWarned = false;
    CCriticalSection m_lock;
    CSimpleString m_strPendingOldName;  // an old name waiting for its new name
};

}  // namespace KVL
