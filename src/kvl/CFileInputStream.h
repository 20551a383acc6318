// Byte input from an open file (not owned).
#pragma once
#include "kvl/CFile.h"
#include "kvl/IInputStream.h"

namespace KVL {

class CFileInputStream : public IInputStream {
public:
    explicit CFileInputStream(CFile* file) : m_pFile(file) {}
    int Read(void* buffer, int n) override { return m_pFile->Read(buffer, n); }
    // Bytes up to LF; CRs are dropped wherever they stand. False for a file not opened
    // in text mode and at the end; a last line without LF still comes back.
    bool ReadLine(CSimpleString& line) override;
    std::int64_t GetRemaining() override;

private:
    CFile* m_pFile;
};

}  // namespace KVL
