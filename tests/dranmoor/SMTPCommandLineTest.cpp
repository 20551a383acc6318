// SMTP command lines: verb and tokens, the MAIL and RCPT argument forms, the table and the
// masking of credentials in the protocol log.
#include <gtest/gtest.h>

#include <string>

#include "dranmoor/SMTPCommand.h"
#include "dranmoor/SMTPCommandLine.h"

namespace {

std::string S(const KVL::CString& s) { return std::string(s.GetBuffer(), s.GetLength()); }

}  // namespace

TEST(SMTPCommandLine, VerbAndTokens) {
    struct Case {
        const char* line;
        const char* verb;
        int tokens;
        const char* first;
    } cases[] = {
        {"NOOP", "NOOP", 0, ""},
        {"ehlo  client.example  ", "ehlo", 1, "client.example"},
        {"MAIL FROM: <a@b>  SIZE=10", "MAIL", 3, "FROM:"},
        {" NOOP", "", 1, "NOOP"},
        {"", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CSMTPCommandLine parsed = CSMTPCommandLine::Parse(c.line);
        EXPECT_EQ(S(parsed.strVerb), c.verb);
        EXPECT_EQ(parsed.lstTokens.GetCount(), c.tokens);
        EXPECT_EQ(S(parsed.GetToken(1)), c.first);
    }
}

TEST(SMTPCommandLine, MailArguments) {
    struct Case {
        const char* line;
        const char* address;
        int size;
        const char* auth;
    } cases[] = {
        {"MAIL FROM:<a@b.example> SIZE=1234", "<a@b.example>", 1234, ""},
        {"MAIL FROM: <a@b.example> SIZE=1234", "<a@b.example>", 1234, ""},
        {"mail from:<a@b.example> AUTH=<> size=99", "<a@b.example>", 99, "<>"},
        {"MAIL FROM:<a@b.example> SIZE=0 Size=77", "<a@b.example>", 77, ""},
        {"MAIL FROM:<> AUTH=user+40example", "<>", 0, "user+40example"},
        {"MAIL <a@b.example>", "", 0, ""},
        {"MAIL FROM:<a@b> X=1 Y=2 SIZE=5", "<a@b>", 0, ""},
        // Values past the int range are clamped, not wrapped.
        {"MAIL FROM:<a@b> SIZE=2147483647", "<a@b>", 2147483647, ""},
        {"MAIL FROM:<a@b> SIZE=2147483648", "<a@b>", 2147483647, ""},
        {"MAIL FROM:<a@b> SIZE=4294968320", "<a@b>", 2147483647, ""},
        {"MAIL FROM:<a@b> SIZE=99999999999999999999999", "<a@b>", 2147483647, ""},
        {"MAIL FROM:<a@b> SIZE=-4294967296", "<a@b>", -2147483647 - 1, ""},
        {"MAIL FROM:<a@b> SIZE=12kb", "<a@b>", 12, ""},
        {"MAIL FROM:<a@b> SIZE=big", "<a@b>", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CMailArguments args = ParseMailArguments(CSMTPCommandLine::Parse(c.line));
        EXPECT_EQ(S(args.strAddress), c.address);
        EXPECT_EQ(args.nSize, c.size);
        EXPECT_EQ(S(args.strAuth), c.auth);
    }
}

TEST(SMTPCommandLine, RcptArgument) {
    struct Case {
        const char* line;
        const char* address;
    } cases[] = {
        {"RCPT TO:<c@d.example>", "<c@d.example>"},
        {"RCPT to: <c@d.example>", "<c@d.example>"},
        {"RCPT TO:", ""},
        {"RCPT <c@d.example>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(S(ParseRcptArgument(CSMTPCommandLine::Parse(c.line))), c.address);
    }
}

TEST(SMTPCommandTable, VerbsInAnyCaseAndRefusals) {
    ASSERT_NE(FindSMTPCommand("starttls"), nullptr);
    EXPECT_NE(FindSMTPCommand("StartTls")->pfnCreate, nullptr);
    EXPECT_EQ(FindSMTPCommand("XYZZY"), nullptr);
    const SSMTPCommandEntry* expn = FindSMTPCommand("expn");
    ASSERT_NE(expn, nullptr);
    EXPECT_EQ(expn->pfnCreate, nullptr);
    EXPECT_STREQ(expn->pszRefusal, "502 5.7.2 command \"%s\" not implemented\r\n");
}

TEST(SMTPCommandTable, CredentialsNeverReachTheProtocolLog) {
    struct Case {
        const char* line;
        const char* logged;
    } cases[] = {
        {"AUTH PLAIN AHVzZXIAc2VjcmV0", "AUTH PLAIN ***"},
        {"auth login", "auth login"},
        {"AUTH CRAM-MD5 abc def", "AUTH CRAM-MD5 ***"},
        {"MAIL FROM:<a@b>", "MAIL FROM:<a@b>"},
    };
    for (const Case& c : cases) EXPECT_EQ(S(MaskCommandLine(c.line)), c.logged) << c.line;
}
