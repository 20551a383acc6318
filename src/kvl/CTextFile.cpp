// Text files over stdio streams.
#include "kvl/CTextFile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "kvl/CException.h"

namespace KVL {

namespace {
const char* const kSource = "KVL/CTextFile";

// The stream mode for the open flags: "w", "a", "w+", "a+", "r+" or "r".
const char* StreamMode(int flags) {
    // Read-write with create gives "w+", which truncates, or "a+" when appending; write-only
    // without create opens "a", keeping the content and writing at the end.
    bool create = flags & (CFile::modeCreate | CFile::modeFresh);
    bool append = flags & CFile::modeAppend;
    if (flags & CFile::modeReadWrite) return create ? (append ? "a+" : "w+") : "r+";
    if (flags & CFile::modeWrite) return create ? (append ? "a" : "w") : "a";
    return "r";
}

// A CR LF line end becomes LF in text mode.
void FoldLineEnd(char* buffer) {
    // Only a CR LF at the very end of the fetched text is folded: "ab\r\n" becomes "ab\n"; a lone
    // CR stays.
    size_t n = std::strlen(buffer);
    if (n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n') {
        buffer[n - 2] = '\n';
        buffer[n - 1] = 0;
    }
}
}  // namespace

CTextFile::~CTextFile() {
    // Only an auto-close stream is closed here.
    if (m_pStream && m_bAutoClose) CloseStream();
}

int CTextFile::CloseStream() {
    // Written out while the lock still keeps readers away, then the lock let go before
    // the close: a child forked meanwhile by another thread would otherwise keep it, on a
    // file that may be renamed in under a live name, until its exec.
    int error = std::fflush(m_pStream) != 0 ? errno : 0;
    ReleaseShareLock();
    if (std::fclose(m_pStream) != 0 && error == 0) error = errno;
    m_pStream = nullptr;
    // fclose has also closed the descriptor, so the handle is marked closed.
    m_hFile = -1;
    m_bAutoClose = false;
    return error;
}

void CTextFile::Open(const char* path, int flags, int permission) {
    if (m_pStream) ThrowFileException(kSource, 44, EINVAL, 6);
    CFile::Open(path, flags, permission);
    // The mode comes from the flags CFile::Open stored, so the stream matches how the descriptor
    // was opened.
    m_pStream = ::fdopen(m_hFile, StreamMode(m_nOpenFlags));
    if (m_pStream == nullptr) {
        // errno is saved because the cleanup calls may change it, and restored so the exception
        // reports why fdopen failed.
        int err = errno;
        ReleaseShareLock();
        ::close(m_hFile);
        m_hFile = -1;
        errno = err;
        ThrowErrnoFileException(kSource, 52);
    }
}

void CTextFile::Close() {
    if (m_pStream == nullptr) {
        CFile::Close();
        return;
    }
    if (int error = CloseStream(); error != 0) {
        errno = error;
        ThrowErrnoFileException(kSource, 64);
    }
}

int CTextFile::Read(void* buffer, int count) {
    if (m_pStream == nullptr) ThrowFileException(kSource, 68, EINVAL, 6);
    if (count < 0) ThrowFileException(kSource, 69, EINVAL, 87);
    if (count == 0) return 0;
    size_t n = std::fread(buffer, 1, static_cast<size_t>(count), m_pStream);
    // A read error clears the stream's error flag before raising so later calls start fresh; a
    // short count at the end of the file is returned as is.
    if (std::ferror(m_pStream)) {
        int err = errno;
        std::clearerr(m_pStream);
        errno = err;
        ThrowErrnoFileException(kSource, 76);
    }
    if (n == 0 && !std::feof(m_pStream)) ThrowErrnoFileException(kSource, 78);
    return static_cast<int>(n);
}

void CTextFile::Write(const void* buffer, int count) {
    if (m_pStream == nullptr) ThrowFileException(kSource, 83, EINVAL, 6);
    if (count < 0) ThrowFileException(kSource, 84, EINVAL, 87);
    if (count == 0) return;
    if (std::fwrite(buffer, 1, static_cast<size_t>(count), m_pStream) != static_cast<size_t>(count))
        ThrowFileException(kSource, 87, errno, 0xFFFFFFFFu);
}

bool CTextFile::IsEOF() {
    if (m_pStream == nullptr) ThrowFileException(kSource, 92, EINVAL, 6);
    return std::feof(m_pStream) != 0;
}

long CTextFile::Seek(long offset, int origin) {
    if (m_pStream == nullptr) ThrowFileException(kSource, 97, EINVAL, 6);
    // Origin 1 counts from the current position, 2 from the end, anything else from the start; the
    // new position is returned.
    int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    if (std::fseek(m_pStream, offset, whence) != 0) ThrowErrnoFileException(kSource, 99);
    return GetPosition();
}

long CTextFile::GetPosition() {
    if (m_pStream == nullptr) ThrowFileException(kSource, 104, EINVAL, 6);
    long pos = std::ftell(m_pStream);
    if (pos < 0) ThrowErrnoFileException(kSource, 106);
    return pos;
}

void CTextFile::Flush() {
    if (m_pStream == nullptr) ThrowFileException(kSource, 111, EINVAL, 6);
    if (std::fflush(m_pStream) != 0) ThrowErrnoFileException(kSource, 112);
}

void CTextFile::Sync() {
    // Flushing first moves the buffered bytes to the descriptor, which fsync would otherwise miss.
    Flush();
    if (::fsync(fileno(m_pStream)) != 0) ThrowErrnoFileException(kSource, 117);
}

void CTextFile::Attach(FILE* stream) {
    if (m_pStream) ThrowFileException(kSource, 121, EINVAL, 6);
    m_pStream = stream;
}

void CTextFile::Detach() {
    // In every case the object ends with neither stream nor descriptor.
    if (m_pStream && m_bAutoClose) CloseStream();
    m_hFile = -1;
    m_pStream = nullptr;
    m_bAutoClose = false;
}

char* CTextFile::ReadLine(char* buffer, int size) {
    if (m_pStream == nullptr || (m_nOpenFlags & (typeText | typeBinary)) == 0)
        ThrowFileException(kSource, 134, EINVAL, 6);
    char* line = std::fgets(buffer, size, m_pStream);
    if (line == nullptr) {
        // End of file gives null; any other fgets failure raises after clearing the error flag.
        if (std::feof(m_pStream)) return nullptr;
        int err = errno;
        std::clearerr(m_pStream);
        errno = err;
        ThrowErrnoFileException(kSource, 141);
    }
    if (m_nOpenFlags & typeText) FoldLineEnd(line);
    return line;
}

bool CTextFile::ReadLine(CSimpleString& line) {
    line.Empty();
    if ((m_nOpenFlags & (typeText | typeBinary)) == 0) ThrowFileException(kSource, 148, EINVAL, 87);
    // Pieces hold up to 127 bytes: one shorter than that, or ending in LF, ends the line, so a
    // 300-byte line takes pieces of 127, 127 and 46 bytes.
    char buffer[128];
    for (;;) {
        char* piece = ReadLine(buffer, sizeof buffer);
        if (piece == nullptr) break;
        line += piece;
        size_t n = std::strlen(piece);
        if (n < sizeof buffer - 1 || piece[n - 1] == '\n') break;
    }
    // A CR LF split across two pieces.
    unsigned n = line.GetLength();
    // When a piece's 127th byte is the CR, the LF arrives alone in the next piece and FoldLineEnd
    // sees no pair; this joins them.
    if ((m_nOpenFlags & typeText) && n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n')
        line = line.Left(n - 2) + "\n";
    return !line.IsEmpty();
}

bool CTextFile::ReadBoundedLine(std::string& line, std::size_t most, std::size_t passMost, bool& cut) {
    line.clear();
    cut = false;
    if (m_pStream == nullptr) return false;
    std::size_t passed = 0;
    // getc_unlocked takes no stream lock, so no other thread may use the stream meanwhile.
    for (int c; (c = getc_unlocked(m_pStream)) != EOF;) {
        // An LF ends the line even when nothing was held, so an empty line returns true; a CR
        // before it stays in line.
        if (c == '\n') return true;
        if (line.size() < most) {
            line += static_cast<char>(c);
        } else {
            cut = true;
            // With most 4 and passMost 2, "abcdefgh" keeps "abcd", passes e and f and returns
            // false at g, leaving the rest unread.
            if (++passed > passMost) return false;
        }
    }
    // A last line without LF counts when anything was read and no read error occurred.
    return (!line.empty() || cut) && std::ferror(m_pStream) == 0;
}

void CTextFile::WriteString(const char* text) {
    if (m_pStream == nullptr || (m_nOpenFlags & typeText) == 0) ThrowFileException(kSource, 165, EINVAL, 6);
    if (text == nullptr) return;
    if (std::fputs(text, m_pStream) == EOF) ThrowErrnoFileException(kSource, 167);
}

}  // namespace KVL
