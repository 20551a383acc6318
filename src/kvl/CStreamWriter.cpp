// Typed writing.
#include "kvl/CStreamWriter.h"

#include <cstring>

namespace KVL {

// Low byte first: 0x01020304 with 4 bytes goes out as 04 03 02 01; bytes must be 1 to 8 to fit
// raw.
void CStreamWriter::WriteLittleEndian(std::uint64_t value, int bytes) {
    unsigned char raw[8];
    for (int i = 0; i < bytes; ++i) raw[i] = static_cast<unsigned char>(value >> (8 * i));
    Write(raw, bytes);
}

// A 4-byte length, then the bytes; an empty string is just four zero bytes.
void CStreamWriter::Write(const CSimpleString& value) {
    WriteLittleEndian(value.GetLength(), 4);
    if (value.GetLength() > 0) Write(value.GetBuffer(), static_cast<int>(value.GetLength()));
}

// "%f" prints six decimals, so 1.5 becomes "1.500000", written as text with no length.
IStreamWriter& CStreamWriter::Print(double value) {
    CSimpleString text;
    text.Format("%f", value);
    return Print(text);
}

IStreamWriter& CStreamWriter::Print(int value) {
    CSimpleString text;
    text.Format("%d", value);
    return Print(text);
}

IStreamWriter& CStreamWriter::Print(const CSimpleString& text) {
    if (text.GetLength() > 0) Write(text.GetBuffer(), static_cast<int>(text.GetLength()));
    return *this;
}

// Null and empty text write nothing.
IStreamWriter& CStreamWriter::Print(const char* text) {
    if (text && *text) Write(text, static_cast<int>(std::strlen(text)));
    return *this;
}

}  // namespace KVL
