// Sections, ENVELOPE and BODYSTRUCTURE of stored mails.
#include <gtest/gtest.h>

#include "corvelle/IMAP4MessageStructure.h"
#include "corvelle/IMAP4Text.h"

namespace {

// A multipart/mixed mail with a text part, a message/rfc822 part, a base64 attachment, a preamble
// and an epilogue. Its header holds a folded To line, an escaped display name, a group in Cc and a
// Subject with quotes and a backslash.
const std::string kMultipart =
    "From: \"Joe Q. Public\" <joe@example.org>\r\n"
    "To: a@example.org, \"B \\\"Bee\\\"\" <b@example.org>,\r\n"
    "\tc@example.org (Cee)\r\n"
    "Cc: Team: x@example.org, y@example.org;\r\n"
    "Subject: say \"hi\" \\ now\r\n"
    "Message-ID: <1234@example.org>\r\n"
    "In-Reply-To: <1@example.org>\r\n"
    "Date: Thu, 1 Feb 2024 10:00:00 +0100\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "hello\r\n"
    "world\r\n"
    "--b1\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "From: inner@example.org\r\n"
    "Subject: inner\r\n"
    "\r\n"
    "inner body\r\n"
    "--b1\r\n"
    "Content-Type: application/pdf; name=x.pdf\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"x.pdf\"\r\n"
    "\r\n"
    "QUJD\r\n"
    "--b1--\r\n"
    "epilogue\r\n";

// Parses the section text and looks up its byte range in the stored mail; a missing section gives
// "NIL". The test still goes on when parsing fails, so the failure message names the section text.
std::string Section(const CMessageStructure& s, std::string_view mail, const char* text) {
    CFetchSection section;
    EXPECT_TRUE(ParseFetchSection(text, section)) << text;
    CSectionData data = s.GetSection(section);
    if (!data.exists) return "NIL";
    std::string_view bytes = mail.substr(data.offset, data.length);
    // HEADER.FIELDS keeps the named fields and HEADER.FIELDS.NOT drops them, so the third argument
    // is true only for the first.
    if (section.text == CFetchSection::EText::HeaderFields || section.text == CFetchSection::EText::HeaderFieldsNot)
        return SelectHeaderFields(bytes, section.fields, section.text == CFetchSection::EText::HeaderFields);
    return std::string(bytes);
}

TEST(IMAP4MessageStructure, SectionsAreTheStoredBytes) {
    CMessageStructure s(kMultipart);
    // HEADER ends after the empty line, which is why 4 is added to the position of the first blank
    // line; TEXT is everything after it.
    EXPECT_EQ(Section(s, kMultipart, ""), kMultipart);
    EXPECT_EQ(Section(s, kMultipart, "HEADER"), kMultipart.substr(0, kMultipart.find("\r\n\r\n") + 4));
    EXPECT_EQ(Section(s, kMultipart, "TEXT"), kMultipart.substr(kMultipart.find("\r\n\r\n") + 4));
    // The CR LF before "--b1" belongs to the delimiter, so part 1 ends at "world" without its line
    // end.
    EXPECT_EQ(Section(s, kMultipart, "1"), "hello\r\nworld");
    EXPECT_EQ(Section(s, kMultipart, "1.MIME"), "Content-Type: text/plain; charset=utf-8\r\n\r\n");
    // A message/rfc822 part's section 2 is the whole inner mail; 2.HEADER and 2.TEXT split it, and
    // 2.1 is the inner mail's only body.
    EXPECT_EQ(Section(s, kMultipart, "2"), "From: inner@example.org\r\nSubject: inner\r\n\r\ninner body");
    EXPECT_EQ(Section(s, kMultipart, "2.HEADER"), "From: inner@example.org\r\nSubject: inner\r\n\r\n");
    EXPECT_EQ(Section(s, kMultipart, "2.TEXT"), "inner body");
    EXPECT_EQ(Section(s, kMultipart, "2.1"), "inner body");
    EXPECT_EQ(Section(s, kMultipart, "3"), "QUJD");
    EXPECT_EQ(Section(s, kMultipart, "4"), "NIL");
    // HEADER under a text part is NIL, and so is a part number past the last part.
    EXPECT_EQ(Section(s, kMultipart, "1.HEADER"), "NIL");
    // Field names match without regard to case, a folded line stays with its field, and the empty
    // line closes the result.
    EXPECT_EQ(Section(s, kMultipart, "HEADER.FIELDS (to SUBJECT)"),
              "To: a@example.org, \"B \\\"Bee\\\"\" <b@example.org>,\r\n\tc@example.org (Cee)\r\n"
              "Subject: say \"hi\" \\ now\r\n\r\n");
    // Exact names: "To" does not take "In-Reply-To".
    EXPECT_EQ(Section(s, kMultipart, "HEADER.FIELDS (REPLY-TO)"), "\r\n");
    // Dropping every listed field leaves MIME-Version and Content-Type in their stored order.
    std::string without = Section(s, kMultipart, "HEADER.FIELDS.NOT (From To Cc Subject Message-ID In-Reply-To Date)");
    EXPECT_EQ(without, "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n");

    // In a single-part mail, section 1 is the body with its final CR LF, since no delimiter takes
    // it; section 2 does not exist.
    CMessageStructure single("Subject: x\r\n\r\nbody\r\n");
    EXPECT_EQ(Section(single, "Subject: x\r\n\r\nbody\r\n", "1"), "body\r\n");
    EXPECT_EQ(Section(single, "Subject: x\r\n\r\nbody\r\n", "2"), "NIL");

    CFetchSection section;
    // Rejected: a zero part number, a trailing or doubled dot, an unknown word, MIME without a
    // part, a missing or empty field list, and a field name with a colon.
    for (const char* bad : {"0", "1.", "FOO", "MIME", "HEADER.FIELDS", "HEADER.FIELDS ()", "1..2", "HEADER.FIELDS (A:)"})
        EXPECT_FALSE(ParseFetchSection(bad, section)) << bad;
}

TEST(IMAP4MessageStructure, Envelope) {
    CMessageStructure s(kMultipart);
    // Order is date, subject, from, sender, reply-to, to, cc, bcc, in-reply-to, message-id. Sender
    // and Reply-To repeat From when absent, and "(Cee)" serves as c's name. The Cc group opens
    // with (NIL NIL "Team" NIL) and closes with (NIL NIL NIL NIL).
    EXPECT_EQ(s.GetEnvelope(),
              "(\"Thu, 1 Feb 2024 10:00:00 +0100\" \"say \\\"hi\\\" \\\\ now\" "
              "((\"Joe Q. Public\" NIL \"joe\" \"example.org\")) "
              "((\"Joe Q. Public\" NIL \"joe\" \"example.org\")) "
              "((\"Joe Q. Public\" NIL \"joe\" \"example.org\")) "
              "((NIL NIL \"a\" \"example.org\")(\"B \\\"Bee\\\"\" NIL \"b\" \"example.org\")"
              "(\"Cee\" NIL \"c\" \"example.org\")) "
              "((NIL NIL \"Team\" NIL)(NIL NIL \"x\" \"example.org\")(NIL NIL \"y\" \"example.org\")(NIL NIL NIL NIL)) "
              "NIL \"<1@example.org>\" \"<1234@example.org>\")");
    CMessageStructure bare("Subject: a\r\n b\r\n\r\n");
    // The folded "a\r\n b" unfolds to "a b", and every absent field is NIL.
    EXPECT_EQ(bare.GetEnvelope(), "(NIL \"a b\" NIL NIL NIL NIL NIL NIL NIL NIL)");
    // Bytes no quoted string may hold travel as a literal, so no reply can be broken.
    CMessageStructure eight("Subject: caf\xc3\xa9\r\n\r\n");
    // {5} counts bytes: "caf" is 3 and the two-byte sequence adds 2.
    EXPECT_EQ(eight.GetEnvelope(), "(NIL {5}\r\ncaf\xc3\xa9 NIL NIL NIL NIL NIL NIL NIL NIL)");
}

TEST(IMAP4MessageStructure, CommentsAreNoPartOfAnAddress) {
    // The last case takes its name from the later comment "(here)", not "(Joe)". Comments inside
    // angle brackets never become a name, and a ">" inside a comment does not close the address.
    const struct {
        const char* value;
        const char* name;
        const char* mailbox;
        const char* host;
    } cases[] = {
        {"<user-from (comment)@ (comment) domain.org>", "", "user-from", "domain.org"},
        {"Joe <joe(a (nested) one)@(x)example.org(y)>", "Joe", "joe", "example.org"},
        {"<\"a(not)b\"@example.org>", "", "a(not)b", "example.org"},
        // Blanks inside a quoted local part are the address's; both forms give one mailbox.
        {"\"john smith\"@dom.org", "", "john smith", "dom.org"},
        {"Joe <\"a b\"@dom.org>", "Joe", "a b", "dom.org"},
        {"< \"a b\" @ dom.org >", "", "a b", "dom.org"},
        {"\"john\r\n smith\" @ dom.org (John)", "John", "john smith", "dom.org"},
        {"\"a\\\" b@c\"@dom.org", "", "a\" b@c", "dom.org"},
        {"john . smith @ dom.org", "", "john.smith", "dom.org"},
        {"<x@example.org (has > inside)>", "", "x", "example.org"},
        {"user (Joe) @ (here) example.org", "here", "user", "example.org"},
    };
    for (const auto& c : cases) {
        std::vector<CEnvelopeAddress> list = ParseAddressList(c.value);
        // ASSERT stops this case before list[0] is read when the list is not exactly one address.
        ASSERT_EQ(list.size(), 1u) << c.value;
        EXPECT_EQ(list[0].name, c.name) << c.value;
        EXPECT_EQ(list[0].mailbox, c.mailbox) << c.value;
        EXPECT_EQ(list[0].host, c.host) << c.value;
    }
}

TEST(IMAP4MessageStructure, BodyStructure) {
    CMessageStructure s(kMultipart);
    // The inner mail has no Content-Type, so it defaults to TEXT/PLAIN us-ascii 7BIT; "inner body"
    // is 10 bytes and 1 line, though it has no line end.
    std::string inner =
        "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 10 1 NIL NIL NIL NIL)";
    // Part 1 has 12 bytes ("hello\r\nworld" = 5+2+5) on 2 lines. The rfc822 part has 53 bytes
    // (25+16+2+10) on 4 lines. The attachment gives no line count. With extension data, the
    // multipart ends in its subtype, its parameters and three NILs.
    EXPECT_EQ(s.GetBodyStructure(true),
              "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 12 2 NIL NIL NIL NIL)"
              "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 53 "
              "(NIL \"inner\" ((NIL NIL \"inner\" \"example.org\")) ((NIL NIL \"inner\" \"example.org\")) "
              "((NIL NIL \"inner\" \"example.org\")) NIL NIL NIL NIL NIL) " + inner + " 4 NIL NIL NIL NIL)"
              "(\"APPLICATION\" \"PDF\" (\"NAME\" \"x.pdf\") NIL NIL \"BASE64\" 4 NIL "
              "(\"ATTACHMENT\" (\"FILENAME\" \"x.pdf\")) NIL NIL)"
              " \"MIXED\" (\"BOUNDARY\" \"b1\") NIL NIL NIL)");
    CMessageStructure plain("Subject: x\r\n\r\nline1\r\nline2\r\n");
    // Without extension data only the basic fields remain: 14 bytes ("line1\r\n" twice) on 2
    // lines.
    EXPECT_EQ(plain.GetBodyStructure(false), "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 14 2)");
}

TEST(IMAP4Text, Strings) {
    std::string out;
    // Quotes and backslashes get a backslash each inside a quoted string.
    AppendIMAP4String(out, "a \"b\" \\c");
    EXPECT_EQ(out, "\"a \\\"b\\\" \\\\c\"");
    out.clear();
    // CR or LF force a literal, and {4} counts x, CR, LF and y.
    AppendIMAP4String(out, "x\r\ny");
    EXPECT_EQ(out, "{4}\r\nx\r\ny");
    out.clear();
    // With false as the third argument, an empty value is written as NIL.
    AppendIMAP4NString(out, "", false);
    EXPECT_EQ(out, "NIL");
}

}  // namespace
