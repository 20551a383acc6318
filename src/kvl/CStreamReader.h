// Reads binary values, strings and objects from a byte stream (not owned). Values are
// little-endian; a stream that ends inside a value, or a string length that the stream
// cannot hold, raises CFileException instead of yielding garbage.
#pragma once
#include "kvl/IInputStream.h"
#include "kvl/IStreamReader.h"

namespace KVL {

class CStreamReader : public IStreamReader {
public:
    explicit CStreamReader(IInputStream* in) : m_pIn(in) {}

    int Read(void* buffer, int n) override { return m_pIn->Read(buffer, n); }
    void Read(int& value) override;
    void Read(bool& value) override;
    void Read(std::int64_t& value) override;
    void Read(long long& value) override;
    void Read(unsigned& value) override;
    void Read(CSimpleString& value) override;
    void Read(ISerializable& object) override { object.Load(*this); }
    bool ReadLine(CSimpleString& line) override { return m_pIn->ReadLine(line); }

protected:
    // Exactly n bytes, or a CFileException.
    void ReadExact(void* buffer, int n);
    std::uint64_t ReadLittleEndian(int bytes);

    IInputStream* m_pIn;
};

}  // namespace KVL
