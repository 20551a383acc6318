// Reading a stored mail file for FETCH.
#include "corvelle/IMAP4MailBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::size_t FindHeaderSize(std::string_view mail) {
    if (mail.compare(0, 2, "\r\n") == 0) return 2;
    std::size_t end = mail.find("\r\n\r\n");
    return end == std::string_view::npos ? mail.size() : end + 4;
}

bool CIMAP4MailBytes::Load(int folder, const char* name, bool withStatus, bool withData) {
    int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = true;
    std::size_t expected = 16384;
    if (withStatus) {
        struct stat st {};
        ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        m_internalDate = st.st_mtime;
        m_nSize = static_cast<std::uint64_t>(st.st_size);
        expected = static_cast<std::size_t>(st.st_size) + 1;
    }
    if (ok && withData) {
        // One read for a mail smaller than the buffer: a short read of a regular file is
        // its end.
        std::size_t got = 0;
        m_data.resize(expected);
        for (;;) {
            ssize_t n = ::read(fd, m_data.data() + got, m_data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
            if (got < m_data.size()) break;
            m_data.resize(m_data.size() * 2);
        }
        m_data.resize(got);
        m_nSize = got;
        m_nHeaderSize = FindHeaderSize(m_data);
    }
    ::close(fd);
    return ok;
}
