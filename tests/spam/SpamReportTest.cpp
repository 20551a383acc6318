// The spam report: wrapping, the rewritten mail with the envelope kept and the judged
// mail attached, and the learner finding that mail again.
#include <gtest/gtest.h>

#include <regex>

#include "SpamTestMail.h"
#include "kvl/CConfigFile.h"
#include "spam/SpamLearner.h"
#include "spam/SpamReport.h"

namespace {

std::string Wrapped(const std::string& text) {
    std::string out;
    WrapText(text, out);
    return out;
}

const char* const kSpamMail =
    "X-Envelope-From: <seller@cheap.test>\n"
    "X-Envelope-To: <alice@example.test>\n"
    "Received: from cheap.test ([203.0.113.9]) by mx.example.test\n"
    "Message-ID: <offer1@cheap.test>\n"
    "From: seller@cheap.test\n"
    "Subject: Buy now\n"
    "Content-Type: text/plain\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "Y2hlYXAgd2F0Y2hlcw==\n"
    ".\n";

}  // namespace

TEST(SpamReport, WrapText) {
    // Empty text still yields one line end.
    EXPECT_EQ(Wrapped(""), "\r\n");
    EXPECT_EQ(Wrapped("short line"), "short line\r\n");
    std::string hundred(100, 'x');
    // A line with no space or tab is cut hard at 72 characters: 100 x's become lines of 72 and 28.
    EXPECT_EQ(Wrapped(hundred), std::string(72, 'x') + "\r\n" + std::string(28, 'x') + "\r\n");
    std::string words = std::string(70, 'a') + " bb\tcc " + std::string(10, 'd');
    // 70 a's, a space and "bb" would make 73 characters, so the cut falls at that space, which is
    // dropped; the tab within the next line stays.
    EXPECT_EQ(Wrapped(words), std::string(70, 'a') + "\r\nbb\tcc " + std::string(10, 'd') + "\r\n");
    std::string tabbed = std::string(60, 'a') + "\t" + std::string(30, 'b');
    // A tab is a break point as well: 60 a's, a tab and 30 b's (91 characters) break at the tab,
    // which is dropped.
    EXPECT_EQ(Wrapped(tabbed), std::string(60, 'a') + "\r\n" + std::string(30, 'b') + "\r\n");
}

TEST(SpamReport, RewritesTheMailKeepingEnvelopeAndOriginal) {
    CTestFolder dir;
    std::string path = dir.Path("1.eml");
    std::string original;
    // The mail is stored with CR LF line ends, as a queue file would be.
    for (const char* p = kSpamMail; *p; ++p) original += *p == '\n' ? std::string("\r\n") : std::string(1, *p);
    WriteFile(path, original);
    CMail mail;
    ASSERT_TRUE(mail.Load(path.c_str(), false));
    KVL::CConfigFile config;
    // An empty configuration is passed, so the default texts apply: server name localhost and the
    // German body checked below.
    ASSERT_TRUE(TagSpamMail(path.c_str(), mail, {"Betreff nicht korrekt kodiert", "Inhalt ist Base64-kodiert"}, 0.9,
                            0.1, config));
    std::string report = ReadFile(path);

    // The envelope stays first, then the trace line; the marker and the new subject.
    EXPECT_EQ(report.rfind("X-Envelope-From: seller@cheap.test\r\nX-Envelope-To: alice@example.test\r\n"
                           "Received: from cheap.test ([203.0.113.9]) by mx.example.test\r\n", 0), 0u);
    EXPECT_NE(report.find("\r\nSubject: *****SPAM***** Buy now\r\n"), std::string::npos);
    EXPECT_NE(report.find("\r\nX-Kelvoran-Result: failed\r\n"), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, std::regex("Content-Type: multipart/report; report-type=delivery-status;"
                                                        "\r\n\tboundary=\"(\\d{14})(\\d{4,})\"\r\n")));
    EXPECT_EQ(std::stoi(m[2].str()), static_cast<int>(getpid()));
    std::string boundary = m[1].str() + m[2].str();
    std::string head = report.substr(0, report.find("\r\n\r\n"));
    // The report's own header section carries no Content-Transfer-Encoding line, while the
    // attached mail keeps its own.
    EXPECT_EQ(head.find("Content-Transfer-Encoding"), std::string::npos);  // the report's own is empty

    std::string body = report.substr(report.find("\r\n\r\n") + 4);
    std::string expectedStart =
        "This is a multi-part message in MIME format.\r\n\r\n--" + boundary +
        "\r\nContent-Type: text/plain\r\nContent-Disposition: inline\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
        // 72 characters end in " Mail": the line is cut at that last space.
        "Das Programm zur Spambeurteilung auf dem Server localhost hat diese\r\n"
        "Mail als Spam eingestuft. Sie finden die Originalnachricht im Anhang.\r\n\r\n"
        "Der Bewertung liegen folgende Kriterien zugrunde:\r\n\r\n"
        "* Betreff nicht korrekt kodiert\r\n* Inhalt ist Base64-kodiert\r\n" +
        std::string(60, '=') + "\r\nSpam-Wahrscheinlichkeit insgesamt ist 0.900000\r\n\r\n";
    EXPECT_EQ(body.substr(0, expectedStart.size()), expectedStart);
    // The second part is the attached mail, which starts with a Return-Path built from the
    // envelope sender; the first part closes with text ending in "bitte an root@localhost.".
    EXPECT_NE(body.find("bitte an root@localhost.\r\n\r\n--" + boundary +
                        "\r\nContent-Type: message/rfc822\r\nContent-Description: original message\r\n"
                        "Content-Disposition: attachment\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                        "Return-Path: <seller@cheap.test>\r\n"),
              std::string::npos);
    // The attached mail keeps its own encoding; its final "\r\n.\r\n" is cut off.
    EXPECT_NE(body.find("\r\nContent-Transfer-Encoding: base64\r\n\r\nY2hlYXAgd2F0Y2hlcw==\r\n--" + boundary + "--\r\n"),
              std::string::npos);

    // The learner recognises the report and reads the attached mail.
    CMail tagged;
    // The rewritten file is loaded again: its result header reads "failed", and the original mail
    // comes back out with its Message-ID and Subject.
    ASSERT_TRUE(tagged.Load(path.c_str(), false));
    EXPECT_EQ(GetTagHeader(tagged), "failed");
    CMail attached;
    ASSERT_TRUE(ExtractReportedMail(tagged, attached));
    EXPECT_EQ(std::string(attached.m_strMessageID.GetBuffer()), "offer1@cheap.test");
    EXPECT_EQ(std::string(attached.m_strSubject.GetBuffer()), "Buy now");
}

TEST(SpamReport, SettingsAndMailsWithoutEnvelope) {
    CTestFolder dir;
    std::string path = dir.Path("2.eml");
    // A mail with no X-Envelope lines keeps its Return-Path as the first line.
    WriteFile(path, "Return-Path: <x@y.test>\r\nFrom: x@y.test\r\n\r\nhello\r\n");
    CMail mail;
    ASSERT_TRUE(mail.Load(path.c_str(), false));
    WriteFile(dir.Path("kl.cfg"), "Spam.Subject.Prefix: [spam]\nServer.Name: mx.example.test\n"
                                  "Spam.Body.Part1: Judged on %s (100% sure, %d).\n");
    KVL::CConfigFile config;
    ASSERT_TRUE(config.Load(dir.Path("kl.cfg").c_str()));
    ASSERT_TRUE(TagSpamMail(path.c_str(), mail, {}, 1.0, 0.0, config));
    std::string report = ReadFile(path);
    EXPECT_EQ(report.rfind("Return-Path: <x@y.test>\r\n", 0), 0u);
    EXPECT_NE(report.find("\r\nSubject: [spam]\r\n"), std::string::npos);  // no subject: the prefix alone
    // A MIME-Version header is added to the rewritten mail.
    EXPECT_NE(report.find("\r\nMIME-Version: 1.0\r\n"), std::string::npos);
    EXPECT_NE(report.find("Judged on mx.example.test (100% sure, %d).\r\n"), std::string::npos);
    // With no reasons the heading is followed directly by the separator line, and a probability of
    // 1.0 prints with six decimals.
    EXPECT_NE(report.find("zugrunde:\r\n\r\n" + std::string(60, '=') + "\r\nSpam-Wahrscheinlichkeit insgesamt ist "
                                                                         "1.000000\r\n"),
              std::string::npos);
    // Nothing is left beside the mail.
    EXPECT_EQ(ReadFile(path + ".tmp"), "");
}

TEST(SpamReport, ReportWithoutOriginalIsNotLearned) {
    CMail mail;
    // The result header is read despite the extra spaces before its value; a multipart/mixed body
    // with a message/rfc822 part still gives no mail to extract.
    ReadTestMail(mail, "X-Kelvoran-Result:   failed\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
                       "--b\nContent-Type: message/rfc822\n\nSubject: x\n\nhi\n--b--\n");
    EXPECT_EQ(GetTagHeader(mail), "failed");
    CMail attached;
    EXPECT_FALSE(ExtractReportedMail(mail, attached));
    CMail plain;
    ReadTestMail(plain, "x-kelvoran-result: failed\n\nhi\n");
    EXPECT_EQ(GetTagHeader(plain), "");  // the name is compared with case
}
