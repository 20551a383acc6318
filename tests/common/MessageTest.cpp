// Mail files: reading, the envelope, the fixed header order on writing, the three
// envelope modes, and whole-file saves under the named lock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <regex>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../kvl/OpenFiles.h"
#include "MailFolder.h"
#include "MailTestSupport.h"
#include "common/Address.h"
#include "common/Encoding.h"
#include "common/LocalHost.h"
#include "common/Message.h"
#include "common/TempFile.h"
#include "kvl/CMutex.h"

namespace {

// Copies the body bytes by count, so NUL bytes compare too.
std::string Body(const CMessagePart& part) {
    return std::string(reinterpret_cast<const char*>(part.m_body.GetData()), ByteCount(part.m_body));
}

// The envelope recipients in their order, as plain strings.
std::vector<std::string> Recipients(const CMail& mail) {
    std::vector<std::string> out;
    for (int i = 0; i < mail.m_lstRecipients.GetCount(); ++i) out.emplace_back(mail.m_lstRecipients.GetAt(i).GetBuffer());
    return out;
}

struct Fixture {
    const char* name;
    const char* input;     // as it arrives (LF here, CR LF on disk)
    const char* expected;  // the same mail written in envelope mode
};

// Three mails, each paired with the text expected after loading and saving in envelope mode. In
// the first, Return-Path, X-Original-To and Delivered-To are consumed into the two envelope lines,
// with domains lowered and local parts kept, and Message-ID moves ahead of From. In the second,
// bracketed envelope addresses are written bare, and Reply-To, In-Reply-To, References and
// Precedence move after List-Id. The third, with the null sender and two X-Loop lines, comes out
// unchanged.
const Fixture kFixtures[] = {
    {"plain with trace lines and a delivery envelope",
     R"(Return-Path: <Sender@Example.ORG>
Received: from mx.example.org (mx.example.org [192.0.2.1])
	by mail.example.net with ESMTP; Tue, 5 Mar 2024 14:07:09 +0100
Received: from client by mx.example.org; Tue, 5 Mar 2024 14:07:00 +0100
X-Original-To: bob@example.net
Delivered-To: mailbox bob@Example.NET
From: Alice Example <alice@example.org>
To: Bob <bob@example.net>
Subject: Lunch
Date: Tue, 5 Mar 2024 14:06:00 +0100
Message-ID: <1234.ABC@Mail.Example.ORG>
X-Mailer: test 1.0

Hi Bob,
lunch at noon?
)",
     R"(X-Envelope-From: Sender@example.org
X-Envelope-To: bob@example.net
Received: from mx.example.org (mx.example.org [192.0.2.1])
	by mail.example.net with ESMTP; Tue, 5 Mar 2024 14:07:09 +0100
Received: from client by mx.example.org; Tue, 5 Mar 2024 14:07:00 +0100
Message-ID: <1234.ABC@Mail.Example.ORG>
From: Alice Example <alice@example.org>
To: Bob <bob@example.net>
Subject: Lunch
Date: Tue, 5 Mar 2024 14:06:00 +0100
X-Mailer: test 1.0

Hi Bob,
lunch at noon?
)"},
    {"multipart/alternative with QP and Base64, encoded and folded subject, Reply-To",
     R"(X-Envelope-From: <list-bounce@Lists.Example.com>
X-Envelope-To: <carol@example.net>
Message-ID: <alt.1@example.com>
From: "Newsletter, Weekly" <news@example.com>
Reply-To: Editors <editors@example.com>
In-Reply-To: <prev@example.com>
References: <first@example.com>
    <prev@example.com>
To: carol@example.net, dave@example.net
Subject: =?utf-8?Q?Caf=C3=A9?= news and a long subject
 that is folded
Date: Wed, 6 Mar 2024 08:00:00 +0000
MIME-Version: 1.0
Content-Type: multipart/alternative; boundary="alt-b"
Precedence: bulk
List-Id: <weekly.example.com>

--alt-b
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: quoted-printable

Caf=C3=A9 open=
 today.
--alt-b
Content-Type: text/html; charset=utf-8
Content-Transfer-Encoding: base64

PGI+Q2Fmw6k8L2I+
--alt-b--
)",
     R"(X-Envelope-From: list-bounce@lists.example.com
X-Envelope-To: carol@example.net
Message-ID: <alt.1@example.com>
From: "Newsletter, Weekly" <news@example.com>
To: carol@example.net, dave@example.net
Subject: =?utf-8?Q?Caf=C3=A9?= news and a long subject
 that is folded
Date: Wed, 6 Mar 2024 08:00:00 +0000
MIME-Version: 1.0
Content-Type: multipart/alternative; boundary="alt-b"
List-Id: <weekly.example.com>
References: <first@example.com>
    <prev@example.com>
In-Reply-To: <prev@example.com>
Reply-To: Editors <editors@example.com>
Precedence: bulk

--alt-b
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: quoted-printable

Caf=C3=A9 open=
 today.
--alt-b
Content-Type: text/html; charset=utf-8
Content-Transfer-Encoding: base64

PGI+Q2Fmw6k8L2I+
--alt-b--
)"},
    {"nested multipart with a message/rfc822 part and the null sender",
     R"(X-Envelope-From: 
X-Envelope-To: postmaster@example.net
From: MAILER-DAEMON@example.net
To: postmaster@example.net
Subject: Delivery report
Date: Thu, 7 Mar 2024 09:30:00 -0500
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="outer"
X-Loop: one
x-loop: two

This is a MIME message.
--outer
Content-Type: multipart/alternative; boundary="inner"

--inner
Content-Type: text/plain

plain text
--inner
Content-Type: text/html

<p>html</p>
--inner--
--outer
Content-Type: message/rfc822
Content-Disposition: attachment; filename="orig.eml"

From: someone@example.org
Subject: original

original body
--outer
Content-Type: application/octet-stream; name="data.bin"
Content-Transfer-Encoding: base64
Content-Disposition: attachment; filename="data.bin"

AAECAwQ=
--outer--
)",
     R"(X-Envelope-From: 
X-Envelope-To: postmaster@example.net
From: MAILER-DAEMON@example.net
To: postmaster@example.net
Subject: Delivery report
Date: Thu, 7 Mar 2024 09:30:00 -0500
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="outer"
X-Loop: one
x-loop: two

This is a MIME message.
--outer
Content-Type: multipart/alternative; boundary="inner"

--inner
Content-Type: text/plain

plain text
--inner
Content-Type: text/html

<p>html</p>
--inner--
--outer
Content-Type: message/rfc822
Content-Disposition: attachment; filename="orig.eml"

From: someone@example.org
Subject: original

original body
--outer
Content-Type: application/octet-stream; name="data.bin"
Content-Transfer-Encoding: base64
Content-Disposition: attachment; filename="data.bin"

AAECAwQ=
--outer--
)"},
};

}  // namespace

// Fixture for tests that read and write mail files in the base's temporary folder.
class MailFile : public MailFolderTest {};

// Each fixture is written with CR LF line ends, loaded, saved in envelope mode and compared with
// its expected text.
TEST_F(MailFile, FixturesRoundTripInTheSuitesHeaderOrder) {
    for (const auto& f : kFixtures) {
        Write("in.eml", Crlf(f.input));
        CMail mail;
        ASSERT_TRUE(mail.Load(PathOf("in.eml").c_str(), false)) << f.name;
        ASSERT_TRUE(mail.Save(PathOf("out.eml").c_str(), CMessage::modeEnvelope)) << f.name;
        // A mismatch prints the fixture's name beside the differing text.
        EXPECT_EQ(Read("out.eml"), Crlf(f.expected)) << f.name;
        // Written once, the file is a fixed point.
        CMail again;
        // Loading the written file and saving it again must give the same bytes.
        ASSERT_TRUE(again.Load(PathOf("out.eml").c_str(), false)) << f.name;
        ASSERT_TRUE(again.Save(PathOf("out2.eml").c_str(), CMessage::modeEnvelope)) << f.name;
        EXPECT_EQ(Read("out2.eml"), Read("out.eml")) << f.name;
    }
}

// The second fixture's subject, reply fields, display name and both encoded parts decode to plain
// text; the third's parts nest as written.
TEST_F(MailFile, FixtureContentsDecode) {
    CMail alt;
    ASSERT_TRUE(ReadText(alt, Crlf(kFixtures[1].input)));
    // The subject is decoded first and unfolded after, so the fold "\r\n " becomes one blank.
    EXPECT_STREQ(UnfoldHeaderText(DecodeHeaderText(alt.m_strSubject)), "Caf\xc3\xa9 news and a long subject that is folded");
    EXPECT_STREQ(alt.m_strReplyTo, "Editors <editors@example.com>");
    EXPECT_STREQ(alt.m_strInReplyTo, "<prev@example.com>");
    // The display name comes without its quotes, comma kept.
    EXPECT_STREQ(alt.m_strFromName, "Newsletter, Weekly");
    CMessagePart text, html, none;
    ASSERT_TRUE(alt.GetPart(1, text));
    ASSERT_TRUE(alt.GetPart(2, html));
    // The alternative has two parts, so a third index fails.
    EXPECT_FALSE(alt.GetPart(3, none));
    // The soft break at the end of the first body line joins the two lines.
    EXPECT_STREQ(QuotedPrintableDecode(std::string(Body(text)).c_str()), "Caf\xc3\xa9 open today.");
    EXPECT_STREQ(Base64Decode(Body(html).c_str()), "<b>Caf\xc3\xa9</b>");

    CMail report;
    ASSERT_TRUE(ReadText(report, Crlf(kFixtures[2].input)));
    EXPECT_STREQ(report.m_strEnvelopeFrom, "");
    std::vector<std::string> types;
    // ForEachPart on the mail visits only the three top-level parts: the alternative, the attached
    // mail and the binary part.
    report.ForEachPart([&](CMessagePart& part) {
        types.emplace_back(part.m_strContentType.GetBuffer());
        return true;
    });
    ASSERT_EQ(types.size(), 3u);
    CMessagePart alternative, attached, binary;
    ASSERT_TRUE(report.GetPart(1, alternative));
    // The alternative's own two parts are reached through that part, not through the mail.
    EXPECT_EQ(alternative.ForEachPart([](CMessagePart&) { return true; }), 2u);
    ASSERT_TRUE(report.GetPart(2, attached));
    EXPECT_STREQ(attached.m_strFileName, "orig.eml");
    CMail original;
    std::string inner = Body(attached);
    // The message/rfc822 body is parsed as a mail of its own. Its body lacks a trailing CR LF,
    // which belongs to the next delimiter.
    ASSERT_TRUE(ReadText(original, inner));
    EXPECT_STREQ(original.m_strSubject, "original");
    EXPECT_EQ(Body(original), "original body");
    ASSERT_TRUE(report.GetPart(3, binary));
    CByteArray bytes;
    // The Base64 body decodes to five bytes, NULs included, so the comparison uses an explicit
    // length.
    Base64DecodeBuffer(Body(binary).c_str(), bytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.GetData()), ByteCount(bytes)), std::string("\0\1\2\3\4", 5));
    EXPECT_STREQ(binary.m_strName, "data.bin");
}

// Envelope lines appear only once there is a recipient. modeReturnPath writes a Return-Path with
// the sender, or empty brackets without one. With recipients set, a To field naming the first one
// is written, and modeNoEnvelope adds a From field naming the sender.
TEST(Mail, EnvelopeModes) {
    CMail mail;
    mail.m_strDate = "Fri, 8 Mar 2024 10:00:00 +0000";
    mail.m_strSubject = "s";
    // Without a recipient the envelope mode writes no envelope line.
    EXPECT_EQ(Headers(mail, CMessage::modeEnvelope), Crlf("Subject: s\nDate: Fri, 8 Mar 2024 10:00:00 +0000\n\n"));
    EXPECT_EQ(Headers(mail, CMessage::modeReturnPath),
              Crlf("Return-Path: <>\nSubject: s\nDate: Fri, 8 Mar 2024 10:00:00 +0000\n\n"));
    // An empty sender is the null sender, written as an empty X-Envelope-From value.
    mail.SetSender("");
    mail.SetRecipients("a@x.org, b@y.org");
    // Pieces are trimmed, and every recipient is written: none is lost on the way.
    EXPECT_EQ(Recipients(mail), (std::vector<std::string>{"a@x.org", "b@y.org"}));
    // The envelope line lists both recipients, while the added To field names only the first.
    EXPECT_EQ(Headers(mail, CMessage::modeEnvelope),
              Crlf("X-Envelope-From: \nX-Envelope-To: a@x.org, b@y.org\nTo: <a@x.org>\nSubject: s\n"
                   "Date: Fri, 8 Mar 2024 10:00:00 +0000\n\n"));
    mail.SetSender("s@x.org");
    EXPECT_EQ(Headers(mail, CMessage::modeNoEnvelope),
              Crlf("From: <s@x.org>\nTo: <a@x.org>\nSubject: s\nDate: Fri, 8 Mar 2024 10:00:00 +0000\n\n"));
    EXPECT_EQ(Headers(mail, CMessage::modeReturnPath).substr(0, 23), "Return-Path: <s@x.org>\r");
    // Setting recipients sets this flag to 1.
    EXPECT_EQ(mail.m_bRecipientsSet, 1);
    // A copy writes the same header block.
    CMail copy(mail);
    EXPECT_EQ(Headers(copy, CMessage::modeEnvelope), Headers(mail, CMessage::modeEnvelope));
}

// Envelope fields are read into the sender and the recipient list and never written back under
// their own names. X-Envelope-To wins over X-Original-To in either order, and X-Sender gives the
// sender only while none was found.
TEST(Mail, EnvelopeHeadersAreConsumed) {
    struct Case {
        const char* name;
        const char* headers;
        const char* sender;
        std::vector<std::string> recipients;
    } cases[] = {
        // A second X-Envelope-To adds its recipients (once each) rather than drop the first.
        {"two X-Envelope-To lines", "X-Envelope-To: a@x\nX-Envelope-To: b@x, a@x\n", "", {"a@x", "b@x"}},
        {"X-Original-To then X-Envelope-To", "X-Original-To: a@x\nX-Envelope-To: b@x\n", "", {"b@x"}},
        {"X-Envelope-To then X-Original-To", "X-Envelope-To: b@x\nX-Original-To: a@x\n", "", {"b@x"}},
        {"Delivered-To with a word", "Delivered-To: mailbox Bob@Example.NET\n", "", {"Bob@example.net"}},
        {"two plain addresses", "X-Envelope-To: a@x, b@x\n", "", {"a@x", "b@x"}},
        {"two bracketed addresses", "X-Envelope-To: <a@X>, <b@Y>;<c@z>\n", "", {"a@x", "b@y", "c@z"}},
        {"X-Sender only while no sender", "Envelope-From: a@x\nX-Sender: b@x\n", "a@x", {}},
        {"X-Sender first", "X-Sender: b@x\nX-Envelope-From: a@x\n", "a@x", {}},
        {"Return-Path gives the sender", "Return-Path: <R@X.Org>\n", "R@x.org", {}},
    };
    for (const auto& c : cases) {
        CMail mail;
        // Each case's fields are followed by a Subject and a short body, so the envelope fields
        // are never the whole header.
        ASSERT_TRUE(ReadText(mail, Crlf(std::string(c.headers) + "Subject: x\n\nbody\n"))) << c.name;
        EXPECT_STREQ(mail.m_strEnvelopeFrom, c.sender) << c.name;
        EXPECT_EQ(Recipients(mail), c.recipients) << c.name;
        // A leading "\n" lets the block's first line match "\n" + name like every other line.
        std::string written = "\n" + Headers(mail, CMessage::modeEnvelope);
        // None of the consumed field names may start a written line.
        for (const char* gone : {"X-Original-To", "Delivered-To", "X-Sender", "Envelope-From", "Return-Path"})
            EXPECT_EQ(written.find(std::string("\n") + gone), std::string::npos) << c.name << ": " << gone;
    }
}

TEST(Mail, EnvelopeAddressesAreReadAsWritten) {
    // An apostrophe is part of the address; quotes go only where they change nothing, and
    // a local part that needs its quotes keeps them: read, it names no valid address (not
    // the word before its blank, not a bare local part), and written, it reads back the same.
    struct Case {
        const char* headers;
        const char* sender;
        std::vector<std::string> recipients;
        bool valid;
    } cases[] = {
        {"X-Envelope-From: <O'Brien@Remote.TEST>\nX-Envelope-To: <d'angelo@Example.TEST>, \"o'neil\"@x.test\n",
         "O'Brien@remote.test", {"d'angelo@example.test", "o'neil@x.test"}, true},
        {"Return-Path: <\"o'neil\"@remote.test>\nX-Original-To: b'ob@example.test\n", "o'neil@remote.test",
         {"b'ob@example.test"}, true},
        {"Delivered-To: mailbox o'brien@example.test\n", "", {"o'brien@example.test"}, true},
        // The word before the address ends at a blank outside quotes: a quoted local part
        // is never cut at its own blank into another address.
        {"Delivered-To: \"x bob@example.test\"@remote.test\n", "", {"\"x bob@example.test\"@remote.test"}, false},
        {"Delivered-To: mailbox \"a <bob@example.test>\"@remote.test\n", "",
         {"\"a <bob@example.test>\"@remote.test"}, false},
        {"Delivered-To: \"john doe\"@example.test\n", "", {"\"john doe\"@example.test"}, false},
        {"Delivered-To: mailbox \"o'neil\"@Example.test\n", "", {"o'neil@example.test"}, true},
        {"X-Envelope-From: \"john doe\"@remote.test\nX-Envelope-To: <\"sample x\"@example.test>\n",
         "\"john doe\"@remote.test", {"\"sample x\"@example.test"}, false},
        {"X-Envelope-To: \"a,b\"@example.test, \"a;b\"@x\n", "", {"\"a,b\"@example.test", "\"a;b\"@x"}, false},
        {"X-Envelope-To: \"a\\\"b\"@example.test;<\"<bob>\"@x>\n", "", {"\"a\\\"b\"@example.test", "\"<bob>\"@x"}, false},
        {"X-Envelope-To: \"bob\n", "", {}, false},
    };
    // Each mail is written in envelope mode and read again. Both reads must give the same sender
    // and recipients, each recipient valid exactly as the case says.
    for (const auto& c : cases) {
        CMail mail;
        // An unclosed quote, as in the last case, leaves no recipient at all.
        ASSERT_TRUE(ReadText(mail, Crlf(std::string(c.headers) + "Subject: x\n\nbody\n"))) << c.headers;
        CMail again;
        // The written block ends with its empty line, so the body can be appended directly.
        ASSERT_TRUE(ReadText(again, Headers(mail, CMessage::modeEnvelope) + "body\r\n")) << c.headers;
        for (const CMail* m : {&mail, &again}) {
            EXPECT_STREQ(m->m_strEnvelopeFrom, c.sender) << c.headers;
            EXPECT_EQ(Recipients(*m), c.recipients) << c.headers;
            // A recipient whose local part needs quotes is kept whole yet fails IsValidAddress, in
            // both reads.
            for (const std::string& r : Recipients(*m)) EXPECT_EQ(IsValidAddress(r.c_str()), c.valid) << r;
        }
        if (!c.valid) {
            KVL::CString address;
            // For these cases the mail must not yield a single address to answer.
            EXPECT_NE(mail.GetAnswerAddress(address), SenderForm::one) << c.headers;
        }
    }
}

TEST(Mail, ASourceRouteInAnEnvelopeRecipientIsDropped) {
    // Written by hand or by another program: the mailbox after the route is the recipient,
    // and the route's commas part no recipients.
    struct Case {
        const char* headers;
        std::vector<std::string> recipients;
    } cases[] = {
        {"X-Envelope-To: <@a.test:Bob@Example.TEST>\n", {"Bob@example.test"}},
        {"X-Envelope-To: <@a.test,@b.test:bob@example.test>, <@[IPv6:::1]:carl@x.test>;dan@x.test\n",
         {"bob@example.test", "carl@x.test", "dan@x.test"}},
        {"Envelope-To: Bob <@a.test,@b.test:bob@example.test>\n", {"bob@example.test"}},
        // No route: split at its commas, and no piece names one address.
        {"X-Envelope-To: <@a.test,b@x.test:bob@example.test>\n", {}},
        {"X-Envelope-To: <@a.test,@b.test>, carl@x.test\n", {"carl@x.test"}},
    };
    for (const auto& c : cases) {
        CMail mail;
        ASSERT_TRUE(ReadText(mail, Crlf(std::string(c.headers) + "Subject: x\n\nbody\n"))) << c.headers;
        EXPECT_EQ(Recipients(mail), c.recipients) << c.headers;
    }
}

TEST(Mail, TheSenderToAnswerIsJudgedByTheFieldAsRead) {
    // The reader cuts "<a@x>, <b@y>" to a@x: the field as read still tells it is a list,
    // in the mail read, in a copy of it and in the file written from it.
    using F = SenderForm;
    struct Case {
        const char* name;
        const char* headers;
        SenderForm form;
        const char* address;
    } cases[] = {
        {"one address", "X-Envelope-From: <Bob@Remote.Test>\n", F::one, "Bob@remote.test"},
        {"Return-Path alone", "Return-Path: <bob@remote.test>\n", F::one, "bob@remote.test"},
        {"null sender", "X-Envelope-From: <>\n", F::null, ""},
        {"no sender field", "", F::null, ""},
        {"X-Envelope-From list", "X-Envelope-From: v0@remote0.test, v1@remote1.test\n", F::notOne, ""},
        {"Envelope-From bracketed list", "Envelope-From: <v0@remote0.test>, <v1@remote1.test>\n", F::notOne, ""},
        {"X-Sender list", "X-Sender: a@x.test; b@y.test\n", F::notOne, ""},
        {"Return-Path list", "Return-Path: <a@x.test>, <b@y.test>\n", F::notOne, ""},
        {"address in a comment", "X-Envelope-From: a@x.test (<b@y.test>)\n", F::one, "a@x.test"},
        {"folded list", "X-Envelope-From: <a@x.test>,\n\t<b@y.test>\n", F::notOne, ""},
        // The field that gives the sender counts, not the ones after it.
        {"one address before a listing Return-Path", "X-Envelope-From: c@z.test\nReturn-Path: <a@x.test>, <b@y.test>\n",
         F::one, "c@z.test"},
        {"X-Envelope-From after a listing X-Sender", "X-Sender: a@x.test; b@y.test\nX-Envelope-From: c@z.test\n",
         F::one, "c@z.test"},
        // A bounce stays one whatever sender fields of its own text follow.
        {"null sender before a Return-Path", "X-Envelope-From: <>\nReturn-Path: <a@x.test>\n", F::null, ""},
        {"empty Envelope-From before an X-Sender", "Envelope-From:\nX-Sender: a@x.test\n", F::null, ""},
        {"null sender before a listing Return-Path", "X-Envelope-From: <>\nReturn-Path: <a@x.test>, <b@y.test>\n",
         F::null, ""},
        {"Return-Path before a null sender", "Return-Path: <a@x.test>\nX-Envelope-From: <>\n", F::null, ""},
    };
    // Each case is judged in the mail as read, in a copy and in a mail read back from the
    // envelope-mode text, and all three must agree. In these cases an X-Envelope-From decides over
    // a Return-Path or X-Sender on either side of it, and an empty Envelope-From before an
    // X-Sender leaves the sender null.
    for (const auto& c : cases) {
        CMail mail;
        ASSERT_TRUE(ReadText(mail, Crlf(std::string(c.headers) + "X-Envelope-To: bob@example.test\nSubject: x\n\nbody\n")))
            << c.name;
        CMail copy(mail);
        CMail again;
        ASSERT_TRUE(ReadText(again, Headers(mail, CMessage::modeEnvelope) + "body\r\n")) << c.name;
        for (const CMail* m : {&mail, &copy, &again}) {
            // The address starts as "junk", so the test sees it emptied for the null and list
            // forms.
            KVL::CString address("junk");
            EXPECT_EQ(m->GetAnswerAddress(address), c.form) << c.name;
            EXPECT_STREQ(address, c.address) << c.name;
            // Nor is a null sender's mail sent on from its Return-Path.
            if (c.form == F::null) {
                EXPECT_STREQ(m->m_strReturnPath, "") << c.name;
            }
        }
    }
    // A sender a program sets is the one it chose.
    CMail mail;
    // The envelope sender field here lists two addresses.
    ASSERT_TRUE(ReadText(mail, Crlf("X-Envelope-From: <a@x.test>, <b@y.test>\nX-Envelope-To: bob@example.test\n\nb\n")));
    // A sender set by SetSender counts as one address even though the field read listed two, and
    // it is the one written.
    mail.SetSender("owner@example.test");
    KVL::CString address;
    EXPECT_EQ(mail.GetAnswerAddress(address), F::one);
    EXPECT_STREQ(address, "owner@example.test");
    // "X-Envelope-From: " is 17 characters and the address 18, so 37 covers the line with its CR
    // LF.
    EXPECT_EQ(Headers(mail, CMessage::modeEnvelope).substr(0, 37), "X-Envelope-From: owner@example.test\r\n");
}

TEST(Mail, ControlBytesInTheEnvelopeBreakIt) {
    // A NUL would cut an address short and hide the recipients after it.
    struct Case {
        const char* name;
        std::string headers;
        bool broken;
    } cases[] = {
        {"plain list", "X-Envelope-To: a@x, b@x\n", false},
        {"folded list", "X-Envelope-To: a@x,\n\tb@x\n", false},
        {"NUL in X-Envelope-To", std::string("X-Envelope-To: a@x\0, b@x\n", 25), true},
        {"NUL in the second line", std::string("X-Envelope-To: a@x\nX-Envelope-To: b\0@x\n", 39), true},
        {"control byte in X-Envelope-From", "X-Envelope-From: <a\x01@x>\nX-Envelope-To: b@x\n", true},
        {"DEL in Envelope-To", "Envelope-To: a\x7f@x\n", true},
        {"NUL in another header", std::string("X-Envelope-To: a@x\nX-Note: \0\n", 29), false},
        {"NUL in X-Original-To standing in", std::string("X-Original-To: a@x\0, b@x\n", 25), true},
        {"NUL in Delivered-To beside X-Envelope-To", std::string("Delivered-To: a\0@x\nX-Envelope-To: b@x\n", 38),
         false},
    };
    // A NUL, a control byte or DEL in a field that gives the envelope marks it broken. The same
    // byte in another field does not, nor in Delivered-To while an X-Envelope-To supplies the
    // recipients. X-Original-To standing alone counts.
    for (const auto& c : cases) {
        CMail mail;
        // The cases build their std::strings with explicit lengths so the NULs stay in:
        // "X-Envelope-To: a@x\0, b@x\n" is 15 + 3 + 1 + 5 + 1 = 25 bytes.
        ASSERT_TRUE(ReadText(mail, Crlf(c.headers + "Subject: x\n\nbody\n"))) << c.name;
        EXPECT_EQ(mail.HasBrokenEnvelope(), c.broken) << c.name;
        CMail copy(mail);
        // A copy keeps the broken mark.
        EXPECT_EQ(copy.HasBrokenEnvelope(), c.broken) << c.name;
    }
}

TEST(Mail, HeaderValuesTheSuiteDidNotChangeKeepEveryByte) {
    // A signature over these fields must survive a mail file being read and written.
    const char* values[][2] = {
        {"From", "John Doe <j@x.example>"},
        {"From", "John \"Q\" Public <j@x.example>"},
        {"From", "a@x.example, b@x.example"},
        {"From", "=?UTF-8?Q?J=C3=B6rg?= <j@x.example>"},
        {"From", "\"Doe, John\" <J@X.Example>"},
        {"From", "j@x.example (John)"},
        {"From", "<j@x.example>"},
        {"From", "John\r\n\tDoe <j@x.example>"},
        {"Message-ID", "<Abc@EXAMPLE.Test>"},
        {"Message-ID", "<\"a b\"@Example.Test> (comment)"},
        {"Return-Receipt-To", "Joe <Joe@Example.Test>"},
        {"Disposition-Notification-To", "joe@EXAMPLE.test"},
        {"X-VT", "\x0bv"},
        {"X-FF", "v\x0c"},
        {"X-Tab-End", "v\t"},
        {"X-Blank-End", "v "},
        {"Subject", "\x0b\x0cv \t"},
        {"Subject", "folded\r\n  with blanks\r\n\tand a tab"},
        {"To", "a@x.example,\r\n b@x.example\t"},
        {"Received", "from a\r\n by b; Sun, 13 Dec 2026 10:00:00 +0000"},
        {"DKIM-Signature", "v=1; a=rsa-sha256;\r\n b=abc"},
    };
    // Each field follows two envelope lines and must come back as the same whole line, with its
    // folds, trailing blanks and control bytes.
    for (const auto& v : values) {
        std::string line = std::string(v[0]) + ": " + v[1] + "\r\n";
        CMail mail;
        // The envelope lines keep the field off the block's first line, so it can be searched with
        // a CR LF in front.
        ASSERT_TRUE(ReadText(mail, "X-Envelope-From: s@x\r\nX-Envelope-To: r@y\r\n" + line + "\r\nbody\r\n"));
        std::string written = Headers(mail, CMessage::modeEnvelope);
        EXPECT_NE(written.find("\r\n" + line), std::string::npos) << line << " became\n" << written;
        CMail copy(mail);
        // A copy writes the same block.
        EXPECT_EQ(Headers(copy, CMessage::modeEnvelope), written);
    }
    // A field a program sets on purpose (masquerading, a new Message-ID) is written anew.
    CMail mail;
    ASSERT_TRUE(ReadText(mail, "From: John Doe <j@x.example>\r\nMessage-ID: <A@B>\r\n\r\nbody\r\n"));
    // Setting the address rewrites From with the display name quoted, and a new Message-ID is
    // written in angle brackets.
    mail.m_strFromAddress = "j@masked.example";
    mail.m_strMessageID = "new@id.example";
    std::string written = Headers(mail, CMessage::modeNoEnvelope);
    EXPECT_NE(written.find("From: \"John Doe\" <j@masked.example>\r\n"), std::string::npos) << written;
    EXPECT_NE(written.find("Message-ID: <new@id.example>\r\n"), std::string::npos) << written;
}

TEST(Mail, TheFirstContentTypeCountsAndALaterOneIsKept) {
    // Every MIME reader takes the first field: so does the suite, and it writes the later
    // one after it, so that a reader of the copy sees what a reader of the original saw.
    CMail mail;
    ASSERT_TRUE(ReadText(mail, "Content-Type: multipart/mixed; boundary=\"b\"\r\nX-A: 1\r\n"
                               "content-type: text/plain; charset=x\r\n\r\n--b\r\n\r\none\r\n--b--\r\n"));
    EXPECT_STREQ(mail.m_strContentType, "multipart/mixed; boundary=\"b\"");
    EXPECT_STREQ(mail.m_strBoundary, "b");
    // The charset parameter belongs to the later field, which counts only as a kept line.
    EXPECT_STREQ(mail.m_strCharset, "");
    std::string written = Headers(mail, CMessage::modeNoEnvelope);
    std::size_t first = written.find("Content-Type: multipart/mixed; boundary=\"b\"\r\n");
    std::size_t later = written.find("content-type: text/plain; charset=x\r\n");
    ASSERT_NE(first, std::string::npos) << written;
    ASSERT_NE(later, std::string::npos) << written;
    EXPECT_LT(first, later) << written;
    // A copy writes the later field in the same place.
    EXPECT_EQ(Headers(CMail(mail), CMessage::modeNoEnvelope), written);
    // A part reads its first one too.
    CMessagePart part;
    // A part also takes text/plain from its first field, so the later multipart gives no boundary.
    std::string entity = "Content-Type: text/plain; charset=a\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\nx";
    ASSERT_TRUE(part.Parse(reinterpret_cast<const std::uint8_t*>(entity.data()), entity.size()));
    EXPECT_STREQ(part.m_strCharset, "a");
    EXPECT_STREQ(part.m_strBoundary, "");
}

// SetFrom splits a From value into address and display name. A quoted name loses its quotes, and a
// comment after a bare address becomes the name. A comment after a named, bracketed address is
// ignored, and several addresses or no clear one leave the address empty.
TEST(Mail, SetFrom) {
    struct Case {
        const char* value;
        const char* address;
        const char* name;
    } cases[] = {
        {"John Doe <jd@x.org>", "jd@x.org", "John Doe"},
        {"\"Doe, John\" <jd@x.org>", "jd@x.org", "Doe, John"},
        {"jd@x.org (John Doe)", "jd@x.org", "John Doe"},
        {"<jd@x.org>", "jd@x.org", ""},
        {"jd@x.org", "jd@x.org", ""},
        // garbage, several or none: no address
        {"a >b< c", "", "a >b"},
        {"<a@x.org>, <b@y.org>", "", ""},
        // an address in a comment is the comment's
        {"jd@x.org (<other@y.org>)", "jd@x.org", "<other@y.org>"},
        {"\"John\" <jd@x.org> (was <other@y.org>)", "jd@x.org", "John"},
    };
    // Each case prints its value on failure.
    for (const auto& c : cases) {
        CMail mail;
        mail.SetFrom(c.value);
        EXPECT_STREQ(mail.m_strFromAddress, c.address) << c.value;
        EXPECT_STREQ(mail.m_strFromName, c.name) << c.value;
    }
}

// A first line without a colon makes the whole text body. A header with no empty line or final
// line end is still read, and of two Subject fields the last is written.
TEST(Mail, HeaderBlockEdges) {
    CMail allBody;
    ASSERT_TRUE(ReadText(allBody, Crlf("no colon here\nnor here\n\nbody\n")));
    EXPECT_EQ(Body(allBody), Crlf("no colon here\nnor here\n\nbody\n"));

    CMail headersOnlyFile;
    ASSERT_TRUE(ReadText(headersOnlyFile, "Subject: hi\r\nX-A: 1"));
    EXPECT_STREQ(headersOnlyFile.m_strSubject, "hi");
    EXPECT_STREQ(headersOnlyFile.FindHeader("X-A"), "X-A: 1");
    EXPECT_EQ(Body(headersOnlyFile), "");

    CMail repeated;
    ASSERT_TRUE(ReadText(repeated, Crlf("Subject: one\nSubject: two\nDate: d\nReceived: r1\nReceived: r2\n\nx")));
    // Received lines come first in their order, then Subject and Date; only the later Subject,
    // "two", is written.
    EXPECT_EQ(Headers(repeated, CMessage::modeNoEnvelope), Crlf("Received: r1\nReceived: r2\nSubject: two\nDate: d\n\n"));

    CMail headersOnly;
    // The last argument true reads only the header and leaves the body empty.
    ASSERT_TRUE(ReadText(headersOnly, Crlf("Subject: s\n\nbody\n"), true));
    EXPECT_STREQ(headersOnly.m_strSubject, "s");
    EXPECT_EQ(Body(headersOnly), "");

    CMail lfOnly;  // LF line ends are read too and the body comes out with CR LF
    ASSERT_TRUE(ReadText(lfOnly, "Subject: s\n \tmore\n\nline\nlast"));
    // The fold stays in the value with its LF made CR LF, and the body's last line keeps having no
    // line end.
    EXPECT_STREQ(lfOnly.m_strSubject, "s\r\n \tmore");
    EXPECT_EQ(Body(lfOnly), "line\r\nlast");
}

// Writing keeps the body's end as it is, a "." line included, and turns a lone LF into CR LF.
TEST(Mail, BodyEndIsKept) {
    struct Case {
        std::string body;
        std::string written;
    } cases[] = {
        // A last line "." is part of the mail: receivers take the end-of-data line off.
        {"\r\n.\r\n", "\r\n.\r\n"},
        {"text\r\n.\r\n", "text\r\n.\r\n"},
        {"text\r\n.\r\n\r\n", "text\r\n.\r\n\r\n"},
        {"no line end", "no line end"},
        {"lf\nonly\n", "lf\r\nonly\r\n"},
    };
    for (const auto& c : cases) {
        CMail mail;
        // An empty date means no Date line, so the file starts with just the empty line that ends
        // the header block.
        mail.m_strDate = "";
        AssignBytes(mail.m_body, c.body.data(), c.body.size());
        // mkstemp only makes a unique file; it is closed and reopened through CFile with
        // truncation for writing.
        char path[] = "/tmp/mailbody.XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        KVL::CFile file;
        file.Open(path, KVL::CFile::typeBinary | KVL::CFile::modeWrite | KVL::CFile::modeCreate | KVL::CFile::modeTruncate);
        ASSERT_TRUE(mail.Write(file, CMessage::modeNoEnvelope));
        file.Close();
        std::ifstream in(path, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        unlink(path);
        // The empty line that ends the empty header block comes first, then the body.
        EXPECT_EQ(all, "\r\n" + c.written) << c.body;
    }
}

// Fields holding line breaks, NULs or nothing but line ends must still give a header block that
// reads back as these fields and nothing more.
TEST(Mail, NoHeaderInjection) {
    CMail mail;
    mail.m_strDate = "";
    mail.m_strSubject = "hi\r\nBcc: victim@x.org";
    mail.m_strTo = "a@x.org\n\r\nX-Evil: 1";
    mail.m_strCc = KVL::CString("a\0b", 3);
    mail.m_strOrganization = "\r\n\r\n";
    // Nine bytes of reference, then CR LF and two NULs: 13 bytes.
    mail.m_strReferences = KVL::CString("<r@x.org>\r\n\0\0", 13);  // a fold of NULs alone
    mail.SetSender("s@x.org\r\nX-Injected: 1");
    mail.SetRecipients("r@x.org\r\nX-Injected: 2");
    mail.m_strMessageID = "id@x\r\n\r\nbody";
    mail.SetFrom("Name\r\nX-Injected: 3 <f@x.org>");
    mail.AddHeaderLine("X-Fine: 1\r\n\r\nBody: injected");
    // Empty and blank-only lines go to AddHeaderLine as well.
    mail.AddHeaderLine("");
    mail.AddHeaderLine("   ");
    mail.m_lstReceived.AddTail("from a\r\n\tby b");
    std::string headers = Headers(mail, CMessage::modeEnvelope);
    // Only the final empty line ends the block, and every line is a field or a fold.
    ASSERT_EQ(headers.find("\r\n\r\n"), headers.size() - 4);
    // Each line after a CR LF must hold a non-blank byte before its own CR LF; the loop stops
    // short of the closing empty line.
    for (std::size_t at = headers.find("\r\n"); at + 4 < headers.size(); at = headers.find("\r\n", at + 2))
        EXPECT_LT(headers.find_first_not_of(" \t", at + 2), headers.find("\r\n", at + 2)) << "a blank line at " << at;
    CMail back;
    ASSERT_TRUE(ReadText(back, headers + "body"));
    EXPECT_EQ(Body(back), "body");
    // Read back, the only extra header line is X-Fine. The empty and blank lines were not written,
    // and "Body: injected" did not become a field.
    for (int i = 0; i < back.m_lstHeaders.GetCount(); ++i)
        EXPECT_TRUE(back.m_lstHeaders.GetAt(i).StartsWith("X-Fine:")) << back.m_lstHeaders.GetAt(i).GetBuffer();
    EXPECT_STREQ(back.m_strBcc, "");
    // The line break in the subject became a fold by gaining a tab.
    EXPECT_STREQ(back.m_strSubject, "hi\r\n\tBcc: victim@x.org");
    EXPECT_STREQ(back.m_lstReceived.GetHead(), "from a\r\n\tby b");
    // A value of only line ends is empty, and its field is not written at all.
    EXPECT_STREQ(back.m_strOrganization, "");
    // The NUL inside Cc is dropped.
    EXPECT_STREQ(back.m_strCc, "ab");
    EXPECT_EQ(headers.find("Organization"), std::string::npos);
}

// Unfolding removes a CR LF together with a tab after it, but keeps a blank after it; a tab with
// no line end before it stays.
TEST(Mail, UnfoldHeaderText) {
    EXPECT_STREQ(UnfoldHeaderText("a\r\n\tb"), "ab");
    EXPECT_STREQ(UnfoldHeaderText("a\r\n b"), "a b");
    EXPECT_STREQ(UnfoldHeaderText(""), "");
    EXPECT_STREQ(UnfoldHeaderText("\tx"), "\tx");
}

// A two-byte file and a missing file do not load. LoadRaw takes the whole file as body with CR LF
// line ends and reads no header fields.
TEST_F(MailFile, LoadRefusesTinyFilesAndLoadRawTakesEverything) {
    Write("tiny.eml", "a\n");
    CMail tiny;
    EXPECT_FALSE(tiny.Load(PathOf("tiny.eml").c_str(), false));
    CMail missing;
    EXPECT_FALSE(missing.Load(PathOf("missing.eml").c_str(), false));
    Write("raw.eml", "Subject: s\n\nbody");
    CMail raw;
    ASSERT_TRUE(raw.LoadRaw(PathOf("raw.eml").c_str()));
    EXPECT_EQ(Body(raw), "Subject: s\r\n\r\nbody");
    EXPECT_STREQ(raw.m_strSubject, "");
}

TEST_F(MailFile, LockNameFollowsTheFullPath) {
    // Every account has a 1.eml: the folder tells them apart.
    EXPECT_STRNE(CMessage::MakeLockName("/var/spool/tolvane/spool/alice/1.eml"),
                 CMessage::MakeLockName("/var/spool/tolvane/spool/bob/1.eml"));
    std::string a = PathOf("a"), b = PathOf("b");
    ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
    KVL::CString inA = CMessage::MakeLockName((a + "/1.eml").c_str());
    // Doubled slashes, "." and ".." steps, a link to the folder and a relative path all give the
    // lock name of the same resolved path.
    EXPECT_STREQ(inA, CMessage::MakeLockName((m_dir + "//b/../a/./1.eml").c_str()));
    ASSERT_EQ(symlink(a.c_str(), PathOf("link").c_str()), 0);
    EXPECT_STREQ(inA, CMessage::MakeLockName(PathOf("link/1.eml").c_str()));
    // The relative path is resolved from m_dir. The working folder moves to "/" afterwards, so
    // m_dir is no longer it when the folder is deleted.
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    EXPECT_STREQ(inA, CMessage::MakeLockName("a/1.eml"));
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(MailFile, SaveWaitsOutAShortageOfOpenFiles) {
    SKIP_WHEN_SANITIZED();
    // Giving up would serve the mail again: twice to the recipients it was already served to.
    std::string path = PathOf("q.eml");
    // The lock named for q.eml is taken here, before the OpenFilesUsedUp object is made.
    KVL::CMutex held(CMessage::MakeLockName(path.c_str()));
    ASSERT_TRUE(held.Lock(0));  // taken again by Save without a new open file
    CMail mail;
    mail.m_strSubject = "rest";
    // A thread releases this object after 100 ms, and Save must still succeed rather than give up.
    OpenFilesUsedUp full;
    std::thread later([&full] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        full.Release();
    });
    bool saved = mail.Save(path.c_str(), CMessage::modeEnvelope);
    later.join();
    // The lock is released only after the thread has joined and Save has returned.
    held.Unlock();
    EXPECT_TRUE(saved);
    CMail back;
    // The mail read back carries the subject Save wrote.
    ASSERT_TRUE(back.Load(path.c_str(), true));
    EXPECT_STREQ(back.m_strSubject, "rest");
}

// SaveNew writes only to a name not yet taken, and leaves no ".tmp" behind when it refuses; Save
// then replaces the file.
TEST_F(MailFile, SaveNewRefusesATakenName) {
    CMail mail;
    mail.m_strSubject = "first";
    ASSERT_TRUE(mail.SaveNew(PathOf("q.eml").c_str(), CMessage::modeEnvelope));
    mail.m_strSubject = "second";
    EXPECT_FALSE(mail.SaveNew(PathOf("q.eml").c_str(), CMessage::modeEnvelope));
    CMail back;
    ASSERT_TRUE(back.Load(PathOf("q.eml").c_str(), true));
    EXPECT_STREQ(back.m_strSubject, "first");
    // A refused SaveNew must not leave its side file.
    EXPECT_FALSE(KVL::CFile::Exists(PathOf("q.eml.tmp").c_str()));
    ASSERT_TRUE(mail.Save(PathOf("q.eml").c_str(), CMessage::modeEnvelope));
    CMail replaced;
    ASSERT_TRUE(replaced.Load(PathOf("q.eml").c_str(), true));
    EXPECT_STREQ(replaced.m_strSubject, "second");
}

TEST_F(MailFile, AWriterKilledBeforeTheRenameLeavesTheOldMailWhole) {
    const std::string old = Crlf("Subject: old\nDate: d\n\nold body\n");
    Write("1.eml", old);
    // Save runs in a child process so the signal kills only the child, which the parent then
    // inspects.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The file size limit kills the writer (SIGXFSZ) while it writes the new mail.
        struct rlimit limit = {4096, 4096};
        // A 4096-byte file size limit, far below the 100000-byte body.
        setrlimit(RLIMIT_FSIZE, &limit);
        CMail mail;
        mail.m_strSubject = "new";
        std::string big(100000, 'x');
        AssignBytes(mail.m_body, big.data(), big.size());
        mail.Save(PathOf("1.eml").c_str(), CMessage::modeEnvelope);
        // _exit keeps the forked copy from running the test framework's exit steps should Save
        // ever return.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child must have died by the signal, not returned from Save.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(Read("1.eml"), old);
    // The old file is intact, and the partly written ".tmp" is left behind.
    EXPECT_TRUE(KVL::CFile::Exists(PathOf("1.eml.tmp").c_str()));
    // The dead writer's lock is free, and the next save replaces its leftover.
    CMail next;
    next.m_strSubject = "next";
    // The dead writer's lock is free, and its leftover ".tmp" is overwritten and renamed away.
    ASSERT_TRUE(next.Save(PathOf("1.eml").c_str(), CMessage::modeEnvelope));
    CMail back;
    ASSERT_TRUE(back.Load(PathOf("1.eml").c_str(), false));
    EXPECT_STREQ(back.m_strSubject, "next");
    // After a successful save no side file remains.
    EXPECT_FALSE(KVL::CFile::Exists(PathOf("1.eml.tmp").c_str()));
}

// Two names made in a row must differ. The normal name is a run of at least 22 digits before
// ".eml", the short one 5 to 9 lowercase letters or digits.
TEST_F(MailFile, QueueFileNames) {
    KVL::CString first = MakeQueueFileName(m_dir.c_str());
    KVL::CString second = MakeQueueFileName(m_dir.c_str());
    std::regex normal(m_dir + "/\\d{14}\\d{4,}\\d{4,}\\.eml");
    EXPECT_TRUE(std::regex_match(first.GetBuffer(), normal)) << first.GetBuffer();
    EXPECT_STRNE(first, second);
    KVL::CString shortName = MakeQueueFileName(m_dir.c_str(), true);
    EXPECT_TRUE(std::regex_match(shortName.GetBuffer(), std::regex(m_dir + "/[0-9a-z]{5,9}\\.eml"))) << shortName.GetBuffer();
}

TEST_F(MailFile, SaveKeepsTheModeOfTheMailItReplaces) {
    Write("m.eml", Crlf("Subject: a\n\nx\n"), 0640);
    CMail mail;
    ASSERT_TRUE(mail.Load(PathOf("m.eml").c_str(), false));
    ASSERT_TRUE(mail.Save(PathOf("m.eml").c_str(), CMessage::modeEnvelope));
    struct stat st {};
    ASSERT_EQ(stat(PathOf("m.eml").c_str(), &st), 0);
    // Replacing a file keeps its 0640 mode.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_TRUE(mail.SaveNew(PathOf("new.eml").c_str(), CMessage::modeEnvelope));
    ASSERT_EQ(stat(PathOf("new.eml").c_str(), &st), 0);
    // A new file from SaveNew gets 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(MailFile, HeadersOnlyReadsPastLongHeadersAndStopsEarly) {
    // A folded header longer than one read, then a large body.
    std::string header = "Subject: start\n";
    // 4000 folded lines make a subject far larger than one read.
    for (int i = 0; i < 4000; ++i) header += "\tfold " + std::to_string(i) + " of a very long subject line\n";
    std::string text = header + "X-Last: 1\n\n" + std::string(300000, 'b') + "\n";
    Write("big.eml", Crlf(text));
    CMail top;
    // Reading only the header still reaches X-Last past the long fold and stops before the body.
    ASSERT_TRUE(top.Load(PathOf("big.eml").c_str(), true));
    EXPECT_TRUE(top.m_strSubject.StartsWith("start\r\n\tfold 0 "));
    // The last 38 characters are the tab, "fold 3999" and the 28-character rest of the line.
    EXPECT_STREQ(top.m_strSubject.Right(38), "\tfold 3999 of a very long subject line");
    EXPECT_STREQ(top.FindHeader("X-Last"), "X-Last: 1");
    // Nothing of the body is read in this mode.
    EXPECT_EQ(ByteCount(top.m_body), 0u);
    CMail whole;
    ASSERT_TRUE(whole.Load(PathOf("big.eml").c_str(), false));
    // 300000 'b' bytes plus the final LF made CR LF give 300002 bytes.
    EXPECT_EQ(ByteCount(whole.m_body), 300002u);
}

TEST_F(MailFile, TemporarySpoolFile) {
    CTempFile first, second;
    ASSERT_TRUE(first.Create());
    ASSERT_TRUE(second.Create());
    // Only the descriptors keep the files: the folder holds no name of them.
    struct stat one {}, two {};
    // Both files are reached only through their descriptors, so they are inspected with fstat.
    ASSERT_EQ(fstat(first.GetHandle(), &one), 0);
    ASSERT_EQ(fstat(second.GetHandle(), &two), 0);
    EXPECT_NE(one.st_ino, two.st_ino);
    // Zero links: no name in any folder refers to the file.
    EXPECT_EQ(one.st_nlink, 0u);
    EXPECT_EQ(one.st_mode & 0777, 0600u);
    struct stat folder {};
    ASSERT_EQ(stat(m_dir.c_str(), &folder), 0);
    // The file lives on the same device as m_dir.
    EXPECT_EQ(one.st_dev, folder.st_dev) << "made in the configuration folder";
    EXPECT_FALSE(KVL::CFile::Exists(first.GetPath()));
    first.Write("DATA\r\n", 6);
    // Seek to offset 0 rewinds so the bytes just written can be read.
    first.Seek(0, 0);
    char buffer[8] = {};
    // Six bytes come back although the buffer holds eight; the buffer was zero-filled, so it is
    // terminated.
    EXPECT_EQ(first.Read(buffer, sizeof(buffer)), 6);
    EXPECT_STREQ(buffer, "DATA\r\n");
    // With MAILCONFIGDIR unset, Create must fail.
    unsetenv("MAILCONFIGDIR");
    CTempFile none;
    EXPECT_FALSE(none.Create());
}

// Resolve must fill a non-empty host name and an IPv4 address in dotted form that inet_pton
// accepts with result 1.
TEST(LocalHost, ResolveAlwaysGivesANameAndAnAddress) {
    CLocalHost host;
    host.Resolve();
    EXPECT_FALSE(host.m_strHostName.IsEmpty());
    in_addr address {};
    EXPECT_EQ(inet_pton(AF_INET, host.m_strAddress, &address), 1) << host.m_strAddress.GetBuffer();
}

// Each Received line gives its hop: the bracketed or parenthesized text that is an IPv4 address or
// an "IPv6:" form, with "[unknown]" passed over. Lines without one add nothing.
TEST(Mail, HopAddressesFromReceivedLines) {
    struct Case {
        const char* received;
        const char* hop;  // null: the line names no address
    } cases[] = {
        {"from a.example ([192.0.2.1]) by mx", "192.0.2.1"},
        {"from a.example (a.example [198.51.100.7])\r\n\tby mx (Server)", "198.51.100.7"},
        {"from [IPv6:2001:db8::1] by mx", "IPv6:2001:db8::1"},
        {"from a.example (helo [unknown]) (203.0.113.9) by mx", "203.0.113.9"},
        {"from a.example (a.example) (IPv6:2001:db8::2) by mx", "IPv6:2001:db8::2"},
        {"from a.example [not.an.address] by mx (no address here)", nullptr},
        {"from a.example ([1.2.3]) by mx", nullptr},
        {"by mx with local (unclosed 192.0.2.9", nullptr},
    };
    CMail mail;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        mail.m_lstReceived.AddTail(c.received);
        if (c.hop) expected.emplace_back(c.hop);
    }
    KVL::CStringList hops;
    hops.AddTail("left over");
    // The list is cleared first, so "left over" must be gone.
    mail.GetHopAddresses(hops);
    std::vector<std::string> got;
    for (int i = 0; i < hops.GetCount(); ++i) got.emplace_back(hops.GetAt(i).GetBuffer());
    // The hops follow the order of the Received lines.
    EXPECT_EQ(got, expected);
}

// A mail whose body stays in its file is saved (and copied) byte for byte as the same mail
// read whole: line ends made CR LF, NUL bytes dropped, a quoted-printable body converted and
// bytes appended after it, with every such byte placed across the pieces the body is read in.
TEST_F(MailFile, BodyLeftInItsFileIsWrittenAsTheWholeMailWould) {
    // kPiece is the size of the pieces the kept body is read in; the cases place their bytes
    // around its multiples.
    const std::size_t piece = CBodyFile::kPiece;
    // at overwrites text from offset with what, padding with 'x' when the text is too short. It
    // takes the text by value, so each call returns a new string.
    auto at = [](std::string text, std::size_t offset, const std::string& what) {
        if (text.size() < offset + what.size()) text.resize(offset + what.size(), 'x');
        text.replace(offset, what.size(), what);
        return text;
    };
    std::string lines;
    while (lines.size() < 3 * piece) lines += "line of text caf=C3=A9 =3D and a soft=\r\nbreak\r\n";
    // The body is declared quoted-printable, so ConvertTo8Bit has escapes and soft breaks to
    // decode.
    const std::string head = "Subject: big\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"CR LF split by a piece", at(lines, piece - 1, "\r\n")},
        {"lone LF first in a piece", at(lines, piece, "\n")},
        {"lone CR last in a piece", at(lines, piece - 1, "\rz")},
        {"NUL bytes", at(at(lines, piece - 1, std::string(2, '\0')), 2 * piece, std::string(1, '\0'))},
        {"escape split by a piece", at(lines, piece - 2, "=C3=A9")},
        {"soft break split by a piece", at(lines, piece - 1, "=\r\n")},
        {"cut escape at the end", lines + "end=4"},
        {"no line end at the end", lines + "last\r"},
    };
    // Each case runs without and with conversion. In "CR LF split by a piece" the CR is the first
    // piece's last byte and the LF the second piece's first.
    for (bool convert : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (convert ? ", converted" : ""));
            Write("in.eml", head + c.body);
            CMail whole, kept;
            ASSERT_TRUE(whole.Load(PathOf("in.eml").c_str(), false));
            // LoadKeepingBody reads the header and leaves the body in the file.
            ASSERT_TRUE(kept.LoadKeepingBody(PathOf("in.eml").c_str()));
            ASSERT_TRUE(kept.IsBodyInFile());
            // m_body stays empty while the body is kept in the file.
            EXPECT_EQ(kept.m_body.GetSize(), 0);
            for (CMail* mail : {&whole, &kept}) {
                mail->m_strDate = "d";
                if (convert) mail->ConvertTo8Bit();
                // The nine appended bytes include a lone LF, which the save must also make CR LF.
                mail->AppendBody("\r\n-- \nsig", 9);
            }
            // The file may go away: the body is read through a descriptor of its own.
            unlink(PathOf("in.eml").c_str());
            // The copy is made after the unlink, so it too must reach the body through a
            // descriptor.
            CMail copy(kept);
            ASSERT_TRUE(whole.Save(PathOf("whole.eml").c_str(), CMessage::modeEnvelope));
            ASSERT_TRUE(copy.Save(PathOf("kept.eml").c_str(), CMessage::modeEnvelope));
            // The kept mail's copy must save exactly the bytes of the mail read whole.
            EXPECT_EQ(Read("kept.eml"), Read("whole.eml"));
            // Read into memory for a check, it is still the same mail.
            EXPECT_TRUE(kept.LoadBody());
            EXPECT_FALSE(kept.IsBodyInFile());
            ASSERT_TRUE(kept.Save(PathOf("kept.eml").c_str(), CMessage::modeEnvelope));
            EXPECT_EQ(Read("kept.eml"), Read("whole.eml"));
        }
    }
}
