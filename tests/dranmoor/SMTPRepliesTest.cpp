// The EHLO and HELP replies, the per-session settings and the queue thread's folders.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dranmoor/QueueThread.h"
#include "dranmoor/SMTPCommands.h"
#include "dranmoor/SMTPSettings.h"

namespace {

// S copies exactly GetLength() bytes, so the replies compare with their full length.
std::string S(const KVL::CString& s) { return std::string(s.GetBuffer(), s.GetLength()); }

KVL::CStringList Methods(const char* text) {
    KVL::CStringList list;
    KVL::SplitString(text, ",", list, true);
    return list;
}

}  // namespace

// The greeting comes first and the keywords follow in the order shown. SIZE carries nMaxSize, and
// the closing line uses "250 " instead of "250-". AUTH lists the methods in a fixed order, NTLM
// first and PLAIN last, whatever order the list had.
TEST(EhloReply, LinesInOrder) {
    KVL::CStringList methods = Methods("PLAIN,LOGIN,CRAM-MD5,CRAM-SHA1,NTLM");
    CEhloOffer offer;
    offer.strGreeting = "mx.example welcome client.example [192.0.2.7]";
    offer.pMethods = &methods;
    offer.nMaxSize = 1048576;
    offer.bStartTLS = true;
    EXPECT_EQ(S(BuildEhloReply(offer)),
              "250-mx.example welcome client.example [192.0.2.7]\r\n"
              "250-8BITMIME\r\n"
              "250-AUTH NTLM CRAM-SHA1 CRAM-MD5 LOGIN PLAIN\r\n"
              "250-AUTH=LOGIN\r\n"
              "250-EHLO\r\n"
              "250-ENHANCEDSTATUSCODES\r\n"
              "250-HELP\r\n"
              "250-SIZE 1048576\r\n"
              "250-STARTTLS\r\n"
              "250-VRFY\r\n"
              "250 server ready\r\n");
}

// With bAuthExternal the CRAM methods are left out. "AUTH=LOGIN" is added only when bCompatibleOE4
// is set and LOGIN is offered. Method names match case-sensitively, so "login" and unknown names
// leave a bare "250-AUTH".
TEST(EhloReply, AuthLineVariants) {
    struct Case {
        const char* methods;
        bool external;
        bool oe4;
        const char* auth;  // the AUTH line(s) of the reply
    } cases[] = {
        {"CRAM-SHA1,CRAM-MD5,LOGIN,PLAIN", true, true, "250-AUTH LOGIN PLAIN\r\n250-AUTH=LOGIN\r\n"},
        {"LOGIN", false, true, "250-AUTH LOGIN\r\n250-AUTH=LOGIN\r\n"},
        {"LOGIN", false, false, "250-AUTH LOGIN\r\n"},
        {"", false, true, "250-AUTH\r\n"},
        {"login,SCRAM", false, true, "250-AUTH\r\n"},
    };
    for (const Case& c : cases) {
        KVL::CStringList methods = Methods(c.methods);
        CEhloOffer offer;
        offer.strGreeting = "x";
        offer.pMethods = &methods;
        offer.bAuthExternal = c.external;
        offer.bCompatibleOE4 = c.oe4;
        std::string reply = S(BuildEhloReply(offer));
        std::string expected = std::string("250-x\r\n250-8BITMIME\r\n") + c.auth + "250-EHLO\r\n";
        EXPECT_EQ(reply.substr(0, expected.size()), expected) << c.methods;
        // With nMaxSize left unset, SIZE has no number, and with bStartTLS unset, STARTTLS is
        // never offered.
        EXPECT_NE(reply.find("250-SIZE\r\n"), std::string::npos);
        EXPECT_EQ(reply.find("STARTTLS"), std::string::npos);
    }
}

// State 0 offers EHLO and HELO, state 1 offers MAIL and also AUTH when bOfferAuth is set, and
// state 2 offers DATA and RCPT. VRFY is listed only with bVerify.
TEST(HelpReply, CommandsByState) {
    struct Case {
        int state;
        bool auth;
        bool verify;
        const char* line;
    } cases[] = {
        {0, true, true, "214-EHLO HELO HELP NOOP QUIT RSET VRFY"},
        {1, true, true, "214-AUTH MAIL HELP NOOP QUIT RSET VRFY"},
        {1, false, true, "214-MAIL HELP NOOP QUIT RSET VRFY"},
        {2, true, false, "214-DATA RCPT HELP NOOP QUIT RSET"},
    };
    for (const Case& c : cases) {
        CHelpView view;
        view.nState = c.state;
        view.bOfferAuth = c.auth;
        view.bVerify = c.verify;
        EXPECT_EQ(S(BuildHelpReply(view)), std::string("214-you may now use one of the following commands:\r\n") +
                                               c.line + "\r\n214 end of help\r\n");
    }
}

TEST(SessionSettings, DefaultsFallbacksAndClamps) {
    KVL::CConfigFile config;
    CSMTPSessionSettings s;
    // An empty config yields the defaults checked below.
    s.Read(config);
    EXPECT_EQ(s.nTimeOut, 90);
    EXPECT_EQ(s.nMaxSize, 1024 * 1024);
    EXPECT_EQ(s.nAuthErrorDelay, 3000);
    EXPECT_EQ(s.nBadRcptDelay, 3000);
    EXPECT_TRUE(s.bTrafficLogging);

    // TimeOut 10 is raised to 60, while MaxSize 0 stays 0. MaxCumuSize is multiplied by 1024, so 2
    // becomes 2048. Error.Delay alone sets both delays.
    config.SetString("TimeOut", "10");
    config.SetString("MaxSize", "0");
    config.SetString("MaxCumuSize", "2");
    config.SetString("Error.Delay", "500");
    config.SetString("ExternalAuth", "1");
    s.Read(config);
    EXPECT_EQ(s.nTimeOut, 60);
    EXPECT_EQ(s.nMaxSize, 0);
    EXPECT_EQ(s.nMaxSizeSum, 2048);
    EXPECT_EQ(s.nAuthErrorDelay, 500);
    EXPECT_EQ(s.nBadRcptDelay, 500);
    EXPECT_TRUE(s.bAuthExternal);

    // TimeOut 5000 is lowered to 1200. LoginDelay replaces the authentication delay that
    // Error.Delay gave. Mail.Size.Max 10 becomes 10240 and takes precedence over the MaxSize 0
    // still set.
    config.SetString("TimeOut", "5000");
    config.SetString("LoginDelay", "7");
    config.SetString("Mail.Size.Max", "10");
    s.Read(config);
    EXPECT_EQ(s.nTimeOut, 1200);
    EXPECT_EQ(s.nAuthErrorDelay, 7);
    EXPECT_EQ(s.nMaxSize, 10240);
}

TEST(QueueThread, FolderOfAStoredFile) {
    KVL::CString queue("/spool/queue"), filter("/spool/filtered");
    // A folder matches only when the path continues past it with a separator, so "/spool/queue2"
    // is not inside "/spool/queue". An unmatched path gives "". The folder comes back exactly as
    // given, trailing slash included.
    EXPECT_EQ(S(CQueueThread::FolderOf("/spool/queue/1.eml", queue, filter)), "/spool/queue");
    EXPECT_EQ(S(CQueueThread::FolderOf("/spool/filtered/1.eml", queue, filter)), "/spool/filtered");
    EXPECT_EQ(S(CQueueThread::FolderOf("/spool/queue2/1.eml", queue, filter)), "");
    EXPECT_EQ(S(CQueueThread::FolderOf("/elsewhere/1.eml", queue, filter)), "");
    EXPECT_EQ(S(CQueueThread::FolderOf("/spool/queue/1.eml", "/spool/queue/", filter)), "/spool/queue/");
}

TEST(QueueThread, StartScanSkipsEmptyFiles) {
    char folder[] = "/tmp/queuescanXXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    std::string dir(folder);
    auto write = [&](const char* name, const char* text) {
        FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
        std::fputs(text, f);
        std::fclose(f);
    };
    write("a.eml", "Subject: a\r\n\r\n");
    write("empty.eml", "");
    write("b.txt", "not a mail");
    KVL::CStringList jobs(true);
    // Only the non-empty ".eml" file is kept, with its full path: the empty ".eml" and the ".txt"
    // file are skipped.
    CQueueThread::ScanFolder(dir.c_str(), jobs);
    ASSERT_EQ(jobs.GetCount(), 1);
    EXPECT_EQ(S(jobs.GetAt(0)), dir + "/a.eml");
    std::system(("rm -rf " + dir).c_str());
}
