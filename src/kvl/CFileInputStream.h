// Byte input from an open file (not owned), read in blocks: a line costs a scan of its
// bytes, not a call for each of them.
#pragma once
#include <memory>

#include "kvl/CFile.h"
#include "kvl/IInputStream.h"

namespace KVL {

class CFileInputStream : public IInputStream {
public:
    explicit CFileInputStream(CFile* file) : m_pFile(file) {}
    // Bytes read: those of the block read ahead first, then from the file.
    int Read(void* buffer, int n) override;
    // Bytes up to LF; CRs and NUL bytes are dropped wherever they stand. False for a file
    // not opened in text mode and at the end; a last line without LF still comes back.
    bool ReadLine(CSimpleString& line) override;
    std::int64_t GetRemaining() override;

private:
    // Reads the next block; false at the end of the file.
    bool Fill();

    static constexpr int kBlock = 65536;
    CFile* m_pFile;
    std::unique_ptr<char[]> m_pBlock;
    int m_nAt = 0;    // the next byte of the block
    int m_nEnd = 0;   // the end of what the block holds
};

}  // namespace KVL
