// The client end of one connection: reading replies, learning extensions, refusals by
// class, and the CRAM answer.
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "FakeSmtpServer.h"
#include "SmtpTestSupport.h"
#include "common/Digest.h"
#include "common/Encoding.h"

namespace {

class ClientTest : public SmtpTest {
protected:
    void Open(CSMTPClient& client, FakeSmtpServer& server) {
        client.SetPrinting(false);
        client.Create(0, nullptr, false, nullptr, KVL::CProtocolRange(), AF_INET);
        client.SetTimeout(20);
        client.Connect("127.0.0.1", server.Port(), "sink.test");
    }
};

TEST_F(ClientTest, RepliesOfEveryShape) {
    struct Case {
        const char* bytes;
        int code;
        const char* text;
    } cases[] = {
        {"220 hello\r\n", 220, "220 hello\n"},
        {"250-a\r\n250-b\r\n250 c\r\n", 250, "250-a\n250-b\n250 c\n"},
        {"250\r\n", 250, "250\n"},
        {"354 go\n", 354, "354 go\n"},
        {"451-x\r\n451 y\r\n", 451, "451-x\n451 y\n"},
    };
    std::vector<std::vector<Step>> scripts;
    for (const Case& c : cases) scripts.push_back({Reply(c.bytes)});
    FakeSmtpServer server(scripts);
    for (const Case& c : cases) {
        CSMTPClient client;
        Open(client, server);
        EXPECT_EQ(client.ReadReply(), c.code) << c.bytes;
        EXPECT_STREQ(client.m_strReply, c.text);
        std::string transcript, line;
        for (const char* p = c.text; *p; ++p) {
            line += *p;
            if (*p == '\n') transcript += "<<< " + line, line.clear();
        }
        EXPECT_STREQ(client.m_lstTranscript.GetTail(), transcript.c_str());
        client.Close();
    }
}

TEST_F(ClientTest, ConnectionClosedInTheMiddleOfAReply) {
    FakeSmtpServer server({{Reply("250-first\r\n250-sec"), HangUp()}});
    CSMTPClient client;
    Open(client, server);
    try {
        client.ReadReply();
        FAIL() << "no exception";
    } catch (const KVL::CSocketException& e) {
        EXPECT_EQ(e.GetError(), 10053);
    }
}

// What is no reply fails at once as a temporary refusal, whatever comes after it; a reply
// that never ends fails when the time-out runs out, however often a line of it arrives.
TEST_F(ClientTest, BrokenAndEndlessReplies) {
    const char* broken[] = {"\r\n", "250-ok\r\n\r\n", "250-ok\r\n550 no\r\n"};
    std::vector<std::vector<Step>> scripts;
    for (const char* bytes : broken) scripts.push_back({Reply(bytes), Drip("250-more\r\n")});
    scripts.push_back({Drip("250-more\r\n")});
    scripts.push_back({Reply("250-ok\r\n"), Drip("\r\n")});
    FakeSmtpServer server(scripts);
    for (const char* bytes : broken) {
        CSMTPClient client;
        Open(client, server);
        EXPECT_THROW(client.ReadReply(), CSMTPTemporaryException) << bytes;
        EXPECT_STREQ(client.m_lstTranscript.GetTail(), "the server's answer is no SMTP reply\r\n");
        client.Close();
    }
    // A line every 100 ms, the time-out 1 s.
    CSMTPClient client;
    Open(client, server);
    client.SetTimeout(1);
    try {
        client.ReadReply();
        FAIL() << "no exception";
    } catch (const KVL::CSocketException& e) {
        EXPECT_EQ(e.GetError(), 10053);
    }
    client.Close();
    // Blank lines: a protocol error at the first.
    Open(client, server);
    EXPECT_THROW(client.ReadReply(), CSMTPTemporaryException);
    client.Close();
}

// The 220 to STARTTLS is a whole line before the handshake: an LF that comes a moment after
// its CR is taken from the connection first, and anything else there is no reply, never
// the start of the handshake.
TEST_F(ClientTest, StartTLSTakesTheWholeReplyLineFirst) {
    std::string cmd = "sh " TOLVANE_TEST_HELPERS "/make-test-cert.sh " + PathOf("certs") + " localhost >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    FakeSmtpServer server({{Expect("STARTTLS"), Reply("220 go\r"), Pause(200), Reply("\n"), TurnTLSOn(),
                            Expect("EHLO"), Reply("250 sink\r\n")},
                           {Expect("STARTTLS"), Reply("220 go\r"), Pause(200), Reply("250 injected\r\n"), TurnTLSOn()}},
                          "localhost");
    CSMTPClient client;
    Open(client, server);
    client.SetVerifyPeer(false);
    EXPECT_TRUE(client.StartTLS(KVL::CProtocolRange()));
    EXPECT_EQ(client.Hello("me.test"), 1);
    EXPECT_TRUE(server.Mismatches().empty()) << server.Mismatches()[0];
    client.Close();

    Open(client, server);
    EXPECT_THROW(client.StartTLS(KVL::CProtocolRange()), CSMTPTemporaryException);
    EXPECT_STREQ(client.m_lstTranscript.GetTail(), "the server's answer is no SMTP reply\r\n");
    EXPECT_FALSE(client.IsSessionUp());
    client.Close();
}

// A server that takes the mail in below the least rate ends the transfer after a time-out
// period or two, though each wait for room in the connection is shorter than the time-out:
// 600 bytes every 3 s where the pace asks for 256 bytes a second, the time-out 16 s.
TEST_F(ClientTest, MailDataBelowTheLeastRateEnds) {
    std::string mail(64 * 1024, 'x');
    for (std::size_t at = 78; at < mail.size(); at += 80) mail.replace(at, 2, "\r\n");
    mail += ".\r\n";
    FakeSmtpServer server({{Expect("DATA"), Reply("354 go\r\n"), TakeDataSlowly(600, 3000)}}, "", 1);
    CSMTPClient client;
    Open(client, server);
    // Small buffers at both ends, as on a slow link: each wait for room ends after a few takes.
    int size = 1;
    ::setsockopt(client.GetHandle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    client.SetTimeout(16);
    try {
        client.Data(mail.data(), mail.size());
        FAIL() << "no exception";
    } catch (const KVL::CSocketException& e) {
        EXPECT_EQ(e.GetError(), 10053);
    }
    client.Close();
    EXPECT_LT(server.SlowlyTaken(), mail.size() / 2);
}

TEST_F(ClientTest, ExtensionsComeFromEveryLineOfTheEhloReply) {
    FakeSmtpServer server({{Reply("220 x\r\n"), Expect("EHLO me.test"),
                            Reply("250-x\r\n250-SIZE 100\r\n250-8BITMIME\r\n250-STARTTLS\r\n250 AUTH CRAM-MD5 LOGIN\r\n")},
                           {Reply("220 x\r\n"), Expect("EHLO"), Reply("502 no\r\n"), Expect("HELO"), Reply("550 no\r\n")}});
    CSMTPClient client;
    Open(client, server);
    client.ReadReply();
    client.Hello("me.test");
    EXPECT_TRUE(client.m_bESMTP && client.m_bSize && client.m_b8BitMime && client.m_bStartTLS && client.m_bAuth);
    EXPECT_TRUE(client.m_bAuthCramMd5 && client.m_bAuthLogin);
    EXPECT_FALSE(client.m_bAuthPlain || client.m_bAuthCramSha1);
    client.Close();

    // A refused HELO is temporary, even with a 5xx code; a new connection forgets the extensions.
    Open(client, server);
    EXPECT_FALSE(client.m_bStartTLS || client.m_bAuth);
    client.ReadReply();
    EXPECT_THROW(client.Hello("me.test"), CSMTPTemporaryException);
}

TEST_F(ClientTest, CramAnswerAndRefusalClasses) {
    const char* challenge = "<1896.697170952@sink.test>";
    unsigned char digest[16];
    HmacMd5(reinterpret_cast<const unsigned char*>(challenge), 26, reinterpret_cast<const unsigned char*>("tanstaaf"), 8,
            digest);
    std::string answer = Base64Encode((std::string("tim ") + DigestToHex(digest, 16).GetBuffer()).c_str()).GetBuffer();
    FakeSmtpServer server({{Reply("220 x\r\n"), Expect("AUTH CRAM-MD5"),
                            Reply(std::string("334 ") + Base64Encode(challenge).GetBuffer() + "\r\n"), Expect(answer),
                            Reply("235 ok\r\n"), Expect("MAIL From:<a@b.test>"), Reply("452 full\r\n"),
                            Expect("MAIL From:<a@b.test>"), Reply("550 no\r\n")}});
    CSMTPClient client;
    Open(client, server);
    client.ReadReply();
    client.m_bAuth = 1;
    EXPECT_EQ(client.AuthCramMd5("tim", "tanstaaf"), 1);
    EXPECT_TRUE(client.m_bAuthenticated);
    EXPECT_THROW(client.MailFrom("a@b.test", "x@b.test", 0), CSMTPTemporaryException);
    try {
        client.MailFrom("a@b.test", nullptr, 0);
        FAIL() << "no exception";
    } catch (const CSMTPPermanentException& e) {
        // MAIL starts the transcript anew; the exception keeps its own copy.
        EXPECT_EQ(e.m_lstTranscript.GetCount(), 2);
        client.m_lstTranscript.RemoveAll();
        EXPECT_EQ(e.GetLastEntry(), KVL::CString("<<< 550 no\n"));
    }
    EXPECT_TRUE(server.Mismatches().empty()) << server.Mismatches()[0];
    EXPECT_EQ(server.AllLines().find("AUTH="), std::string::npos);  // authenticated: no AUTH=
}

TEST(SMTPExceptions, TextFormKeepsOneEntry) {
    try {
        ThrowSMTPTemporaryException(7, "MX resolution for domain 'x' failed, please retry later");
    } catch (const CSMTPTemporaryException& e) {
        EXPECT_EQ(e.m_lstTranscript.GetCount(), 1);
        EXPECT_STREQ(e.GetFile(), "SMTPSend");
        EXPECT_STREQ(e.GetName(), "CSMTPTemporaryException");
        EXPECT_EQ(e.GetLastEntry(), KVL::CString("MX resolution for domain 'x' failed, please retry later"));
    }
    EXPECT_STREQ(CSMTPClient::XText("a+b=c d\x01"), "a+2bb+3dc+20d+01");
}

}  // namespace
