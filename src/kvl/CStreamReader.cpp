// Typed reading with every length checked against what the stream can still give.
#include "kvl/CStreamReader.h"

#include <vector>

#include "kvl/CException.h"

namespace KVL {

namespace {
const char* const kSource = "KVL/CStreamReader";
constexpr unsigned kErrorHandleEof = 38;
constexpr unsigned kErrorInvalidData = 13;
// Strings are read in pieces of this size, so a forged length costs no memory.
constexpr int kChunk = 65536;
}  // namespace

void CStreamReader::ReadExact(void* buffer, int n) {
    char* p = static_cast<char*>(buffer);
    while (n > 0) {
        int got = m_pIn->Read(p, n);
        if (got <= 0) ThrowFileException(kSource, 23, -1, kErrorHandleEof);
        p += got;
        n -= got;
    }
}

std::uint64_t CStreamReader::ReadLittleEndian(int bytes) {
    unsigned char raw[8];
    ReadExact(raw, bytes);
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | raw[i];
    return v;
}

void CStreamReader::Read(int& value) { value = static_cast<int>(static_cast<std::uint32_t>(ReadLittleEndian(4))); }
void CStreamReader::Read(unsigned& value) { value = static_cast<unsigned>(ReadLittleEndian(4)); }
void CStreamReader::Read(bool& value) { value = ReadLittleEndian(1) != 0; }
void CStreamReader::Read(std::int64_t& value) { value = static_cast<std::int64_t>(ReadLittleEndian(8)); }
void CStreamReader::Read(long long& value) { value = static_cast<long long>(ReadLittleEndian(8)); }

void CStreamReader::Read(CSimpleString& value) {
    value.Empty();
    std::uint32_t length = static_cast<std::uint32_t>(ReadLittleEndian(4));
    if (length == 0) return;
    std::int64_t remaining = m_pIn->GetRemaining();
    if (length > 0x7FFFFFFFu || (remaining >= 0 && length > remaining))
        ThrowFileException(kSource, 51, -1, kErrorInvalidData);
    std::vector<char> text;
    std::uint32_t done = 0;
    while (done < length) {
        int piece = static_cast<int>(std::min<std::uint32_t>(length - done, kChunk));
        text.resize(done + piece);
        ReadExact(text.data() + done, piece);
        done += static_cast<std::uint32_t>(piece);
    }
    text.push_back(0);
    // As the format always had it: the text ends at a NUL inside the data.
    value = text.data();
}

}  // namespace KVL
