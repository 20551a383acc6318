// Feeds arbitrary client bytes, in arbitrary receive sizes, to the session reader:
// command lines, and mail data after every line "DATA".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/ProtocolReader.h"

namespace {

class CFuzzSource : public IByteSource {
public:
    CFuzzSource(const std::uint8_t* data, size_t size, std::uint8_t seed) : m_p(data), m_n(size), m_seed(seed) {}
    int ReceiveBytes(char* buffer, int length) override {
        if (m_n == 0) return 0;
        m_seed = static_cast<std::uint8_t>(m_seed * 73 + 41);
        size_t want = 1 + m_seed % 17;
        if (want > static_cast<size_t>(length)) want = static_cast<size_t>(length);
        if (want > m_n) want = m_n;
        for (size_t i = 0; i < want; ++i) buffer[i] = static_cast<char>(m_p[i]);
        m_p += want;
        m_n -= want;
        m_consumed += want;
        return static_cast<int>(want);
    }
    size_t m_consumed = 0;

private:
    const std::uint8_t* m_p;
    size_t m_n;
    std::uint8_t m_seed;
};

class CCheckingSink : public IDataSink {
public:
    void WriteData(const char* data, int length) override { m_data.append(data, static_cast<size_t>(length)); }
    std::string m_data;
};

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 2) return 0;
    CFuzzSource source(data + 2, size - 2, data[0]);
    CProtocolReader reader(source, 1 + data[1] % 64);
    std::int64_t limit = data[1] & 0x80 ? data[1] % 50 : 0;
    for (int turn = 0; turn < 10000; ++turn) {
        KVL::CString line;
        EReceiveResult r = reader.ReadCommand(line);
        // A line with a bad byte is dropped whole and the reader stays in step.
        if (r == EReceiveResult::BadByte) {
            Check(!reader.IsOutOfStep());
            continue;
        }
        if (r != EReceiveResult::Ok) {
            Check(reader.IsOutOfStep());
            Check(reader.ReadCommand(line) == EReceiveResult::OutOfStep);
            break;
        }
        // A command never carries a line end or NUL, and never exceeds its bound.
        Check(line.GetLength() <= CProtocolReader::MaxCommandLength);
        for (unsigned i = 0; i < line.GetLength(); ++i) Check(line[i] != '\0' && line[i] != '\r' && line[i] != '\n');
        if (line.CompareNoCase("DATA") != 0) continue;

        CCheckingSink sink;
        std::int64_t total = -1;
        size_t before = source.m_consumed;
        r = reader.ReadMail(sink, limit, &total);
        const std::string& m = sink.m_data;
        Check(total >= static_cast<std::int64_t>(m.size()));
        Check(limit == 0 || static_cast<std::int64_t>(m.size()) <= limit);
        if (r == EReceiveResult::Ok || r == EReceiveResult::TooLarge) {
            Check(static_cast<std::uint64_t>(total) <= source.m_consumed - before + static_cast<size_t>(data[1] % 64) + 1);
            // Stored mail text has CR only before LF and LF only after CR.
            if (r == EReceiveResult::Ok) {
                for (size_t i = 0; i < m.size(); ++i) {
                    if (m[i] == '\r') Check(i + 1 < m.size() && m[i + 1] == '\n');
                    if (m[i] == '\n') Check(i > 0 && m[i - 1] == '\r');
                }
                Check(m.empty() || m.size() >= 2);
            }
        } else {
            Check(reader.IsOutOfStep());
            break;
        }
    }
    return 0;
}
