// Command line, mail data and literal reading over scripted receives.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/ProtocolReader.h"

namespace {

// Hands out the script's pieces, one per receive (a piece longer than asked for is split).
class CScriptSource : public IByteSource {
public:
    // Takes the script by value and consumes each piece in place, so one source plays its script
    // only once.
    explicit CScriptSource(std::vector<std::string> pieces) : m_pieces(std::move(pieces)) {}
    // Returns at most length bytes and never joins two pieces, so every piece boundary is also a
    // receive boundary the reader must handle. Empty pieces are skipped rather than returned as 0:
    // pieces {"", "ab"} asked for 1 byte give "a", then "b", then 0.
    int ReceiveBytes(char* buffer, int length) override {
        ++m_nCalls;
        m_nLastAsked = length;
        while (m_nPiece < m_pieces.size() && m_pieces[m_nPiece].empty()) ++m_nPiece;
        // Returning 0 marks the end of the script, which the reader reports as Closed.
        if (m_nPiece == m_pieces.size()) return 0;
        std::string& p = m_pieces[m_nPiece];
        // Takes the smaller of the piece size and length. A 5-byte piece asked for 3 yields 3
        // bytes now and leaves 2 for the next call.
        int n = static_cast<int>(p.size()) < length ? static_cast<int>(p.size()) : length;
        p.copy(buffer, static_cast<size_t>(n));
        // Erasing the sent prefix keeps m_nPiece on this piece until it is empty; the skip loop
        // then moves past it.
        p.erase(0, static_cast<size_t>(n));
        return n;
    }
    int m_nCalls = 0;
    // The length of the latest receive, checked where the reader should ask for no more than a
    // literal still needs.
    int m_nLastAsked = 0;

private:
    std::vector<std::string> m_pieces;
    // The current piece; it equals m_pieces.size() once the script is spent.
    size_t m_nPiece = 0;
};

class CStringSink : public IDataSink {
public:
    // Appends the bytes exactly as given, NULs included, so tests compare the stored stream byte
    // for byte.
    void WriteData(const char* data, int length) override { m_data.append(data, static_cast<size_t>(length)); }
    std::string m_data;
};

class CFailingSink : public IDataSink {
public:
    // Throws on every write, so tests can check that the data is still consumed before the
    // exception reaches the caller.
    void WriteData(const char*, int) override { throw KVL::CFileException("KVL/CFile", 1, 6, 112); }
};

std::string Repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// Cuts s into size-byte pieces, the last possibly shorter. An empty s gives no pieces, so the
// first receive already reads as closed.
std::vector<std::string> InPieces(const std::string& s, size_t size) {
    std::vector<std::string> v;
    for (size_t i = 0; i < s.size(); i += size) v.push_back(s.substr(i, size));
    return v;
}

// Piece lengths run from 1 to 37; substr clips the last piece, so the pieces always rejoin to s.
std::vector<std::string> InRandomPieces(const std::string& s, std::mt19937& rng) {
    std::vector<std::string> v;
    for (size_t i = 0; i < s.size();) {
        size_t n = 1 + rng() % 37;
        v.push_back(s.substr(i, n));
        i += n;
    }
    return v;
}

// Returns the line even when the read fails, so callers can check what a failed read leaves in it.
std::string Cmd(CProtocolReader& r, EReceiveResult expect = EReceiveResult::Ok) {
    KVL::CString line;
    EXPECT_EQ(r.ReadCommand(line), expect);
    // Built from pointer and length so that embedded NULs survive the comparison.
    return std::string(line.GetBuffer(), line.GetLength());
}

}  // namespace

TEST(ProtocolReader, CommandLines) {
    struct Case {
        const char* name;
        std::string input;
        EReceiveResult result;
        std::string line;
    } cases[] = {
        {"crlf", "NOOP\r\n", EReceiveResult::Ok, "NOOP"},
        {"lf alone", "NOOP\n", EReceiveResult::Ok, "NOOP"},
        {"trailing blanks", "HELO a \t \r\n", EReceiveResult::Ok, "HELO a"},
        {"backspace", "NOOX\bP\r\n", EReceiveResult::Ok, "NOOP"},
        {"backspace at start", "\bNOOP\r\n", EReceiveResult::Ok, "NOOP"},
        {"empty line", "\r\n", EReceiveResult::Ok, ""},
        {"longest line", std::string(4094, 'a') + "\r\n", EReceiveResult::Ok, std::string(4094, 'a')},
        {"one too long", std::string(4095, 'a') + "\r\n", EReceiveResult::LineTooLong, std::string(4095, 'a') + "\r"},
        {"no line end", std::string(5000, 'a'), EReceiveResult::LineTooLong, std::string(4096, 'a')},
        {"endless backspaces", Repeat("a\b", 5000) + "\r\n", EReceiveResult::LineTooLong, ""},
        {"nul", std::string("NO\0OP\r\n", 7), EReceiveResult::BadByte, ""},
        {"bare cr", "NO\rOP\r\n", EReceiveResult::BadByte, ""},
        {"cr cr lf", "NOOP\r\r\n", EReceiveResult::BadByte, ""},
        {"closed mid-line", "NOO", EReceiveResult::Closed, ""},
        {"closed at once", "", EReceiveResult::Closed, ""},
    };
    // Each case runs with 1-byte and 3-byte receives and with 8192-byte receives, which take most
    // inputs in one receive.
    for (const Case& c : cases) {
        for (size_t piece : {size_t(1), size_t(3), size_t(8192)}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
            CScriptSource src(InPieces(c.input, piece));
            CProtocolReader reader(src, 8192);
            // In "one too long", 4095 'a's plus the CR fill 4096 bytes before the LF arrives, so
            // the line holds them, CR included. 4094 'a's plus CRLF is the longest line that
            // passes.
            EXPECT_EQ(Cmd(reader, c.result), c.line);
            if (c.result == EReceiveResult::BadByte) {
                // The bad line is consumed whole; the reader waits for the next one.
                EXPECT_FALSE(reader.IsOutOfStep());
                Cmd(reader, EReceiveResult::Closed);
            } else if (c.result != EReceiveResult::Ok) {
                // Any other failure leaves the reader out of step. Every later read is then
                // refused with OutOfStep instead of guessing where the next command starts.
                EXPECT_TRUE(reader.IsOutOfStep());
                Cmd(reader, EReceiveResult::OutOfStep);
            }
        }
    }
}

TEST(ProtocolReader, LineWithBadByteIsDroppedAndTheNextReadInStep) {
    // The explicit length 24 keeps the NUL after RSET. The stream holds a line with a NUL, a line
    // with a bare CR, then a good line.
    const std::string stream = std::string("RSET\0QUIT\r\nNO\rOP\r\nNOOP\r\n", 24);
    for (size_t piece : {size_t(1), size_t(2), size_t(8192)}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        CScriptSource src(InPieces(stream, piece));
        CProtocolReader reader(src, 8192);
        EXPECT_EQ(Cmd(reader, EReceiveResult::BadByte), "");
        EXPECT_EQ(Cmd(reader, EReceiveResult::BadByte), "");
        // NOOP coming third shows that each rejected line was consumed through its LF.
        EXPECT_EQ(Cmd(reader), "NOOP");
    }
    // A bad line is still bounded: without its LF it is too long, not endless.
    CScriptSource endless({std::string("\0", 1) + std::string(10000, 'a')});
    CProtocolReader reader(endless, 8192);
    Cmd(reader, EReceiveResult::LineTooLong);
    EXPECT_TRUE(reader.IsOutOfStep());
}

TEST(ProtocolReader, PipelinedCommandsComeOutOneByOne) {
    // The CR of the third command ends the first receive and its LF starts the second, so the
    // reader must carry a CR across receives.
    CScriptSource src({"EHLO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r", "\nDATA\r\n"});
    CProtocolReader reader(src, 8192);
    EXPECT_EQ(Cmd(reader), "EHLO x");
    EXPECT_EQ(Cmd(reader), "MAIL FROM:<a@b>");
    EXPECT_EQ(Cmd(reader), "RCPT TO:<c@d>");
    EXPECT_EQ(Cmd(reader), "DATA");
    Cmd(reader, EReceiveResult::Closed);
}

// The dot line may fall anywhere in the receives: split the stream at every pair of points.
TEST(ProtocolReader, MailTerminatorSplitAcrossEveryPairOfReads) {
    // "..dot" is dot-stuffed and must come out as ".dot". The commands after the terminator check
    // that ReadMail leaves them unread.
    const std::string stream = "Subject: x\r\n\r\nbody\r\n..dot\r\n.\r\nQUIT\r\nNOOP\r\n";
    const std::string mail = "Subject: x\r\n\r\nbody\r\n.dot\r\n";
    // i and j run from 0 to the stream size, so empty first, middle or last pieces also occur; the
    // source skips those.
    for (size_t i = 0; i <= stream.size(); ++i) {
        for (size_t j = i; j <= stream.size(); ++j) {
            SCOPED_TRACE("split at " + std::to_string(i) + " and " + std::to_string(j));
            // For example, i = 3 and j = 10 give "Sub", "ject: x" and the rest.
            CScriptSource src({stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)});
            CProtocolReader reader(src, 8192);
            CStringSink sink;
            // Starts at -1, so the check below fails unless ReadMail writes the size.
            std::int64_t size = -1;
            ASSERT_EQ(reader.ReadMail(sink, 0, &size), EReceiveResult::Ok);
            EXPECT_EQ(sink.m_data, mail);
            // The size counts the bytes after unstuffing: 26 here, not the 27 sent.
            EXPECT_EQ(size, static_cast<std::int64_t>(mail.size()));
            EXPECT_EQ(Cmd(reader), "QUIT");
            EXPECT_EQ(Cmd(reader), "NOOP");
        }
    }
}

TEST(ProtocolReader, MailData) {
    struct Case {
        const char* name;
        std::string input;
        EReceiveResult result;
        std::string mail;  // what the sink holds (for Ok and TooLarge)
        std::string next;  // the command read after it (Ok and TooLarge only)
    } cases[] = {
        {"dot line alone", ".\r\nQUIT\r\n", EReceiveResult::Ok, "", "QUIT"},
        {"empty lines kept", "\r\n\r\n.\r\nQUIT\r\n", EReceiveResult::Ok, "\r\n\r\n", "QUIT"},
        {"dots unstuffed", "..a\r\n...\r\n..\r\n.x\r\na.\r\n.\r\nQUIT\r\n", EReceiveResult::Ok, ".a\r\n..\r\n.\r\nx\r\na.\r\n", "QUIT"},
        {"dot inside line", "a.\r\n.b.\r\n\r\n.\r\nQUIT\r\n", EReceiveResult::Ok, "a.\r\nb.\r\n\r\n", "QUIT"},
        {"pipelined after dot", "x\r\n.\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n", EReceiveResult::Ok, "x\r\n", "MAIL FROM:<a@b>"},
        {"bare lf in line", "a\nb\r\n.\r\n", EReceiveResult::BareLineEnd, "", ""},
        {"bare lf dot line", "a\r\n.\nMAIL FROM:<x@y>\r\n.\r\n", EReceiveResult::BareLineEnd, "", ""},
        {"smuggled lf dot crlf", "a\r\n\n.\r\nMAIL FROM:<x@y>\r\n.\r\n", EReceiveResult::BareLineEnd, "", ""},
        {"smuggled crlf dot lf", "a\r\n.\nMAIL\r\n", EReceiveResult::BareLineEnd, "", ""},
        {"lf-only client", "a\nb\n.\n", EReceiveResult::BareLineEnd, "", ""},
        {"bare cr in line", "a\rb\r\n.\r\n", EReceiveResult::BareLineEnd, "", ""},
        {"bare cr dot line", "a\r\n.\r.\r\n", EReceiveResult::BareLineEnd, "", ""},
        {"cr cr lf", "a\r\r\n.\r\n", EReceiveResult::BareLineEnd, "", ""},
        {"closed before dot", "a\r\nb\r\n", EReceiveResult::Closed, "", ""},
        {"closed after dot cr", "a\r\n.\r", EReceiveResult::Closed, "", ""},
    };
    for (const Case& c : cases) {
        // Small pieces put the CR, LF and dot of a terminator into separate receives.
        for (size_t piece : {size_t(1), size_t(2), size_t(5), size_t(8192)}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
            CScriptSource src(InPieces(c.input, piece));
            CProtocolReader reader(src, 8192);
            CStringSink sink;
            // These cases pass a limit of 0 and still expect their whole mail stored. nullptr asks
            // for no size.
            EXPECT_EQ(reader.ReadMail(sink, 0, nullptr), c.result);
            if (c.result == EReceiveResult::Ok) {
                EXPECT_EQ(sink.m_data, c.mail);
                EXPECT_EQ(Cmd(reader), c.next);
            } else {
                // Where the client's data ends is unknown: nothing more is read as a command.
                Cmd(reader, EReceiveResult::OutOfStep);
            }
        }
    }
}

TEST(ProtocolReader, MailOverTheLimitIsReadToItsEndButNotStored) {
    std::string body;
    // Builds 200 lines of 8 to 10 bytes, 1890 bytes in all, so every limit below is exceeded.
    for (int i = 0; i < 200; ++i) body += "line " + std::to_string(i) + "\r\n";
    for (std::int64_t limit : {1, 10, 100, 1000}) {
        SCOPED_TRACE(limit);
        CScriptSource src(InPieces(body + ".\r\nQUIT\r\n", 7));
        // A 64-byte reader buffer fed 7-byte pieces makes the reader refill many times while it
        // counts past the limit.
        CProtocolReader reader(src, 64);
        CStringSink sink;
        std::int64_t size = 0;
        EXPECT_EQ(reader.ReadMail(sink, limit, &size), EReceiveResult::TooLarge);
        EXPECT_EQ(sink.m_data, body.substr(0, static_cast<size_t>(limit)));
        // The size still reports the whole unstuffed body, 1890 bytes, not what was stored.
        EXPECT_EQ(size, static_cast<std::int64_t>(body.size()));
        // Reading on to the dot line after the limit keeps the reader in step for QUIT.
        EXPECT_EQ(Cmd(reader), "QUIT");
    }
    CScriptSource src({body + ".\r\n"});
    CProtocolReader reader(src, 8192);
    CStringSink sink;
    // A limit equal to the body size is still Ok; only exceeding it gives TooLarge.
    EXPECT_EQ(reader.ReadMail(sink, static_cast<std::int64_t>(body.size()), nullptr), EReceiveResult::Ok);
    EXPECT_EQ(sink.m_data, body);
}

// Random mail text in random receives: the result is the unstuffed text, the next command follows.
TEST(ProtocolReader, RandomMailInRandomPieces) {
    // A fixed seed makes any failing round repeat.
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        std::string mail, wire;
        int lines = static_cast<int>(rng() % 40);
        for (int l = 0; l < lines; ++l) {
            std::string line;
            int len = static_cast<int>(rng() % 90);
            for (int k = 0; k < len; ++k) {
                // The dot appears twice so lines often start with one and need stuffing. The high
                // bytes check that they pass through unchanged; sizeof minus 1 leaves out the
                // terminating NUL.
                const char alphabet[] = ".. abcXYZ:\t\x80\xff";
                line += alphabet[rng() % (sizeof alphabet - 1)];
            }
            mail += line + "\r\n";
            // Stuffs the way a client does: a line starting with a dot gets one more dot in front.
            wire += (line.size() && line[0] == '.' ? "." : "") + line + "\r\n";
        }
        wire += ".\r\nQUIT\r\n";
        CScriptSource src(InRandomPieces(wire, rng));
        // A reader buffer of 1 to 100 bytes makes lines span many refills.
        CProtocolReader reader(src, 1 + static_cast<int>(rng() % 100));
        CStringSink sink;
        ASSERT_EQ(reader.ReadMail(sink, 0, nullptr), EReceiveResult::Ok);
        ASSERT_EQ(sink.m_data, mail);
        ASSERT_EQ(Cmd(reader), "QUIT");
    }
}

TEST(ProtocolReader, FailingSinkIsRaisedAfterTheDataIsRead) {
    CScriptSource src(InPieces("a\r\nb\r\n.\r\nQUIT\r\n", 3));
    CProtocolReader reader(src, 8192);
    CFailingSink sink;
    // The sink throws on its first write, yet QUIT comes next, so the reader must have read
    // through the dot line first.
    EXPECT_THROW(reader.ReadMail(sink, 0, nullptr), KVL::CFileException);
    EXPECT_EQ(Cmd(reader), "QUIT");

    CScriptSource src2({"abcdefXQUIT\r\n"});
    CProtocolReader reader2(src2, 8192);
    // The 6 chunk bytes "abcdef" are consumed before the throw, so the next command starts at X.
    EXPECT_THROW(reader2.ReadChunk(sink, 6), KVL::CFileException);
    EXPECT_EQ(Cmd(reader2), "XQUIT");
}

TEST(ProtocolReader, ChunkLeavesWhatFollowsForTheNextCommand) {
    // The literal arrives in pieces; the receives ask for no more than is still missing.
    CScriptSource src({"hel", "lo wor", "ld\r\na2 NOOP\r\n"});
    CProtocolReader reader(src, 8192);
    CStringSink sink;
    // 9 of the 13 bytes arrive in the first two pieces (3 + 6). The reader should then ask for
    // only the missing 4, leaving "a2 NOOP" in the source.
    EXPECT_EQ(reader.ReadChunk(sink, 13), EReceiveResult::Ok);
    EXPECT_EQ(sink.m_data, "hello world\r\n");
    EXPECT_EQ(src.m_nLastAsked, 4);
    EXPECT_EQ(Cmd(reader), "a2 NOOP");

    // A literal after a command line that arrived in the same receive.
    CScriptSource src2({"a1 APPEND x {3}\r\nabc\r\na2 LOGOUT\r\n"});
    CProtocolReader reader2(src2, 8192);
    // The command and its literal arrive in one receive, so the literal must be served from bytes
    // already buffered.
    EXPECT_EQ(Cmd(reader2), "a1 APPEND x {3}");
    CStringSink sink2;
    EXPECT_EQ(reader2.ReadChunk(sink2, 3), EReceiveResult::Ok);
    EXPECT_EQ(sink2.m_data, "abc");
    // The CRLF after the 3-byte literal is not part of it, so it reads as an empty command line.
    EXPECT_EQ(Cmd(reader2), "");
    EXPECT_EQ(Cmd(reader2), "a2 LOGOUT");

    CScriptSource src3({"abc"});
    CProtocolReader reader3(src3, 8192);
    CStringSink sink3;
    // Only 3 of the 5 bytes arrive before the close. After Closed the reader is out of step and
    // refuses even a 0-byte chunk.
    EXPECT_EQ(reader3.ReadChunk(sink3, 5), EReceiveResult::Closed);
    EXPECT_EQ(reader3.ReadChunk(sink3, 0), EReceiveResult::OutOfStep);
}

// Bytes a client sends in clear behind STARTTLS must not be read after the handshake.
TEST(ProtocolReader, DiscardDropsWhatWasReceivedBeforeTheHandshake) {
    CScriptSource src({"STARTTLS\r\nMAIL FROM:<evil@x>\r\n", "EHLO y\r\n"});
    CProtocolReader reader(src, 8192);
    EXPECT_EQ(Cmd(reader), "STARTTLS");
    // After STARTTLS is read, the MAIL line is already in the reader's buffer.
    EXPECT_GT(reader.GetPending(), 0);
    // Dropping the buffer makes the next command come from a new receive, so the MAIL line never
    // reaches the caller.
    reader.Discard();
    EXPECT_EQ(reader.GetPending(), 0);
    EXPECT_EQ(Cmd(reader), "EHLO y");
}

// Lines that carry data (IMAP4): bytes as sent, long lines refused with the reader in step.
TEST(ProtocolReader, DataLinesStayInStepAfterARefusal) {
    // At 70014 bytes this line exceeds the 65536 maximum, and it ends with a literal announcement.
    std::string longLine = "a1 NOOP " + std::string(70000, 'x') + " {12+}";
    // The stream holds a line with a backspace, a line with a NUL, and a 65536-byte line ended by
    // a bare LF.
    const std::string stream = "a\bb \"q\"\r\n" + longLine + "\r\n" + std::string("t2 x\0y\r\n", 8) + "t3 NOOP\r\n" +
                               std::string(65536, 'z') + "\n";
    // (piece, reader buffer): the last takes the whole stream in one read.
    const std::pair<size_t, int> reads[] = {{1, 8192}, {7, 8192}, {8192, 8192}, {stream.size(), 1 << 20}};
    for (auto [piece, buffer] : reads) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        CScriptSource src(InPieces(stream, piece));
        CProtocolReader reader(src, buffer);
        KVL::CString line, end;
        // Unlike ReadCommand, ReadLine keeps the backspace byte as sent.
        EXPECT_EQ(reader.ReadLine(line, 65536), EReceiveResult::Ok);
        EXPECT_EQ(std::string(line.GetBuffer(), line.GetLength()), "a\bb \"q\"");
        // end receives the last 64 bytes of the dropped line.
        EXPECT_EQ(reader.ReadLine(line, 65536, &end), EReceiveResult::LineTooLong);
        EXPECT_EQ(std::string(line.GetBuffer(), line.GetLength()).substr(0, 8), "a1 NOOP ");  // the start names the tag
        // The end of a dropped line tells whether a literal it announced is on its way.
        EXPECT_EQ(std::string(end.GetBuffer(), end.GetLength()), longLine.substr(longLine.size() - 64));
        // With a NUL, line holds the bytes before it, and end holds the whole line without its
        // CRLF.
        EXPECT_EQ(reader.ReadLine(line, 65536, &end), EReceiveResult::BadByte);
        EXPECT_EQ(std::string(line.GetBuffer(), line.GetLength()), "t2 x");
        EXPECT_EQ(std::string(end.GetBuffer(), end.GetLength()), std::string("t2 x\0y", 6));
        EXPECT_EQ(reader.ReadLine(line, 65536), EReceiveResult::Ok);
        EXPECT_EQ(std::string(line.GetBuffer(), line.GetLength()), "t3 NOOP");
        EXPECT_EQ(reader.ReadLine(line, 65536), EReceiveResult::Ok);
        // A line of exactly the maximum is accepted, and a bare LF ends it.
        EXPECT_EQ(line.GetLength(), 65536u);
        // The stream is spent, so the next read reports Closed.
        EXPECT_EQ(reader.ReadLine(line, 65536), EReceiveResult::Closed);
    }
}
