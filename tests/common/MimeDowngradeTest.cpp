// 8-bit parts made quoted-printable for a server without 8BITMIME: only the parts with
// 8-bit text change, every other byte of the mail stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/Encoding.h"
#include "common/MimeDowngrade.h"

namespace {

std::string Body(const CMessagePart& part) {
    return std::string(reinterpret_cast<const char*>(part.m_body.GetData()), ByteCount(part.m_body));
}

const char* const kMultipart =
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "\r\n"
    "preamble\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding:\r\n 8bit\r\n"
    "X-Kept: yes\r\n"
    "\r\n"
    "gr\xc3\xbc\xc3\x9f\r\n"
    "--b1\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAEC\r\n"
    "--b1\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "caf=C3=A9\r\n"
    "--b1\r\n"
    "\r\n"
    "no header \xe9\r\n"
    "--b1\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: inner\r\n"
    "Content-Type: multipart/alternative; boundary=b2\r\n"
    "\r\n"
    "--b2\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "inner \xe9\r\n"
    "--b2--\r\n"
    "--b1--\r\n"
    "epilogue\r\n";

// The body of kMultipart once encoded: these edits, nothing else.
std::string MultipartEncoded() {
    const std::string mail = kMultipart;
    std::string body = mail.substr(mail.find("\r\n\r\n") + 4);
    const std::pair<std::string, std::string> edits[] = {
        {"Content-Transfer-Encoding:\r\n 8bit\r\nX-Kept: yes\r\n\r\ngr\xc3\xbc\xc3\x9f",
         "X-Kept: yes\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\ngr=C3=BC=C3=9F"},
        {"--b1\r\n\r\nno header \xe9", "--b1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nno header =E9"},
        {"Content-Type: text/plain\r\n\r\ninner \xe9",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\ninner =E9"},
    };
    for (const auto& [from, to] : edits) {
        std::size_t at = body.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) body.replace(at, from.size(), to);
    }
    return body;
}

// The mail read from a file with its body left there, downgraded, and its body as written.
std::string StreamedBody(const std::string& text, bool& changed, std::string& encoding, bool eightBitTaken = false) {
    char path[] = "/tmp/downgradeXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    CMail mail;
    EXPECT_TRUE(mail.LoadKeepingBody(path));
    unlink(path);
    EXPECT_TRUE(mail.IsBodyInFile());
    changed = EncodeEightBitParts(mail, eightBitTaken);
    encoding = mail.m_strContentTransferEncoding.GetBuffer();
    std::string out;
    CStringSink sink(out);
    mail.WriteBody(sink);
    return out;
}

}  // namespace

TEST(MimeDowngrade, OnlyEightBitPartsBecomeQuotedPrintable) {
    struct Case {
        const char* name;
        std::string mail;
        bool changed;
        std::string body;      // the body afterwards
        std::string encoding;  // the top Content-Transfer-Encoding afterwards
    } cases[] = {
        {"7-bit text", "Subject: s\r\n\r\nplain\r\n", false, "plain\r\n", ""},
        {"8-bit text", "Subject: s\r\nContent-Transfer-Encoding: 8bit\r\n\r\n\xe9t\xe9\r\n", true, "=E9t=E9\r\n",
         "quoted-printable"},
        {"8-bit, no MIME fields", "Subject: s\r\n\r\nna\xefve\r\n", true, "na=EFve\r\n", "quoted-printable"},
        {"8-bit base64 declared", "Content-Transfer-Encoding: base64\r\n\r\n\xe9\r\n", false, "\xe9\r\n", "base64"},
        {"multipart", kMultipart, true, MultipartEncoded(), "7bit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMail mail;
        ASSERT_TRUE(mail.Parse(reinterpret_cast<const std::uint8_t*>(c.mail.data()), c.mail.size()));
        EXPECT_EQ(EncodeEightBitParts(mail), c.changed);
        EXPECT_EQ(Body(mail), c.body);
        EXPECT_EQ(std::string(mail.m_strContentTransferEncoding.GetBuffer()), c.encoding);
        if (c.changed) {
            EXPECT_EQ(std::string(mail.m_strMimeVersion.GetBuffer()), "1.0");
        }
        // A large mail's body is downgraded as it is written, to the same bytes.
        bool changed = false;
        std::string encoding;
        EXPECT_EQ(StreamedBody(c.mail, changed, encoding), c.body);
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(encoding, c.encoding);
    }
}

// Parts and delimiters far into a body and across the pieces it is read in: the body
// downgraded as it is written equals the one downgraded in memory.
TEST(MimeDowngrade, BodyInItsFileGivesTheSameBytes) {
    std::string mail = kMultipart;
    std::string head = mail.substr(0, mail.find("\r\n\r\n") + 4);
    std::string body = mail.substr(head.size());
    std::string line = "0123456789 \xe9\xe8 abcdefghijklmnopqrstuvwxyz .dot\r\n";
    for (std::size_t pad : {65536 - 3, 65536 + 1, 3 * 65536 + 40}) {
        std::string filler;
        while (filler.size() < pad) filler += line;
        filler.resize(pad);
        // A part whose text crosses the first piece, then the delimiter lines.
        std::string big = head + "preamble\r\n--b1\r\nContent-Type: text/plain\r\n\r\n" + filler + "\r\n" +
                          body.substr(body.find("--b1\r\n"));
        CMail memory;
        ASSERT_TRUE(memory.Parse(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
        ASSERT_TRUE(EncodeEightBitParts(memory));
        bool changed = false;
        std::string encoding;
        EXPECT_EQ(StreamedBody(big, changed, encoding), Body(memory)) << pad;
        EXPECT_TRUE(changed);
        EXPECT_EQ(encoding, std::string(memory.m_strContentTransferEncoding.GetBuffer()));
    }
}

// SMTP carries no line over 998 bytes, 8BITMIME or not: a part with one goes as
// quoted-printable to every server, whose lines are short; a part with 8-bit text and
// short lines stays 8-bit where 8-bit is taken. The line is measured across the pieces a
// body in its file is read in, and ends at its CR LF or the end of the body.
TEST(MimeDowngrade, LongLinesBecomeQuotedPrintableForEveryServer) {
    auto line = [](std::size_t n, char c = 'a') { return std::string(n, c); };
    struct Case {
        std::string name;
        std::string body;
        bool eightBitTaken;
        bool changed;
    } cases[] = {
        {"998 bytes", line(998) + "\r\nend\r\n", false, false},
        {"999 bytes", line(999) + "\r\nend\r\n", false, true},
        {"999 bytes, 8BITMIME", line(999) + "\r\nend\r\n", true, true},
        {"999 bytes, last, no line end", "x\r\n" + line(999), true, true},
        {"998 bytes, last, no line end", "x\r\n" + line(998), true, false},
        {"8-bit, short lines, 8BITMIME", "gr\xc3\xbc\xc3\x9f\r\n", true, false},
        {"8-bit, short lines", "gr\xc3\xbc\xc3\x9f\r\n", false, true},
        {"long line past the first piece", line(65536 - 500) + "\r\n" + line(2000) + "\r\n", true, true},
        {"short lines over every piece", [] {
             std::string b;
             while (b.size() < 3 * 65536) b += std::string(997, 'x') + "\r\n";
             return b;
         }(), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "Subject: s\r\n\r\n" + c.body;
        CMail mail;
        ASSERT_TRUE(mail.Parse(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        EXPECT_EQ(EncodeEightBitParts(mail, c.eightBitTaken), c.changed);
        std::string body = Body(mail);
        if (c.changed) {
            EXPECT_EQ(std::string(mail.m_strContentTransferEncoding.GetBuffer()), "quoted-printable");
            for (std::size_t at = 0, end; at < body.size(); at = end + 2) {
                end = body.find("\r\n", at);
                if (end == std::string::npos) end = body.size();
                EXPECT_LE(end - at, 76u) << at;
            }
        } else {
            EXPECT_EQ(body, c.body);
        }
        bool changed = false;
        std::string encoding;
        EXPECT_EQ(StreamedBody(text, changed, encoding, c.eightBitTaken), body);
        EXPECT_EQ(changed, c.changed);
    }
}

TEST(MimeDowngrade, TextScanMeasuresLinesAcrossPieces) {
    for (std::size_t length : {998u, 999u}) {
        std::string text = "ab\r\n" + std::string(length, 'x') + "\r\n\xe9";
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            CTextScan scan;
            scan.Put(text.data(), cut);
            scan.Put(text.data() + cut, text.size() - cut);
            EXPECT_EQ(scan.HasLongLine(), length > kMaxTextLineLength) << length << " " << cut;
            EXPECT_TRUE(scan.HasEightBit());
        }
    }
}

// Blanks or a tab after a delimiter are padding of its line: the part after it keeps its
// header, which names the new encoding, and the delimiter line stays as it was.
TEST(MimeDowngrade, PaddedDelimiterKeepsThePartWhole) {
    const std::string eightBit = "gr\xc3\xbc\xc3\x9f", longLine = std::string(1200, 'a');
    for (const char* pad : {"  ", "\t", " \t"}) {
        for (bool eightBitTaken : {false, true}) {
            SCOPED_TRACE(std::string("pad '") + pad + "' 8BITMIME " + std::to_string(eightBitTaken));
            const std::string& text = eightBitTaken ? longLine : eightBit;
            std::string first = "--b" + std::string(pad) + "\r\nContent-Type: text/plain; charset=utf-8\r\n";
            std::string rest = "\r\n--b" + std::string(pad) + "\r\nContent-Type: text/plain\r\n\r\nsecond\r\n--b--" +
                               pad + "\r\n";
            std::string mail = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" + first +
                               "\r\n" + text + rest;
            std::string encoded = first + "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                                  QuotedPrintableEncode(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                        text.size()) +
                                  rest;
            CMail memory;
            ASSERT_TRUE(memory.Parse(reinterpret_cast<const std::uint8_t*>(mail.data()), mail.size()));
            EXPECT_TRUE(EncodeEightBitParts(memory, eightBitTaken));
            EXPECT_EQ(Body(memory), encoded);
            bool changed = false;
            std::string encoding;
            EXPECT_EQ(StreamedBody(mail, changed, encoding, eightBitTaken), encoded);
            EXPECT_TRUE(changed);
        }
    }
}

namespace {
std::string Unfolded(std::string text) {
    for (std::size_t at; (at = text.find("\r\n ")) != std::string::npos || (at = text.find("\r\n\t")) != std::string::npos;)
        text.erase(at, 2);
    return text;
}

struct FolderCase {
    const char* name;
    std::string block;
    bool folded;
};

std::vector<FolderCase> FolderCases() {
    auto words = [](std::size_t count, std::size_t length) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += (i ? " " : "") + std::string(length, 'w');
        return text;
    };
    return {
        {"short lines", "Subject: hi\r\nTo: a@b\r\n\r\n", true},
        {"998 bytes", "X: " + std::string(995, 'x') + "\r\n\r\n", true},
        {"words", "Subject: " + words(300, 9) + "\r\nTo: a@b\r\n\r\n", true},
        {"tabs", "Subject: " + std::string(600, 'x') + "\t" + std::string(600, 'y') + "\r\n\r\n", true},
        {"continuation line", "Subject: a\r\n " + words(3, 600) + "\r\n\r\n", true},
        {"one long word", "Subject: " + std::string(1200, 'x') + "\r\n\r\n", false},
        {"blank only in the name", "X Y" + std::string(1200, 'x') + ": v\r\n\r\n", false},
        {"blank only too late", "Subject: " + std::string(1000, 'x') + " y\r\n\r\n", false},
        {"blanks after the last word", "Subject: " + std::string(995, 'x') + "    \r\nTo: a@b\r\n\r\n", false},
        {"blanks then a word", "Subject: " + std::string(990, 'x') + std::string(20, ' ') + "y\r\n\r\n", true},
        {"CR at the limit", "X: " + std::string(995, 'x') + "\r" + " y\r\n\r\n", true},
    };
}

// What the folder makes of the pieces, and whether it could fold every long line.
std::pair<std::string, bool> FoldPieces(const std::vector<std::string_view>& pieces) {
    std::string out;
    CStringSink sink(out);
    CHeaderFolder folder(sink);
    for (std::string_view piece : pieces) folder.Put(piece.data(), piece.size());
    folder.Finish();
    return {out, folder.IsFolded()};
}
}  // namespace

// Header lines over 998 bytes folded before a blank, as late as the limit allows, after
// the field name and after some text; one without such a blank goes on as it stands.
TEST(MimeDowngrade, HeaderFolderFoldsLongLinesAtBlanks) {
    std::vector<FolderCase> cases = FolderCases();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{997}, std::size_t{1001}}) {
            std::string out;
            CStringSink sink(out);
            CHeaderFolder folder(sink);
            cut = std::min(cut, c.block.size());
            folder.Put(c.block.data(), cut);
            folder.Put(c.block.data() + cut, c.block.size() - cut);
            folder.Finish();
            EXPECT_EQ(folder.IsFolded(), c.folded);
            // Unfolded, the text is what went in.
            EXPECT_EQ(Unfolded(out), Unfolded(c.block));
            if (!c.folded) continue;
            for (std::size_t at = 0, end; at < out.size(); at = end + 2) {
                end = out.find("\r\n", at);
                ASSERT_NE(end, std::string::npos);
                EXPECT_LE(end - at, kMaxTextLineLength);
                // No line is blank only.
                if (end > at) {
                    EXPECT_NE(out.find_first_not_of(" \t", at), end);
                }
            }
        }
    }
}

// A line handed in pieces, as a header block is written (a field's name, its value, its
// line end) or split anywhere, goes out as it does handed whole: each short line in one
// piece.
TEST(MimeDowngrade, HeaderFolderGivesTheSameLinesHoweverSplit) {
    for (const auto& c : FolderCases()) {
        SCOPED_TRACE(c.name);
        std::string_view block = c.block;
        auto whole = FoldPieces({block});
        EXPECT_EQ(whole.second, c.folded);
        for (std::size_t cut = 0; cut <= block.size(); ++cut) {
            SCOPED_TRACE(cut);
            // Two pieces, and three with the line end of the first line apart.
            ASSERT_EQ(FoldPieces({block.substr(0, cut), block.substr(cut)}), whole);
            std::size_t lineEnd = block.find("\r\n");
            if (cut < lineEnd) {
                ASSERT_EQ(FoldPieces({block.substr(0, cut), block.substr(cut, lineEnd - cut), block.substr(lineEnd)}),
                          whole);
            }
        }
        std::vector<std::string_view> bytes;
        for (std::size_t at = 0; at < block.size(); ++at) bytes.push_back(block.substr(at, 1));
        EXPECT_EQ(FoldPieces(bytes), whole);
    }
    // Short lines in three pieces each leave in one piece each.
    class CPieces : public IByteSink {
    public:
        void Put(const char* data, std::size_t size) override { pieces.emplace_back(data, size); }
        std::vector<std::string> pieces;
    } sink;
    CHeaderFolder folder(sink);
    std::vector<std::string> lines;
    for (const char* field : {"From: ", "Subject: ", "X-Long: "}) {
        std::string value = field[0] == 'X' ? std::string(990, 'v') : "value";
        folder.Put(field, std::strlen(field));
        folder.Put(value.data(), value.size());
        folder.Put("\r\n", 2);
        lines.push_back(field + value + "\r\n");
    }
    folder.Finish();
    EXPECT_EQ(sink.pieces, lines);
}

// A header line over 998 bytes in a part's own header is folded as the mail's is, whether
// the part's body is encoded or stays as it is.
TEST(MimeDowngrade, LongHeaderLineOfAPartIsFolded) {
    std::string field = "X-Part:";
    for (int i = 0; i < 200; ++i) field += " word" + std::to_string(i);
    for (bool longBody : {false, true}) {
        SCOPED_TRACE(longBody ? "long body line" : "short body");
        std::string text = longBody ? std::string(1200, 'a') : "short";
        std::string mail = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                           "Content-Type: text/plain\r\n" + field + "\r\n\r\n" + text + "\r\n--b--\r\n";
        std::string body = "--b\r\nContent-Type: text/plain\r\n" + field + "\r\n" +
                           (longBody ? "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                                           QuotedPrintableEncode(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                                 text.size())
                                     : "\r\n" + text) +
                           "\r\n--b--\r\n";
        CMail memory;
        ASSERT_TRUE(memory.Parse(reinterpret_cast<const std::uint8_t*>(mail.data()), mail.size()));
        EXPECT_TRUE(EncodeEightBitParts(memory, true));
        bool changed = false;
        std::string encoding;
        for (const std::string& got : {Body(memory), StreamedBody(mail, changed, encoding, true)}) {
            EXPECT_EQ(Unfolded(got), Unfolded(body));
            for (std::size_t at = 0, end; (end = got.find("\r\n", at)) != std::string::npos; at = end + 2)
                EXPECT_LE(end - at, kMaxTextLineLength);
        }
        EXPECT_TRUE(changed);
    }
}

namespace {
// Every line of text within kMaxTextLineLength bytes.
bool LinesFit(const std::string& text) {
    for (std::size_t at = 0, end; at < text.size(); at = end + 2) {
        end = std::min(text.find("\r\n", at), text.size());
        if (end - at > kMaxTextLineLength) return false;
    }
    return true;
}
}  // namespace

// Where no new encoding is written, a long line is broken where that changes nothing a
// MIME reader sees: base64 anywhere, quoted-printable with soft line breaks, the text
// before and after the parts so that no new line begins with "-". A multipart whose parts
// cannot be found is never encoded as one body; a part with no header block gets one; the
// last part of a multipart no close delimiter ends is re-encoded too.
TEST(MimeDowngrade, EveryPartAndTheTextAroundThemCanBeShortened) {
    const std::string head = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    const std::string digestHead = "MIME-Version: 1.0\r\nContent-Type: multipart/digest; boundary=b\r\n\r\n";
    const std::string b64(1200, 'Q'), longText(1200, 'a');
    std::string qp;
    for (int i = 0; i < 200; ++i) qp += "x=C3=BC";
    const std::string dashes = std::string(997, 'P') + "--" + std::string(300, 'P');
    struct Case {
        const char* name;
        std::string head, body, want;  // want empty: not changed
        bool eightBitTaken;
    } cases[] = {
        {"preamble", head, longText + "\r\n--b\r\n\r\nx\r\n--b--\r\n",
         std::string(998, 'a') + "\r\n" + std::string(202, 'a') + "\r\n--b\r\n\r\nx\r\n--b--\r\n", true},
        {"epilogue, no new line begins with -", head, "--b\r\n\r\nx\r\n--b--\r\n" + dashes + "\r\n",
         "--b\r\n\r\nx\r\n--b--\r\n" + std::string(996, 'P') + "\r\nP--" + std::string(300, 'P') + "\r\n", true},
        {"base64", head, "--b\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + "\r\n--b--\r\n",
         "--b\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64.substr(0, 76) + "\r\n" + b64.substr(0, 76) + "\r\n" +
             b64.substr(0, 76) + "\r\n" + b64.substr(0, 972) + "\r\n--b--\r\n",
         false},
        {"no boundary found", "MIME-Version: 1.0\r\nContent-Type: multipart/mixed\r\n\r\n",
         "--b\r\n\r\n" + longText + "\r\n--b--\r\n", "", false},
        {"no delimiter line", head, "--c\r\n\r\n" + longText + "\r\n", "", false},
        {"no header block", head, "--b\r\nfirst \xe9\r\nA: b\r\n\r\nend\r\n--b--\r\n",
         "--b\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nfirst =E9\r\nA: b\r\n\r\nend\r\n--b--\r\n", false},
        {"text after fields", head, "--b\r\nA: b\r\nfirst \xe9\r\n--b--\r\n",
         "--b\r\nA: b\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nfirst =E9\r\n--b--\r\n", false},
        {"unclosed", head, "--b\r\n\r\none\r\n--b\r\nA: b\r\n\r\nlast \xe9\r\n",
         "--b\r\n\r\none\r\n--b\r\nA: b\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nlast =E9\r\n", false},
        {"nested, inner unclosed", head,
         "--b\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n\r\nin \xe9\r\n--b\r\n\r\nout\r\n--b--\r\n",
         "--b\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "in =E9\r\n--b\r\n\r\nout\r\n--b--\r\n",
         false},
        // A part of a digest naming no type is a message: its own body is encoded.
        {"digest, a message with no type", digestHead, "--b\r\n\r\nSubject: s\r\n\r\nin \xe9\r\n--b--\r\n",
         "--b\r\n\r\nSubject: s\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nin =E9\r\n--b--\r\n", false},
        {"digest, a type that is none: text", digestHead,
         "--b\r\nContent-Type: text\r\n\r\nSubject: s\r\n\r\nin \xe9\r\n--b--\r\n",
         "--b\r\nContent-Type: text\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nSubject: s\r\n\r\n"
         "in =E9\r\n--b--\r\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string mail = c.head + c.body;
        CMail memory;
        ASSERT_TRUE(memory.Parse(reinterpret_cast<const std::uint8_t*>(mail.data()), mail.size()));
        EXPECT_EQ(EncodeEightBitParts(memory, c.eightBitTaken), !c.want.empty());
        bool changed = false;
        std::string encoding;
        std::string streamed = StreamedBody(mail, changed, encoding, c.eightBitTaken);
        EXPECT_EQ(changed, !c.want.empty());
        for (const std::string& got : {Body(memory), streamed}) {
            EXPECT_EQ(got, c.want.empty() ? c.body : c.want);
            // A multipart goes as a multipart, never as one encoded body.
            EXPECT_EQ(memory.m_strContentTransferEncoding.CompareNoCase("quoted-printable") == 0, false);
        }
    }

    // Quoted-printable: soft line breaks that split no "=XX"; the decoded bytes stay.
    std::string mail = head + "--b\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + qp + "\r\n--b--\r\n";
    CMail memory;
    ASSERT_TRUE(memory.Parse(reinterpret_cast<const std::uint8_t*>(mail.data()), mail.size()));
    EXPECT_TRUE(EncodeEightBitParts(memory, true));
    bool changed = false;
    std::string encoding;
    for (const std::string& got : {Body(memory), StreamedBody(mail, changed, encoding, true)}) {
        EXPECT_TRUE(LinesFit(got));
        std::size_t from = got.find("\r\n\r\n") + 4, to = got.rfind("\r\n--b--");
        EXPECT_EQ(std::string(QuotedPrintableDecode(got.substr(from, to - from).c_str()).GetBuffer()),
                  std::string(QuotedPrintableDecode(qp.c_str()).GetBuffer()));
    }
}
