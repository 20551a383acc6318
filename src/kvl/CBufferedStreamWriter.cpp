// Buffered typed writing.
#include "kvl/CBufferedStreamWriter.h"

#include <cstring>
#include <new>

#include "kvl/CException.h"

namespace KVL {

CBufferedStreamWriter::CBufferedStreamWriter(IOutputStream* out)
    : CStreamWriter(out), m_nBufferSize(kBufferSize), m_nUsed(0), m_pBuffer(new (std::nothrow) char[kBufferSize]) {
    if (m_pBuffer == nullptr) ThrowOutOfMemoryException("KVL/CBufferedStreamWriter", 14);
}

CBufferedStreamWriter::~CBufferedStreamWriter() {
    try {
        Flush();
    } catch (const CException&) {
        // Callers that care have flushed already; a destructor cannot report it.
    }
    delete[] m_pBuffer;
}

// m_nUsed is cleared before the write. If that write throws, the same bytes are not passed on
// again by a later Flush or by the destructor.
void CBufferedStreamWriter::Flush() {
    if (m_nUsed == 0) return;
    int n = m_nUsed;
    m_nUsed = 0;
    m_pOut->Write(m_pBuffer, n);
}

int CBufferedStreamWriter::Write(const void* buffer, int n) {
    if (n <= 0) return n < 0 ? n : 0;
    // A block larger than the whole buffer goes straight to the stream, after any waiting bytes so
    // the order is kept. For example, 1500 bytes with 200 waiting send the 200 first and then the
    // 1500.
    if (n > m_nBufferSize) {
        Flush();
        m_pOut->Write(buffer, n);
        return n;
    }
    // Waiting bytes go first when the block would fill the buffer or run past it. For example, 600
    // waiting plus 400 new sends the 600, and the 400 then wait.
    if (m_nUsed + n >= m_nBufferSize && m_nUsed > 0) Flush();
    std::memcpy(m_pBuffer + m_nUsed, buffer, static_cast<size_t>(n));
    m_nUsed += n;
    if (m_nUsed == m_nBufferSize) Flush();
    return n;
}

// The waiting bytes are sent ahead of the line, so the line lands after everything written before
// it.
bool CBufferedStreamWriter::WriteLine(const CSimpleString& line) {
    Flush();
    return m_pOut->WriteLine(line);
}

}  // namespace KVL
