// Watches one folder (not its sub-folders) for files created, removed, renamed or written,
// and only tells that something changed. The owner polls it from its run loop. Where the
// system grants no watch (its limits reached), it compares the file times at each poll.
#pragma once
#include <memory>

#include "kvl/CFolderTimes.h"
#include "kvl/CSimpleString.h"

namespace KVL {

class CFileChangeMonitor {
public:
    // suffix: only changes of names ending in it count (null: every name), so that files
    // the owner writes beside the ones it waits for wake nobody. A symbolic link at folder
    // is followed. A folder that cannot be watched (missing, unreadable, the system's limits
    // reached) is told once, as a warning, and polled from then on. changedAtStart: the
    // first call tells a change, for an owner that read the folder before the watch began
    // and would miss a change made in between.
    explicit CFileChangeMonitor(const char* folder, const char* suffix = nullptr, bool changedAtStart = false);
    ~CFileChangeMonitor();
    CFileChangeMonitor(const CFileChangeMonitor&) = delete;
    CFileChangeMonitor& operator=(const CFileChangeMonitor&) = delete;

    // Non-blocking: true when something changed since the last call. A watch that fails
    // later, or ends with its folder and cannot be set again, reports one change and the
    // monitor polls from then on. Another folder come to stand at the path (a link there
    // set elsewhere, the folder renamed away and another put in its place) is one change,
    // and that folder is watched from then on.
    bool HasChanged();
    // True while the system watches the folder; false while the monitor polls.
    bool IsWatching() const { return m_fd >= 0; }

private:
    // HasChanged without the change told at the start.
    bool Look();
    // Watches the folder at the path now, or polls its times when it cannot.
    void Watch();
    void CloseWatch();
    void StartPolling(const char* call, int error);
    bool Counts(const char* name) const;

    int m_fd;  // inotify descriptor; -1 when nothing is watched
    CSimpleString m_strFolder;
    CFileIdentity m_identity;  // of the folder watched
    CSimpleString m_strSuffix;
    std::unique_ptr<CFolderTimes> m_pTimes;  // while polling
    bool m_bChangeToTell;                    // changedAtStart, until the first call
};

}  // namespace KVL
