// The first text part of a mail: the same text whether the body is held in memory or left
// in its file and read only as far as the quote needs, wherever the read cuts the body.
#include <gtest/gtest.h>

#include <string>

#include "MailFolder.h"
#include "common/Encoding.h"
#include "common/Message.h"
#include "common/TextPart.h"

class TextPartTest : public MailFolderTest {};

namespace {

std::string Repeat(const std::string& text, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += text;
    return out;
}

std::string Base64Lines(const std::string& data) {
    CByteArray encoded;
    Base64EncodeBuffer(reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<int>(data.size()), encoded,
                       false);
    return std::string(reinterpret_cast<const char*>(encoded.GetData()), ByteCount(encoded));
}

}  // namespace

TEST_F(TextPartTest, AHeadOfTheFileGivesTheQuoteOfTheWholeBody) {
    // Longer than what is read for a quote of 500 bytes, with a character of two bytes at
    // every possible offset from the cut.
    const std::string text = Repeat("Grüße aus Köln, eine Zeile mit Umlauten äöü\r\n", 600000);
    const std::string qp = QuotedPrintableEncode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    struct Case {
        const char* name;
        std::string mail;
    } cases[] = {
        {"8bit utf-8", "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text},
        {"lf only", "Content-Type: text/plain; charset=utf-8\n\n" + Repeat("Grüße aus Köln\n", 600000)},
        {"latin-1", "Content-Type: text/plain; charset=iso-8859-1\r\n\r\n" + Repeat("Gr\xfc\xdf" "e\r\n", 600000)},
        {"quoted-printable", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable"
                             "\r\n\r\n" + qp},
        {"base64", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                       Base64Lines(text)},
        {"alternative", "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\n" + text +
                            "\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--b--\r\n"},
        {"nested", "Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\n--o\r\nContent-Type: multipart/alternative; "
                   "boundary=\"i\"\r\n\r\n--i\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
                   "quoted-printable\r\n\r\n" + qp + "\r\n--i--\r\n--o--\r\n"},
        {"small text after a small part", "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: "
                                          "image/png\r\n\r\nxxxx\r\n--b\r\nContent-Type: text/plain\r\n\r\nthe text"
                                          "\r\n--b\r\nContent-Type: application/zip\r\n\r\n" + Repeat("z", 600000) +
                                          "\r\n--b--\r\n"},
    };
    for (const auto& c : cases) {
        Write("m.eml", "From: a@example.test\r\nSubject: x\r\n" + c.mail);
        CMail whole, kept;
        ASSERT_TRUE(whole.Load(PathOf("m.eml").c_str(), false)) << c.name;
        ASSERT_TRUE(kept.LoadKeepingBody(PathOf("m.eml").c_str())) << c.name;
        ASSERT_TRUE(kept.IsBodyInFile());
        for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{500}, std::size_t{70000}}) {
            std::string expected, got;
            ASSERT_TRUE(GetFirstText(whole, expected)) << c.name;
            ASSERT_TRUE(GetFirstText(kept, got, limit)) << c.name << " " << limit;
            ASSERT_GE(got.size(), std::min(limit, expected.size())) << c.name << " " << limit;
            EXPECT_EQ(got.substr(0, Utf8CutLength(got, limit)), expected.substr(0, Utf8CutLength(expected, limit)))
                << c.name << " " << limit;
        }
    }
}

TEST(TextPart, ADigestPartWithNoTypeIsAMessageNotText) {
    // The first part is a message (a digest's default); the text is the part that says so.
    for (const char* type : {"", "Content-Type: text/plain\r\n"}) {
        std::string mail = std::string("From: a@example.test\r\nContent-Type: multipart/digest; boundary=\"d\"\r\n\r\n"
                                       "--d\r\n") + type + "\r\nSubject: inner\r\n\r\ninner body\r\n"
                           "--d\r\nContent-Type: text/plain\r\n\r\nthe text\r\n--d--\r\n";
        CMail message;
        ASSERT_TRUE(message.Parse(reinterpret_cast<const std::uint8_t*>(mail.data()), mail.size()));
        std::string text;
        ASSERT_TRUE(GetFirstText(message, text));
        EXPECT_EQ(text.find(*type ? "Subject: inner" : "the text"), 0u) << text;
    }
}

TEST_F(TextPartTest, APartTheReadCutsInItsHeaderGivesNoText) {
    // The text follows a large part, and the read for a quote of 500 bytes ends in its
    // header: its fields are not all known, so there is no text rather than a wrong one
    // (its header lines taken for text).
    const std::size_t head = 500 * 8 + 256 * 1024;
    const std::string start = "--b\r\nContent-Type: application/zip\r\n\r\n";
    const std::string text = "--b\r\nContent-Type: text/plain\r\n\r\nthe text\r\n--b--\r\n";
    for (std::size_t cut = 0; cut <= 40; ++cut) {
        std::string body = start + std::string(head - cut - start.size() - 2, 'z') + "\r\n" + text;
        Write("m.eml", "From: a@example.test\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n" + body);
        CMail kept;
        ASSERT_TRUE(kept.LoadKeepingBody(PathOf("m.eml").c_str()));
        std::string got;
        if (GetFirstText(kept, got, 500)) {
            EXPECT_EQ(got, std::string("the text\r\n").substr(0, got.size())) << cut;
        }
    }
}
