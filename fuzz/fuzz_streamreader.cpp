// Typed reads of arbitrary bytes: forged string lengths and cut-off values must raise,
// never overflow or allocate beyond the input.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kvl/CStreamReader.h"

namespace {
class CBytes : public KVL::IInputStream {
public:
    CBytes(const std::uint8_t* data, size_t size, bool tells) : m_p(data), m_n(size), m_bTells(tells) {}
    int Read(void* buffer, int n) override {
        size_t k = std::min(static_cast<size_t>(n), m_n);
        std::memcpy(buffer, m_p, k);
        m_p += k;
        m_n -= k;
        return static_cast<int>(k);
    }
    bool ReadLine(KVL::CSimpleString&) override { return false; }
    std::int64_t GetRemaining() override { return m_bTells ? static_cast<std::int64_t>(m_n) : -1; }

private:
    const std::uint8_t* m_p;
    size_t m_n;
    bool m_bTells;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // First byte: the order of value kinds to read; second: whether the stream tells its length.
    std::uint8_t plan = data[0];
    CBytes in(data + 2, size - 2, data[1] & 1);
    KVL::CStreamReader reader(&in);
    try {
        for (int i = 0; i < 64; ++i) {
            switch ((plan >> (i % 4 * 2)) & 3) {
            case 0: {
                KVL::CSimpleString s;
                reader.Read(s);
                break;
            }
            case 1: {
                int v;
                reader.Read(v);
                break;
            }
            case 2: {
                std::int64_t v;
                reader.Read(v);
                break;
            }
            default: {
                bool v;
                reader.Read(v);
                break;
            }
            }
        }
    } catch (const KVL::CException&) {
    }
    return 0;
}
