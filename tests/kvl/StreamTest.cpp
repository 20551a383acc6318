// Binary serialisation, the buffered writer, file streams and mail date texts.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "kvl/CBufferedStreamReader.h"
#include "kvl/CBufferedStreamWriter.h"
#include "kvl/CFileInputStream.h"
#include "kvl/CFileOutputStream.h"
#include "kvl/CTextFile.h"
#include "kvl/CTime.h"

using KVL::CSimpleString;

namespace {
// An output stream that records each Write call.
class CMemoryOutput : public KVL::IOutputStream {
public:
    // Stores each call's length in calls and appends the bytes, and always reports all n as taken,
    // so the writer under test never sees a short write.
    int Write(const void* buffer, int n) override {
        calls.push_back(n);
        bytes.append(static_cast<const char*>(buffer), static_cast<size_t>(n));
        return n;
    }
    // Appends the text and "\n" without touching calls, so the checks on calls count only Write.
    bool WriteLine(const CSimpleString& line) override {
        bytes += std::string(line) + "\n";
        return true;
    }
    std::string bytes;
    std::vector<int> calls;
};

// An input stream over bytes that may or may not tell how much is left, handing out at
// most `piece` bytes per read.
class CMemoryInput : public KVL::IInputStream {
public:
    CMemoryInput(std::string data, bool tellsRemaining, int piece = 1 << 30)
        : m_data(std::move(data)), m_bTells(tellsRemaining), m_nPiece(piece) {}
    // Each read hands out the smallest of n, piece and the bytes left, and returns 0 at the end.
    int Read(void* buffer, int n) override {
        int k = std::min<int>({n, m_nPiece, static_cast<int>(m_data.size() - m_pos)});
        std::memcpy(buffer, m_data.data() + m_pos, static_cast<size_t>(k));
        m_pos += static_cast<size_t>(k);
        return k;
    }
    bool ReadLine(CSimpleString&) override { return false; }
    // -1 stands for a stream that cannot tell, so tests reach both the path that checks a length
    // against the bytes left and the path that cannot.
    std::int64_t GetRemaining() override {
        return m_bTells ? static_cast<std::int64_t>(m_data.size() - m_pos) : -1;
    }

private:
    std::string m_data;
    size_t m_pos = 0;
    bool m_bTells;
    int m_nPiece;
};

std::string Bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// Sets TZ for one test and restores it afterwards.
class ZoneGuard {
public:
    // Remembers whether TZ was set and its value, then sets the new zone; tzset makes the C
    // library read TZ again for local time.
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        m_bHad = old != nullptr;
        if (old) m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Restores the old TZ or removes it, then calls tzset so later tests see the zone they started
    // with.
    ~ZoneGuard() {
        if (m_bHad) setenv("TZ", m_old.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool m_bHad;
    std::string m_old;
};
}  // namespace

TEST(Serialise, ValuesAreLittleEndianAndStringsLengthPrefixed) {
    CMemoryOutput out;
    {
        KVL::CStreamWriter w(&out);
        w.Write(CSimpleString("abc"));
        w.Write(CSimpleString());
        w.Write(true);
        w.Write(static_cast<std::int64_t>(1));
        w.Write(-2);
        w.Write(0x01020304u);
        w.Write(KVL::CTime(0x0102030405060708LL));
    }
    // Layout traced: "abc" is a 4-byte little-endian length 3 and then its bytes; the empty string
    // is length 0 with no bytes; true is the single byte 1; the int64 1 takes eight bytes; -2 is
    // FE FF FF FF; 0x01020304 is 04 03 02 01; the CTime is its 64-bit value, lowest byte first.
    std::string expected = Bytes({3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0,
                                  0xFE, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1});
    EXPECT_EQ(out.bytes, expected);

    // Pieces of 1 and 3 bytes split values across reads; only the 1000 case reports its remaining
    // size.
    for (int piece : {1, 3, 1000}) {  // the source may hand out bytes in any pieces
        CMemoryInput in(out.bytes, piece == 1000, piece);
        KVL::CBufferedStreamReader r(&in);
        // empty starts as "x" to show that reading a zero-length string clears the target.
        CSimpleString a, empty("x");
        bool b = false;
        std::int64_t big = 0;
        int i = 0;
        unsigned u = 0;
        KVL::CTime t(0);
        r.Read(a);
        r.Read(empty);
        r.Read(b);
        r.Read(big);
        r.Read(i);
        r.Read(u);
        r.Read(t);
        EXPECT_STREQ(a, "abc");
        EXPECT_TRUE(empty.IsEmpty());
        EXPECT_TRUE(b);
        EXPECT_EQ(big, 1);
        EXPECT_EQ(i, -2);
        EXPECT_EQ(u, 0x01020304u);
        EXPECT_EQ(t.GetTime(), 0x0102030405060708LL);
    }
}

TEST(Serialise, ForgedLengthsAndShortInputRaise) {
    struct {
        const char* name;
        std::string data;
        bool tells;
    } cases[] = {
        {"length beyond the bytes left", Bytes({10, 0, 0, 0, 'a', 'b'}), true},
        {"length beyond the end, stream cannot tell", Bytes({10, 0, 0, 0, 'a', 'b'}), false},
        {"huge length, stream cannot tell", Bytes({0xF0, 0xFF, 0xFF, 0x7F, 'a'}), false},
        {"negative length", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'}), false},
        {"length cut short", Bytes({3, 0}), true},
    };
    // Each case raises CFileException whether or not the stream reports its remaining bytes: FF FF
    // FF FF reads as -1, and F0 FF FF 7F is far more than the one byte that follows.
    for (const auto& c : cases) {
        CMemoryInput in(c.data, c.tells);
        KVL::CStreamReader r(&in);
        CSimpleString s;
        EXPECT_THROW(r.Read(s), KVL::CFileException) << c.name;
    }
    // Two bytes cannot fill a four-byte int.
    CMemoryInput in(Bytes({1, 2}), true);
    KVL::CStreamReader r(&in);
    int i = 0;
    EXPECT_THROW(r.Read(i), KVL::CFileException);
}

// The writer holds 1000 bytes: 999 one-byte writes stay waiting, and nothing reaches the stream
// below.
TEST(BufferedWriter, PassesBytesOnInThousands) {
    CMemoryOutput out;
    KVL::CBufferedStreamWriter w(&out);
    for (int i = 0; i < 999; ++i) w.Write("x", 1);
    EXPECT_TRUE(out.calls.empty());
    w.Write("y", 1);  // reaches the size: the waiting bytes go, the new one waits
    EXPECT_EQ(out.calls, std::vector<int>{999});
    w.Flush();
    out.calls.clear();

    std::string block(1000, 'b');
    w.Write(block.data(), 1000);  // nothing waiting: copied and passed at once
    EXPECT_EQ(out.calls, std::vector<int>{1000});
    out.calls.clear();

    // A block larger than the buffer is not split: after the waiting byte goes as its own call,
    // the stream below sees 1 and then 1001.
    w.Write("z", 1);
    std::string big(1001, 'c');
    w.Write(big.data(), 1001);  // straight through after the waiting byte
    EXPECT_EQ(out.calls, (std::vector<int>{1, 1001}));
    out.calls.clear();

    // Print formats into the buffer: 1.5 as "1.500000", -7 as "-7". Nothing leaves until
    // WriteLine, whose "L\n" makes the last 14 bytes.
    w.Print(1.5).Print(-7).Print(" ").Print(CSimpleString("s"));
    EXPECT_TRUE(out.calls.empty());
    w.WriteLine("L");
    EXPECT_EQ(out.bytes.substr(out.bytes.size() - 14), "1.500000-7 sL\n");
}

using FileStreamTest = TempFolderTest;

TEST_F(FileStreamTest, LinesDropCarriageReturns) {
    WriteRaw("t", "a\r\nb");
    KVL::CFile f;  // descriptor file: at its end after the last byte
    f.Open(PathOf("t").c_str(), 0x4020);
    KVL::CFileInputStream in(&f);
    CSimpleString line;
    // The CR before the LF is dropped, a last line without LF still counts, and a third read
    // returns false at the end.
    EXPECT_TRUE(in.ReadLine(line));
    EXPECT_STREQ(line, "a");
    EXPECT_TRUE(in.ReadLine(line));
    EXPECT_STREQ(line, "b");
    EXPECT_FALSE(in.ReadLine(line));

    // The same file opened as typeBinary gives no line at all.
    KVL::CFile binary;
    binary.Open(PathOf("t").c_str(), KVL::CFile::typeBinary);
    KVL::CFileInputStream binaryIn(&binary);
    EXPECT_FALSE(binaryIn.ReadLine(line));
}

TEST_F(FileStreamTest, LongLinesAndNulBytesReadWhole) {
    // A line far past any buffer, a NUL inside a line, and one at a line's end.
    std::string longLine(3 * 65536 + 7, 'x');
    // A line of 196615 bytes, then "a\0b" ended by CR LF, then "c\0" at the file's end with no LF.
    WriteRaw("t", longLine + "\n" + std::string("a\0b\r\n", 5) + std::string("c\0", 2));
    KVL::CFile f;
    f.Open(PathOf("t").c_str(), 0x4020);
    KVL::CFileInputStream in(&f);
    CSimpleString line;
    ASSERT_TRUE(in.ReadLine(line));
    EXPECT_EQ(line.GetLength(), longLine.size());
    EXPECT_EQ(std::string(line), longLine);
    ASSERT_TRUE(in.ReadLine(line));
    // The NUL is removed and the bytes around it kept: "a\0b" gives "ab" of length 2.
    EXPECT_STREQ(line, "ab");
    EXPECT_EQ(line.GetLength(), 2u);
    ASSERT_TRUE(in.ReadLine(line));
    EXPECT_STREQ(line, "c");
    EXPECT_EQ(line.GetLength(), 1u);
}

TEST_F(FileStreamTest, LinesAcrossTheReadBlocks) {
    // The file is read in blocks of 64 KiB: a line end, a CR LF pair and a NUL byte on
    // each side of a block's end, and a last line without LF.
    constexpr std::size_t kBlock = 65536;
    // head holds first - 1 bytes, so the CR sits at offset first - 1 and the LF at first; with
    // first = kBlock the CR is the last byte of one block and the LF the first byte of the next.
    for (std::size_t first : {kBlock - 2, kBlock - 1, kBlock, kBlock + 1}) {
        std::string head(first - 1, 'h');
        std::string text = head + "\r\n" + std::string("n\0ul", 4) + "\n\ntail";
        WriteRaw("t", text);
        KVL::CTextFile f;
        f.Open(PathOf("t").c_str(), 0x4020);
        KVL::CFileInputStream in(&f);
        CSimpleString line;
        std::vector<std::string> lines;
        while (in.ReadLine(line)) lines.emplace_back(line.GetBuffer(), line.GetLength());
        // "n\0ul" reads as "nul" with its NUL removed, the empty line between the two LFs is kept,
        // and "tail" needs no LF.
        EXPECT_EQ(lines, (std::vector<std::string>{head, "nul", "", "tail"})) << first;
    }
}

TEST_F(FileStreamTest, WriteThenReadBackThroughTextFile) {
    std::string path = PathOf("data");
    {
        KVL::CTextFile f;
        f.Open(path.c_str(), 0x4311);
        KVL::CFileOutputStream out(&f);
        KVL::CBufferedStreamWriter w(&out);
        // A length-prefixed string, a text line and a 4-byte int go into one file and must be read
        // back in the same order.
        w.Write(CSimpleString("state"));
        w.WriteLine("line");
        w.Write(42);
        w.Flush();
        f.Close();
    }
    KVL::CTextFile f;
    f.Open(path.c_str(), 0x4020);
    KVL::CFileInputStream in(&f);
    KVL::CBufferedStreamReader r(&in);
    CSimpleString s, line;
    int n = 0;
    r.Read(s);
    EXPECT_TRUE(r.ReadLine(line));
    r.Read(n);
    EXPECT_STREQ(s, "state");
    EXPECT_STREQ(line, "line");
    EXPECT_EQ(n, 42);
    // Nothing is left after the last value, so a further Read raises instead of leaving n
    // unchanged.
    EXPECT_THROW(r.Read(n), KVL::CFileException);
}

// Each case sets its own TZ through ZoneGuard; the offset follows the rule in force on that date,
// so the CET zone gives +0100 on 5 March and +0200 on 15 July.
TEST(Time, MailDatesPrintWithTheirZone) {
    struct {
        const char* zone;
        int month, day;
        const char* expected;
    } cases[] = {
        {"UTC0", 3, 5, "Tue, 5 Mar 2024 14:07:09 +0000"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 3, 5, "Tue, 5 Mar 2024 14:07:09 +0100"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 7, 15, "Mon, 15 Jul 2024 14:07:09 +0200"},
        {"IST-5:30", 12, 25, "Wed, 25 Dec 2024 14:07:09 +0530"},
        {"NST3:30", 1, 1, "Mon, 1 Jan 2024 14:07:09 -0330"},
        {"EST5", 11, 30, "Sat, 30 Nov 2024 14:07:09 -0500"},
    };
    for (const auto& c : cases) {
        ZoneGuard zone(c.zone);
        KVL::CTime t(2024, c.month, c.day, 14, 7, 9);
        EXPECT_STREQ(t.FormatMailDate(), c.expected) << c.zone;
        // FormatRfc822 leaves out the zone: it ends in a space and is five characters shorter than
        // the mail date.
        CSimpleString plain = t.FormatRfc822();
        EXPECT_EQ(plain[plain.GetLength() - 1], ' ');
        EXPECT_EQ(plain.GetLength() + 5, CSimpleString(c.expected).GetLength());
    }
    ZoneGuard zone("IST-5:30");
    // Time 0 is midnight UTC, which shows as 05:30 local time in the +0530 zone.
    EXPECT_STREQ(KVL::CTime(0).FormatMailDate(), "Thu, 1 Jan 1970 05:30:00 +0530");
    EXPECT_STREQ(KVL::CTime(0).Format("%d-%b-%Y %H:%M:%S"), "01-Jan-1970 05:30:00");
}

TEST(Time, DifferencesAndSpans) {
    // From 1000 to 4600 is 3600 seconds, or 60 minutes, and adding CTimeSpan(0, 1, 0, 0) to a
    // gives b.
    KVL::CTime a(1000), b(4600);
    EXPECT_EQ((b - a).GetTotalSeconds(), 3600);
    EXPECT_EQ((b - a).GetTotalMinutes(), 60);
    EXPECT_EQ((a + KVL::CTimeSpan(0, 1, 0, 0)), b);
    EXPECT_LT(a, b);
    // A default CTime is the current time; the check bounds it from below only.
    KVL::CTime now;
    EXPECT_GT(now.GetTime(), 1700000000);
}
