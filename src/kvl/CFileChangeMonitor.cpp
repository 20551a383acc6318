// The folder monitor on inotify: a non-blocking read drains whatever events are queued.
#include "kvl/CFileChangeMonitor.h"

#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>

#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace KVL {

namespace {
const char* const kFile = "KVL/CFileChangeMonitor";
const unsigned kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_DELETE_SELF |
                       IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
}  // namespace

CFileChangeMonitor::CFileChangeMonitor(const char* folder) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (m_fd < 0) {
        GetLogger().Error("inotify_init1 in %s:%d on \"%s\" failed, error-code: 0x%08X", kFile, __LINE__,
                          folder ? folder : "", ErrnoToSystemError(errno));
        return;
    }
    if (folder == nullptr || inotify_add_watch(m_fd, folder, kMask) < 0) {
        DWORD error = folder ? ErrnoToSystemError(errno) : 87;
        GetLogger().Error("inotify_add_watch in %s:%d on \"%s\" failed, error-code: 0x%08X", kFile, __LINE__,
                          folder ? folder : "", error);
        close(m_fd);
        m_fd = -1;
    }
}

CFileChangeMonitor::~CFileChangeMonitor() { CloseWatch(); }

void CFileChangeMonitor::CloseWatch() {
    if (m_fd < 0) return;
    if (close(m_fd) != 0)
        GetLogger().Error("close in %s:%d failed, error-code: 0x%08X", kFile, __LINE__, ErrnoToSystemError(errno));
    m_fd = -1;
}

bool CFileChangeMonitor::HasChanged() {
    if (m_fd < 0) return false;
    alignas(inotify_event) char buffer[16384];
    bool changed = false;
    for (;;) {
        ssize_t n = read(m_fd, buffer, sizeof(buffer));
        if (n > 0) {
            changed = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return changed;
        GetLogger().Error("read in %s:%d failed, error-code: 0x%08X", kFile, __LINE__,
                          ErrnoToSystemError(n < 0 ? errno : EIO));
        CloseWatch();
        return true;
    }
}

}  // namespace KVL
