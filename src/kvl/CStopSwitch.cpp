// CStopSwitch: an eventfd that stays readable while the switch is set.
#include "kvl/CStopSwitch.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace KVL {

// EFD_NONBLOCK means Reset on an unset switch does not wait: the read fails with EAGAIN and its
// loop ends. m_fd stays -1 if eventfd fails, and every method then does nothing.
CStopSwitch::CStopSwitch() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CStopSwitch::~CStopSwitch() {
    if (m_fd >= 0) ::close(m_fd);
}

void CStopSwitch::Set() {
    // Skipped when already set, so the counter stays at 1 however often Set is called.
    if (m_fd < 0 || IsSet()) return;
    std::uint64_t one = 1;
    while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void CStopSwitch::Reset() {
    if (m_fd < 0) return;
    std::uint64_t count = 0;
    // Without EFD_SEMAPHORE one read takes the whole count and sets it to 0, so the fd stops being
    // readable.
    while (::read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

bool CStopSwitch::IsSet() const {
    if (m_fd < 0) return false;
    pollfd fd{m_fd, POLLIN, 0};
    // A timeout of 0 only looks and never waits.
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

}  // namespace KVL
