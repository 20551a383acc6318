// The folder monitor on inotify: a non-blocking read drains whatever events are queued.
#include "kvl/CFileChangeMonitor.h"

#include <utility>

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace KVL {

namespace {
const char* const kFile = "KVL/CFileChangeMonitor";
// A symbolic link at the folder's path is followed: a configuration or queue folder may be
// kept elsewhere through one.
const unsigned kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_DELETE_SELF |
                       IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
}  // namespace

CFileChangeMonitor::CFileChangeMonitor(const char* folder, const char* suffix, bool changedAtStart)
    : m_fd(-1), m_strFolder(folder ? folder : ""), m_strSuffix(suffix ? suffix : ""), m_bChangeToTell(changedAtStart) {
    if (folder == nullptr) {
        StartPolling("inotify_add_watch", EINVAL);
        return;
    }
    Watch();
}

void CFileChangeMonitor::Watch() {
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) {
        StartPolling("inotify_init1", errno);
        return;
    }
    // Taken before the watch: a folder put at the path meanwhile shows as another at the
    // next look, never the reverse.
    m_identity = CFileIdentity::Of(m_strFolder);
    if (inotify_add_watch(m_fd, m_strFolder, kMask) < 0) {
        int error = errno;
        CloseWatch();
        StartPolling("inotify_add_watch", error);
    }
}

CFileChangeMonitor::~CFileChangeMonitor() { CloseWatch(); }

void CFileChangeMonitor::StartPolling(const char* call, int error) {
    GetLogger().Warning("%s in %s:%d on \"%s\" failed, error-code: 0x%08X; polling its file times instead", call,
                        kFile, __LINE__, static_cast<const char*>(m_strFolder), ErrnoToSystemError(error));
    m_pTimes = std::make_unique<CFolderTimes>(m_strFolder, m_strSuffix);
}

void CFileChangeMonitor::CloseWatch() {
    if (m_fd < 0) return;
    if (close(m_fd) != 0)
        GetLogger().Error("close in %s:%d failed, error-code: 0x%08X", kFile, __LINE__, ErrnoToSystemError(errno));
    m_fd = -1;
}

bool CFileChangeMonitor::Counts(const char* name) const {
    std::size_t n = std::strlen(name), s = m_strSuffix.GetLength();
    // Events of the folder itself (no name) always count.
    return s == 0 || n == 0 || (n >= s && std::strcmp(name + n - s, m_strSuffix) == 0);
}

bool CFileChangeMonitor::HasChanged() {
    bool told = std::exchange(m_bChangeToTell, false);
    return Look() || told;
}

bool CFileChangeMonitor::Look() {
    if (m_fd < 0) return m_pTimes != nullptr && m_pTimes->Changed();
    // Another folder at the path (a link there set elsewhere, the folder renamed away and
    // another put in its place): no event tells of it, one stat a look does.
    if (!(CFileIdentity::Of(m_strFolder) == m_identity)) {
        CloseWatch();
        Watch();
        return true;
    }
    alignas(inotify_event) char buffer[16384];
    bool changed = false, lost = false;
    for (;;) {
        ssize_t n = read(m_fd, buffer, sizeof(buffer));
        if (n > 0) {
            for (ssize_t offset = 0; offset < n;) {
                const inotify_event* e = reinterpret_cast<const inotify_event*>(buffer + offset);
                changed = changed || (e->mask & IN_Q_OVERFLOW) != 0 || Counts(e->len ? e->name : "");
                lost = lost || (e->mask & IN_IGNORED) != 0;
                offset += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        int error = n < 0 ? errno : EIO;
        CloseWatch();
        StartPolling("read", error);
        return true;
    }
    // The folder's watch ended (the folder removed, its disk unmounted): whatever is at its
    // path now is watched, or its times are looked at until the end.
    if (lost) {
        CloseWatch();
        Watch();
    }
    return changed || lost;
}

}  // namespace KVL
