// Reading bytes and text lines from a file.
#include "kvl/CFileInputStream.h"

#include <string>

#include <sys/stat.h>

namespace KVL {

bool CFileInputStream::ReadLine(CSimpleString& line) {
    line.Empty();
    if ((m_pFile->GetOpenFlags() & CFile::typeText) == 0 || m_pFile->IsEOF()) return false;
    // Gathered first and stored once: a line costs its length, however long a peer made it.
    // NUL bytes are dropped as CRs are: the line is a C text to every reader.
    std::string text;
    for (;;) {
        char c;
        if (m_pFile->Read(&c, 1) == 0) break;
        if (c == '\n') break;
        if (c != '\r' && c != '\0') text += c;
        if (m_pFile->IsEOF()) break;
    }
    line.Append(text.data(), static_cast<unsigned>(text.size()));
    return true;
}

std::int64_t CFileInputStream::GetRemaining() {
    struct stat st {};
    if (m_pFile->GetHandle() == -1 || ::fstat(m_pFile->GetHandle(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    std::int64_t left = static_cast<std::int64_t>(st.st_size) - m_pFile->GetPosition();
    return left < 0 ? 0 : left;
}

}  // namespace KVL
