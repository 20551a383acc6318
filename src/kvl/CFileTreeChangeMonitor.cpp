// The tree monitor on inotify: one watch per folder, new folders watched and then scanned
// (their first files may come before the watch), renames paired by their cookie.
#include "kvl/CFileTreeChangeMonitor.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace KVL {

namespace {

const char* const kFile = "KVL/CFileTreeChangeMonitor";

struct RawEvent {
    int wd;
    std::uint32_t mask;
    std::uint32_t cookie;
    const char* name;  // empty for events on the watched folder itself
};

CSimpleString Join(const CSimpleString& rel, const char* name) {
    if (rel.IsEmpty()) return CSimpleString(name);
    return rel + "/" + name;
}

bool IsBelow(const CSimpleString& path, const CSimpleString& folder) {
    return path == folder || (path.GetLength() > folder.GetLength() && path.StartsWith(folder) &&
                              path[static_cast<int>(folder.GetLength())] == '/');
}

}  // namespace

CFileTreeChangeMonitor::~CFileTreeChangeMonitor() { Close(); }

void CFileTreeChangeMonitor::OnAdded(CSimpleString) {}
void CFileTreeChangeMonitor::OnRemoved(CSimpleString) {}
void CFileTreeChangeMonitor::OnModified(CSimpleString) {}
void CFileTreeChangeMonitor::OnRenamed(CSimpleString, CSimpleString) {}

void CFileTreeChangeMonitor::OnUnknownAction(CSimpleString name, int action) {
    GetLogger().Warning("unknown action %d for file \"%s\"", action, static_cast<const char*>(name));
}

bool CFileTreeChangeMonitor::OnNotification(const CFileNotifyRecord* record) {
    // Within one batch a record repeated by its successor (or an addition followed by a
    // modification of the same file) is left to the successor.
    if (const CFileNotifyRecord* next = record->pNext) {
        bool sameKind = next->dwAction == record->dwAction ||
                        (record->dwAction == FILE_ACTION_ADDED && next->dwAction == FILE_ACTION_MODIFIED);
        if (sameKind && next->strFileName == record->strFileName) return true;
    }
    switch (record->dwAction) {
    case FILE_ACTION_ADDED: OnAdded(record->strFileName); break;
    case FILE_ACTION_REMOVED: OnRemoved(record->strFileName); break;
    case FILE_ACTION_MODIFIED: OnModified(record->strFileName); break;
    case FILE_ACTION_RENAMED_OLD_NAME: m_strPendingOldName = record->strFileName; break;
    case FILE_ACTION_RENAMED_NEW_NAME:
        OnRenamed(m_strPendingOldName, record->strFileName);
        m_strPendingOldName.Empty();
        break;
    default: OnUnknownAction(record->strFileName, static_cast<int>(record->dwAction)); break;
    }
    return true;
}

bool CFileTreeChangeMonitor::Create(const char* folder, DWORD filter, bool subtree) {
    CAutoLock lock(m_lock);
    if (m_fd >= 0 || m_pTimes != nullptr) {
        GetLogger().Error("CFileTreeChangeMonitor in %s:%d already created", kFile, __LINE__);
        return false;
    }
    if (folder == nullptr || *folder == 0) {
        GetLogger().Error("inotify_add_watch in %s:%d on \"%s\" failed, error-code: 0x%08X", kFile, __LINE__, "",
                          ErrnoToSystemError(EINVAL));
        return false;
    }
    m_dwFilter = filter;
    m_bWatchSubtree = subtree;
    m_strFolder = folder;
    while (m_strFolder.GetLength() > 1 && m_strFolder[static_cast<int>(m_strFolder.GetLength()) - 1] == '/')
        m_strFolder = m_strFolder.Left(m_strFolder.GetLength() - 1);
    const char* call = "inotify_init1";
    int error = 0;
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) {
        error = errno;
    } else {
        std::vector<CFileNotifyRecord> none;
        call = "inotify_add_watch";
        // Taken before the watch: a folder put at the path meanwhile shows as another at
        // the next poll, never the reverse.
        m_rootIdentity = CFileIdentity::Of(m_strFolder);
        error = WatchFolder(CSimpleString(), false, none);
    }
    if (error == 0) return true;
    // No watch (the folder missing or unreadable, the system's limits reached): the
    // folder's times tell of changes, and of the folder once it is there.
    StartPolling(call, error);
    return true;
}

void CFileTreeChangeMonitor::StartPolling(const char* call, int error) {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_mapWatches.clear();
    GetLogger().Warning("%s in %s:%d on \"%s\" failed, error-code: 0x%08X; polling its file times instead", call,
                        kFile, __LINE__, static_cast<const char*>(m_strFolder), ErrnoToSystemError(error));
    // The entries' times count only where changes of content are asked for: a spool folder's
    // account folders change with every mail, which is no change of the accounts.
    const DWORD content = FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                          FILE_NOTIFY_CHANGE_SECURITY | FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_LAST_ACCESS;
    m_pTimes = std::make_unique<CFolderTimes>(
        m_strFolder, nullptr, (m_dwFilter & content) ? CFolderTimes::EEntries::Times : CFolderTimes::EEntries::Names);
}

void CFileTreeChangeMonitor::WatchAnew() {
    // The old folder's watches and queued changes are of no more use: a fresh descriptor.
    if (m_fd >= 0) close(m_fd);
    m_mapWatches.clear();
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) {
        StartPolling("inotify_init1", errno);
        return;
    }
    m_rootIdentity = CFileIdentity::Of(m_strFolder);
    std::vector<CFileNotifyRecord> none;
    if (int error = WatchFolder(CSimpleString(), false, none)) {
        StartPolling("inotify_add_watch", error);
        return;
    }
    for (const CSimpleString& subtree : m_setSubtrees) WatchFolder(subtree, false, none);
}

void CFileTreeChangeMonitor::Close() {
    CAutoLock lock(m_lock);
    if (m_fd >= 0 && close(m_fd) != 0)
        GetLogger().Error("close in %s:%d failed, error-code: 0x%08X", kFile, __LINE__, ErrnoToSystemError(errno));
    m_fd = -1;
    m_mapWatches.clear();
    m_setSubtrees.clear();
    m_rootIdentity = CFileIdentity();
    m_pTimes.reset();
    m_bLimitWarned = false;
}

bool CFileTreeChangeMonitor::WatchSubtree(const CSimpleString& rel) {
    CAutoLock lock(m_lock);
    if (m_fd < 0 || rel.IsEmpty()) return false;
    if (!m_setSubtrees.insert(rel).second) return true;
    std::vector<CFileNotifyRecord> none;
    int error = WatchFolder(rel, false, none);
    if (error == 0) return true;
    m_setSubtrees.erase(rel);
    ForgetFolder(rel);
    if (error != ENOENT && error != ENOTDIR) WarnWatchLimit(FullPath(rel), error);
    return false;
}

void CFileTreeChangeMonitor::ForgetSubtree(const CSimpleString& rel) {
    CAutoLock lock(m_lock);
    if (m_fd < 0 || rel.IsEmpty() || m_setSubtrees.erase(rel) == 0) return;
    ForgetFolder(rel);
}

bool CFileTreeChangeMonitor::IsDeep(const CSimpleString& rel) const {
    if (m_bWatchSubtree) return true;
    if (m_setSubtrees.empty() || rel.IsEmpty()) return false;
    const char* text = rel;
    for (unsigned i = 1; i <= rel.GetLength(); ++i) {
        if (i < rel.GetLength() && text[i] != '/') continue;
        if (m_setSubtrees.count(rel.Left(i)) != 0) return true;
    }
    return false;
}

void CFileTreeChangeMonitor::WarnWatchLimit(const CSimpleString& full, int error) {
    if (m_bLimitWarned) return;
    m_bLimitWarned = true;
    GetLogger().Warning("inotify_add_watch in %s:%d on \"%s\" failed, error-code: 0x%08X; changes below it are not "
                        "seen (told once)",
                        kFile, __LINE__, static_cast<const char*>(full), ErrnoToSystemError(error));
}

CSimpleString CFileTreeChangeMonitor::FullPath(const CSimpleString& rel) const {
    if (rel.IsEmpty()) return m_strFolder;
    if (m_strFolder == "/") return "/" + rel;
    return m_strFolder + "/" + rel;
}

bool CFileTreeChangeMonitor::Wants(bool isDir) const {
    return (m_dwFilter & (isDir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)) != 0;
}

int CFileTreeChangeMonitor::WatchFolder(const CSimpleString& rel, bool report,
                                        std::vector<CFileNotifyRecord>& records) {
    // Folder events are always needed to follow the tree, whatever the filter reports. A
    // link at the watched folder's own path is followed (a spool kept on another disk);
    // links below it are not.
    std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;
    if (!rel.IsEmpty()) mask |= IN_DONT_FOLLOW;
    if (m_dwFilter & (FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE)) mask |= IN_MODIFY;
    if (m_dwFilter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY | FILE_NOTIFY_CHANGE_CREATION))
        mask |= IN_ATTRIB;
    if (m_dwFilter & FILE_NOTIFY_CHANGE_LAST_ACCESS) mask |= IN_ACCESS;

    CSimpleString full = FullPath(rel);
    int wd = inotify_add_watch(m_fd, full, mask);
    if (wd < 0) {
        int error = errno;
        // A folder that vanished again before its watch was set needs no report; the
        // watched folder's own failure is told by the caller.
        if (!rel.IsEmpty() && error != ENOENT && error != ENOTDIR) WarnWatchLimit(full, error);
        return error;
    }
    m_mapWatches[wd] = rel;
    if (!IsDeep(rel)) return 0;

    DIR* dir = opendir(full);
    if (dir == nullptr) return 0;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        CSimpleString child = Join(rel, entry->d_name);
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir = lstat(FullPath(child), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (report && Wants(isDir)) records.push_back({nullptr, FILE_ACTION_ADDED, child});
        if (isDir) WatchFolder(child, report, records);
    }
    closedir(dir);
    return 0;
}

void CFileTreeChangeMonitor::ForgetFolder(const CSimpleString& rel) {
    for (auto it = m_mapWatches.begin(); it != m_mapWatches.end();) {
        if (IsBelow(it->second, rel)) {
            inotify_rm_watch(m_fd, it->first);
            it = m_mapWatches.erase(it);
        } else {
            ++it;
        }
    }
}

void CFileTreeChangeMonitor::RenameFolder(const CSimpleString& oldRel, const CSimpleString& newRel) {
    for (auto& watch : m_mapWatches) {
        if (IsBelow(watch.second, oldRel)) watch.second = newRel + watch.second.Mid(oldRel.GetLength());
    }
}

int CFileTreeChangeMonitor::ReadEvents(std::vector<char>& events) {
    char buffer[65536] __attribute__((aligned(__alignof__(inotify_event))));
    int retries = 0;
    for (;;) {
        ssize_t n = read(m_fd, buffer, sizeof(buffer));
        if (n > 0) {
            events.insert(events.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The second half of a rename is queued right after the first; give it the
            // chance to arrive so the pair stays together.
            if (!events.empty() && retries < 3) {
                std::size_t offset = 0, last = 0;
                while (offset < events.size()) {
                    last = offset;
                    offset += sizeof(inotify_event) + reinterpret_cast<const inotify_event*>(&events[offset])->len;
                }
                if (reinterpret_cast<const inotify_event*>(&events[last])->mask & IN_MOVED_FROM) {
                    ++retries;
                    sched_yield();
                    continue;
                }
            }
            return 0;
        }
        return n < 0 ? errno : EIO;
    }
}

void CFileTreeChangeMonitor::Translate(const std::vector<char>& events, std::vector<CFileNotifyRecord>& records,
                                       bool& overflow, bool& rootLost) {
    std::vector<RawEvent> raw;
    for (std::size_t offset = 0; offset + sizeof(inotify_event) <= events.size();) {
        const inotify_event* e = reinterpret_cast<const inotify_event*>(&events[offset]);
        raw.push_back({e->wd, e->mask, e->cookie, e->len ? e->name : ""});
        offset += sizeof(inotify_event) + e->len;
    }
    std::vector<bool> consumed(raw.size(), false);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const RawEvent& e = raw[i];
        if (consumed[i]) continue;
        if (e.mask & IN_Q_OVERFLOW) {
            overflow = true;
            continue;
        }
        if (e.mask & IN_IGNORED) {
            auto gone = m_mapWatches.find(e.wd);
            if (gone != m_mapWatches.end() && gone->second.IsEmpty()) rootLost = true;
            if (gone != m_mapWatches.end()) m_mapWatches.erase(gone);
            continue;
        }
        auto watch = m_mapWatches.find(e.wd);
        if (watch == m_mapWatches.end() || *e.name == 0) continue;
        CSimpleString rel = Join(watch->second, e.name);
        bool isDir = (e.mask & IN_ISDIR) != 0;
        bool wanted = Wants(isDir);

        if (e.mask & IN_CREATE) {
            if (wanted) records.push_back({nullptr, FILE_ACTION_ADDED, rel});
            if (isDir && IsDeep(watch->second)) WatchFolder(rel, true, records);
        } else if (e.mask & IN_DELETE) {
            if (wanted) records.push_back({nullptr, FILE_ACTION_REMOVED, rel});
        } else if (e.mask & IN_MOVED_FROM) {
            std::size_t j = i + 1;
            while (j < raw.size() && !((raw[j].mask & IN_MOVED_TO) && raw[j].cookie == e.cookie)) ++j;
            auto target = j < raw.size() ? m_mapWatches.find(raw[j].wd) : m_mapWatches.end();
            if (target != m_mapWatches.end()) {
                consumed[j] = true;
                CSimpleString newRel = Join(target->second, raw[j].name);
                if (wanted) {
                    records.push_back({nullptr, FILE_ACTION_RENAMED_OLD_NAME, rel});
                    records.push_back({nullptr, FILE_ACTION_RENAMED_NEW_NAME, newRel});
                }
                if (isDir) RenameFolder(rel, newRel);
            } else {
                // Moved out of the watched tree.
                if (wanted) records.push_back({nullptr, FILE_ACTION_REMOVED, rel});
                if (isDir) ForgetFolder(rel);
            }
        } else if (e.mask & IN_MOVED_TO) {
            // Moved in from outside the watched tree.
            if (wanted) records.push_back({nullptr, FILE_ACTION_ADDED, rel});
            if (isDir && IsDeep(watch->second)) WatchFolder(rel, true, records);
        } else if (e.mask & (IN_MODIFY | IN_ATTRIB | IN_ACCESS)) {
            if (!isDir || (m_dwFilter & FILE_NOTIFY_CHANGE_DIR_NAME))
                records.push_back({nullptr, FILE_ACTION_MODIFIED, rel});
        }
    }
}

bool CFileTreeChangeMonitor::Poll() {
    CAutoLock lock(m_lock);
    if (m_pTimes != nullptr) return m_pTimes->Changed();
    if (m_fd < 0) return false;  // never created, or its creation failed (told then)
    // Another folder at the path (a link there set elsewhere, the folder renamed away and
    // another put in its place, a disk mounted over it) is watched from now on: one stat a
    // poll, as no event tells of it.
    if (!(CFileIdentity::Of(m_strFolder) == m_rootIdentity)) {
        WatchAnew();
        return true;
    }
    std::vector<char> events;
    if (int error = ReadEvents(events)) {
        // What was queued is lost: report a change and look at the times from now on.
        StartPolling("read", error);
        return true;
    }
    if (events.empty()) return false;

    std::vector<CFileNotifyRecord> records;
    bool overflow = false, rootLost = false;
    Translate(events, records, overflow, rootLost);
    for (std::size_t k = 0; k + 1 < records.size(); ++k) records[k].pNext = &records[k + 1];

    bool result = false;
    for (const CFileNotifyRecord& record : records) result = OnNotification(&record) || result;
    std::vector<CFileNotifyRecord> none;
    if (overflow) {
        // Changes were lost: report "changed" and watch any folder whose creation was lost.
        GetLogger().Error("inotify in %s:%d indicated insufficient buffer for the change queue", kFile, __LINE__);
        WatchFolder(CSimpleString(), false, none);
        for (const CSimpleString& subtree : m_setSubtrees) WatchFolder(subtree, false, none);
        result = true;
    }
    if (rootLost) {
        // The watched folder went (removed, its disk unmounted): a folder at its path again
        // is watched (with the subtrees chosen), or the path's times are looked at.
        WatchAnew();
        result = true;
    }
    return result;
}

}  // namespace KVL
