// Fuzz target for the IMAP4 command reader and tokenizer: any bytes as a client's lines and
// literals, split into commands (APPEND's message taken or dropped), tokenized, with FETCH
// items and sequence sets parsed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "corvelle/IMAP4CommandLine.h"
#include "corvelle/IMAP4FetchItems.h"
#include "common/IMAP4SequenceSet.h"

namespace {

// The bytes as a client sends them, through the reader the session's connection uses.
class CBytes : public IByteSource {
public:
    CBytes(const char* data, std::size_t size) : m_data(data), m_size(size) {}
    int ReceiveBytes(char* buffer, int length) override {
        // Small pieces, so lines and literals cross the reader's buffer.
        std::size_t n = std::min({m_size - m_pos, static_cast<std::size_t>(length), std::size_t{61}});
        std::memcpy(buffer, m_data + m_pos, n);
        m_pos += n;
        return static_cast<int>(n);
    }

private:
    const char* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// Appends to a text, or drops the bytes.
class CSink : public IDataSink {
public:
    explicit CSink(std::string* data) : m_pData(data) {}
    void WriteData(const char* data, int length) override {
        if (m_pData) m_pData->append(data, static_cast<std::size_t>(length));
    }

private:
    std::string* m_pData;
};

class CSource : public IIMAP4CommandSource {
public:
    CSource(const char* data, std::size_t size) : m_bytes(data, size), m_reader(m_bytes, 1024) {}
    EReceiveResult ReadLine(std::string& line, int maxLength, std::string& end) override {
        KVL::CString text, dropped;
        EReceiveResult result = m_reader.ReadLine(text, maxLength, &dropped);
        line.assign(text.GetBuffer(), text.GetLength());
        end.assign(dropped.GetBuffer(), dropped.GetLength());
        return result;
    }
    bool ReadLiteral(std::size_t count, std::string& data) override {
        CSink sink(&data);
        return m_reader.ReadChunk(sink, static_cast<std::int64_t>(count)) == EReceiveResult::Ok;
    }
    bool SkipLiteral(std::size_t count) override {
        CSink sink(nullptr);
        return m_reader.ReadChunk(sink, static_cast<std::int64_t>(count)) == EReceiveResult::Ok;
    }
    void SendContinuation() override {}

private:
    CBytes m_bytes;
    CProtocolReader m_reader;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CSource source(reinterpret_cast<const char*>(data), size);
    CIMAP4CommandText command;
    for (int i = 0; i < 64; ++i) {
        EIMAP4ReadResult result = ReadIMAP4Command(source, command);
        if (result == EIMAP4ReadResult::Closed) break;
        ExtractTag(command.text);
        if (result != EIMAP4ReadResult::Ok) continue;
        // APPEND's message: taken whole, in part or not at all, then the rest dropped.
        CIMAP4PendingMessage message;
        message.Reset(command);
        if (message.IsPending() && message.GetSize() % 3 != 0) {
            message.Begin();
            std::string data;
            message.Read(source, static_cast<std::size_t>(message.GetSize() % 1000), data);
        }
        if (message.Finish(source) == CIMAP4PendingMessage::EEnd::Closed) break;
        std::vector<CIMAP4Token> tokens;
        std::string error;
        if (!TokenizeCommand(command, tokens, error)) continue;
        for (const CIMAP4Token& token : tokens) {
            std::vector<CFetchItem> items;
            ParseFetchItems(token, items);
            std::vector<Range> ranges;
            if (ParseSequenceSet(token.text, ranges)) {
                std::vector<unsigned> numbers;
                ResolveSequenceNumbers(ranges, 5, numbers);
                std::vector<unsigned> positions;
                ResolveUIDs(ranges, {1, 3, 9}, positions);
            }
        }
    }
    return 0;
}
