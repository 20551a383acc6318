// Byte output to an open file (not owned).
#pragma once
#include "kvl/CFile.h"
#include "kvl/IOutputStream.h"

namespace KVL {

class CFileOutputStream : public IOutputStream {
public:
    explicit CFileOutputStream(CFile* file) : m_pFile(file) {}
    int Write(const void* buffer, int n) override {
        m_pFile->Write(buffer, n);
        return n;
    }
    // The line and one LF; false for a file not opened in text mode.
    bool WriteLine(const CSimpleString& line) override {
        if ((m_pFile->GetOpenFlags() & CFile::typeText) == 0) return false;
        m_pFile->Write(line.GetBuffer(), static_cast<int>(line.GetLength()));
        m_pFile->Write("\n", 1);
        return true;
    }

private:
    CFile* m_pFile;
};

}  // namespace KVL
