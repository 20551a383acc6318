// Reading a stored mail file for FETCH.
#include "corvelle/IMAP4MailBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <memory>

#include "corvelle/IMAP4Mailbox.h"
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
    constexpr std::size_t kBlock = 65536;
    auto block = std::make_unique_for_overwrite<char[]>(kBlock);  // the read fills what is used
    for (;;) {
        ssize_t n = ::pread(fd, block.get(), kBlock, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return static_cast<std::size_t>(size);
        piece.erase(0, piece.size() - carry);
        piece.append(block.get(), static_cast<std::size_t>(n));
        std::size_t found = piece.find(kEnd);
        if (found != std::string::npos) return offset - carry + found + 4;
        offset += static_cast<std::size_t>(n);
        carry = std::min<std::size_t>(3, piece.size());
    }
}

}  // namespace

CMailFolder::CMailFolder(const CIMAP4Mailbox* mailbox) : m_fd(mailbox ? mailbox->OpenFolder() : -1) {}

CMailFolder::~CMailFolder() {
    if (m_fd >= 0) ::close(m_fd);
}

int OpenMailFile(int folder, const char* name) {
    int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ELOOP) errno = EINVAL;
    return fd;
}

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

bool CIMAP4MailBytes::Stat(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    m_internalDate = st.st_mtime;
    m_nSize = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool CIMAP4MailBytes::Load(int folder, const char* name, bool withStatus, bool withData, bool headerOnly,
                           std::size_t maxHeld) {
    m_pFile.reset();
    m_nLength = 0;
    m_nHeaderSize = 0;
    m_nSize = 0;
    m_internalDate = 0;
    int fd = OpenMailFile(folder, name);
    if (fd < 0) return false;
    struct CClose {
        int& fd;
        ~CClose() {
            if (fd >= 0) ::close(fd);
        }
    } closing{fd};
    bool statted = withStatus;
    if (withStatus && !Stat(fd)) return false;
    if (!withData) return true;
    // One read for a mail smaller than the buffer: a short read of a regular file is its
    // end, so such a mail costs an open, a read and a close.
    Reserve(withStatus && !headerOnly ? static_cast<std::size_t>(m_nSize) + 1 : kFirstRead);
    bool whole = false, capped = false;
    for (;;) {
        ssize_t n = ::read(fd, m_pBuffer.get() + m_nLength, m_nCapacity - m_nLength);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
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
            capped = !whole && m_nLength >= maxHeld;
            if (capped) break;
        }
        if (whole) break;
        Reserve(m_nCapacity * 2);
    }
    // What a short read cannot tell: the size of a longer mail, and what an empty one is.
    if (!statted && (!whole || m_nLength == 0) && !Stat(fd)) return false;
    if (whole) m_nSize = m_nLength;
    if (capped) m_nHeaderSize = FindHeaderEnd(fd, m_nLength - 3, m_nSize);
    else if (m_nHeaderSize == 0) m_nHeaderSize = FindHeaderSize(GetData());
    if (!whole) {
        m_pFile = std::make_unique<CBodyFile>(CBodyFile::kAdopt, fd, 0, m_nSize);
        fd = -1;
    }
    return true;
}

void CIMAP4MailBytes::Read(std::size_t offset, std::size_t length,
                           const std::function<bool(const char*, std::size_t)>& put) const {
    std::size_t size = static_cast<std::size_t>(m_nSize);
    offset = std::min(offset, size);
    length = std::min(length, size - offset);
    if (offset < m_nLength) {
        std::size_t held = std::min(length, m_nLength - offset);
        if (!put(m_pBuffer.get() + offset, held)) return;
        offset += held;
        length -= held;
    }
    if (length > 0 && m_pFile) m_pFile->Read(offset, length, put);
}
