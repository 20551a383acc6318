// Sending one mail file against a scripted server: what goes on the wire, the result
// codes, the failure transcript, TLS and AUTH rules.
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>
#include <thread>

#include "../kvl/OpenFiles.h"
#include "FakeSmtpServer.h"
#include "SmtpTestSupport.h"

namespace {

const char* const kMail =
    "X-Envelope-From: alice@here.test\n"
    "X-Envelope-To: bob@there.test\n"
    "Received: from client.here.test (client.here.test [192.0.2.7]) by mx.here.test; Sun, 13 Dec 2026 10:00:00 +0000\n"
    "Message-ID: <m1@here.test>\n"
    "From: alice@here.test\n"
    "To: bob@there.test\n"
    "Subject: dots\n"
    "X-Authenticated-As: alice+1=x@here.test\n"
    "\n"
    ".first line begins with a dot\n"
    "middle\n"
    "..two dots\n"
    ".\n"
    "last";

// Builds the opening of every script: the 220 greeting, the client's EHLO, then a multiline EHLO
// reply whose first line is "250-sink" and whose extension lines come from the caller. The last
// extension line must start with "250 " (no dash) to end the reply; the default offers SIZE and
// AUTH PLAIN.
std::vector<Step> Greeting(const std::string& extensions = "250-SIZE 1000000\r\n250 AUTH PLAIN\r\n") {
    return {Reply("220 sink ESMTP\r\n"), Expect("EHLO "), Reply("250-sink\r\n" + extensions)};
}

// Takes the first script by value and appends the second, so one step list can be built from
// Greeting, Accepting and per-test steps without changing the caller's vectors.
std::vector<Step> Join(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Script of a server that takes the envelope and the data for the fixed sender and recipient of
// kMail and answers 250 at each step. A test whose mail has other envelope addresses cannot use
// it.
std::vector<Step> Accepting() {
    return {Expect("MAIL From:<alice@here.test>"), Reply("250 ok\r\n"), Expect("RCPT To:<bob@there.test>"),
            Reply("250 ok\r\n"), Expect("DATA"), Reply("354 go\r\n"), TakeData(), Reply("250 queued\r\n")};
}

class SendThreadTest : public SmtpTest {
protected:
    void Route(int port, const std::string& hostSpec = "127.0.0.1") {
        SetSmartHosts(">: " + hostSpec + ":" + std::to_string(port) + "\n");
    }
    // Runs one send of the mail file and returns the result code.
    int Send(const std::string& path, bool deleteFile = true) {
        // With deleteFile true the mail file is removed after a successful send, as the checks on
        // Exists show; the 20-unit time-out keeps a broken script from stalling the suite.
        CSMTPSendThread sender(path.c_str(), deleteFile);
        sender.SetPrinting(false);
        sender.m_strHeloName = "client.test";
        sender.m_nTimeout = 20;
        sender.SendFile();
        return sender.m_nResult;
    }
};

TEST_F(SendThreadTest, MailGoesOutWithDotsStuffedFromTheFirstLine) {
    // A server script of one connection; Route must run before Send, because the send reads the
    // smart-host entry to find the port.
    FakeSmtpServer server({Join(Greeting(), Accepting())});
    Route(server.Port());
    std::string path = WriteMail("out.eml", kMail);
    EXPECT_EQ(Send(path), kSendDone);
    ASSERT_EQ(server.Mails().size(), 1u);
    const std::string data = server.Mails()[0];
    // Dot-stuffing, traced on kMail's body: ".first" becomes "..first", "..two" becomes "...two",
    // the lone "." becomes "..", and "last", which has no newline in the file, gets CRLF and then
    // the ".\r\n" end marker. Every LF in the file goes out as CRLF.
    EXPECT_NE(data.find("\r\n\r\n..first line begins with a dot\r\nmiddle\r\n...two dots\r\n..\r\nlast\r\n.\r\n"),
              std::string::npos)
        << data;
    // The envelope headers and X-Authenticated-As are stripped from the data: they feed MAIL, RCPT
    // and AUTH=, not the headers of the mail.
    EXPECT_EQ(data.find("X-Envelope"), std::string::npos);
    EXPECT_EQ(data.find("X-Authenticated-As"), std::string::npos);
    // SIZE counts the stuffed data; AUTH= carries the authenticated sender as xtext.
    std::string all = server.AllLines();
    // xtext worked example: in "alice+1=x", '+' (0x2B) goes out as "+2b" and '=' (0x3D) as "+3d",
    // which gives "alice+2b1+3dx". SIZE must equal the byte count the server took.
    EXPECT_NE(all.find("MAIL From:<alice@here.test> SIZE=" + std::to_string(data.size()) +
                       " AUTH=alice+2b1+3dx@here.test"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("QUIT"), std::string::npos);
    // On failure the first mismatch is printed; the streamed message is only evaluated when the
    // expectation fails, so an empty list is never indexed.
    EXPECT_TRUE(server.Mismatches().empty()) << server.Mismatches()[0];
    EXPECT_FALSE(Exists("out.eml"));
}

TEST_F(SendThreadTest, EightBitTextIsAnnouncedOrEncoded) {
    const std::string header =
        "X-Envelope-From: alice@here.test\nX-Envelope-To: bob@there.test\nMessage-ID: <m8@here.test>\n"
        "From: alice@here.test\nTo: bob@there.test\nSubject: 8bit\n";
    const std::string eightBit = header + "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
                                          ".gr\xc3\xbc\xc3\x9f\n";
    // One row per server and mail pair. encodingLine is null when the Content-Transfer-Encoding
    // header is not checked, as in the 7-bit row, whose mail has no such header.
    struct Case {
        const char* name;
        std::string extensions;
        std::string mail;
        const char* mailCommand;   // what MAIL carries after the SIZE value
        const char* body;          // the body on the wire, dot line included
        const char* encodingLine;  // the Content-Transfer-Encoding line on the wire
    } cases[] = {
        {"8BITMIME offered", "250-8BITMIME\r\n250 SIZE 1000000\r\n", eightBit, " BODY=8BITMIME\r\n",
         "\r\n\r\n..gr\xc3\xbc\xc3\x9f\r\n.\r\n", "Content-Transfer-Encoding: 8bit\r\n"},
        {"8BITMIME not offered", "250 SIZE 1000000\r\n", eightBit, "\r\n", "\r\n\r\n..gr=C3=BC=C3=9F\r\n.\r\n",
         "Content-Transfer-Encoding: quoted-printable\r\n"},
        {"7-bit text to a server with 8BITMIME", "250-8BITMIME\r\n250 SIZE 1000000\r\n", header + "\nplain\n", "\r\n",
         "\r\n\r\nplain\r\n.\r\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each row, so each run has its own port, transcript and mail list.
        FakeSmtpServer server({Join(Greeting(c.extensions), Accepting())});
        Route(server.Port());
        std::string path = WriteMail("eight.eml", c.mail);
        ASSERT_EQ(Send(path), kSendDone);
        ASSERT_EQ(server.Mails().size(), 1u);
        const std::string data = server.Mails()[0];
        EXPECT_NE(data.find(c.body), std::string::npos) << data;
        if (c.encodingLine) {
            EXPECT_NE(data.find(c.encodingLine), std::string::npos) << data;
        }
        // These mails have no X-Authenticated-As, so MAIL ends after SIZE or after BODY=8BITMIME.
        // No row expects AUTH=.
        std::string mailLine = "MAIL From:<alice@here.test> SIZE=" + std::to_string(data.size()) + c.mailCommand;
        std::string all = server.AllLines();
        // The expected line's "\r\n" is replaced by "\n", the line ending AllLines uses in its
        // joined transcript. Matching up to the newline makes sure nothing follows: the 7-bit row,
        // for example, fails if " BODY=8BITMIME" is sent.
        EXPECT_NE(all.find(mailLine.substr(0, mailLine.size() - 2) + "\n"), std::string::npos) << all;
        EXPECT_TRUE(server.Mismatches().empty()) << server.Mismatches()[0];
    }
}

TEST_F(SendThreadTest, DataThatIsOnlyADotLineIsStuffed) {
    FakeSmtpServer server({Join(Greeting(), Accepting())});
    Route(server.Port());
    std::string path = WriteMail("dot.eml", "X-Envelope-From: alice@here.test\nX-Envelope-To: bob@there.test\n\n.\n");
    EXPECT_EQ(Send(path), kSendDone);
    ASSERT_EQ(server.Mails().size(), 1u);
    // A body that is only "." still gets stuffed to "..", so the server never sees an early end
    // marker.
    EXPECT_NE(server.Mails()[0].find("\r\n\r\n..\r\n.\r\n"), std::string::npos) << server.Mails()[0];
}

TEST_F(SendThreadTest, TemporaryRefusalKeepsTheFileWithATranscript) {
    // The server defers the recipient with 451, so the send ends as temporary and the file stays
    // for a later try.
    FakeSmtpServer server({Join(Greeting(), {Expect("MAIL"), Reply("250 ok\r\n"), Expect("RCPT"),
                                             Reply("451 4.3.0 try again later\r\n")})});
    Route(server.Port());
    std::string path = WriteMail("t.eml", kMail);
    EXPECT_EQ(Send(path), kSendTemporary);
    EXPECT_TRUE(Exists("t.eml"));
    std::string err = ReadFile("t.eml.err");
    // rfind with position 0 tests for a prefix: the transcript starts with a null envelope sender
    // and a postmaster From line.
    EXPECT_EQ(err.rfind("X-Envelope-From: <>\r\nFrom: \"Mail Delivery Subsystem\" <postmaster@", 0), 0u) << err;
    // Date, host and address come from the Received line of kMail, and the id comes from
    // Message-ID.
    EXPECT_NE(err.find("The original message was received at Sun, 13 Dec 2026 10:00:00 +0000\r\nfrom "
                       "client.here.test [192.0.2.7]\r\nwith id <m1@here.test>\r\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("continuous fatal errors -----\r\nbob@there.test\r\n\r\n"), std::string::npos);
    // ">>>" marks lines the client sent and "<<<" marks replies. The reply line is checked with a
    // bare "\n" ending, unlike the CRLF around it.
    EXPECT_NE(err.find(".... while talking to 127.0.0.1:\r\n\r\n>>> MAIL From:<alice@here.test>"), std::string::npos);
    EXPECT_NE(err.find("<<< 451 4.3.0 try again later\n"), std::string::npos) << err;
    // The fields of the report's machine-readable part, from the server's last reply.
    EXPECT_NE(err.find("\r\nX-Report-Status: 4.3.0\r\nX-Report-Diagnostic: smtp; 451 4.3.0 try again later\r\n"
                       "X-Report-Remote: dns; 127.0.0.1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"),
              std::string::npos)
        << err;
}

// A mail refused on this side, with no reply of the server behind the refusal: the report
// carries the refusal's status and text, never the server's last EHLO line.
TEST_F(SendThreadTest, LocalRefusalIsWhatTheReportCarries) {
    // Both cases use only envelope headers before the mail's own header, so any refusal must come
    // from the content.
    const std::string head = "X-Envelope-From: alice@here.test\nX-Envelope-To: bob@there.test\nMessage-ID: <r@here>\n";
    struct Case {
        const char* name;
        std::string mail;
        const char* refusal;
    } cases[] = {
        {"8-bit header text", head + "Subject: gr\xc3\xbc\xc3\x9f\n\nbody\n",
         "554 5.6.3 the mail holds 8-bit text that has no 7-bit form, and the server does not offer 8BITMIME"},
        {"header line with no blank", head + "X-Long: " + std::string(1200, 'x') + "\n\nbody\n",
         "554 5.6.3 the mail holds a header line over 998 bytes with no blank to fold it at"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server offers no 8BITMIME, so 8-bit header text has no way out, and its script ends
        // after EHLO. A MAIL command would show up as a mismatch, and no mail must be taken.
        FakeSmtpServer server({Greeting("250-SIZE 1000000\r\n250 CHUNKING\r\n")});
        Route(server.Port());
        std::string path = WriteMail("r.eml", c.mail);
        // deleteFile is false so the file stays put; the .err transcript is written beside it.
        EXPECT_EQ(Send(path, false), kSendPermanent);
        EXPECT_TRUE(server.Mails().empty());
        std::string err = ReadFile("r.eml.err");
        EXPECT_NE(err.find(std::string("\r\nX-Report-Status: 5.6.3\r\nX-Report-Diagnostic: smtp; ") + c.refusal +
                           "\r\n"),
                  std::string::npos)
            << err;
    }
}

TEST_F(SendThreadTest, TranscriptNamesTheHopTheMailCameFrom) {
    // As the two servers of the suite write them: the delivery agent's own line first (no
    // from clause), the SMTP server's with its date on a line of its own (no blank after ';').
    const std::string mail =
        "X-Envelope-From: alice@here.test\nX-Envelope-To: bob@there.test\n"
        "Received: by mx.here.test (Tolvane Mail Delivery Agent 5.00.6003.1)\n\twith DMTP for <bob@there.test>; "
        "Mon, 14 Dec 2026 11:00:00 +0000\n"
        "Received: from client.here.test (localhost [127.0.0.1])\n\tby mx.here.test (Tolvane ESMTP server)\n"
        "\twith ESMTP for <bob@there.test>;\n\tSun, 13 Dec 2026 10:00:00 +0000\n"
        "Message-ID: <m2@here.test>\nFrom: alice@here.test\n\nbody\n";
    // The date comes from the line that has a from clause, even though its date sits on its own
    // folded line; the agent's line, which comes first and has no from clause, is skipped.
    const std::string expected =
        "The original message was received at Sun, 13 Dec 2026 10:00:00 +0000\r\nfrom localhost [127.0.0.1]\r\n"
        "with id <m2@here.test>\r\n";
    FakeSmtpServer server({Join(Greeting(), {Expect("MAIL"), Reply("250 ok\r\n"), Expect("RCPT"),
                                             Reply("550 5.1.1 no such user\r\n")})});
    Route(server.Port());
    std::string path = WriteMail("h.eml", mail);
    // The result code is not checked: 550 makes it permanent, and the test is only about the
    // report text.
    Send(path, false);
    EXPECT_NE(ReadFile("h.eml.err").find(expected), std::string::npos) << ReadFile("h.eml.err");
    EXPECT_NE(ReadFile("h.eml.err").find("\r\nX-Report-Status: 5.1.1\r\n"), std::string::npos);
}

TEST_F(SendThreadTest, PermanentGreetingStopsAtTheFirstHost) {
    // A server that sends a 554 greeting and nothing else. A permanent refusal ends the send, so
    // the second host in the list must never be reached.
    FakeSmtpServer refusing({{Reply("554 5.7.1 go away\r\n")}});
    FakeSmtpServer second({Join(Greeting(), Accepting())});
    SetSmartHosts(">: 127.0.0.1:" + std::to_string(refusing.Port()) + ",127.0.0.1:" + std::to_string(second.Port()) +
                  "\n");
    std::string path = WriteMail("p.eml", kMail);
    EXPECT_EQ(Send(path), kSendPermanent);
    EXPECT_EQ(second.Connections(), 0);
    EXPECT_NE(ReadFile("p.eml.err").find("permanent fatal errors"), std::string::npos);
}

TEST_F(SendThreadTest, TemporaryGreetingTriesTheNextHost) {
    // A 421 greeting is temporary, so the next host in the entry is tried and the send succeeds
    // there. No transcript file is left behind.
    FakeSmtpServer busy({{Reply("421 4.3.2 busy\r\n")}});
    FakeSmtpServer second({Join(Greeting(), Accepting())});
    SetSmartHosts(">: 127.0.0.1:" + std::to_string(busy.Port()) + ",127.0.0.1:" + std::to_string(second.Port()) + "\n");
    std::string path = WriteMail("n.eml", kMail);
    EXPECT_EQ(Send(path), kSendDone);
    EXPECT_EQ(second.Mails().size(), 1u);
    EXPECT_FALSE(Exists("n.eml.err"));
}

TEST_F(SendThreadTest, BadAddressesAndUnreadableFiles) {
    // The doubled '@' is refused before any connection, so the report has no "while talking"
    // section, only the address error.
    std::string bad = WriteMail("bad.eml", "X-Envelope-From: alice@@here\nX-Envelope-To: bob@there.test\n\nx\n");
    EXPECT_EQ(Send(bad), kSendPermanent);
    std::string err = ReadFile("bad.eml.err");
    EXPECT_EQ(err.find("while talking"), std::string::npos);
    EXPECT_NE(err.find("-----\r\nsender address <alice@@here> has bad format"), std::string::npos) << err;

    // Without envelope headers the file cannot be read as a mail, and a path that does not exist
    // gives the same code.
    std::string none = WriteMail("none.eml", "From: a@b.test\n\nx\n");
    EXPECT_EQ(Send(none), kSendUnreadable);
    EXPECT_EQ(Send(PathOf("missing.eml")), kSendUnreadable);
}

// Out of open files, a good mail is not taken for one that cannot be read: it waits (its
// lock is waited for as long as a busy one, the shortage may pass).
TEST_F(SendThreadTest, AMailThatCannotBeOpenedForNowIsNotRead) {
    SKIP_WHEN_SANITIZED();
    std::string good = WriteMail("good.eml", "X-Envelope-From: alice@here.test\nX-Envelope-To: bob@there.test\n\nx\n");
    int result = -1;
    {
        // The descriptors are used up only inside this block, so they are given back before Exists
        // runs.
        OpenFilesUsedUp full;
        result = Send(good);
    }
    // kSendNotRead, unlike kSendUnreadable, leaves the mail for a later try; the file must still
    // be there.
    EXPECT_EQ(result, kSendNotRead);
    EXPECT_TRUE(Exists("good.eml"));
}

TEST_F(SendThreadTest, AuthRunsOverStartTLSAndTranscriptsHideCredentials) {
    std::string certs = PathOf("certs");
    // Writes a certificate for "localhost" into the test directory. The server is given the same
    // name, so the TLS handshake in its script can take place.
    std::string cmd = std::string("sh ") + TOLVANE_TEST_HELPERS + "/make-test-cert.sh " + certs + " localhost >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    FakeSmtpServer server({Join(Greeting("250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n"),
                                {Expect("STARTTLS"), Reply("220 ready\r\n"), TurnTLSOn(), Expect("EHLO"),
                                 Reply("250-sink\r\n250 AUTH PLAIN LOGIN\r\n"), Expect("AUTH PLAIN "),
                                 Reply("535 5.7.8 bad credentials\r\n")})},
                          "localhost");
    // The credentials ride in front of the address. The server refuses AUTH PLAIN with 535, which
    // is permanent.
    Route(server.Port(), "user:secret@127.0.0.1");
    std::string path = WriteMail("a.eml", kMail);
    EXPECT_EQ(Send(path), kSendPermanent);
    EXPECT_TRUE(server.Mismatches().empty()) << server.Mismatches()[0];
    std::string err = ReadFile("a.eml.err");
    // The AUTH argument appears as "****" in the transcript, and neither the password nor its
    // Base64 form shows up anywhere.
    EXPECT_NE(err.find(">>> AUTH PLAIN ****\r\n<<< 535 5.7.8 bad credentials\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("secret"), std::string::npos);
    EXPECT_EQ(err.find("AHMyIYPRs7KhncL7"), std::string::npos);  // Base64 of NUL user NUL secret
}

// After STARTTLS only the second EHLO reply tells what the server takes: SIZE=, AUTH= and
// BODY=8BITMIME follow it alone, and 8-bit text goes quoted-printable unless it offers
// 8BITMIME.
TEST_F(SendThreadTest, ExtensionsAfterStartTLSAreThoseOfTheNewEhlo) {
    std::string certs = PathOf("certs");
    std::string cmd = std::string("sh ") + TOLVANE_TEST_HELPERS + "/make-test-cert.sh " + certs + " localhost >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string everything = "250-SIZE 1000000\r\n250-8BITMIME\r\n250 AUTH PLAIN LOGIN\r\n";
    struct Case {
        const char* name;
        std::string beforeTLS, afterTLS;
        // true when the post-TLS EHLO offers SIZE, 8BITMIME and AUTH, so MAIL must carry all three
        // parameters.
        bool extensions;  // what MAIL carries: SIZE=, BODY= and AUTH=, or nothing
    } cases[] = {
        {"offered only in plain text", "250-STARTTLS\r\n" + everything, "250 HELP\r\n", false},
        {"offered only after TLS", "250 STARTTLS\r\n", "250-HELP\r\n" + everything, true},
    };
    // Keeps kMail's header up to its first blank line (envelope headers and X-Authenticated-As
    // included) and adds MIME headers and an 8-bit body.
    std::string mail = std::string(kMail).substr(0, std::string(kMail).find("\n\n")) +
                       "\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
                       "Content-Transfer-Encoding: 8bit\n\nGr\xc3\xbc\xc3\x9f" "e\n";
    for (const Case& c : cases) {
        FakeSmtpServer server({Join(Greeting(c.beforeTLS), Join({Expect("STARTTLS"), Reply("220 ready\r\n"), TurnTLSOn(),
                                                                 Expect("EHLO"), Reply("250-sink\r\n" + c.afterTLS)},
                                                                Accepting()))},
                              "localhost");
        Route(server.Port());
        std::string path = WriteMail("t.eml", mail);
        EXPECT_EQ(Send(path), kSendDone) << c.name;
        EXPECT_TRUE(server.Mismatches().empty()) << c.name << ": " << server.Mismatches()[0];
        ASSERT_EQ(server.Mails().size(), 1u) << c.name;
        const std::string data = server.Mails()[0];
        std::string mailLine;
        for (const std::string& line : server.Lines())
            if (line.compare(0, 4, "MAIL") == 0) mailLine = line;
        if (c.extensions) {
            EXPECT_EQ(mailLine, "MAIL From:<alice@here.test> SIZE=" + std::to_string(data.size()) +
                                    " BODY=8BITMIME AUTH=alice+2b1+3dx@here.test")
                << c.name;
            EXPECT_NE(data.find("\r\n\r\nGr\xc3\xbc\xc3\x9f" "e\r\n"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(mailLine, "MAIL From:<alice@here.test>") << c.name;
            // With no 8BITMIME after TLS, the body goes out quoted-printable, each non-ASCII byte
            // as =XX, even though the plain-text EHLO offered 8BITMIME.
            EXPECT_NE(data.find("\r\n\r\nGr=C3=BC=C3=9Fe\r\n"), std::string::npos) << c.name << data;
        }
        // Route carries no credentials here, so AUTH PLAIN is never sent, even though both EHLO
        // replies offer it.
        EXPECT_EQ(server.AllLines().find("AUTH PLAIN"), std::string::npos) << c.name;
    }
}

TEST_F(SendThreadTest, CredentialsAreNeverSentInPlainText) {
    // No STARTTLS on offer: nothing is said after EHLO but QUIT, and the mail waits.
    FakeSmtpServer server({Greeting("250 AUTH PLAIN LOGIN\r\n")});
    // Credentials are set, but the server offers no STARTTLS. The send stops after EHLO and counts
    // as temporary, since a later try may find TLS.
    Route(server.Port(), "user:secret@127.0.0.1");
    std::string path = WriteMail("c.eml", kMail);
    EXPECT_EQ(Send(path), kSendTemporary);
    std::string all = server.AllLines();
    EXPECT_EQ(all.find("AUTH"), std::string::npos) << all;
    EXPECT_EQ(all.find("MAIL"), std::string::npos) << all;
    EXPECT_NE(ReadFile("c.eml.err").find("not sent over an unencrypted connection"), std::string::npos);
}

TEST_F(SendThreadTest, PlainAuthOnlyWhenTheEntrySaysSo) {
    // The server offers only AUTH LOGIN, with no STARTTLS. The script expects the LOGIN exchange:
    // the mechanism, then the user name and the password, each as one Base64 line, after two 334
    // prompts.
    FakeSmtpServer server({Join(Greeting("250 AUTH LOGIN\r\n"),
                                Join({Expect("AUTH LOGIN"), Reply("334 VXNlcm5hbWU6\r\n"), Expect("dXNlcg=="),
                                      Reply("334 UGFzc3dvcmQ6\r\n"), Expect("c2VjcmV0"), Reply("235 ok\r\n")},
                                     // authenticated: no AUTH= on MAIL
                                     Accepting()))});
    // The trailing "i" after the port is the flag that lets this entry authenticate without TLS.
    // Without it, as in CredentialsAreNeverSentInPlainText, nothing past EHLO would be said.
    SetSmartHosts(">: user:secret@127.0.0.1:" + std::to_string(server.Port()) + "i\n");
    std::string path = WriteMail("i.eml", kMail);
    EXPECT_EQ(Send(path), kSendDone);
    EXPECT_TRUE(server.Mismatches().empty()) << server.Mismatches()[0];
    // Once the session is authenticated, MAIL carries no AUTH=, even though kMail has an
    // X-Authenticated-As.
    EXPECT_EQ(server.AllLines().find("AUTH="), std::string::npos);
}

TEST_F(SendThreadTest, FailedTLSRetriesInPlainOnlyWithoutCredentials) {
    // The server agrees to STARTTLS and hangs up: a TLS failure.
    std::vector<Step> broken = Join(Greeting("250 STARTTLS\r\n"), {Expect("STARTTLS"), Reply("220 go\r\n"), HangUp()});
    {
        // Two scripts for two connections to the same port: the first breaks during STARTTLS, the
        // second accepts the mail.
        FakeSmtpServer server({broken, Join(Greeting("250 STARTTLS\r\n"), Accepting())});
        Route(server.Port());
        std::string path = WriteMail("r.eml", kMail);
        EXPECT_EQ(Send(path), kSendDone);
        EXPECT_EQ(server.Connections(), 2);
        // The second connection stays in plain text.
        std::string all = server.AllLines();
        // The search starts at the first '|' in the joined transcript, so a STARTTLS sent before
        // it on the first connection does not count.
        EXPECT_EQ(all.find("STARTTLS", all.find("|")), std::string::npos) << all;
    }
    {
        FakeSmtpServer server({broken, Join(Greeting("250 STARTTLS\r\n"), Accepting())});
        Route(server.Port(), "user:secret@127.0.0.1");
        std::string path = WriteMail("s.eml", kMail);
        // With credentials there is no plain-text retry: one connection, a socket error, and a
        // permanent report with the reason.
        EXPECT_EQ(Send(path), kSendSocketError);
        EXPECT_EQ(server.Connections(), 1);
        EXPECT_NE(ReadFile("s.eml.err").find("permanent fatal errors -----\r\nbob@there.test\r\n\t(reason: "),
                  std::string::npos);
    }
}

TEST_F(SendThreadTest, PeerCheckIsDecidedForEachHost) {
    // Port 25 on the loopback address stands for a local relay.
    KVL::CSocketEndPoint loopback(in_addr{htonl(INADDR_LOOPBACK)}, 25);
    in_addr remote{};
    inet_pton(AF_INET, "192.0.2.1", &remote);
    KVL::CSocketEndPoint far(remote, 25);
    CSmartHost mx("mx.there.test", kModeStartTLS, far);
    EXPECT_TRUE(CSMTPSendThread::ShouldVerifyPeer(mx));
    CSmartHost local("localhost", kModeStartTLS, loopback);
    EXPECT_FALSE(CSMTPSendThread::ShouldVerifyPeer(local));
    // A host that is not local still skips verification when its entry clears m_bVerifyPeer.
    CSmartHost optedOut("relay.test", "u", "p", kModeStartTLSOnly, far);
    optedOut.m_bVerifyPeer = false;
    EXPECT_FALSE(CSMTPSendThread::ShouldVerifyPeer(optedOut));
}

TEST_F(SendThreadTest, RecipientOverridesAndLowerCaseDomain) {
    FakeSmtpServer server({Join(Greeting(), {Expect("MAIL"), Reply("250 ok\r\n"), Expect("RCPT To:<Bob@new.test>"),
                                             Reply("250 ok\r\n"), Expect("DATA"), Reply("354 go\r\n"), TakeData(),
                                             Reply("250 ok\r\n")})});
    Route(server.Port());
    std::string path = WriteMail("o.eml", "X-Envelope-From: alice@here.test\nX-Envelope-To: Bob@There.test\n\nx\n");
    // Built by hand rather than with Send, so the recipient override and the lower-case flag can
    // be set before SendFile.
    CSMTPSendThread sender(path.c_str(), false);
    sender.SetPrinting(false);
    sender.m_strRecipient = "@NEW.test";
    sender.m_bLowerCaseDomain = 1;
    sender.SendFile();
    EXPECT_EQ(sender.m_nResult, kSendDone);
    EXPECT_TRUE(server.Mismatches().empty()) << server.Mismatches()[0];
    EXPECT_TRUE(Exists("o.eml"));  // not removed without the delete flag
}

}  // namespace

namespace {

// A send whose mail file cannot be removed (and, with stuck, not moved either; with
// recorded, its owner records it as sent).
class StubbornFileSender : public CSMTPSendThread {
public:
    // Passes true for deleting, so every successful send goes through the removal path these
    // overrides change.
    StubbornFileSender(const char* path, bool stuck, bool recorded = false)
        : CSMTPSendThread(path, true), m_bStuck(stuck), m_bRecorded(recorded) {}
    std::vector<std::string> m_vecRecorded;

protected:
    // Every removal throws a file exception, which forces the send into the move-aside or record
    // branch.
    void DeleteSentFile(const char*) override { throw KVL::CFileException("KVL/CFile", 1, 13, 5); }
    bool MoveSentFileAside(const char* path, const char* aside) override {
        // When stuck, the move is refused without trying. Otherwise the base class moves the file,
        // which yields "<name>.sent" as the first block checks.
        return !m_bStuck && CSMTPSendThread::MoveSentFileAside(path, aside);
    }
    bool RecordSentFile(const char* path) override {
        // Keeps each path it is asked to record, so the test can check the record was made exactly
        // once with the mail's path.
        if (m_bRecorded) m_vecRecorded.emplace_back(path);
        return m_bRecorded;
    }

private:
    bool m_bStuck;
    bool m_bRecorded;
};

TEST_F(SendThreadTest, SentFileThatCannotBeRemovedIsMovedAside) {
    // Three scripts, one for each block's connection in turn; the final count checks that all
    // three mails arrived.
    FakeSmtpServer server({Join(Greeting(), Accepting()), Join(Greeting(), Accepting()), Join(Greeting(), Accepting())});
    Route(server.Port());
    {
        std::string path = WriteMail("aside.eml", kMail);
        StubbornFileSender sender(path.c_str(), false);
        sender.SetPrinting(false);
        sender.SendFile();
        EXPECT_EQ(sender.m_nResult, kSendDone);
        // The file was moved, so removal counts as done even though the delete threw.
        EXPECT_FALSE(sender.m_bRemoveFailed);
        EXPECT_FALSE(Exists("aside.eml"));
        EXPECT_TRUE(Exists("aside.eml.sent"));
    }
    {
        std::string path = WriteMail("stuck.eml", kMail);
        StubbornFileSender sender(path.c_str(), true);
        sender.SetPrinting(false);
        sender.SendFile();
        EXPECT_EQ(sender.m_nResult, kSendDone);
        // Neither removal nor move worked: the result is still done, because the server took the
        // mail, and the flag tells the owner.
        EXPECT_TRUE(sender.m_bRemoveFailed);  // the owner must not hand it out again
    }
    {
        // Recorded as sent where the owner keeps such a record: left where it is.
        std::string path = WriteMail("recorded.eml", kMail);
        StubbornFileSender sender(path.c_str(), false, true);
        sender.SetPrinting(false);
        sender.SendFile();
        EXPECT_EQ(sender.m_nResult, kSendDone);
        EXPECT_FALSE(sender.m_bRemoveFailed);
        EXPECT_EQ(sender.m_vecRecorded, std::vector<std::string>{path});
        EXPECT_TRUE(Exists("recorded.eml"));
        EXPECT_FALSE(Exists("recorded.eml.sent"));
    }
    EXPECT_EQ(server.Mails().size(), 3u);
}

}  // namespace

namespace {

// A send run as a thread, the way the delivery threads run it, for a test to stop. The
// time-out is far beyond every wait of the tests: a cut must not wait for it.
class ThreadedSend : public CSMTPSendThread {
public:
    // Deletes on success like the delivery threads do. The 600 time-out makes sure a stop, not a
    // time-out, is what ends a waiting send.
    explicit ThreadedSend(const std::string& path) : CSMTPSendThread(path.c_str(), true) {
        SetPrinting(false);
        m_strHeloName = "client.test";
        m_nTimeout = 600;
    }
    ~ThreadedSend() override {
        // If Stop reports false and the finished event is not set within 30000 ms, the thread is
        // terminated, so a stuck send cannot outlive the test's server and file.
        if (!Stop() && !m_evFinished.Wait(30000)) Terminate();
    }
    bool WaitFinished(int milliseconds) { return m_evFinished.Wait(static_cast<KVL::DWORD>(milliseconds)); }
};

template <class TCondition>
bool Eventually(TCondition condition) {
    // Polls up to 2000 times, 10 ms apart (about 20 s), then checks once more, so a condition that
    // turns true at the last moment still passes.
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Script up to the client's DATA. Each test adds its own reply to DATA and what follows.
std::vector<Step> UpToData() {
    return {Expect("MAIL"), Reply("250 ok\r\n"), Expect("RCPT"), Reply("250 ok\r\n"), Expect("DATA")};
}

// Once the end of the data has left, the server may take the mail at any moment: a stop
// waits for its answer, whole, and the mail is sent and removed once.
TEST_F(SendThreadTest, StopAfterTheEndOfTheDataWaitsForTheAnswer) {
    struct Case {
        const char* name;
        std::vector<Step> answer;
    } cases[] = {
        {"answer held back", {Hold(), Reply("250 queued\r\n")}},
        {"answer held back halfway", {Reply("250-queued\r\n"), Hold(), Reply("250 as 42\r\n")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> script = Join(Greeting(), Join(UpToData(), {Reply("354 go\r\n"), TakeData()}));
        FakeSmtpServer server({Join(script, c.answer)});
        Route(server.Port());
        ThreadedSend send(WriteMail("held.eml", kMail));
        ASSERT_TRUE(send.Start());
        // Waits until the server has the whole mail and the client is waiting for the final reply,
        // so the stop arrives at the stage being tested.
        EXPECT_TRUE(Eventually([&] { return send.IsAwaitingAnswer() && server.Mails().size() == 1; }));
        // The stop is requested before the reply is released, so the send has to finish reading
        // the held answer rather than leave.
        send.RequestStop();
        server.Release();
        EXPECT_TRUE(send.WaitFinished(30000));
        EXPECT_EQ(send.m_nResult, kSendDone);
        EXPECT_FALSE(Exists("held.eml"));
        // The client does not close the session with QUIT after the answer, as the next check
        // confirms.
        EXPECT_FALSE(server.ClientLeft());
        EXPECT_EQ(server.Mails().size(), 1u);
        // Nor does the stop wait for QUIT.
        EXPECT_EQ(server.AllLines().find("QUIT"), std::string::npos) << server.AllLines();
    }
}

// Before the end of the data has left, the server has no mail: a stop cuts the connection
// at once, whatever the send waits for, and the mail stays for another try. The cut is the
// stop's, not a failure of the host: a mail past its give-up time is not given up for it.
TEST_F(SendThreadTest, StopBeforeTheEndOfTheDataCutsAtOnce) {
    std::string large = "X-Envelope-From: alice@here.test\nX-Envelope-To: bob@there.test\n\n";
    // 100000 lines of 79 bytes, about 7.9 MB, far more than the slow reader takes before the stop.
    for (int i = 0; i < 100000; ++i) large += std::string(78, 'x') + "\n";
    struct Case {
        const char* name;
        std::string mail;
        std::vector<Step> rest;
        const char* flags;  // of the host: "i", no plain-text try follows the cut one
    } cases[] = {
        {"waiting for the answer to DATA", kMail, {Hold()}, ""},
        {"in the middle of the data", large, {Reply("354 go\r\n"), TakeDataSlowly(4096, 50)}, ""},
        {"waiting for the answer to DATA, the host's only try", kMail, {Hold()}, "i"},
        {"in the middle of the data, the host's only try", large, {Reply("354 go\r\n"), TakeDataSlowly(4096, 50)}, "i"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script ends where the case's rest ends: held after DATA, or reading the data slowly
        // in 4096-byte pieces 50 ms apart.
        FakeSmtpServer server({Join(Greeting(), Join(UpToData(), c.rest))}, "", 1);
        SetSmartHosts(">: 127.0.0.1:" + std::to_string(server.Port()) + c.flags + "\n");
        ThreadedSend send(WriteMail("cut.eml", c.mail));
        ASSERT_TRUE(send.Start());
        // kMail is a few hundred bytes and the large mail about 7.9 MB, so the size tells which
        // wait to watch for.
        bool midData = c.mail.size() > 1000000;
        EXPECT_TRUE(Eventually([&] {
            return midData ? server.SlowlyTaken() > 0 : server.AllLines().find("DATA") != std::string::npos;
        }));
        send.RequestStop();
        EXPECT_TRUE(send.WaitFinished(30000));
        // kSendStopped marks the cut as the stop's, not as a host failure. With flag "i" there is
        // no plain-text retry to hide that.
        EXPECT_EQ(send.m_nResult, kSendStopped);
        EXPECT_TRUE(Exists("cut.eml"));
        EXPECT_TRUE(server.Mails().empty());
        // Less than the whole mail reached the server, so the cut came mid-data; in the DATA-wait
        // rows nothing was taken at all.
        EXPECT_LT(server.SlowlyTaken(), c.mail.size());
    }
}

}  // namespace
