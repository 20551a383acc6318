// Writes binary values, strings, objects and printed numbers to a byte stream (not
// owned); values are little-endian, strings carry a 4-byte length and no terminator.
#pragma once
#include "kvl/IOutputStream.h"
#include "kvl/IStreamWriter.h"

namespace KVL {

// Write produces length-prefixed or fixed-size binary values, Print plain text with no prefix;
// both end in the raw Write to the stream.
class CStreamWriter : public IStreamWriter {
public:
    explicit CStreamWriter(IOutputStream* out) : m_pOut(out) {}

    using IStreamWriter::Write;
    int Write(const void* buffer, int n) override { return m_pOut->Write(buffer, n); }
    // Two's complement bits: -1 is written as FF FF FF FF.
    void Write(int value) override { WriteLittleEndian(static_cast<std::uint32_t>(value), 4); }
    // One byte, 1 for true and 0 for false.
    void Write(bool value) override { WriteLittleEndian(value ? 1 : 0, 1); }
    // Eight bytes, the same layout for both 64-bit types.
    void Write(std::int64_t value) override { WriteLittleEndian(static_cast<std::uint64_t>(value), 8); }
    void Write(long long value) override { WriteLittleEndian(static_cast<std::uint64_t>(value), 8); }
    void Write(unsigned value) override { WriteLittleEndian(value, 4); }
    void Write(const CSimpleString& value) override;
    void Write(const ISerializable& object) override { object.Store(*this); }
    // Widened to double, so a float prints like the double "%f" output.
    IStreamWriter& Print(float value) override { return Print(static_cast<double>(value)); }
    IStreamWriter& Print(double value) override;
    IStreamWriter& Print(int value) override;
    IStreamWriter& Print(const CSimpleString& text) override;
    IStreamWriter& Print(const char* text) override;
    // Handed to the stream as is, without the length prefix of Write.
    bool WriteLine(const CSimpleString& line) override { return m_pOut->WriteLine(line); }

protected:
    void WriteLittleEndian(std::uint64_t value, int bytes);

    IOutputStream* m_pOut;
};

}  // namespace KVL
