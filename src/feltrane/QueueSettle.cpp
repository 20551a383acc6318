// Whether a queue file is whole: open writers, then how long ago it last changed.
#include "QueueSettle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <mutex>

namespace {

enum class Writer { none, open, unknown };

// A read lease cannot be had while any process holds the file open for writing. The lease
// is let go at once; a writer that opens the file meanwhile waits that long. The lease
// break signal (SIGIO) must not end the program.
Writer FindWriter(int fd) {
    static std::once_flag ignoreSignal;
    std::call_once(ignoreSignal, [] {
        struct sigaction old {};
        if (::sigaction(SIGIO, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGIO, SIG_IGN);
    });
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return Writer::none;
    }
    // Not the file's owner, leases switched off, a file system without them: unknown.
    return errno == EAGAIN ? Writer::open : Writer::unknown;
}

std::int64_t Nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

CQueueSettle::State CQueueSettle::Look(const std::string& name, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m_watched.erase(name);
        return State::gone;
    }
    struct stat status {};
    bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    Writer writer = regular ? FindWriter(fd) : Writer::none;
    ::close(fd);
    if (!regular) {
        m_watched.erase(name);
        return State::gone;
    }
    struct timespec real {};
    ::clock_gettime(CLOCK_REALTIME, &real);
    std::int64_t size = static_cast<std::int64_t>(status.st_size);
    std::int64_t mtime = Nanoseconds(status.st_mtim);
    std::int64_t age = Nanoseconds(real) - mtime;
    std::int64_t settle = static_cast<std::int64_t>(kSettleMilliseconds) * 1000000;
    auto watched = m_watched.find(name);
    bool seen = watched != m_watched.end();
    bool unchanged = seen && watched->second.size == size && watched->second.mtime == mtime;
    auto now = std::chrono::steady_clock::now();
    // A file dated after the clock (set back since, or its time copied with it) has no age:
    // how long it stayed unchanged is measured from the first look that saw it so.
    if (unchanged) {
        auto quiet = std::chrono::duration_cast<std::chrono::nanoseconds>(now - watched->second.since).count();
        age = std::max<std::int64_t>(age, quiet);
    }
    bool still = false;
    if (writer == Writer::none) {
        // The writer is done: whole, unless it wrote more since the last look (then one
        // more look shows whether another writer is at work).
        still = !seen || unchanged;
    } else if (writer == Writer::unknown) {
        // A file renamed in after its last write (its status changed later than its data)
        // is whole; one written in place waits until it has not changed for a while.
        bool renamedIn = Nanoseconds(status.st_ctim) > mtime;
        still = (!seen && renamedIn) || (age >= settle && (!seen || unchanged));
    }
    if (still) {
        if (seen) m_watched.erase(watched);
        return State::still;
    }
    std::int64_t wait = static_cast<std::int64_t>(kWriterPollMilliseconds) * 1000000;
    if (writer == Writer::unknown) wait = std::clamp<std::int64_t>(settle - age, wait, settle);
    Seen& entry = m_watched[name];
    if (!unchanged) entry.since = now;
    entry.size = size;
    entry.mtime = mtime;
    entry.next = now + std::chrono::nanoseconds(wait);
    return State::changing;
}

bool CQueueSettle::IsLookDue() const {
    auto now = std::chrono::steady_clock::now();
    for (const auto& entry : m_watched)
        if (entry.second.next <= now) return true;
    return false;
}

void CQueueSettle::Keep(const std::vector<std::string>& sortedNames) {
    for (auto it = m_watched.begin(); it != m_watched.end();)
        it = std::binary_search(sortedNames.begin(), sortedNames.end(), it->first) ? std::next(it) : m_watched.erase(it);
}
