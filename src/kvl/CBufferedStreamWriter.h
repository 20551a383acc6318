// A writer that gathers up to 1000 bytes before passing them on. Call Flush before the
// file is closed: the destructor flushes too, but cannot report a failure.
#pragma once
#include "kvl/CStreamWriter.h"

namespace KVL {

class CBufferedStreamWriter : public CStreamWriter {
public:
    static constexpr int kBufferSize = 1000;

    explicit CBufferedStreamWriter(IOutputStream* out);
    ~CBufferedStreamWriter() override;
    CBufferedStreamWriter(const CBufferedStreamWriter&) = delete;
    CBufferedStreamWriter& operator=(const CBufferedStreamWriter&) = delete;

    using CStreamWriter::Write;
    int Write(const void* buffer, int n) override;
    bool WriteLine(const CSimpleString& line) override;
    // Passes the waiting bytes on.
    void Flush();

private:
    int m_nBufferSize;
    int m_nUsed;
    char* m_pBuffer;
};

}  // namespace KVL
