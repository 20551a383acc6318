// Reading a body range of a mail file in pieces, through a descriptor of its own.
#include "common/BodyFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "kvl/CException.h"
#include "kvl/CFile.h"

namespace {
const char kSource[] = "Common/BodyFile";
}

CBodyFile::CBodyFile(int fd, std::uint64_t offset, std::uint64_t length)
    : m_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), m_nOffset(offset), m_nLength(length) {
    if (m_fd < 0) KVL::ThrowErrnoFileException(kSource, __LINE__);
}

CBodyFile::~CBodyFile() { ::close(m_fd); }

void CBodyFile::Read(std::uint64_t offset, std::uint64_t length,
                     const std::function<bool(const char*, std::size_t)>& put) const {
    if (offset > m_nLength) offset = m_nLength;
    if (length > m_nLength - offset) length = m_nLength - offset;
    // Not zeroed: each read fills what is handed on.
    auto block = std::make_unique_for_overwrite<char[]>(length < kPiece ? static_cast<std::size_t>(length) : kPiece);
    // pread: copies of one mail may be written from the same descriptor by several threads.
    for (std::uint64_t done = 0; done < length;) {
        std::size_t want = length - done < kPiece ? static_cast<std::size_t>(length - done) : kPiece;
        ssize_t n = ::pread(m_fd, block.get(), want, static_cast<off_t>(m_nOffset + offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) KVL::ThrowErrnoFileException(kSource, __LINE__);
        // The file was cut short under the reader: the body is not what was read before.
        if (n == 0) KVL::ThrowFileException(kSource, __LINE__, EIO, KVL::ErrnoToSystemError(EIO));
        done += static_cast<std::uint64_t>(n);
        if (!put(block.get(), static_cast<std::size_t>(n))) return;
    }
}
