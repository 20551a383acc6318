// Base64, quoted-printable and encoded-word codecs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/Encoding.h"

namespace {

std::string Bytes(const CByteArray& a) {
    return std::string(reinterpret_cast<const char*>(a.GetData()), ByteCount(a));
}

std::string Str(const KVL::CString& s) { return std::string(s.GetBuffer(), s.GetLength()); }

std::string Encode(const std::string& in, bool noWrap = true) {
    CByteArray out;
    Base64EncodeBuffer(reinterpret_cast<const std::uint8_t*>(in.data()), static_cast<int>(in.size()), out, noWrap);
    return Bytes(out);
}

std::string DecodeBuffer(const char* text) {
    CByteArray out;
    Base64DecodeBuffer(text, out);
    return Bytes(out);
}

}  // namespace

TEST(Base64, EncodeGroupsAndPadding) {
    EXPECT_EQ(Encode("abc"), "YWJj");
    EXPECT_EQ(Encode("ab"), "YWI=");
    EXPECT_EQ(Encode("a"), "YQ==");
    EXPECT_EQ(Encode(""), "");
    EXPECT_STREQ(Base64Encode("user\0pass"), "dXNlcg==");
    EXPECT_STREQ(Base64Encode("any carnal pleas"), "YW55IGNhcm5hbCBwbGVhcw==");
}

TEST(Base64, EncodeWrapsAt72Characters) {
    std::string line(72, 'A');
    EXPECT_EQ(Encode(std::string(54, '\0'), false), line + "\r\n");
    EXPECT_EQ(Encode(std::string(55, '\0'), false), line + "\r\nAA==");
    EXPECT_EQ(Encode(std::string(54, '\0'), true), line);
}

TEST(Base64, DecodeGivesExactBytes) {
    EXPECT_EQ(DecodeBuffer("YQ=="), "a");
    EXPECT_STREQ(Base64Decode("YQ=="), "a");
    // Decoding goes on after a padded group.
    EXPECT_EQ(DecodeBuffer("YQ==YWI="), "aab");
    EXPECT_EQ(DecodeBuffer("\r\n YW\r\nJj \t"), "abc");
    EXPECT_EQ(DecodeBuffer("AAEC/w=="), std::string("\0\1\2\xff", 4));
    KVL::CString withNul = Base64Decode("AGFi");  // a NUL byte is kept, and what follows it
    EXPECT_EQ(std::string(withNul.GetBuffer(), withNul.GetLength()), std::string("\0ab", 3));
}

TEST(Base64, TruncatedAndInvalidInput) {
    EXPECT_EQ(DecodeBuffer("YWJ"), "");
    EXPECT_EQ(DecodeBuffer("YWJjYQ"), "abc");
    // A character outside the alphabet sets all bits it feeds.
    EXPECT_EQ(DecodeBuffer("YWJ*"), "ab\xff");
    for (int n = 0; n < 300; ++n) {
        std::string data;
        for (int i = 0; i < n; ++i) data += static_cast<char>(i * 7 + n);
        ASSERT_EQ(DecodeBuffer(Encode(data, false).c_str()), data) << n;
    }
}

TEST(QuotedPrintable, Decode) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"a=3Db", "a=b"},
        {"a=3db", "a=b"},
        {"a=\r\nb", "ab"},
        {"a=\nb", "ab"},
        {"a=\rb", "ab"},
        {"=4A", "J"},
        {"=x1", "\xf1"},
        {"=1x", "\xff"},
        {"plain text\r\n", "plain text\r\n"},
        {"=00", std::string(1, '\0')},
        // An escape cut short by the end of the text never reads past it.
        {"abc=", "abc="},
        {"abc=4", "abc=4"},
        {"=\n\n", "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Str(QuotedPrintableDecode(c.in)), c.out) << c.in;
}

TEST(QuotedPrintable, EncodeKeepsLinesShortAndDecodesBack) {
    auto encode = [](const std::string& in) {
        return QuotedPrintableEncode(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
    };
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain\r\n", "plain\r\n"},
        {"gr\xfc\xdf =\r\n", "gr=FC=DF =3D\r\n"},
        // Blanks before a line end and at the very end are encoded; inside a line not.
        {"a b \r\nc\t", "a b=20\r\nc=09"},
        // A CR or LF that is no line end is data.
        {"a\rb\nc\r", "a=0Db=0Ac=0D"},
        {std::string(75, 'x'), std::string(75, 'x')},
        {std::string(76, 'x'), std::string(75, 'x') + "=\r\nx"},
        // An escape is never split by a soft break.
        {std::string(74, 'x') + "\xe9", std::string(74, 'x') + "=\r\n=E9"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.out) << c.in;

    // Sizes across the line length, every byte value: short lines, and the text back.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (std::size_t n : {0u, 1u, 74u, 75u, 76u, 77u, 151u, 152u, 4096u}) {
        std::string in;
        while (in.size() < n) in += all.substr(1) + "\r\n";  // NUL bytes do not survive the decoder's text
        in.resize(n);
        std::string out = encode(in);
        std::size_t start = 0;
        for (std::size_t end; (end = out.find("\r\n", start)) != std::string::npos; start = end + 2)
            EXPECT_LE(end - start, 76u) << n;
        EXPECT_LE(out.size() - start, 76u) << n;
        for (char c : out) EXPECT_EQ(c & 0x80, 0) << n;
        EXPECT_EQ(Str(QuotedPrintableDecode(out.c_str())), in) << n;
    }
}

TEST(EncodedWords, DecodeHeaderText) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"=?iso-8859-1?q?a_b=3F?=", "a b?"},
        {"=?utf-8?B?w6TDtsO8?=", "\xc3\xa4\xc3\xb6\xc3\xbc"},
        {"=?x-unknown?b?YWJj?=", "abc"},
        {"Re: =?utf-8?Q?caf=C3=A9?= =?utf-8?Q?_ok?=", "Re: caf\xc3\xa9  ok"},
        {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
        {"a =? b", "a =? b"},
        {"=?utf-8?Q?unterminated", "=?utf-8?Q?unterminated"},
        {"=?utf-8?Q?=4", "=?utf-8?Q?=4"},
        {"=?utf-8?Q?x=?=", "x="},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(DecodeHeaderText(c.in), c.out) << c.in;
}

TEST(EncodedWords, DecodeEncodedWordMovesThePointer) {
    const char* text = "=?us-ascii?Q?hi?= rest";
    const char* p = text;
    KVL::CString out(">");
    ASSERT_TRUE(DecodeEncodedWord(&p, out));
    EXPECT_STREQ(out, ">hi");
    EXPECT_STREQ(p, " rest");
    const char* bad = "=?us-ascii?Q?hi";
    p = bad;
    EXPECT_FALSE(DecodeEncodedWord(&p, out));
    EXPECT_EQ(p, bad);
}

TEST(EncodedWords, ManyBrokenWordsStayLinear) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "=?a?Q?b ";
    EXPECT_EQ(Str(DecodeHeaderText(text.c_str())), text);
    std::string bad;
    for (int i = 0; i < 20000; ++i) bad += "=?a?X?b ";
    bad += "?=";
    EXPECT_EQ(Str(DecodeHeaderText(bad.c_str())), bad);
}

// The text of encoded words folded onto lines ("\r\n "), word by word.
static std::string DecodeFolded(const std::string& encoded, std::size_t firstLineUsed) {
    std::string text;
    std::size_t start = 0, lines = 0;
    for (std::size_t end; start <= encoded.size(); start = end + 3, ++lines) {
        end = encoded.find("\r\n ", start);
        if (end == std::string::npos) end = encoded.size();
        std::string line = encoded.substr(start, end - start);
        // Each line within 76 characters, counting the field name before the first.
        EXPECT_LE(line.size() + 1 + (lines == 0 ? firstLineUsed : 0), 77u) << line;
        text += DecodeHeaderText(line.c_str()).GetBuffer();
    }
    return text;
}

TEST(EncodedWords, EncodeHeaderTextComesBackWhole) {
    std::string wide;
    for (int i = 0; i < 40; ++i) wide += "\xc3\xa4\xe6\x9d\xb1";  // two- and three-byte characters
    struct Case {
        std::string text;
        const char* charset;
    } cases[] = {
        {"Away", "us-ascii"},
        {"Gr\xfc\xdf" "e aus K\xf6ln", "iso-8859-1"},
        {"Gr\xc3\xbc\xc3\x9f" "e", "utf-8"},
        {std::string(100, '\xfc'), "iso-8859-1"},  // several words
        // What a browser sends for a page declared ISO-8859-1: dash, euro sign, quote.
        {"5 \x96 10 \x80, it\x92s", "windows-1252"},
        {"\xfc\x81", "iso-8859-1"},  // no character of windows-1252 at 0x81
        {wide, "utf-8"},
    };
    EXPECT_STREQ(GuessTextCharset("\xe6\x9d"), "iso-8859-1");  // a cut UTF-8 character
    for (const auto& c : cases) {
        EXPECT_STREQ(GuessTextCharset(c.text.c_str()), c.charset) << c.text;
        std::string encoded(EncodeHeaderText(c.text.c_str(), c.charset, 7));
        EXPECT_EQ(DecodeFolded(encoded, 9), c.text) << encoded;
    }
    // A UTF-8 character is never cut between two words: each word decodes to whole ones.
    std::string encoded(EncodeHeaderText(wide.c_str(), "utf-8", 7));
    EXPECT_NE(encoded.find("\r\n "), std::string::npos);
    for (std::size_t start = 0, end; start < encoded.size(); start = end + 3) {
        end = encoded.find("\r\n ", start);
        if (end == std::string::npos) end = encoded.size();
        std::string word(DecodeHeaderText(encoded.substr(start, end - start).c_str()));
        EXPECT_STREQ(GuessTextCharset(word.c_str()), "utf-8") << word;
    }
}

// The codecs over text handed in pieces, as a large mail body is written: any split gives
// the bytes of the whole-text form, escapes and line ends cut at the split included.
TEST(QuotedPrintable, PiecesGiveTheWholeTextForm) {
    std::string encoded = "caf=C3=A9 =3D soft=\r\nbreak=\nlf=\rcr cut=";
    std::string raw = "gr\xfc\xdf \r\n\t end \r\nx\ry\n" + std::string(80, 'z') + "\xe9\r\n";
    for (const std::string& text : {encoded, std::string("abc=4"), std::string("tail=\r")}) {
        std::string whole = Str(QuotedPrintableDecode(text.c_str()));
        for (std::size_t piece = 1; piece <= text.size(); ++piece) {
            std::string out;
            CStringSink sink(out);
            CQuotedPrintableDecoder decoder(sink);
            for (std::size_t at = 0; at < text.size(); at += piece) decoder.Put(text.data() + at, std::min(piece, text.size() - at));
            decoder.Finish();
            EXPECT_EQ(out, whole) << text << " in pieces of " << piece;
        }
    }
    // A NUL byte ends the text for both forms.
    std::string withNul = std::string("a=4", 3) + std::string(1, '\0') + "=41";
    std::string out;
    CStringSink sink(out);
    CQuotedPrintableDecoder decoder(sink);
    decoder.Put(withNul.data(), withNul.size());
    decoder.Finish();
    EXPECT_EQ(out, "a=4");

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
    std::string whole = QuotedPrintableEncode(bytes, raw.size());
    for (std::size_t piece = 1; piece <= raw.size(); ++piece) {
        std::string out;
        CStringSink sink(out);
        CQuotedPrintableEncoder encoder(sink);
        for (std::size_t at = 0; at < raw.size(); at += piece) encoder.Put(raw.data() + at, std::min(piece, raw.size() - at));
        encoder.Finish();
        EXPECT_EQ(out, whole) << "pieces of " << piece;
    }
}

// One large piece is handed on as it is encoded, not gathered whole in its encoded form
// (three times its size for 8-bit text), and gives the same bytes.
TEST(QuotedPrintable, ALargePieceIsHandedOnAsItIsEncoded) {
    class CLargestPut : public IByteSink {
    public:
        void Put(const char* data, std::size_t size) override {
            m_text.append(data, size);
            m_largest = std::max(m_largest, size);
        }
        std::string m_text;
        std::size_t m_largest = 0;
    };
    for (const std::string& raw : {std::string(1 << 20, '\xe9'), std::string(1 << 20, 'a') + "\r\n" + std::string(1 << 19, '=')}) {
        CLargestPut sink;
        CQuotedPrintableEncoder encoder(sink);
        encoder.Put(raw.data(), raw.size());
        encoder.Finish();
        EXPECT_LT(sink.m_largest, 70000u);
        EXPECT_EQ(sink.m_text, QuotedPrintableEncode(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    }
}
