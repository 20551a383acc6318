// Header fields written back as they were read up to their values: the blanks after the
// colon and, for the fields written from their values, the spelling of the name.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "MailTestSupport.h"
#include "common/Message.h"

namespace {

TEST(Mail, BlanksAfterTheColonAndTheNameAsReadAreKept) {
    // A simple header canonicalization signs every byte of the field up to the value.
    const char* leads[] = {"", "\t", "  ", " \t ", "\r\n\t", " \r\n "};
    const char* fields[][2] = {
        {"X-A", "x"},
        {"DKIM-Signature", "v=1; a=rsa-sha256;\r\n b=abc"},
        {"Subject", "s"},
        {"subject", "s"},
        {"Message-Id", "<a@b.example>"},
        {"MIME-version", "1.0"},
        {"Content-type", "text/plain; charset=utf-8"},
        {"From", "John <j@x.example>"},
        {"To", "a@x.example"},
        {"Date", "Sun, 13 Dec 2026 10:00:00 +0000"},
        {"Reply-To", "r@x.example"},
        {"X-Empty", ""},
    };
    for (const auto& field : fields) {
        for (const char* lead : leads) {
            std::string line = std::string(field[0]) + ":" + lead + field[1] + "\r\n";
            CMail mail;
            ASSERT_TRUE(ReadText(mail, "X-Envelope-From: s@x\r\nX-Envelope-To: r@y\r\n" + line + "\r\nbody\r\n"));
            std::string written = Headers(mail, CMessage::modeEnvelope);
            if (*field[1] == 0)  // an empty value: no line of blanks only after it
                line = std::string(field[0]) + ":" + std::string(lead).substr(0, std::string(lead).find('\r')) + "\r\n";
            EXPECT_NE(written.find("\r\n" + line), std::string::npos) << "[" << line << "] became\n" << written;
            CMail copy(mail);
            EXPECT_EQ(Headers(copy, CMessage::modeEnvelope), written);
        }
    }
    // The values read are the same whatever stood after the colon.
    CMail mail;
    ASSERT_TRUE(ReadText(mail, "subject:\tS\r\nX-A:x\r\nmessage-id:<i@d>\r\n\r\n"));
    EXPECT_STREQ(mail.m_strSubject, "S");
    EXPECT_STREQ(mail.m_strMessageID, "i@d");
    EXPECT_STREQ(mail.FindHeader("X-A"), "X-A:x");
    // A field changed keeps the spelling read; one the suite adds has its usual form.
    mail.m_strSubject = "[SPAM] S";
    mail.m_strReplyTo = "r@x.example";
    std::string written = Headers(mail, CMessage::modeNoEnvelope);
    EXPECT_NE(written.find("subject:\t[SPAM] S\r\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\r\nReply-To: r@x.example\r\n"), std::string::npos) << written;
    CMail fresh;
    fresh.SetFrom("a@x.example");
    fresh.AddHeaderLine("X-Spam-Score: 1");
    written = Headers(fresh, CMessage::modeNoEnvelope);
    EXPECT_NE(written.find("From: <a@x.example>\r\n"), std::string::npos) << written;
    EXPECT_NE(written.find("X-Spam-Score: 1\r\n"), std::string::npos) << written;
    // A repeated field is written with its last value and the spelling that came with it.
    CMail twice;
    ASSERT_TRUE(ReadText(twice, "subject:\tA\r\nSubject: B\r\nTo:x@y\r\nTO:  z@y\r\n\r\n"));
    written = Headers(twice, CMessage::modeNoEnvelope);
    EXPECT_NE(written.find("\r\nSubject: B\r\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("TO:  z@y\r\n"), 0u) << written;
    // A name with a NUL in it is no known field: its spelling is not what the writer uses.
    CMail nul;
    const std::string withNul("Subject\0x:\tv\r\n\r\nbody", 20);
    ASSERT_TRUE(ReadText(nul, withNul));
    written = Headers(nul, CMessage::modeNoEnvelope);
    EXPECT_EQ(written.find('\0'), std::string::npos) << written;
    EXPECT_EQ(written.find("Subjectx"), std::string::npos) << written;
    // A MIME part keeps its header lines as read too.
    CMessagePart part;
    const std::string entity = "X-B:\tx\r\nContent-Type:  text/plain\r\n\r\nbody";
    ASSERT_TRUE(part.Parse(reinterpret_cast<const std::uint8_t*>(entity.data()), entity.size()));
    EXPECT_STREQ(part.FindHeader("X-B"), "X-B:\tx");
    EXPECT_STREQ(part.m_strContentType, "text/plain");
}

}  // namespace
