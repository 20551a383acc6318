// SMTP command lines: verb and tokens, the MAIL and RCPT paths and parameters, the table and
// the masking of credentials in the protocol log.
#include <gtest/gtest.h>

#include <string>

#include "dranmoor/SMTPCommand.h"
#include "dranmoor/SMTPCommandLine.h"

namespace {

// Copies exactly GetLength bytes out of the CString, so the comparisons cover the whole parsed
// value, trailing bytes included.
std::string S(const KVL::CString& s) { return std::string(s.GetBuffer(), s.GetLength()); }

}  // namespace

// The verb is the text before the first blank, so a leading blank leaves it empty and turns the
// next word into a token. Runs of blanks separate tokens, and trailing blanks add none.
// GetToken(1) gives the first word after the verb, or an empty string when there is none, as for
// "NOOP" and the empty line.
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

// strArguments is everything after the verb with the outer blanks trimmed; blanks and quotes
// inside are kept.
TEST(SMTPCommandLine, ArgumentsAreTheWholeRestOfTheLine) {
    EXPECT_EQ(S(CSMTPCommandLine::Parse("VRFY  \"john doe\"@example.org ").strArguments), "\"john doe\"@example.org");
    EXPECT_EQ(S(CSMTPCommandLine::Parse("VRFY").strArguments), "");
}

// The path is read whole, a quoted local part with its blanks, ">" and escapes included;
// what cannot be one path is refused, never cut down to another address.
TEST(SMTPCommandLine, PathForms) {
    // The one refusal that every argument text which cannot form a single path gets.
    const char* path = "501 5.5.4 syntax error in mailbox path\r\n";
    // An empty refusal means the path was accepted, and only then is the address compared.
    struct Case {
        const char* arguments;  // after "MAIL "
        const char* address;
        const char* refusal;
    } cases[] = {
        {"FROM:<a@b.example>", "a@b.example", ""},
        {"FROM: <a@b.example>", "a@b.example", ""},
        {"from:\t <a@b.example>", "a@b.example", ""},
        {"FROM:<>", "", ""},
        {"FROM:", "", ""},
        {"FROM:a@b.example", "a@b.example", ""},
        {"FROM:<\"john doe\"@remote.test>", "\"john doe\"@remote.test", ""},
        {"FROM:<\"a>b\"@remote.test>", "\"a>b\"@remote.test", ""},
        {"FROM:<\"a\\\"> b\"@remote.test>", "\"a\\\"> b\"@remote.test", ""},
        {"FROM:<\"a\\\\\"@remote.test>", "\"a\\\\\"@remote.test", ""},
        {"FROM:\"john doe\"@remote.test", "\"john doe\"@remote.test", ""},
        {"FROM:<\"postmaster\">", "\"postmaster\"", ""},
        // A source route is dropped: the mailbox after it is the address.
        {"FROM:<@relay.example:a@b.example>", "a@b.example", ""},
        {"FROM:<@a.example,@b.example:Sample@Example.test> SIZE=5", "Sample@Example.test", ""},
        {"FROM:<@[192.0.2.1]:a@b.example>", "a@b.example", ""},
        {"FROM:<@a.example:\"john doe\"@b.example>", "\"john doe\"@b.example", ""},
        {"FROM:<@a.example:\"a>b\"@b.example>", "\"a>b\"@b.example", ""},
        // Without brackets there is no route: the text is no address, as before.
        {"FROM:@relay.example:a@b.example", "@relay.example:a@b.example", ""},
        {"FROM:<a b@c.example>", "a b@c.example", ""},
        // Not one path.
        {"FROM:<a@b.example", "", path},
        {"FROM:<\"john doe@remote.test>", "", path},
        {"FROM:\"john doe@remote.test", "", path},
        {"FROM:<\"a\\\">", "", path},
        {"FROM:<a@b.example>x", "", path},
        {"FROM:<a@b.example>>", "", path},
        {"FROM:<a@b.example>,<c@d.example>", "", path},
        {"FROM:<x<y@b.example>", "", path},
        {"FROM:<x(comment)y@b.example>", "", path},
        {"FROM:<a@b.example(comment)>", "", path},
        {"FROM:<x\\y@b.example>", "", path},
        {"FROM:<john.\"doe x\"@b.example>", "", path},
        {"FROM:<\"john\"doe@b.example>", "", path},
        {"FROM:a@b.example>", "", path},
        {"FROM:<<a@b.example>>", "", path},
        // A route that is none, or one with no mailbox after it.
        {"FROM:<@relay.example>", "", path},
        {"FROM:<@relay.example:>", "", path},
        {"FROM:<@:a@b.example>", "", path},
        {"FROM:<@a.example,b.example:a@b.example>", "", path},
        {"FROM:<@a.example,,@b.example:a@b.example>", "", path},
        {"FROM:<@a.example :a@b.example>", "", path},
        {"FROM:<@a.example>:a@b.example>", "", path},
        {"FROM:<@a.example:a@b.example", "", path},
        {"FROM:<@a.example:<a@b.example>>", "", path},
        // The keyword must come first.
        {"<a@b.example>", "", "501 5.5.4 syntax error, FROM:<address> expected\r\n"},
        {"FROM :<a@b.example>", "", "501 5.5.4 syntax error, FROM:<address> expected\r\n"},
        {"X <a@b.example>", "", "501 5.5.4 syntax error, FROM:<address> expected\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // "MAIL " is put in front so the arguments go through the same line parse as a real
        // command.
        CMailArguments args = ParseMailArguments(CSMTPCommandLine::Parse(KVL::CString("MAIL ") + c.arguments));
        EXPECT_EQ(S(args.strRefusal), c.refusal);
        if (*c.refusal == 0) {
            EXPECT_EQ(S(args.strAddress), c.address);
        }
    }
}

// SIZE is clamped at both ends of the int range: 2147483648 gives 2147483647, and -4294967296
// gives INT_MIN. Text after the digits is dropped ("12kb" gives 12), and a value with no leading
// digits reads as 0. An unknown keyword gets 555, while a word that is not keyword=value gets 501.
// A non-ASCII byte is echoed as '?', and a control byte as an escape.
TEST(SMTPCommandLine, MailParameters) {
    struct Case {
        const char* line;
        int size;
        const char* auth;
        const char* refusal;
    } cases[] = {
        {"MAIL FROM:<a@b.example> SIZE=1234", 1234, "", ""},
        {"MAIL FROM: <a@b.example>  SIZE=1234 ", 1234, "", ""},
        {"mail from:<a@b.example> auth=<> size=99 body=8bitmime", 99, "<>", ""},
        {"MAIL FROM:<> AUTH=user+40example BODY=7BIT", 0, "user+40example", ""},
        {"MAIL FROM:<\"a b\"@c.example> SIZE=5", 5, "", ""},
        // Values past the int range are clamped, not wrapped.
        {"MAIL FROM:<a@b> SIZE=2147483647", 2147483647, "", ""},
        {"MAIL FROM:<a@b> SIZE=2147483648", 2147483647, "", ""},
        {"MAIL FROM:<a@b> SIZE=4294968320", 2147483647, "", ""},
        {"MAIL FROM:<a@b> SIZE=99999999999999999999999", 2147483647, "", ""},
        {"MAIL FROM:<a@b> SIZE=-4294967296", -2147483647 - 1, "", ""},
        {"MAIL FROM:<a@b> SIZE=12kb", 12, "", ""},
        {"MAIL FROM:<a@b> SIZE=big", 0, "", ""},
        // Parameters the server does not announce, and words that are no parameter.
        {"MAIL FROM:<a@b> XYZZY=1 FOO=bar", 0, "", "555 5.5.4 parameter \"XYZZY\" not recognized\r\n"},
        {"MAIL FROM:<a@b> SIZE=5 hello world", 0, "", "555 5.5.4 parameter \"hello\" not recognized\r\n"},
        {"MAIL FROM:<a@b> SMTPUTF8", 0, "", "555 5.5.4 parameter \"SMTPUTF8\" not recognized\r\n"},
        {"MAIL FROM:<a@b> RET=HDRS ENVID=x", 0, "", "555 5.5.4 parameter \"RET\" not recognized\r\n"},
        {"MAIL FROM:<a@b> <c@d>", 0, "", "501 5.5.4 syntax error in parameter \"<c@d>\"\r\n"},
        {"MAIL FROM:<a@b> -X=1", 0, "", "501 5.5.4 syntax error in parameter \"-X=1\"\r\n"},
        {"MAIL FROM:<a@b> =1", 0, "", "501 5.5.4 syntax error in parameter \"=1\"\r\n"},
        {"MAIL FROM:<a@b> X_Y=1", 0, "", "501 5.5.4 syntax error in parameter \"X_Y=1\"\r\n"},
        {"MAIL FROM:<a@b> X=\x01", 0, "", "501 5.5.4 syntax error in parameter \"X=\\x01\"\r\n"},
        {"MAIL FROM:<a@b> X=\xc3\xa9", 0, "", "501 5.5.4 syntax error in parameter \"X=??\"\r\n"},
        {"MAIL FROM:<a@b> X=", 0, "", "501 5.5.4 syntax error in parameter \"X=\"\r\n"},
        {"MAIL FROM:<a@b> SIZE", 0, "", "501 5.5.4 syntax error in parameter \"SIZE\"\r\n"},
        {"MAIL FROM:<a@b> SIZE=", 0, "", "501 5.5.4 syntax error in parameter \"SIZE=\"\r\n"},
        {"MAIL FROM:<a@b> SIZE=1=2", 0, "", "501 5.5.4 syntax error in parameter \"SIZE=1=2\"\r\n"},
        // A parameter given twice counts once when both mean the same; SIZE counts by the
        // larger (smtplib's sendmail sends its own count before its caller's).
        {"MAIL FROM:<a@b> size=77 SIZE=77", 77, "", ""},
        {"MAIL FROM:<a@b> SIZE=0100 size=100", 100, "", ""},
        {"MAIL FROM:<a@b> size=50 SIZE=45", 50, "", ""},
        {"MAIL FROM:<a@b> SIZE=0 Size=77", 77, "", ""},
        {"MAIL FROM:<a@b> SIZE=300 SIZE=10 SIZE=2147483648", 2147483647, "", ""},
        {"MAIL FROM:<a@b> SIZE=10 SIZE=big", 10, "", ""},
        {"MAIL FROM:<a@b> SIZE=10 SIZE=", 0, "", "501 5.5.4 syntax error in parameter \"SIZE=\"\r\n"},
        {"MAIL FROM:<a@b> BODY=7bit BODY=7BIT", 0, "", ""},
        {"MAIL FROM:<a@b> body=8bitmime BODY=8BITMIME SIZE=3", 3, "", ""},
        {"MAIL FROM:<a@b> BODY=7BIT body=8BITMIME", 0, "",
         "501 5.5.4 parameter \"body\" given twice with different values\r\n"},
        {"MAIL FROM:<a@b> BODY=7BIT BODY=BINARYMIME", 0, "", "501 5.5.4 BODY must be 7BIT or 8BITMIME\r\n"},
        {"MAIL FROM:<a@b> AUTH=a+40b AUTH=a@b", 0, "a+40b", ""},
        {"MAIL FROM:<a@b> AUTH=a+2Bb AUTH=a+2bb", 0, "a+2Bb", ""},
        {"MAIL FROM:<a@b> AUTH=<> AUTH=a@b", 0, "", "501 5.5.4 parameter \"AUTH\" given twice with different values\r\n"},
        {"MAIL FROM:<a@b> AUTH=a@b auth=A@b", 0, "", "501 5.5.4 parameter \"auth\" given twice with different values\r\n"},
        {"MAIL FROM:<a@b> AUTH=a@b AUTH=a+4", 0, "", "501 5.5.4 bad syntax of AUTH parameter\r\n"},
        {"MAIL FROM:<a@b> AUTH=a=b", 0, "", "501 5.5.4 bad syntax of AUTH parameter\r\n"},
        {"MAIL FROM:<a@b> AUTH=x+4", 0, "", "501 5.5.4 bad syntax of AUTH parameter\r\n"},
        {"MAIL FROM:<a@b> AUTH", 0, "", "501 5.5.4 bad syntax of AUTH parameter\r\n"},
        {"MAIL FROM:<a@b> BODY=BINARYMIME", 0, "", "501 5.5.4 BODY must be 7BIT or 8BITMIME\r\n"},
        {"MAIL FROM:<a@b> BODY", 0, "", "501 5.5.4 BODY must be 7BIT or 8BITMIME\r\n"},
        // The path comes first.
        {"MAIL FROM:<a@b XYZZY=1", 0, "", "501 5.5.4 syntax error in mailbox path\r\n"},
    };
    // Size and AUTH are checked only on accepted lines, since a refused line reports no
    // parameters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CMailArguments args = ParseMailArguments(CSMTPCommandLine::Parse(c.line));
        EXPECT_EQ(S(args.strRefusal), c.refusal);
        if (*c.refusal != 0) continue;
        EXPECT_EQ(args.nSize, c.size);
        EXPECT_EQ(S(args.strAuth), c.auth);
    }
}

// An echoed word is cut to 64 characters followed by "...". A control byte is written as an
// upper-case \xHH escape, and the whole refusal stays under 512 bytes even for a 5000-byte word.
TEST(SMTPCommandLine, EchoedWordsAreShortAndEscaped) {
    std::string word(5000, 'X');
    CMailArguments args = ParseMailArguments(CSMTPCommandLine::Parse(("MAIL FROM:<a@b> " + word + "=1").c_str()));
    EXPECT_EQ(S(args.strRefusal), "555 5.5.4 parameter \"" + word.substr(0, 64) + "...\" not recognized\r\n");
    args = ParseMailArguments(CSMTPCommandLine::Parse(("MAIL FROM:<a@b> X=\x1b" + word).c_str()));
    // Only the start is compared, because the rest of the echoed word is cut away.
    EXPECT_EQ(S(args.strRefusal).substr(0, 46), "501 5.5.4 syntax error in parameter \"X=\\x1BXXX");
    EXPECT_LT(args.strRefusal.GetLength(), 512u);
}

// RCPT reads its path like MAIL: a source route is dropped and a bare "Postmaster" is allowed. A
// comma-joined list is a path error, but a second bracketed word after a blank counts as a
// malformed parameter. Every keyword is refused, because RCPT announces none.
TEST(SMTPCommandLine, RcptArguments) {
    struct Case {
        const char* line;
        const char* address;
        const char* refusal;
    } cases[] = {
        {"RCPT TO:<c@d.example>", "c@d.example", ""},
        {"RCPT to: <c@d.example>", "c@d.example", ""},
        {"RCPT TO:<\"sample x\"@example.test>", "\"sample x\"@example.test", ""},
        {"RCPT TO:<Postmaster>", "Postmaster", ""},
        {"RCPT TO:", "", ""},
        {"RCPT <c@d.example>", "", "501 5.5.4 syntax error, TO:<address> expected\r\n"},
        {"RCPT TO:<c@d.example", "", "501 5.5.4 syntax error in mailbox path\r\n"},
        {"RCPT TO:<c@d.example> stray words", "", "555 5.5.4 parameter \"stray\" not recognized\r\n"},
        // No parameter is announced for RCPT, not even those of MAIL.
        {"RCPT TO:<c@d.example> NOTIFY=NEVER", "", "555 5.5.4 parameter \"NOTIFY\" not recognized\r\n"},
        {"RCPT TO:<c@d.example> SIZE=10", "", "555 5.5.4 parameter \"SIZE\" not recognized\r\n"},
        {"RCPT TO:<c@d.example>, <e@f.example>", "", "501 5.5.4 syntax error in mailbox path\r\n"},
        {"RCPT TO:<c@d.example> <e@f.example>", "", "501 5.5.4 syntax error in parameter \"<e@f.example>\"\r\n"},
        {"RCPT TO:<@a.example,@b.example:sample@example.test>", "sample@example.test", ""},
        {"RCPT TO: <@a.example:\"o'neil\"@example.test>", "\"o'neil\"@example.test", ""},
        {"RCPT TO:<@a.example:>", "", "501 5.5.4 syntax error in mailbox path\r\n"},
        {"RCPT TO:<@a.example,@b.example:c@d.example>, <e@f.example>", "", "501 5.5.4 syntax error in mailbox path\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CPathArguments args = ParseRcptArguments(CSMTPCommandLine::Parse(c.line));
        EXPECT_EQ(S(args.strRefusal), c.refusal);
        if (*c.refusal == 0) {
            EXPECT_EQ(S(args.strAddress), c.address);
        }
    }
}

// Verbs are looked up in any case, and an unknown verb gives null. A verb the table knows but does
// not run, like EXPN, has an entry with a null pfnCreate. Its refusal is a format string whose %s
// takes the verb.
TEST(SMTPCommandTable, VerbsInAnyCaseAndRefusals) {
    ASSERT_NE(FindSMTPCommand("starttls"), nullptr);
    EXPECT_NE(FindSMTPCommand("StartTls")->pfnCreate, nullptr);
    EXPECT_EQ(FindSMTPCommand("XYZZY"), nullptr);
    const SSMTPCommandEntry* expn = FindSMTPCommand("expn");
    ASSERT_NE(expn, nullptr);
    EXPECT_EQ(expn->pfnCreate, nullptr);
    EXPECT_STREQ(expn->pszRefusal, "502 5.7.2 command \"%s\" not implemented\r\n");
}

// When the AUTH line carries anything after the mechanism, it is all replaced by "***", as in "abc
// def". A bare "auth login" and all other commands are logged unchanged.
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
