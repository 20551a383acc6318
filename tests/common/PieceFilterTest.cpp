// The filters that change mail text handed in pieces (line ends, quoted-printable both
// ways, dot-stuffing and unstuffing, the checks in front of them): split anywhere, with
// empty pieces and pieces across 64 KiB, they give what a plain byte-by-byte pass over the
// whole text gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/BodyFile.h"
#include "common/ByteSink.h"
#include "common/DotStuffing.h"
#include "common/Encoding.h"
#include "common/MessagePart.h"
#include "common/MimeDowngrade.h"
#include "common/ProtocolReader.h"

namespace {

// ---- references: one pass over the whole text, a byte at a time --------------------------

std::string RefNormalize(const std::string& s) {
    // Drops every NUL and turns each lone CR, lone LF and CR LF into one CR LF. For example,
    // "a\r\0\nb" gives "a\r\n\r\nb": the NUL keeps the CR and the LF apart, so each becomes a line
    // end of its own.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == 0) continue;
        if (c == '\r') {
            out += "\r\n";
            // A CR directly followed by LF is one line end, so the LF is skipped instead of giving
            // a second CR LF.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// A text is normal when normalizing leaves it as it is, so it has no NUL and no lone CR or LF.
bool RefIsNormal(const std::string& s) { return RefNormalize(s) == s; }

// Returns the digit's value in either letter case, or -1 for any other byte.
int RefHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes only up to the first NUL. For example, "ab=4\0=41" becomes "ab=4": the "=4" at the new
// end is kept as it stands, and "=41" is never read.
std::string RefQPDecode(const std::string& s) {
    std::string t = s.substr(0, s.find('\0'));
    std::string out;
    for (std::size_t i = 0; i < t.size();) {
        if (t[i] != '=') {
            out += t[i++];
            continue;
        }
        // An "=" as the very last byte is kept literally.
        if (i + 1 == t.size()) {
            out += '=';
            break;
        }
        char x = t[i + 1];
        if (x == '\r' || x == '\n') {  // a soft line break; "=" CR alone drops the CR
            i += 2;
            if (x == '\r' && i < t.size() && t[i] == '\n') ++i;
            continue;
        }
        // An "=" with a single byte after it at the end keeps both bytes unchanged.
        if (i + 2 == t.size()) {
            out += '=';
            out += x;
            break;
        }
        // Any other escape takes three bytes. A bad second digit gives 0xFF, and a bad first digit
        // alone counts as 15. So "=4G" and "=ZZ" give 0xFF, "=g4" gives 0xF4, and "=3D" gives "=".
        int hi = RefHex(x), lo = RefHex(t[i + 2]);
        out += lo < 0 ? '\xff' : static_cast<char>(((hi < 0 ? 15 : hi) << 4) | lo);
        i += 3;
    }
    return out;
}

// CR LF pairs pass through as line ends. Printable ASCII except "=" passes as itself, and so do
// blanks and tabs unless last on their line. Every other byte, lone CR and LF included, becomes
// "=" and two upper-case hex digits.
std::string RefQPEncode(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    auto lineEnd = [&](std::size_t i) { return i + 1 < s.size() && s[i] == '\r' && s[i + 1] == '\n'; };
    std::string out;
    std::size_t column = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (lineEnd(i)) {
            out += "\r\n";
            column = 0;
            ++i;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        // A blank or tab at the end of the text or right before CR LF is escaped. For example, "e
        // \t\r\n" gives "e =09\r\n", because the blank is followed by the tab and stays as it is.
        bool last = i + 1 == s.size() || lineEnd(i + 1);
        std::string token = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)
                                ? std::string(1, static_cast<char>(c))
                                : std::string{'=', hex[c >> 4], hex[c & 15]};
        // A token is never split. A soft break comes first if the token would pass column 75, so
        // 200 x's give lines of 75, 75 and 50 joined by "=\r\n".
        if (column + token.size() > 75) {
            out += "=\r\n";
            column = 0;
        }
        out += token;
        column += token.size();
    }
    return out;
}

// Doubles a dot at the start of the text or after any LF, bare LFs included, and then ends the
// data. When the text does not end in LF, a CR LF is added before the "." line; an empty text
// gives just ".\r\n".
std::string RefStuff(const std::string& s) {
    std::string out;
    bool lineStart = true;
    for (char c : s) {
        if (lineStart && c == '.') out += '.';
        out += c;
        lineStart = c == '\n';
    }
    out += lineStart ? ".\r\n" : "\r\n.\r\n";
    return out;
}

// ---- the texts and the ways to cut them ----------------------------------------------------

struct TextCase {
    const char* name;
    std::string text;
};

// Builds the string from the length, so NULs inside the literal are kept rather than ending it.
std::string Bytes(const char* text, std::size_t n) { return std::string(text, n); }

// Text of about size bytes in CR LF lines, with the byte (or bytes) put at each of the
// positions given.
std::string LargeText(std::size_t size, const std::vector<std::pair<std::size_t, std::string>>& marks) {
    // Repeats the line until the text is at least size bytes, then cuts it to size bytes.
    std::string text;
    const std::string line = "0123456789 abcdefghijklmnopqrstuvwxyz =3D .dot ABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n";
    while (text.size() < size) text += line;
    text.resize(size);
    // Each mark overwrites as many bytes as it has, so the text keeps its size and the marks land
    // exactly at their offsets.
    for (const auto& [at, bytes] : marks) text.replace(at, bytes.size(), bytes);
    return text;
}

std::vector<TextCase> Cases() {
    // The marks put a CR and an LF, or a CR and another byte, on either side of each kPiece
    // boundary. A NUL and a dot with an 8-bit byte fall just after the boundaries.
    const std::size_t k64 = CBodyFile::kPiece;
    return {
        {"empty", ""},
        {"one line", "abc\r\n"},
        {"no line end", "abc"},
        {"lone CR", "a\rb\r\n"},
        {"lone LF", "a\nb\r\n"},
        {"CR last", "abc\r"},
        {"LF first", "\nabc\r\n"},
        {"LF CR", "a\n\rb"},
        {"CR CR LF", "a\r\r\nb"},
        {"NUL", Bytes("a\0b\r\n\0", 6)},
        {"NUL between CR and LF", Bytes("a\r\0\nb", 5)},
        {"only NULs", Bytes("\0\0\0", 3)},
        {"dot lines", ".a\r\n..b\r\n.\r\nc.d\r\n."},
        {"dot after a bare LF", "a\n.b\r\n"},
        {"escapes", "caf=C3=A9 =3D x=\r\nsoft =\nbreak =4 =\r"},
        {"escape cut by NUL", Bytes("ab=4\0=41", 8)},
        {"bad escapes", "=ZZ =4G =g4 =="},
        {"8-bit and blanks", "Gr\xc3\xbc\xc3\x9f" "e \t\r\ntrailing \r\n\t\r\n"},
        {"long line", std::string(200, 'x') + "\r\n" + std::string(150, '=')},
        {"across 64 KiB", LargeText(3 * k64 + 17, {{k64 - 1, "\r"},
                                                   {k64, "\n"},
                                                   {2 * k64 - 1, "\r"},
                                                   {2 * k64, "x"},
                                                   {2 * k64 + 100, Bytes("\0", 1)},
                                                   {3 * k64 - 1, "\n"},
                                                   {3 * k64, ".\xe9"}})},
        {"LF-ended lines", [] {
             // More than 70000 bytes of bare-LF lines, so more than one piece of line ends that
             // all have to change.
             std::string s;
             while (s.size() < 70000) s += "line with a bare LF\n";
             return s;
         }()},
    };
}

// Piece sizes that cut text: whole, a byte each, every two-piece cut (short texts), fixed
// sizes around 64 KiB, and random ones with empty pieces among them.
std::vector<std::vector<std::size_t>> Cuts(std::size_t size, std::mt19937& rng) {
    // The first cut hands the whole text as one piece.
    std::vector<std::vector<std::size_t>> cuts;
    cuts.push_back({size});
    auto fixed = [&](std::size_t piece) {
        std::vector<std::size_t> sizes;
        for (std::size_t done = 0; done < size; done += piece) sizes.push_back(std::min(piece, size - done));
        cuts.push_back(sizes);
    };
    // Short texts also go a byte at a time, and at every split point with an empty piece between
    // the two halves. For size 2, that gives {0,0,2}, {1,0,1} and {2,0,0}.
    if (size <= 400) {
        fixed(1);
        for (std::size_t at = 0; at <= size; ++at) cuts.push_back({at, 0, size - at});
    }
    // A fixed size is used only when it is below the text size, since anything larger would repeat
    // the whole-text cut.
    for (std::size_t piece : {std::size_t{3}, std::size_t{4096}, CBodyFile::kPiece - 1, CBodyFile::kPiece,
                              CBodyFile::kPiece + 1})
        if (piece < size) fixed(piece);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::size_t> sizes;
        for (std::size_t done = 0; done < size;) {
            // About one piece in four is empty. The others take 1 to 7 bytes for texts under 1000
            // bytes and 1 to 20000 bytes otherwise, and the min makes the sizes add up exactly to
            // size.
            std::size_t n = rng() % 4 == 0 ? 0 : 1 + rng() % (size < 1000 ? 7 : 20000);
            n = std::min(n, size - done);
            sizes.push_back(n);
            done += n;
        }
        cuts.push_back(sizes);
    }
    return cuts;
}

// Hands text to put in the pieces given.
void Feed(const std::string& text, const std::vector<std::size_t>& sizes,
          const std::function<void(const char*, std::size_t)>& put) {
    // Put is called for empty pieces too, so filters must accept n == 0; the sizes must add up to
    // the text's length.
    std::size_t at = 0;
    for (std::size_t n : sizes) {
        put(text.data() + at, n);
        at += n;
    }
}

// Runs every case, cut every way, through the filter and compares with the reference.
void Check(const std::function<std::string(const std::string&, const std::vector<std::size_t>&)>& filter,
           const std::function<std::string(const std::string&)>& reference) {
    // A fixed seed makes the random cuts the same on every run, so a failure can be repeated.
    std::mt19937 rng(55);
    for (const TextCase& c : Cases()) {
        std::string expected = reference(c.text);
        for (const auto& sizes : Cuts(c.text.size(), rng)) {
            std::string got = filter(c.text, sizes);
            // The message gives the case, the number of pieces and the byte counts instead of
            // printing texts that may be over 196 KiB long.
            ASSERT_TRUE(got == expected) << c.name << ", " << sizes.size() << " pieces, first " << sizes[0]
                                         << ": got " << got.size() << " bytes, expected " << expected.size();
        }
    }
}

TEST(PieceFilter, LineEndNormalizer) {
    Check(
        [](const std::string& text, const std::vector<std::size_t>& sizes) {
            std::string out;
            CStringSink sink(out);
            CLineEndNormalizer normalizer(sink);
            Feed(text, sizes, [&](const char* p, std::size_t n) { normalizer.Put(p, n); });
            // Finish writes out what the normalizer still holds, such as a final CR that could
            // have been the first half of CR LF.
            normalizer.Finish();
            return out;
        },
        RefNormalize);
}

TEST(PieceFilter, QuotedPrintableDecoder) {
    Check(
        [](const std::string& text, const std::vector<std::size_t>& sizes) {
            std::string out;
            CStringSink sink(out);
            CQuotedPrintableDecoder decoder(sink);
            Feed(text, sizes, [&](const char* p, std::size_t n) { decoder.Put(p, n); });
            // Between pieces the decoder has to keep an "=" and up to two following bytes until it
            // can tell which form they take.
            decoder.Finish();
            return out;
        },
        RefQPDecode);
}

TEST(PieceFilter, QuotedPrintableEncoder) {
    Check(
        [](const std::string& text, const std::vector<std::size_t>& sizes) {
            std::string out;
            CStringSink sink(out);
            CQuotedPrintableEncoder encoder(sink);
            Feed(text, sizes, [&](const char* p, std::size_t n) { encoder.Put(p, n); });
            // A blank at the end of a piece can only be written once the next byte shows whether a
            // line end follows.
            encoder.Finish();
            return out;
        },
        RefQPEncode);
}

TEST(PieceFilter, DotStuffing) {
    Check(
        [](const std::string& text, const std::vector<std::size_t>& sizes) {
            std::string out;
            CStringSink sink(out);
            CDotStuffingSink stuffer(sink);
            Feed(text, sizes, [&](const char* p, std::size_t n) { stuffer.Put(p, n); });
            stuffer.Finish();
            return out;
        },
        RefStuff);
    // The same reference also checks CDotStuffer, which appends into the string it is given
    // through Add and Finish instead of writing to a sink.
    Check(
        [](const std::string& text, const std::vector<std::size_t>& sizes) {
            std::string out;
            CDotStuffer stuffer;
            Feed(text, sizes, [&](const char* p, std::size_t n) { stuffer.Add(p, n, out); });
            stuffer.Finish(out);
            return out;
        },
        RefStuff);
}

// The checks that decide whether a text may go on unchanged.
TEST(PieceFilter, Checks) {
    std::mt19937 rng(5);
    std::vector<std::string> texts;
    for (const TextCase& c : Cases()) texts.push_back(c.text);
    // The alphabet covers the bytes the checks react to: CR, LF, NUL, a byte with the high bit
    // set, and a dot. From it come 2000 random strings of up to 11 bytes.
    const char alphabet[] = {'a', '\r', '\n', '\0', '\x80', '.'};
    for (int round = 0; round < 2000; ++round) {
        std::string s;
        for (std::size_t n = rng() % 12; n > 0; --n) s += alphabet[rng() % sizeof alphabet];
        texts.push_back(s);
    }
    for (const std::string& s : texts) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(s.data());
        // HasNormalLineEnds must agree with the reference, so a NUL makes a text not normal just
        // as a lone CR or LF does.
        ASSERT_EQ(CMessagePart::HasNormalLineEnds(data, s.size()), RefIsNormal(s)) << "[" << s << "]";
        // Every offset, so the word-wise test meets the high bit in every place of a word.
        for (std::size_t from = 0; from <= std::min<std::size_t>(s.size(), 9); ++from) {
            // Whether any byte from offset from onwards has its high bit set.
            bool tailHigh = false;
            for (std::size_t i = from; i < s.size(); ++i) tailHigh = tailHigh || (static_cast<unsigned char>(s[i]) & 0x80);
            ASSERT_EQ(HasEightBitBytes(data + from, s.size() - from), tailHigh);
        }
    }
}

// Mail data as the reader unstuffs it, received in pieces of every size: the text back,
// or a bare line end refused wherever it falls.
TEST(PieceFilter, ReaderUnstuffing) {
    // Hands out the given pieces in order, skipping empty ones and returning 0 once all are used.
    // A receive never spans two pieces, and a piece longer than the buffer is given out over
    // several receives.
    class CPieceSource : public IByteSource {
    public:
        CPieceSource(const std::string& data, std::vector<std::size_t> sizes) : m_data(data), m_sizes(std::move(sizes)) {}
        int ReceiveBytes(char* buffer, int length) override {
            while (m_nPiece < m_sizes.size() && m_sizes[m_nPiece] == 0) ++m_nPiece;
            if (m_nPiece == m_sizes.size()) return 0;
            std::size_t n = std::min(m_sizes[m_nPiece], static_cast<std::size_t>(length));
            m_data.copy(buffer, n, m_nAt);
            m_nAt += n;
            m_sizes[m_nPiece] -= n;
            return static_cast<int>(n);
        }

    private:
        std::string m_data;
        std::vector<std::size_t> m_sizes;
        std::size_t m_nPiece = 0, m_nAt = 0;
    };
    class CSink : public IDataSink {
    public:
        void WriteData(const char* data, int length) override { m_data.append(data, static_cast<std::size_t>(length)); }
        std::string m_data;
    };
    std::mt19937 rng(3);
    for (const TextCase& c : Cases()) {
        // What a sender sends: the text with CR LF line ends (its last line ended), stuffed.
        std::string text = RefNormalize(c.text);
        // A text without a final line end gets one, so the stuffed data ends in "\r\n.\r\n" and
        // the unstuffed text can be compared as it is.
        if (!text.empty() && text.compare(text.size() - 2, 2, "\r\n") != 0) text += "\r\n";
        // The command after the terminator checks that ReadMail stops exactly at the ".\r\n" and
        // leaves the rest for ReadCommand.
        std::string wire = RefStuff(text) + "NOOP\r\n";
        for (const auto& sizes : Cuts(wire.size(), rng)) {
            CPieceSource source(wire, sizes);
            CProtocolReader reader(source, static_cast<int>(CBodyFile::kPiece));
            CSink sink;
            std::int64_t size = 0;
            ASSERT_EQ(reader.ReadMail(sink, 0, &size), EReceiveResult::Ok) << c.name;
            ASSERT_TRUE(sink.m_data == text) << c.name;
            KVL::CString next;
            ASSERT_EQ(reader.ReadCommand(next), EReceiveResult::Ok);
            ASSERT_STREQ(next.GetBuffer(), "NOOP") << c.name;
        }
    }
    // Each wire has a bare LF or CR in the data, a "." line ended by LF alone, or a "." line ended
    // by CR alone with more data after it. The 70000 bytes in front make the fault fall beyond the
    // first kPiece bytes.
    const char* bare[] = {"abc\ndef\r\n.\r\n", "abc\rdef\r\n.\r\n", ".\n", ("a\r\n.\r"
                                                                            "x\r\n.\r\n")};
    for (const char* wire : bare) {
        std::string data = std::string(70000, 'x') + wire;
        for (const auto& sizes : Cuts(data.size(), rng)) {
            CPieceSource source(data, sizes);
            CProtocolReader reader(source, static_cast<int>(CBodyFile::kPiece));
            CSink sink;
            ASSERT_EQ(reader.ReadMail(sink, 0, nullptr), EReceiveResult::BareLineEnd) << wire;
        }
    }
}

// A body left in its file is written through the normalizer alone, or decoded between
// two, and the appended tail after it: as the references give it.
TEST(PieceFilter, BodyFromFile) {
    // The file is unlinked at once; the open descriptor keeps it usable for the whole test, and no
    // name stays behind.
    char path[] = "/tmp/piecefilterXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    for (const TextCase& c : Cases()) {
        // The same file is truncated and rewritten for each case.
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(pwrite(fd, c.text.data(), c.text.size(), 0), static_cast<ssize_t>(c.text.size()));
        for (bool qp : {false, true}) {
            for (const char* text : {"", "\nsignature\r", "\n"}) {
                const std::string tail = text;
                CMessagePart part;
                part.m_strContentTransferEncoding = "quoted-printable";
                part.SetBodyFile(std::make_shared<CBodyFile>(fd, 0, c.text.size()));
                if (qp) part.ConvertTo8Bit();
                part.AppendBody(tail.data(), tail.size());
                std::string out;
                CStringSink sink(out);
                part.WriteBody(sink);
                // After decoding, escapes such as "=0A" may give lone line ends, so the decoded
                // text is normalized once more.
                std::string body = qp ? RefNormalize(RefQPDecode(RefNormalize(c.text))) : RefNormalize(c.text);
                // The appended tail is normalized separately and follows the body; for example,
                // "\nsignature\r" ends up as "\r\nsignature\r\n".
                ASSERT_TRUE(out == body + RefNormalize(tail)) << c.name << (qp ? ", decoded" : "");
            }
        }
    }
    close(fd);
}

}  // namespace
