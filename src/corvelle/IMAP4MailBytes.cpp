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

bool CIMAP4MailBytes::Load(const char* path, bool withData) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        m_internalDate = st.st_mtime;
        m_nSize = static_cast<std::uint64_t>(st.st_size);
    }
    if (ok && withData) {
        m_data.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < m_data.size()) {
            ssize_t n = ::read(fd, m_data.data() + got, m_data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // A file that changed size meanwhile is served as far as it was read.
        m_data.resize(got);
        m_nSize = got;
        m_nHeaderSize = FindHeaderSize(m_data);
    }
    ::close(fd);
    return ok;
}
