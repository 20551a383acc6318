// Dot-stuffing for RETR, TOP and DATA: dots doubled from the first line on, the dot line
// always on a line of its own, and the reader's unstuffing gives the text back.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/DotStuffing.h"
#include "common/ProtocolReader.h"

namespace {

struct StuffCase {
    const char* name;
    std::string text;
    std::string expected;
};

class CStringSource : public IByteSource {
public:
    explicit CStringSource(std::string data) : m_data(std::move(data)) {}
    int ReceiveBytes(char* buffer, int length) override {
        int n = static_cast<int>(m_data.size() - m_pos) < length ? static_cast<int>(m_data.size() - m_pos) : length;
        m_data.copy(buffer, static_cast<size_t>(n), m_pos);
        m_pos += static_cast<size_t>(n);
        return n;
    }

private:
    std::string m_data;
    size_t m_pos = 0;
};

class CStringSink : public IDataSink {
public:
    void WriteData(const char* data, int length) override { m_data.append(data, static_cast<size_t>(length)); }
    std::string m_data;
};

TEST(DotStuffing, Cases) {
    const StuffCase cases[] = {
        {"empty", "", ".\r\n"},
        {"one line", "a\r\n", "a\r\n.\r\n"},
        {"no final line end", "a\r\nb", "a\r\nb\r\n.\r\n"},
        {"dot on the first line", ".hidden\r\n", "..hidden\r\n.\r\n"},
        {"dot inside", "a\r\n.b\r\n", "a\r\n..b\r\n.\r\n"},
        {"dot line in the text", "a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
        {"ends with a dot", "a\r\n.", "a\r\n..\r\n.\r\n"},
        {"dot not at a line start", "a.b\r\n", "a.b\r\n.\r\n"},
        {"two dots", "..\r\n", "...\r\n.\r\n"},
        {"bare LF", "a\n.b\n", "a\n..b\n.\r\n"},
        {"only a dot", ".", "..\r\n.\r\n"},
    };
    for (const StuffCase& c : cases) EXPECT_EQ(DotStuff(c.text.data(), c.text.size()), c.expected) << c.name;
}

// Any split of the text into pieces gives the same bytes as one piece.
TEST(DotStuffing, PiecesOfEverySize) {
    const std::string text = ".a\r\n..b\r\nc.\r\n.\r\n\r\n.d";
    const std::string whole = DotStuff(text.data(), text.size());
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::string out;
        CDotStuffer stuffer;
        for (size_t i = 0; i < text.size();) {
            size_t n = round == 0 ? 1 : 1 + rng() % 5;
            if (i + n > text.size()) n = text.size() - i;
            stuffer.Add(text.data() + i, n, out);
            i += n;
        }
        stuffer.Finish(out);
        ASSERT_EQ(out, whole) << "round " << round;
    }
}

// What a sender stuffs, the receiving reader unstuffs to the same text (with its last
// line ended).
TEST(DotStuffing, ReaderGivesTheTextBack) {
    std::mt19937 rng(11);
    const char alphabet[] = {'.', '.', 'a', '\r', '\n'};
    for (int round = 0; round < 500; ++round) {
        std::string text;
        size_t length = rng() % 40;
        for (size_t i = 0; i < length; ++i) {
            // Only CR LF pairs: the reader refuses bare line ends.
            char c = alphabet[rng() % 4];
            if (c == '\r') text += "\r\n";
            else text += c;
        }
        std::string sent = DotStuff(text.data(), text.size());
        CStringSource source(sent);
        CProtocolReader reader(source, 16);
        CStringSink sink;
        std::int64_t size = 0;
        ASSERT_EQ(reader.ReadMail(sink, 0, &size), EReceiveResult::Ok) << text;
        std::string expected = text;
        if (!expected.empty() && expected.back() != '\n') expected += "\r\n";
        ASSERT_EQ(sink.m_data, expected) << "round " << round;
    }
}

}  // namespace
