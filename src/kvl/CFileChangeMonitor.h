// Watches one folder (not its sub-folders) for files created, removed, renamed or written,
// and only tells that something changed. The owner polls it from its run loop.
#pragma once

namespace KVL {

class CFileChangeMonitor {
public:
    // A folder that cannot be watched is logged; the monitor then never reports a change.
    explicit CFileChangeMonitor(const char* folder);
    ~CFileChangeMonitor();
    CFileChangeMonitor(const CFileChangeMonitor&) = delete;
    CFileChangeMonitor& operator=(const CFileChangeMonitor&) = delete;

    // Non-blocking: true when something changed since the last call. A failing watch
    // reports one change, is closed and stays silent from then on.
    bool HasChanged();
    bool IsWatching() const { return m_fd >= 0; }

private:
    void CloseWatch();

    int m_fd;  // inotify descriptor; -1 when nothing is watched
};

}  // namespace KVL
