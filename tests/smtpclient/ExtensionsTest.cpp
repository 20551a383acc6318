// The extensions of an EHLO reply: keywords, not text that happens to hold their names.
#include <gtest/gtest.h>

#include "smtpclient/SMTPExtensions.h"

namespace {

// One row of the table: a name for the failure message, the EHLO reply as the parser gets it, and
// the extensions it must find, written as Offered writes them, so an empty string means nothing
// was offered.
struct Case {
    const char* name;
    const char* reply;
    // STARTTLS, SIZE, 8BITMIME, AUTH, CRAM-SHA1, CRAM-MD5, PLAIN, LOGIN
    const char* expected;
};

// The rows show that the first line of a reply is only a greeting. Keywords are matched in any
// case, in both the AUTH and AUTH= forms, and only as whole words. Words after a keyword are its
// parameters, never keywords of their own.
const Case kCases[] = {
    {"every line", "250-x\n250-SIZE 1000\n250-8BITMIME\n250-STARTTLS\n250 AUTH CRAM-MD5 LOGIN\n", "STARTTLS SIZE 8BITMIME AUTH CRAM-MD5 LOGIN"},
    {"greeting text", "250-mx.test says SIZE AUTH PLAIN 8BITMIME STARTTLS\n250 HELP\n", ""},
    {"only a greeting", "250 mx.test SIZE 8BITMIME\n", ""},
    {"any case", "250-x\n250-auth plain Login cram-sha1\n250-size\n250 8bitmime\n", "SIZE 8BITMIME AUTH CRAM-SHA1 PLAIN LOGIN"},
    {"older AUTH= form", "250-x\n250-AUTH=LOGIN PLAIN\n250 HELP\n", "AUTH PLAIN LOGIN"},
    {"both forms", "250-x\n250-AUTH CRAM-SHA1\n250 AUTH=CRAM-MD5\n", "AUTH CRAM-SHA1 CRAM-MD5"},
    {"names inside other keywords", "250-x\n250-X-SIZE-LIMIT\n250-XAUTH PLAIN\n250-NO8BITMIME\n250 XSTARTTLS\n", ""},
    {"mechanisms of other names", "250-x\n250-AUTH GSSAPI PLAINTEXT XLOGIN\n250 X-PLAIN LOGIN\n", "AUTH"},
    {"AUTH without mechanisms", "250-x\n250-AUTH\n250 8BITMIME\n", "8BITMIME AUTH"},
    {"parameters are no keywords", "250-x\n250-SIZE STARTTLS\n250 HELP 8BITMIME\n", "SIZE"},
    {"tabs and blanks", "250-x\n250- \tAUTH\tPLAIN \n250 \n", "AUTH PLAIN"},
};

// Builds the comparison string in a fixed order, whatever order the reply used. For example, "auth
// plain Login cram-sha1" gives "AUTH CRAM-SHA1 PLAIN LOGIN".
std::string Offered(const CSMTPExtensions& e) {
    std::string out;
    auto add = [&out](bool on, const char* name) {
        if (!on) return;
        if (!out.empty()) out += ' ';
        out += name;
    };
    add(e.m_bStartTLS, "STARTTLS");
    add(e.m_bSize, "SIZE");
    add(e.m_b8BitMime, "8BITMIME");
    add(e.m_bAuth, "AUTH");
    add(e.m_bAuthCramSha1, "CRAM-SHA1");
    add(e.m_bAuthCramMd5, "CRAM-MD5");
    add(e.m_bAuthPlain, "PLAIN");
    add(e.m_bAuthLogin, "LOGIN");
    return out;
}

// A null reply must parse to nothing offered, just as a reply with only a greeting does.
TEST(SMTPExtensions, KeywordsOfEachLineAfterTheFirst) {
    for (const Case& c : kCases) EXPECT_EQ(Offered(CSMTPExtensions::Parse(c.reply)), c.expected) << c.name;
    EXPECT_EQ(Offered(CSMTPExtensions::Parse(nullptr)), "");
}

}  // namespace
