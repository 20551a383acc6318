// 8-bit parts made quoted-printable for a server without 8BITMIME: only the parts with
// 8-bit text change, every other byte of the mail stays as it was.
#include <gtest/gtest.h>

#include <string>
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
    }
}
