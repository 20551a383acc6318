// The IMAP4 command tokenizer and reader: RFC 3501 grammar, literals, line limits.
#include <gtest/gtest.h>

#include <deque>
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

// A scripted client: lines and literal bytes in chunks of any size.
class CScript : public IIMAP4CommandSource {
public:
    explicit CScript(std::string data, std::size_t chunk = 0) : m_data(std::move(data)), m_chunk(chunk) {}
    EReceiveResult ReadLine(std::string& line, int maxLength) override {
        std::size_t lf = m_data.find('\n', m_pos);
        if (lf == std::string::npos) return EReceiveResult::Closed;
        line = m_data.substr(m_pos, lf - m_pos);
        m_pos = lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > static_cast<std::size_t>(maxLength)) return EReceiveResult::LineTooLong;
        return EReceiveResult::Ok;
    }
    bool ReadLiteral(std::size_t count, std::string& data) override {
        if (m_data.size() - m_pos < count) return false;
        // Taken in pieces, as a connection delivers them.
        while (count > 0) {
            std::size_t take = m_chunk ? std::min(m_chunk, count) : count;
            data.append(m_data, m_pos, take);
            m_pos += take;
            count -= take;
        }
        return true;
    }
    bool SkipLiteral(std::size_t count) override {
        if (m_data.size() - m_pos < count) return false;
        m_pos += count;
        return true;
    }
    void SendContinuation() override { ++m_nContinuations; }

    std::string m_data;
    std::size_t m_chunk;
    std::size_t m_pos = 0;
    int m_nContinuations = 0;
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
