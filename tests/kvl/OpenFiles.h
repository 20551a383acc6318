// Takes every open file the process may have (under a soft limit of 256 at most) for as
// long as it lives, as a busy server that ran out of them would be.
#pragma once
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

// A sanitized build checks calls through descriptors of its own: it cannot run out of them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
#define SKIP_WHEN_SANITIZED() \
    if (kSanitized) GTEST_SKIP() << "the sanitizer's own checks need open files"

class OpenFilesUsedUp {
public:
    OpenFilesUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &m_old);
        rlimit few = m_old;
        few.rlim_cur = std::min<rlim_t>(m_old.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &few);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) m_taken.push_back(fd);
    }
    ~OpenFilesUsedUp() { Release(); }
    OpenFilesUsedUp(const OpenFilesUsedUp&) = delete;
    OpenFilesUsedUp& operator=(const OpenFilesUsedUp&) = delete;

    void Release() {
        for (int fd : m_taken) ::close(fd);
        m_taken.clear();
        ::setrlimit(RLIMIT_NOFILE, &m_old);
    }

private:
    rlimit m_old{};
    std::vector<int> m_taken;
};
