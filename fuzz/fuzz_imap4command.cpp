// Fuzz target for the IMAP4 command reader and tokenizer: any bytes as a client's lines and
// literals, split into commands, tokenized, with FETCH items and sequence sets parsed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corvelle/IMAP4CommandLine.h"
#include "corvelle/IMAP4FetchItems.h"
#include "common/IMAP4SequenceSet.h"

namespace {

class CBytes : public IIMAP4CommandSource {
public:
    CBytes(const char* data, std::size_t size) : m_data(data, size) {}
    EReceiveResult ReadLine(std::string& line, int maxLength) override {
        std::size_t lf = m_data.find('\n', m_pos);
        if (lf == std::string::npos) return EReceiveResult::Closed;
        line = m_data.substr(m_pos, lf - m_pos);
        m_pos = lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > static_cast<std::size_t>(maxLength)) return EReceiveResult::LineTooLong;
        if (line.find('\0') != std::string::npos || line.find('\r') != std::string::npos) return EReceiveResult::BadByte;
        return EReceiveResult::Ok;
    }
    bool ReadLiteral(std::size_t count, std::string& data) override {
        if (m_data.size() - m_pos < count) return false;
        data.append(m_data, m_pos, count);
        m_pos += count;
        return true;
    }
    bool SkipLiteral(std::size_t count) override {
        if (m_data.size() - m_pos < count) return false;
        m_pos += count;
        return true;
    }
    void SendContinuation() override {}

private:
    std::string m_data;
    std::size_t m_pos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CBytes source(reinterpret_cast<const char*>(data), size);
    CIMAP4CommandText command;
    for (int i = 0; i < 64; ++i) {
        EIMAP4ReadResult result = ReadIMAP4Command(source, command);
        if (result == EIMAP4ReadResult::Closed) break;
        ExtractTag(command.text);
        if (result != EIMAP4ReadResult::Ok) continue;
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
