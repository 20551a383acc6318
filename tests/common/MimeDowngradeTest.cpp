// 8-bit parts made quoted-printable for a server without 8BITMIME: only the parts with
// 8-bit text change, every other byte of the mail stays as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>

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
std::string StreamedBody(const std::string& text, bool& changed, std::string& encoding) {
    char path[] = "/tmp/downgradeXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    CMail mail;
    EXPECT_TRUE(mail.LoadKeepingBody(path));
    unlink(path);
    EXPECT_TRUE(mail.IsBodyInFile());
    changed = EncodeEightBitParts(mail);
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
