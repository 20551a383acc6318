// Reading a stored mail file for FETCH.
#include "corvelle/IMAP4MailBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kvl/CException.h"

namespace {

// The first read when the size is not known: most mails fit, most headers by far.
constexpr std::size_t kFirstRead = 16384;

// The header block's end within data, or 0 when data does not hold it yet.
std::size_t HeaderEnd(std::string_view data, std::size_t searchFrom) {
    if (data.compare(0, 2, "\r\n") == 0) return 2;
    std::size_t end = data.find("\r\n\r\n", searchFrom);
    return end == std::string_view::npos ? 0 : end + 4;
}

// The header block's end in the file from offset on, read in pieces; size when it has none.
std::size_t FindHeaderEnd(int fd, std::size_t offset, std::uint64_t size) {
    static constexpr char kEnd[] = "\r\n\r\n";
    std::string piece;
    std::size_t carry = 0;  // bytes of the last piece kept in front of the next
    std::vector<char> block(65536);
    for (;;) {
        ssize_t n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return static_cast<std::size_t>(size);
        piece.erase(0, piece.size() - carry);
        piece.append(block.data(), static_cast<std::size_t>(n));
        std::size_t found = piece.find(kEnd);
        if (found != std::string::npos) return offset - carry + found + 4;
        offset += static_cast<std::size_t>(n);
        carry = std::min<std::size_t>(3, piece.size());
    }
}

}  // namespace

std::size_t FindHeaderSize(std::string_view mail) {
    std::size_t end = HeaderEnd(mail, 0);
    return end == 0 ? mail.size() : end;
}

void CIMAP4MailBytes::Reserve(std::size_t capacity) {
    if (capacity <= m_nCapacity) return;
    // Not zeroed: the reads fill it.
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    if (m_nLength > 0) std::memcpy(buffer.get(), m_pBuffer.get(), m_nLength);
    m_pBuffer = std::move(buffer);
    m_nCapacity = capacity;
}

bool CIMAP4MailBytes::Load(int folder, const char* name, bool withStatus, bool withData, bool headerOnly,
                           bool keepFile) {
    m_pFile.reset();
    m_nLength = 0;
    m_nHeaderSize = 0;
    m_nSize = 0;
    m_internalDate = 0;
    int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = true;
    std::size_t expected = kFirstRead;
    if (withStatus) {
        struct stat st {};
        ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        m_internalDate = st.st_mtime;
        m_nSize = static_cast<std::uint64_t>(st.st_size);
        if (!headerOnly) expected = static_cast<std::size_t>(st.st_size) + 1;
    }
    if (ok && withData) {
        // One read for a mail smaller than the buffer: a short read of a regular file is
        // its end.
        Reserve(expected);
        bool whole = false, capped = false;
        for (;;) {
            ssize_t n = ::read(fd, m_pBuffer.get() + m_nLength, m_nCapacity - m_nLength);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                whole = true;
                break;
            }
            std::size_t before = m_nLength;
            m_nLength += static_cast<std::size_t>(n);
            whole = m_nLength < m_nCapacity;
            if (headerOnly) {
                m_nHeaderSize = HeaderEnd(GetData(), before < 3 ? 0 : before - 3);
                if (m_nHeaderSize != 0) break;
                // The rest of a long header stays in the file.
                capped = !whole && keepFile && m_nLength >= kMaxHeaderHeld;
                if (capped) break;
            }
            if (whole) break;
            Reserve(m_nCapacity * 2);
        }
        if (whole) m_nSize = m_nLength;
        if (capped) m_nHeaderSize = FindHeaderEnd(fd, m_nLength - 3, m_nSize);
        else if (m_nHeaderSize == 0) m_nHeaderSize = FindHeaderSize(GetData());
    }
    if (ok && keepFile) {
        try {
            m_pFile = std::make_unique<CBodyFile>(fd, 0, m_nSize);
        } catch (const KVL::CFileException&) {
            ok = false;
        }
    }
    ::close(fd);
    return ok;
}
