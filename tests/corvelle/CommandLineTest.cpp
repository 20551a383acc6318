// The IMAP4 command tokenizer and reader: RFC 3501 grammar, literals, line limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "corvelle/IMAP4CommandLine.h"
#include "common/IMAP4SequenceSet.h"

namespace {

std::string Join(const std::vector<CIMAP4Token>& tokens) {
    std::string out;
    for (const CIMAP4Token& t : tokens) {
        if (!out.empty()) out += '|';
        switch (t.kind) {
        case EIMAP4TokenKind::Atom: out += "A:"; break;
        case EIMAP4TokenKind::Quoted: out += "Q:"; break;
        case EIMAP4TokenKind::Literal: out += "L:"; break;
        case EIMAP4TokenKind::List: out += "P:"; break;
        }
        out += t.text;
    }
    return out;
}

TEST(IMAP4Tokenizer, Grammar) {
    struct Case {
        const char* line;
        const char* expected;  // null: refused
    } cases[] = {
        {"a1 NOOP", "A:a1|A:NOOP"},
        {"a1  LOGIN  joe  secret", "A:a1|A:LOGIN|A:joe|A:secret"},
        {"a1 LOGIN \"jo e\" \"p\\\"w\\\\d\"", "A:a1|A:LOGIN|Q:jo e|Q:p\"w\\d"},
        {"a1 LOGIN \"\" x", "A:a1|A:LOGIN|Q:|A:x"},
        {"a1 FETCH 1:* (FLAGS BODY.PEEK[HEADER.FIELDS (FROM TO)])",
         "A:a1|A:FETCH|A:1:*|P:FLAGS BODY.PEEK[HEADER.FIELDS (FROM TO)]"},
        {"a1 FETCH 1 BODY[HEADER.FIELDS (FROM \"TO\")]<0.10>", "A:a1|A:FETCH|A:1|A:BODY[HEADER.FIELDS (FROM \"TO\")]<0.10>"},
        {"a1 STORE 1 +FLAGS (\\Seen \\Deleted)", "A:a1|A:STORE|A:1|A:+FLAGS|P:\\Seen \\Deleted"},
        {"a1 STORE 1 FLAGS ()", "A:a1|A:STORE|A:1|A:FLAGS|P:"},
        {"a1 X (a (b) \")\")", "A:a1|A:X|P:a (b) \")\""},
        {"a1 LOGIN \"unterminated", nullptr},
        {"a1 LOGIN \"bad\\escape\"", nullptr},
        {"a1 FETCH 1 (FLAGS", nullptr},
        {"a1 FETCH 1 FLAGS)", nullptr},
        {"a1 FETCH 1 BODY[TEXT", nullptr},
        {"a1 FETCH 1 (FLAGS binary.peek[1", nullptr},
        // Outside a FETCH item's section "[" is an atom character like any other.
        {"a1 LIST \"\" a[*", "A:a1|A:LIST|Q:|A:a[*"},
        {"a1 CREATE x[y] z]", "A:a1|A:CREATE|A:x[y]|A:z]"},
        {"a1 X (a[ b[c (d[)) e", "A:a1|A:X|P:a[ b[c (d[)|A:e"},
        {"a1 FETCH 1 (BINARY.SIZE[1] body[HEADER.FIELDS (A)])", "A:a1|A:FETCH|A:1|P:BINARY.SIZE[1] body[HEADER.FIELDS (A)]"},
        {"a1 FETCH 1 XBODY[x y", "A:a1|A:FETCH|A:1|A:XBODY[x|A:y"},
        {"a1 LOGIN a\"b\"", nullptr},
        {"a1 X {5}", nullptr},  // an announcement without its literal
    };
    for (const Case& c : cases) {
        std::vector<CIMAP4Token> tokens;
        std::string error;
        bool ok = TokenizeCommandLine(c.line, tokens, error);
        if (c.expected == nullptr) {
            EXPECT_FALSE(ok) << c.line;
        } else {
            EXPECT_TRUE(ok) << c.line << ": " << error;
            EXPECT_EQ(Join(tokens), c.expected) << c.line;
        }
    }
}

// A client's bytes as the connection delivers them: in pieces of one size, or of random
// sizes (kRandomPieces), or all at once (0).
constexpr std::size_t kRandomPieces = static_cast<std::size_t>(-1);

class CPieces : public IByteSource {
public:
    CPieces(std::string data, std::size_t piece) : m_data(std::move(data)), m_piece(piece) {}
    int ReceiveBytes(char* buffer, int length) override {
        std::size_t n = std::min(m_data.size() - m_pos, static_cast<std::size_t>(length));
        if (m_piece == kRandomPieces) n = std::min(n, std::uniform_int_distribution<std::size_t>(1, 97)(m_random));
        else if (m_piece != 0) n = std::min(n, m_piece);
        std::memcpy(buffer, m_data.data() + m_pos, n);
        m_pos += n;
        return static_cast<int>(n);
    }

private:
    std::string m_data;
    std::size_t m_piece;
    std::size_t m_pos = 0;
    std::mt19937 m_random{7};
};

class CStringSink : public IDataSink {
public:
    explicit CStringSink(std::string* data) : m_pData(data) {}
    void WriteData(const char* data, int length) override {
        if (m_pData) m_pData->append(data, static_cast<std::size_t>(length));
    }

private:
    std::string* m_pData;
};

// A scripted client read through the reader the session's connection uses.
class CScript : public IIMAP4CommandSource {
public:
    explicit CScript(std::string data, std::size_t piece = 0) : m_bytes(std::move(data), piece), m_reader(m_bytes, 8192) {}
    EReceiveResult ReadLine(std::string& line, int maxLength, std::string& end) override {
        KVL::CString text, dropped;
        EReceiveResult result = m_reader.ReadLine(text, maxLength, &dropped);
        line.assign(text.GetBuffer(), text.GetLength());
        end.assign(dropped.GetBuffer(), dropped.GetLength());
        return result;
    }
    bool ReadLiteral(std::size_t count, std::string& data) override {
        CStringSink sink(&data);
        return m_reader.ReadChunk(sink, static_cast<std::int64_t>(count)) == EReceiveResult::Ok;
    }
    bool SkipLiteral(std::size_t count) override {
        CStringSink sink(nullptr);
        return m_reader.ReadChunk(sink, static_cast<std::int64_t>(count)) == EReceiveResult::Ok;
    }
    void SendContinuation() override { ++m_nContinuations; }

    int m_nContinuations = 0;

private:
    CPieces m_bytes;
    CProtocolReader m_reader;
};

TEST(IMAP4CommandReader, Literals) {
    for (std::size_t chunk : {0, 1, 3}) {
        CScript script("a1 LOGIN {3}\r\nj\"e {4}\r\np w\n\r\na2 NOOP\r\n", chunk);
        CIMAP4CommandText command;
        ASSERT_EQ(ReadIMAP4Command(script, command), EIMAP4ReadResult::Ok);
        EXPECT_EQ(script.m_nContinuations, 2);
        std::vector<CIMAP4Token> tokens;
        std::string error;
        ASSERT_TRUE(TokenizeCommand(command, tokens, error)) << error;
        EXPECT_EQ(Join(tokens), "A:a1|A:LOGIN|L:j\"e|L:p w\n");
        ASSERT_EQ(ReadIMAP4Command(script, command), EIMAP4ReadResult::Ok);
        EXPECT_EQ(command.text, "a2 NOOP");
    }
}

// APPEND's message literal is left to the command, whatever its size; a literal before it
// (the mailbox name) is read as usual.
TEST(IMAP4CommandReader, AppendMessageIsLeftToTheCommand) {
    CScript script("a1 APPEND {5}\r\nINBOX (\\Seen) \"1-Feb-2024 10:00:00 +0000\" {99999999}\r\n", 0);
    CIMAP4CommandText command;
    ASSERT_EQ(ReadIMAP4Command(script, command), EIMAP4ReadResult::Ok);
    EXPECT_EQ(script.m_nContinuations, 1);
    EXPECT_TRUE(command.bMessagePending);
    EXPECT_EQ(command.nMessageSize, 99999999u);
    EXPECT_FALSE(command.bMessageNonSync);
    std::vector<CIMAP4Token> tokens;
    std::string error;
    ASSERT_TRUE(TokenizeCommand(command, tokens, error)) << error;
    EXPECT_EQ(Join(tokens), "A:a1|A:APPEND|L:INBOX|P:\\Seen|Q:1-Feb-2024 10:00:00 +0000");

    CScript other("a2 append INBOX {3+}\r\n", 0);
    ASSERT_EQ(ReadIMAP4Command(other, command), EIMAP4ReadResult::Ok);
    EXPECT_TRUE(command.bMessagePending);
    EXPECT_TRUE(command.bMessageNonSync);
    EXPECT_EQ(command.text, "a2 append INBOX ");
    // Not an APPEND, or no mailbox yet: an ordinary literal.
    CScript login("a3 LOGIN {3}\r\nabc x\r\n", 0);
    ASSERT_EQ(ReadIMAP4Command(login, command), EIMAP4ReadResult::Ok);
    EXPECT_FALSE(command.bMessagePending);
}

TEST(IMAP4CommandReader, LimitsKeepTheSessionInStep) {
    // A synchronizing literal over the limit is refused before the client sends it.
    CScript script("a1 LOGIN {999999}\r\na2 NOOP\r\n");
    CIMAP4CommandText command;
    EXPECT_EQ(ReadIMAP4Command(script, command), EIMAP4ReadResult::LiteralTooLarge);
    EXPECT_EQ(script.m_nContinuations, 0);
    EXPECT_EQ(ExtractTag(command.text), "a1");
    ASSERT_EQ(ReadIMAP4Command(script, command), EIMAP4ReadResult::Ok);
    EXPECT_EQ(command.text, "a2 NOOP");
    // A non-synchronizing one is on its way: it is skipped with the rest of its command.
    std::string big(70000, 'x');
    CScript nonSync("a1 X {70000+}\r\n" + big + " tail\r\na2 NOOP\r\n");
    EXPECT_EQ(ReadIMAP4Command(nonSync, command), EIMAP4ReadResult::LiteralTooLarge);
    ASSERT_EQ(ReadIMAP4Command(nonSync, command), EIMAP4ReadResult::Ok);
    EXPECT_EQ(command.text, "a2 NOOP");
}

// Commands as a hostile mail could put them into a literal: not one of them may be read as
// a command of the session.
const std::string kInjected = "y1 SELECT INBOX\r\ny2 STORE 1:* +FLAGS.SILENT (\\Deleted)\r\ny3 EXPUNGE\r\n";

std::string NonSync(const std::string& data) { return "{" + std::to_string(data.size()) + "+}\r\n" + data; }

// The commands read from a stream up to its end, with the result of each.
std::vector<std::pair<EIMAP4ReadResult, std::string>> ReadAll(CScript& script) {
    std::vector<std::pair<EIMAP4ReadResult, std::string>> read;
    CIMAP4CommandText command;
    for (;;) {
        EIMAP4ReadResult result = ReadIMAP4Command(script, command);
        if (result == EIMAP4ReadResult::Closed) return read;
        read.emplace_back(result, command.text.substr(0, command.text.find("\r\n")));
    }
}

// A refused command's literals that the client sends without waiting are read and dropped
// with it, wherever the refusal comes: at an announcement over the limits, at a line too
// long or holding a NUL (its end still announces a literal), at a line after a literal.
TEST(IMAP4CommandReader, RefusalsDropTheLiteralsOnTheirWay) {
    const std::string big(70000, 'x');
    struct Case {
        std::string stream;  // "a2 NOOP" follows
        EIMAP4ReadResult refusal;
        int continuations;
    } cases[] = {
        {"a1 LOGIN " + NonSync(big) + " " + NonSync(kInjected) + "\r\n", EIMAP4ReadResult::LiteralTooLarge, 0},
        {"a1 LOGIN " + NonSync(big) + " " + big + " " + NonSync(kInjected) + "\r\n", EIMAP4ReadResult::LiteralTooLarge, 0},
        {"a1 NOOP " + big + " " + NonSync(kInjected) + "\r\n", EIMAP4ReadResult::LineTooLong, 0},
        {"a1 NOOP " + big + " {00000000000000000000000000000000000000000000000000000000000" +
             std::to_string(kInjected.size()) + "+}\r\n" + kInjected + "\r\n",
         EIMAP4ReadResult::LineTooLong, 0},
        {std::string("a1 NOOP \0 ", 10) + NonSync(kInjected) + "\r\n", EIMAP4ReadResult::BadByte, 0},
        {"a1 LOGIN {3}\r\nabc " + big + " " + NonSync(kInjected) + "\r\n", EIMAP4ReadResult::LineTooLong, 1},
        {"a1 LOGIN {3}\r\nabc " + NonSync(big) + "\r\n", EIMAP4ReadResult::LiteralTooLarge, 1},
        // A synchronizing literal is not sent: the client waits for a "+" it never gets.
        {"a1 NOOP " + big + " {5}\r\n", EIMAP4ReadResult::LineTooLong, 0},
        {"a1 LOGIN {999999}\r\n", EIMAP4ReadResult::LiteralTooLarge, 0},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}, kRandomPieces}) {
            SCOPED_TRACE(c.stream.substr(0, 40) + " in pieces of " + std::to_string(piece));
            CScript script(c.stream + "a2 NOOP\r\n", piece);
            auto read = ReadAll(script);
            ASSERT_EQ(read.size(), 2u);
            EXPECT_EQ(read[0].first, c.refusal);
            EXPECT_EQ(ExtractTag(read[0].second), "a1");
            EXPECT_EQ(read[1].first, EIMAP4ReadResult::Ok);
            EXPECT_EQ(read[1].second, "a2 NOOP");
            EXPECT_EQ(script.m_nContinuations, c.continuations);
        }
    }
    // A literal too large to count: where it ends is unknown, so the connection ends.
    CScript uncounted("a1 LOGIN {99999999999999999999+}\r\n" + kInjected);
    EXPECT_TRUE(ReadAll(uncounted).empty());
}

// APPEND's message is read to its end and the command with it, however much of it the
// command took: nothing, some or all of it, and with more on the line after it.
TEST(IMAP4PendingMessage, IsReadWholeWhateverTheCommandTook) {
    using EEnd = CIMAP4PendingMessage::EEnd;
    struct Case {
        bool nonSync;
        int taken;  // bytes the command reads; -1: refused before it began
        const char* after;  // what the client sends after the message on its line
        EEnd end;
    } cases[] = {
        {false, -1, "", EEnd::Ok},      {true, -1, "", EEnd::Ok},        {false, 0, "", EEnd::Ok},
        {true, 0, "", EEnd::Ok},        {false, 10, "", EEnd::Ok},       {true, 10, "", EEnd::Ok},
        {false, -2, "", EEnd::Ok},      {true, -2, "", EEnd::Ok},        {false, -2, " x", EEnd::Trailing},
        {true, -2, " ((", EEnd::Trailing}, {true, 10, " {8+}", EEnd::Trailing}, {true, -1, " {8+}", EEnd::Trailing},
        {false, -2, " {8}", EEnd::Trailing},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, kRandomPieces}) {
            SCOPED_TRACE(std::string(c.nonSync ? "non-sync " : "sync ") + std::to_string(c.taken) + " '" + c.after +
                         "' in pieces of " + std::to_string(piece));
            std::string line = "a1 APPEND INBOX {" + std::to_string(kInjected.size()) + (c.nonSync ? "+}" : "}");
            std::string stream = line + "\r\n";
            // A client that waits for "+" sends nothing before it.
            if (c.nonSync || c.taken != -1) {
                stream += kInjected + c.after + "\r\n";
                if (std::string(c.after).find("{8+}") != std::string::npos) stream += "y4 NOOP\r\n";
            }
            CScript script(stream + "a2 NOOP\r\n", piece);
            CIMAP4CommandText command;
            ASSERT_EQ(ReadIMAP4Command(script, command), EIMAP4ReadResult::Ok);
            CIMAP4PendingMessage message;
            message.Reset(command);
            ASSERT_TRUE(message.IsPending());
            EXPECT_EQ(message.GetSize(), kInjected.size());
            std::string data;
            if (c.taken != -1) {
                message.Begin();
                EXPECT_FALSE(message.IsPending());
                std::size_t want = c.taken == -2 ? kInjected.size() + 5 : static_cast<std::size_t>(c.taken);
                while (data.size() < want && data.size() < kInjected.size())
                    ASSERT_TRUE(message.Read(script, std::min<std::size_t>(4, want - data.size()), data));
                EXPECT_EQ(data, kInjected.substr(0, data.size()));
            }
            EXPECT_EQ(message.Finish(script), c.end);
            EXPECT_EQ(message.Finish(script), c.end);  // once only
            auto read = ReadAll(script);
            ASSERT_EQ(read.size(), 1u);
            EXPECT_EQ(read[0].second, "a2 NOOP");
        }
    }
    // A connection that ends inside the message.
    CScript cut("a1 APPEND INBOX {500+}\r\n" + kInjected);
    CIMAP4CommandText command;
    ASSERT_EQ(ReadIMAP4Command(cut, command), EIMAP4ReadResult::Ok);
    CIMAP4PendingMessage message;
    message.Reset(command);
    EXPECT_EQ(message.Finish(cut), CIMAP4PendingMessage::EEnd::Closed);
}

TEST(IMAP4CommandReader, Tags) {
    EXPECT_EQ(ExtractTag("a1 NOOP"), "a1");
    EXPECT_EQ(ExtractTag("+x NOOP"), "*");
    EXPECT_EQ(ExtractTag("a\"1 NOOP"), "*");
    EXPECT_EQ(ExtractTag(""), "*");
    EXPECT_EQ(ExtractTag("tag"), "tag");
}

TEST(IMAP4SequenceSet, Parse) {
    struct Case {
        const char* text;
        const char* expected;  // "first-last,..." or null when refused
    } cases[] = {
        {"1", "1-1"},     {"1:*", "1-0"},       {"5:2", "5-2"},       {"*", "0-0"},  {"1,3:5,*", "1-1,3-5,0-0"},
        {"0", nullptr},   {"0:3", nullptr},     {"1,,3", nullptr},    {"", nullptr}, {"x", nullptr},
        {"7:", nullptr},  {"1:2:3", nullptr},   {"4294967296", nullptr}, {"4294967295", "4294967295-4294967295"},
    };
    for (const Case& c : cases) {
        std::vector<Range> ranges;
        bool ok = ParseSequenceSet(c.text, ranges);
        if (!c.expected) {
            EXPECT_FALSE(ok) << c.text;
            continue;
        }
        ASSERT_TRUE(ok) << c.text;
        std::string out;
        for (const Range& r : ranges) {
            if (!out.empty()) out += ',';
            out += std::to_string(r.nFirst) + "-" + std::to_string(r.nLast);
        }
        EXPECT_EQ(out, c.expected) << c.text;
    }
}

TEST(IMAP4SequenceSet, Resolve) {
    std::vector<Range> ranges;
    std::vector<unsigned> numbers;
    ASSERT_TRUE(ParseSequenceSet("5:2,3,*", ranges));
    ASSERT_EQ(ResolveSequenceNumbers(ranges, 7, numbers), ESequenceResolve::Ok);
    EXPECT_EQ(numbers, (std::vector<unsigned>{2, 3, 4, 5, 7}));
    ASSERT_TRUE(ParseSequenceSet("8", ranges));
    EXPECT_EQ(ResolveSequenceNumbers(ranges, 7, numbers), ESequenceResolve::OutOfRange);
    ASSERT_TRUE(ParseSequenceSet("1:*", ranges));
    ASSERT_EQ(ResolveSequenceNumbers(ranges, 0, numbers), ESequenceResolve::Ok);
    EXPECT_TRUE(numbers.empty());

    std::vector<unsigned> uids = {3, 7, 9, 20};
    std::vector<unsigned> positions;
    ASSERT_TRUE(ParseSequenceSet("8:*,1:3,100", ranges));
    ResolveUIDs(ranges, uids, positions);
    EXPECT_EQ(positions, (std::vector<unsigned>{0, 2, 3}));
    ASSERT_TRUE(ParseSequenceSet("*:5", ranges));  // 20:5
    ResolveUIDs(ranges, uids, positions);
    EXPECT_EQ(positions, (std::vector<unsigned>{1, 2, 3}));
    ASSERT_TRUE(ParseSequenceSet("25:30", ranges));
    ResolveUIDs(ranges, uids, positions);
    EXPECT_TRUE(positions.empty());
}

}  // namespace
