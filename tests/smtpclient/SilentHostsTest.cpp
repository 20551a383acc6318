// Hosts that hold a send for a whole time-out: which are remembered as silent, how long a
// walk over several of them keeps them remembered, and the three ways a send stops early
// for its owner (a host busy with its share of sends; a stall with other hosts left; a try
// cut short through its watch).
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FakeSmtpServer.h"
#include "SmtpTestSupport.h"
#include "../kvl/WaitUntil.h"
#include "kvl/CTime.h"
#include "smtpclient/UnreachableHosts.h"

namespace {

const char* const kMail =
    "X-Envelope-From: alice@here.test\n"
    "X-Envelope-To: bob@there.test\n"
    "Message-ID: <s1@here.test>\n"
    "Subject: stalls\n"
    "\n"
    "body\n";

const std::vector<Step> kAccepting = {
    Reply("220 sink ESMTP\r\n"), Expect("EHLO"), Reply("250 sink\r\n"), Expect("MAIL"), Reply("250 ok\r\n"),
    Expect("RCPT"), Reply("250 ok\r\n"), Expect("DATA"), Reply("354 go\r\n"), TakeData(), Reply("250 queued\r\n")};

// Longer than the sends' time-out of one second.
const std::vector<Step> kSilent = {Pause(2500)};
const std::vector<Step> kGreetsThenSilent = {Reply("220 stall ESMTP\r\n"), Expect("EHLO"), Pause(2500)};

// The clock the send thread keeps its spells on.
std::int64_t Now() { return KVL::CTime::GetSteadySeconds(); }
std::string Key(const FakeSmtpServer& server) { return "127.0.0.1:" + std::to_string(server.Port()); }

// A send with hooks a test can see and steer, as a delivery agent would.
class OwnedSend : public CSMTPSendThread {
public:
    OwnedSend(const std::string& path, CUnreachableHosts& silent) : CSMTPSendThread(path.c_str(), true) {
        SetPrinting(false);
        m_strHeloName = "client.test";
        m_nTimeout = 1;
        m_pUnreachable = &silent;
    }
    bool m_bYield = false;
    std::string m_strBusy;          // the host BeginHost refuses
    // "+host" and "-host" ("-host delivered") in the order begun and ended
    std::vector<std::string> m_log;

protected:
    bool BeginHost(const std::string& address) override {
        if (address == m_strBusy) return false;
        m_log.push_back("+" + address);
        return true;
    }
    void EndHost(const std::string& address, bool delivered) override {
        m_log.push_back("-" + address + (delivered ? " delivered" : ""));
    }
    bool MayPutOff() override { return m_bYield; }
};

class SilentHostsTest : public SmtpTest {
protected:
    void Route(const std::vector<const FakeSmtpServer*>& servers) {
        std::string hosts;
        for (const FakeSmtpServer* s : servers) hosts += (hosts.empty() ? "" : ",") + std::string("127.0.0.1:") +
                                                          std::to_string(s->Port()) + "i";
        SetSmartHosts(">: " + hosts + "\n");
    }
    CUnreachableHosts m_silent{1};
};

TEST_F(SilentHostsTest, HostThatHeldTheSendForATimeOutIsRemembered) {
    struct Row {
        const char* name;
        std::vector<Step> script;
        bool remembered;
    } rows[] = {
        {"silent before its greeting", kSilent, true},
        {"greets, then silent", kGreetsThenSilent, true},
        {"greets, then drips its EHLO reply", {Reply("220 drip ESMTP\r\n"), Expect("EHLO"), Drip("250-more\r\n")}, true},
        {"greets, then hangs up", {Reply("220 bye ESMTP\r\n"), Expect("EHLO"), HangUp()}, false},
        {"busy greeting", {Reply("421 4.3.2 busy\r\n")}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSmtpServer first({row.script});
        FakeSmtpServer sink({kAccepting});
        Route({&first, &sink});
        CUnreachableHosts silent(1);
        OwnedSend send(WriteMail("m.eml", kMail), silent);
        send.SendFile();
        EXPECT_EQ(send.m_nResult, kSendDone);
        EXPECT_EQ(sink.Mails().size(), 1u);
        EXPECT_EQ(silent.IsRemembered(Key(first), Now()), row.remembered);
        EXPECT_FALSE(send.m_bYielded) << "its owner did not ask for it";
        EXPECT_EQ(send.m_timeStalledUntil != 0, row.remembered) << "a stall marks the mail's destination";
        EXPECT_EQ(send.m_log.back(), "-" + Key(sink) + " delivered");
    }
}

TEST_F(SilentHostsTest, SlowDeliveryMarksTheDestinationButNotTheHost) {
    // Each answer within the time-out, the whole try longer than it.
    FakeSmtpServer slow({{Pause(600), Reply("220 slow ESMTP\r\n"), Expect("EHLO"), Pause(600), Reply("250 slow\r\n"),
                          Expect("MAIL"), Reply("250 ok\r\n"), Expect("RCPT"), Reply("250 ok\r\n"), Expect("DATA"),
                          Reply("354 go\r\n"), TakeData(), Reply("250 queued\r\n")}});
    Route({&slow});
    OwnedSend send(WriteMail("s.eml", kMail), m_silent);
    send.SendFile();
    EXPECT_EQ(send.m_nResult, kSendDone);
    EXPECT_NE(send.m_timeStalledUntil, 0);
    EXPECT_FALSE(m_silent.IsRemembered(Key(slow), Now()));
    EXPECT_EQ(send.m_log.back(), "-" + Key(slow)) << "a slow delivery does not count as taking mail in time";
}

TEST_F(SilentHostsTest, WalkGoingOnKeepsTheHostsItPassedRemembered) {
    // The first host was found silent moments ago, for a spell that ends while the second
    // stalls this send: the walk keeps it remembered, so the next step does not begin
    // again at the first.
    FakeSmtpServer passed({kAccepting});
    FakeSmtpServer stall({kGreetsThenSilent});
    FakeSmtpServer sink({kAccepting});
    Route({&passed, &stall, &sink});
    CUnreachableHosts silent(2);
    silent.Remember(Key(passed), "passed.test", Now());
    OwnedSend walk(WriteMail("w.eml", kMail), silent);
    walk.m_nTimeout = 2;
    walk.SendFile();
    EXPECT_EQ(walk.m_nResult, kSendDone);
    EXPECT_EQ(passed.Connections(), 0);
    std::int64_t now = Now();
    EXPECT_TRUE(silent.IsRemembered(Key(stall), now));
    EXPECT_TRUE(silent.IsRemembered(Key(passed), now));
}

TEST_F(SilentHostsTest, StallWithHostsLeftYieldsWhenItsOwnerAsks) {
    FakeSmtpServer stall({kGreetsThenSilent});
    FakeSmtpServer sink({kAccepting});
    Route({&stall, &sink});
    std::string path = WriteMail("y.eml", kMail);
    OwnedSend first(path, m_silent);
    first.m_bYield = true;
    first.SendFile();
    EXPECT_TRUE(first.m_bYielded);
    EXPECT_EQ(first.m_nResult, kSendSocketError);
    EXPECT_EQ(sink.Connections(), 0) << "the host after the stall is left for the next send";
    EXPECT_EQ(first.m_log, (std::vector<std::string>{"+" + Key(stall), "-" + Key(stall)}));
    EXPECT_TRUE(Exists("y.eml") && Exists("y.eml.err"));

    // The next send goes on behind the stalled host.
    OwnedSend again(path, m_silent);
    again.m_bYield = true;
    again.SendFile();
    EXPECT_FALSE(again.m_bYielded);
    EXPECT_EQ(again.m_nResult, kSendDone);
    EXPECT_EQ(stall.Connections(), 1);
    EXPECT_FALSE(Exists("y.eml"));

    // With no host left there is nothing to yield to: the send fails as before.
    FakeSmtpServer alone({kGreetsThenSilent});
    Route({&alone});
    OwnedSend last(WriteMail("l.eml", kMail), m_silent);
    last.m_bYield = true;
    last.SendFile();
    EXPECT_FALSE(last.m_bYielded);
    EXPECT_EQ(last.m_nResult, kSendSocketError);
}

TEST_F(SilentHostsTest, WalkGivenBackGoesOnBehindWhatItPassedAfterTheirSpellsRanOut) {
    // Other mail went first for longer than the stalled host is remembered: the walk given
    // back still goes on with the host after it, and keeps it remembered meanwhile.
    FakeSmtpServer stall({kGreetsThenSilent, kGreetsThenSilent});
    FakeSmtpServer sink({kAccepting});
    Route({&stall, &sink});
    std::string path = WriteMail("g.eml", kMail);
    OwnedSend first(path, m_silent);
    first.m_bYield = true;
    first.SendFile();
    ASSERT_TRUE(first.m_bYielded);
    EXPECT_EQ(first.m_vecPassed, std::vector<std::string>{Key(stall)});
    ASSERT_TRUE(WaitUntil([&] { return !m_silent.IsRemembered(Key(stall), Now()); }, std::chrono::seconds(30),
                          std::chrono::milliseconds(100)));

    OwnedSend again(path, m_silent);
    again.m_bYield = true;
    again.m_vecPassed = first.m_vecPassed;
    again.SendFile();
    EXPECT_EQ(again.m_nResult, kSendDone);
    EXPECT_EQ(stall.Connections(), 1);
    EXPECT_EQ(sink.Mails().size(), 1u);
    EXPECT_TRUE(again.m_vecPassed.empty()) << "a send takes the walk it was given";
    EXPECT_TRUE(m_silent.IsRemembered(Key(stall), Now()));
}

TEST_F(SilentHostsTest, TryCutShortBeforeItsDataStopsTheSendAndLeavesTheHostSuspected) {
    const std::vector<Step> accepting = {Reply("220 ok ESMTP\r\n"), Expect("EHLO"), Reply("250 ok\r\n"),
                                         Expect("MAIL"), Reply("250 ok\r\n"), Expect("RCPT"), Reply("250 ok\r\n")};
    struct Row {
        const char* name;
        std::vector<Step> script;
        bool mayPutOff;
        std::function<bool(FakeSmtpServer&)> ready;  // when the other thread tries the cut
        bool cut;
    } rows[] = {
        {"silent before its greeting", {Expect("never")}, true, [](FakeSmtpServer& s) { return s.Connections() > 0; },
         true},
        {"greets, then silent", {Reply("220 stall ESMTP\r\n"), Expect("EHLO"), Expect("never")}, true,
         [](FakeSmtpServer& s) { return !s.Lines().empty(); }, true},
        {"silent after RCPT", [&] { auto v = accepting; v.push_back(Expect("never")); return v; }(), true,
         [](FakeSmtpServer& s) { return s.Lines().size() >= 3; }, true},
        {"silent after the data", [&] {
             auto v = accepting;
             v.insert(v.end(), {Expect("DATA"), Reply("354 go\r\n"), TakeData(), Expect("never")});
             return v;
         }(), true, [](FakeSmtpServer& s) { return !s.Mails().empty(); }, false},
        {"a mail that may not be put off", {Reply("220 stall ESMTP\r\n"), Expect("EHLO"), Expect("never")}, false,
         [](FakeSmtpServer& s) { return !s.Lines().empty(); }, false},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSmtpServer first({row.script});
        FakeSmtpServer sink({kAccepting});
        Route({&first, &sink});
        CUnreachableHosts silent(60);
        CSendWatch watch;
        OwnedSend send(WriteMail("c.eml", kMail), silent);
        send.m_bYield = row.mayPutOff;
        send.m_nTimeout = row.cut ? 30 : 2;
        send.SetWatch(&watch);
        watch.Begin(CSendWatch::Now());
        bool cut = false;
        std::thread cutter([&] {
            WaitUntil([&] { return row.ready(first); }, std::chrono::seconds(30), std::chrono::milliseconds(10));
            cut = watch.Cut();
        });
        send.SendFile();
        cutter.join();
        watch.Finish();
        EXPECT_EQ(cut, row.cut);
        EXPECT_EQ(send.m_bCut, row.cut);
        if (row.cut) {
            EXPECT_TRUE(first.Mails().empty());
            // Put off, not failed: no transcript, the host after it left for the next turn.
            EXPECT_TRUE(send.m_bYielded);
            EXPECT_EQ(send.m_nResult, kSendTemporary);
            EXPECT_FALSE(Exists("c.eml.err"));
            EXPECT_EQ(sink.Connections(), 0);
            EXPECT_EQ(send.m_vecPassed, std::vector<std::string>{Key(first)});
            EXPECT_TRUE(silent.IsRemembered(Key(first), Now()));
            EXPECT_FALSE(silent.IsRemembered(Key(first), Now(), nullptr, true)) << "only suspected";
            EXPECT_TRUE(Exists("c.eml"));
        } else {
            // Waited for its answer to the end: a stall, which yields to other mail where it
            // may (the host after it takes the mail at its next turn) or goes on at once.
            EXPECT_EQ(send.m_bYielded, row.mayPutOff);
            EXPECT_EQ(sink.Mails().size(), row.mayPutOff ? 0u : 1u);
            EXPECT_TRUE(silent.IsRemembered(Key(first), Now(), nullptr, true));
        }
        ::unlink(PathOf("c.eml").c_str());
        ::unlink(PathOf("c.eml.err").c_str());
    }
}

TEST_F(SilentHostsTest, HostItsOwnerHoldsBackIsNotTried) {
    FakeSmtpServer busy({kAccepting});
    FakeSmtpServer other({kAccepting});
    Route({&busy, &other});
    OwnedSend send(WriteMail("h.eml", kMail), m_silent);
    send.m_strBusy = Key(busy);
    send.SendFile();
    EXPECT_TRUE(send.m_bHeld);
    EXPECT_FALSE(send.m_bUnreachable);
    EXPECT_EQ(send.m_nResult, kSendTemporary);
    EXPECT_EQ(busy.Connections() + other.Connections(), 0);
    EXPECT_TRUE(send.m_log.empty());
    EXPECT_TRUE(Exists("h.eml"));
    EXPECT_FALSE(Exists("h.eml.err"));
}

}  // namespace
