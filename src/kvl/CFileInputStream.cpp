// Reading bytes and text lines from a file.
#include "kvl/CFileInputStream.h"

#include <cstring>
#include <string>

#include <sys/stat.h>

namespace KVL {

bool CFileInputStream::Fill() {
    // Not zeroed: the read overwrites what it hands out.
    if (!m_pBlock) m_pBlock = std::make_unique_for_overwrite<char[]>(kBlock);
    m_nAt = 0;
    m_nEnd = m_pFile->IsEOF() ? 0 : m_pFile->Read(m_pBlock.get(), kBlock);
    return m_nEnd > 0;
}

int CFileInputStream::Read(void* buffer, int n) {
    int held = m_nEnd - m_nAt;
    if (held <= 0) return m_pFile->Read(buffer, n);
    int taken = n < held ? n : held;
    std::memcpy(buffer, m_pBlock.get() + m_nAt, static_cast<std::size_t>(taken));
    m_nAt += taken;
    return taken;
}

bool CFileInputStream::ReadLine(CSimpleString& line) {
    line.Empty();
    if ((m_pFile->GetOpenFlags() & CFile::typeText) == 0) return false;
    if (m_nAt >= m_nEnd && !Fill()) return false;
    // Gathered first and stored once: a line costs its length, however long a peer made it.
    // NUL bytes are dropped as CRs are: the line is a C text to every reader.
    std::string text;
    for (;;) {
        const char* begin = m_pBlock.get() + m_nAt;
        const char* end = m_pBlock.get() + m_nEnd;
        const char* lf = static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)));
        const char* stop = lf ? lf : end;
        for (const char* p = begin; p < stop;) {
            const char* run = p;
            while (p < stop && *p != '\r' && *p != '\0') ++p;
            text.append(run, static_cast<std::size_t>(p - run));
            if (p < stop) ++p;
        }
        m_nAt = static_cast<int>(stop - m_pBlock.get()) + (lf ? 1 : 0);
        if (lf || !Fill()) break;
    }
    line.Append(text.data(), static_cast<unsigned>(text.size()));
    return true;
}

std::int64_t CFileInputStream::GetRemaining() {
    struct stat st {};
    if (m_pFile->GetHandle() == -1 || ::fstat(m_pFile->GetHandle(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    std::int64_t left = static_cast<std::int64_t>(st.st_size) - m_pFile->GetPosition() + (m_nEnd - m_nAt);
    return left < 0 ? 0 : left;
}

}  // namespace KVL
