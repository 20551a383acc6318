// The remote agent's work lists: new mail before retries, each name in one list only, and
// the pacing of retry rounds between the shortest and the longest retry time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RemoteAgent.h"
#include "kvl/CConfigFile.h"
#include "kvl/CDirectory.h"

namespace {

class RemoteAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/remoteagenttest.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        ASSERT_TRUE(KVL::CDirectory::Create((m_dir + "/out").c_str()));
    }
    void TearDown() override {
        KVL::GetConfig().RemoveAll();
        KVL::CDirectory::Delete(m_dir.c_str());
    }
    void Configure(const std::string& retryLines) {
        std::ofstream(m_dir + "/feltrane.cfg") << "OutgoingDir: " << m_dir << "/out\n" << retryLines;
        ASSERT_TRUE(KVL::GetConfig().Load((m_dir + "/feltrane.cfg").c_str()));
    }
    void Place(const std::string& name, const std::string& bytes = "X-Envelope-To: a@b.test\r\n\r\nx\r\n") {
        std::ofstream(m_dir + "/out/" + name, std::ios::binary) << bytes;
    }
    std::string Take(CRemoteAgent& agent) {
        KVL::CString name;
        return agent.TakeNext(name) ? std::string(name.GetBuffer()) : std::string("-");
    }
    // Places the names and lets a first scan list them, then takes them all, as busy
    // threads would: the names taken, sorted.
    std::vector<std::string> PlaceAndTakeAll(CRemoteAgent& agent, const std::vector<std::string>& names) {
        for (const std::string& name : names) Place(name);
        agent.Scan(1000000);
        std::vector<std::string> taken;
        for (std::size_t i = 0; i < names.size(); ++i) taken.push_back(Take(agent));
        std::sort(taken.begin(), taken.end());
        return taken;
    }

    // Two threads took four names: taken[0] is sent, the others wait for sends to end.
    std::vector<std::string> TakeFourWithTwoThreads(CRemoteAgent& agent) {
        agent.SetThreadCount(2);
        std::vector<std::string> taken = PlaceAndTakeAll(agent, {"x1.eml", "x2.eml", "x3.eml", "x4.eml"});
        EXPECT_EQ(taken.size(), 4u);
        taken.resize(4);
        return taken;
    }

    std::string m_dir;
};

TEST_F(RemoteAgentTest, NewMailBeforeRetriesAndEachNameOnce) {
    Configure("AutoTransRetry: 10\n");
    Place("a.eml");
    Place("empty.eml", "");
    Place("note.txt");
    CRemoteAgent agent;
    const std::int64_t t0 = 1000000;
    EXPECT_EQ(agent.Scan(t0), 1);  // the empty file and other names are not listed
    EXPECT_EQ(Take(agent), "a.eml");
    agent.Defer("a.eml");
    Place("b.eml");
    EXPECT_EQ(agent.Scan(t0 + 60), 1);  // a.eml is deferred, not new again
    EXPECT_EQ(agent.Scan(t0 + 120), 0);
    EXPECT_EQ(Take(agent), "b.eml");
    EXPECT_EQ(Take(agent), "-");  // a.eml waits for the round

    // The round comes after ten minutes; a new file still goes first.
    Place("c.eml");
    std::remove((m_dir + "/out/b.eml").c_str());  // sent
    agent.Done("b.eml");
    EXPECT_EQ(agent.Scan(t0 + 601), 1);
    EXPECT_EQ(Take(agent), "c.eml");
    EXPECT_EQ(Take(agent), "a.eml");
    EXPECT_EQ(Take(agent), "-");
}

TEST_F(RemoteAgentTest, WaitingNewMailPutsRoundsOffUntilTheLongestRetryTime) {
    Configure("AutoTransRetryMin: 10\nAutoTransRetryMax: 60\n");
    Place("a.eml");
    CRemoteAgent agent;
    const std::int64_t t0 = 1000000;
    agent.Scan(t0);
    EXPECT_EQ(Take(agent), "a.eml");
    agent.Defer("a.eml");
    Place("b.eml");
    EXPECT_EQ(agent.Scan(t0 + 60), 1);  // b.eml arrives while every thread is busy
    agent.Scan(t0 + 11 * 60);           // and waits: the round is put off
    EXPECT_EQ(agent.GetDeferredCount(), 1);
    agent.Scan(t0 + 30 * 60);
    EXPECT_EQ(agent.GetDeferredCount(), 1);
    agent.Scan(t0 + 61 * 60);  // longest retry time passed: the round comes anyway
    EXPECT_EQ(agent.GetDeferredCount(), 0);
    EXPECT_EQ(Take(agent), "b.eml");
    EXPECT_EQ(Take(agent), "a.eml");
}

TEST_F(RemoteAgentTest, OneDestinationHoldsAllButOneThreadAndItsMailWaitsInOrder) {
    Configure("AutoTransRetry: 10\n");
    CRemoteAgent agent;
    agent.SetThreadCount(2);
    std::vector<std::string> names{"a1.eml", "a2.eml", "a3.eml", "b1.eml"};
    ASSERT_EQ(PlaceAndTakeAll(agent, names), names);
    const KVL::CString a("a.test"), b("b.test");
    EXPECT_TRUE(agent.BeginSend("a1.eml", a));
    EXPECT_FALSE(agent.BeginSend("a2.eml", a));  // held: the other thread stays free
    EXPECT_FALSE(agent.BeginSend("a3.eml", a));
    EXPECT_TRUE(agent.BeginSend("b1.eml", b));
    EXPECT_EQ(agent.GetHeldCount(), 2);
    EXPECT_EQ(agent.Scan(1000001), 0) << "held names are listed";
    EXPECT_EQ(Take(agent), "-");
    // Each end of a send lets the next held mail of its destination go, behind the mail
    // for others that came meanwhile: a destination that stalls its sends keeps no thread
    // from them.
    Place("c1.eml");
    EXPECT_EQ(agent.Scan(1000002), 1);
    agent.Done("b1.eml");
    agent.EndSend(b);
    agent.Defer("a1.eml");
    agent.EndSend(a);
    EXPECT_EQ(agent.GetHeldCount(), 1);
    EXPECT_EQ(Take(agent), "c1.eml");
    EXPECT_EQ(Take(agent), "a2.eml");
    EXPECT_TRUE(agent.BeginSend("a2.eml", a));
    agent.Done("a2.eml");
    agent.EndSend(a);
    EXPECT_EQ(Take(agent), "a3.eml");
    EXPECT_EQ(agent.GetHeldCount(), 0);
    // A deferred name is not found again by a scan, and is not deferred twice.
    agent.Defer("a1.eml");
    EXPECT_EQ(agent.GetDeferredCount(), 1);
    // With one thread that thread is the destination's share.
    CRemoteAgent single;
    single.SetThreadCount(1);
    EXPECT_TRUE(single.BeginSend("x.eml", a));
}

TEST_F(RemoteAgentTest, DestinationThatTookItsLastMailMayHoldEveryThread) {
    Configure("AutoTransRetry: 10\n");
    CRemoteAgent agent;
    std::vector<std::string> taken = TakeFourWithTwoThreads(agent);
    const KVL::CString relay("exchanger 192.0.2.1:25");
    EXPECT_TRUE(agent.BeginSend(taken[0].c_str(), relay));
    EXPECT_FALSE(agent.BeginSend(taken[1].c_str(), relay));
    EXPECT_FALSE(agent.BeginSend(taken[2].c_str(), relay));
    // It took the mail: everything held for it goes, and no longer waits for a share.
    agent.Done(taken[0].c_str());
    agent.EndSend(relay, true);
    EXPECT_EQ(agent.GetHeldCount(), 0);
    EXPECT_EQ(Take(agent), taken[1]);
    EXPECT_EQ(Take(agent), taken[2]);
    EXPECT_TRUE(agent.BeginSend(taken[1].c_str(), relay));
    EXPECT_TRUE(agent.BeginSend(taken[2].c_str(), relay));
    // One send failed: back to its share.
    agent.Defer(taken[1].c_str());
    agent.EndSend(relay, false);
    EXPECT_FALSE(agent.BeginSend(taken[3].c_str(), relay));
    EXPECT_EQ(agent.GetHeldCount(), 1);
}

TEST_F(RemoteAgentTest, ExchangerNotKnownToTakeMailHasOneSendAtATime) {
    Configure("AutoTransRetry: 10\n");
    CRemoteAgent agent;
    agent.SetThreadCount(3);
    std::vector<std::string> t = PlaceAndTakeAll(agent, {"x1.eml", "x2.eml", "x3.eml", "x4.eml", "x5.eml"});
    const KVL::CString domain("many.test"), exchanger("exchanger 192.0.2.9:25");
    EXPECT_TRUE(agent.BeginSend(t[0].c_str(), domain));
    EXPECT_TRUE(agent.BeginSend(t[1].c_str(), domain)) << "a domain holds all but one thread";
    EXPECT_TRUE(agent.BeginSend(t[0].c_str(), exchanger, true));
    EXPECT_FALSE(agent.BeginSend(t[1].c_str(), exchanger, true)) << "an exchanger never tried: one send";
    // It took the mail: as many sends as threads.
    agent.Done(t[0].c_str());
    agent.EndSend(exchanger, true);
    EXPECT_EQ(Take(agent), t[1]);
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(agent.BeginSend(t[i].c_str(), exchanger, true)) << i;
    EXPECT_FALSE(agent.BeginSend(t[4].c_str(), exchanger, true));
    // A send failed: one again, and the name it lets go is held once more.
    agent.EndSend(exchanger, false);
    EXPECT_EQ(Take(agent), t[4]);
    EXPECT_FALSE(agent.BeginSend(t[4].c_str(), exchanger, true));
    EXPECT_EQ(agent.GetHeldCount(), 1);
}

TEST_F(RemoteAgentTest, NameLetGoThatGoesElsewhereLetsTheNextOneGo) {
    Configure("AutoTransRetry: 10\n");
    CRemoteAgent agent;
    std::vector<std::string> taken = TakeFourWithTwoThreads(agent);
    const KVL::CString stalling("exchanger 192.0.2.1:25");
    EXPECT_TRUE(agent.BeginSend(taken[0].c_str(), stalling));
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(agent.BeginSend(taken[i].c_str(), stalling));
    agent.Defer(taken[0].c_str());
    agent.EndSend(stalling);
    agent.EndTurn(taken[0].c_str());
    EXPECT_EQ(Take(agent), taken[1]);
    EXPECT_EQ(Take(agent), "-");
    // Sent through another exchanger (this one is remembered now): no send to it will let
    // the others go, so its turn does.
    agent.Done(taken[1].c_str());
    agent.EndTurn(taken[1].c_str());
    EXPECT_EQ(Take(agent), taken[2]);
    EXPECT_EQ(Take(agent), "-");
    // One that comes back to it hands on with its send, once.
    EXPECT_TRUE(agent.BeginSend(taken[2].c_str(), stalling));
    agent.Done(taken[2].c_str());
    agent.EndSend(stalling);
    agent.EndTurn(taken[2].c_str());
    EXPECT_EQ(Take(agent), taken[3]);
    EXPECT_EQ(Take(agent), "-");
    EXPECT_EQ(agent.GetHeldCount(), 0);
}

TEST_F(RemoteAgentTest, DestinationStallsUntilTheMarkRunsOut) {
    Configure("AutoTransRetry: 10\n");
    CRemoteAgent agent;
    const std::int64_t t0 = 1000000;
    const KVL::CString domain("slow.test");
    EXPECT_FALSE(agent.IsStalling(domain, t0));
    agent.MarkStalling(domain, t0, t0 + 120);
    agent.MarkStalling(domain, t0 + 10, t0 + 70);  // a shorter mark does not shorten it
    EXPECT_TRUE(agent.IsStalling(domain, t0 + 119));
    EXPECT_FALSE(agent.IsStalling(KVL::CString("other.test"), t0 + 1));
    EXPECT_FALSE(agent.IsStalling(domain, t0 + 120));
}

TEST_F(RemoteAgentTest, MailThatYieldedGoesBehindTheMailWaiting) {
    Configure("AutoTransRetry: 10\n");
    Place("a.eml");
    CRemoteAgent agent;
    agent.Scan(1000000);
    EXPECT_EQ(Take(agent), "a.eml");
    Place("b.eml");
    EXPECT_EQ(agent.Scan(1000001), 1);
    // Its exchanger stalled: b.eml goes first, then a.eml at once, and its walk goes on.
    agent.KeepWalk("a.eml", {"192.0.2.1:25"});
    agent.Requeue("a.eml");
    agent.Requeue("a.eml");  // once
    EXPECT_EQ(agent.Scan(1000002), 0);
    EXPECT_EQ(Take(agent), "b.eml");
    EXPECT_FALSE(agent.IsWalking("b.eml"));
    EXPECT_EQ(Take(agent), "a.eml");
    EXPECT_EQ(Take(agent), "-");
    EXPECT_TRUE(agent.IsWalking("a.eml"));
    EXPECT_EQ(agent.TakeWalk("a.eml"), std::vector<std::string>{"192.0.2.1:25"});
    EXPECT_FALSE(agent.IsWalking("a.eml")) << "taken by the send that goes on";
    EXPECT_TRUE(agent.TakeWalk("a.eml").empty());
    // A mail done or deferred another way keeps no walk.
    agent.KeepWalk("a.eml", {"192.0.2.1:25"});
    agent.Done("a.eml");
    agent.KeepWalk("b.eml", {"192.0.2.1:25"});
    agent.Defer("b.eml");
    EXPECT_FALSE(agent.IsWalking("a.eml") || agent.IsWalking("b.eml"));
}

TEST_F(RemoteAgentTest, MailNotTriedIsDueWhenItsExchangersSpellEnds) {
    Configure("AutoTransRetry: 60\n");
    Place("a.eml");
    Place("b.eml");
    CRemoteAgent agent;
    const std::int64_t t0 = 1000000;
    agent.Scan(t0);
    std::string first = Take(agent), second = Take(agent);  // in the folder's order
    EXPECT_EQ(first + second == "a.emlb.eml" || first + second == "b.emla.eml", true) << first << second;
    agent.Defer("a.eml");                 // tried: waits for the round, an hour away
    agent.DeferUntil("b.eml", t0 + 300);  // not tried: waits for the spell's end
    agent.DeferUntil("b.eml", t0 + 9);    // once
    EXPECT_EQ(agent.GetDeferredCount(), 2);
    agent.Scan(t0 + 299);
    EXPECT_EQ(Take(agent), "-");
    agent.Scan(t0 + 300);
    EXPECT_EQ(Take(agent), "b.eml");
    EXPECT_EQ(Take(agent), "-");
    agent.Scan(t0 + 3601);
    EXPECT_EQ(Take(agent), "a.eml");
    EXPECT_EQ(agent.GetDeferredCount(), 0);
}

TEST_F(RemoteAgentTest, ThreadsStandingByTakeMailForSendsThatWaitedTheGrace) {
    Configure("AutoTransRetry: 10\nAutoTransport.Grace: 10\n");
    CRemoteAgent agent;
    agent.SetThreadCount(2);
    EXPECT_EQ(agent.GetStandbyThreads(90), 18) << "two counted sends stop counting each ten seconds, for 90";
    EXPECT_EQ(agent.GetStandbyThreads(95), 20);
    CSendWatch w[4];
    for (CSendWatch& watch : w) agent.AddWatch(&watch);
    for (const char* name : {"a.eml", "b.eml", "c.eml", "d.eml", "e.eml"}) Place(name);
    agent.Scan(1000000);
    const std::int64_t t0 = 5000000;  // milliseconds
    KVL::CString name;
    EXPECT_EQ(agent.NudgeIdleThreads(t0), 2) << "as many resting threads as may take mail";
    EXPECT_TRUE(agent.TakeNext(name, w[0], t0));
    EXPECT_TRUE(agent.TakeNext(name, w[1], t0));
    EXPECT_EQ(agent.NudgeIdleThreads(t0 + 9999), 0);
    EXPECT_FALSE(agent.TakeNext(name, w[2], t0 + 9999)) << "two sends count, as many as the threads";
    EXPECT_EQ(agent.NudgeIdleThreads(t0 + 10000), 2);
    // One peer answered in time; the other has kept its send waiting the grace: another
    // thread takes the next mail.
    w[1].Replied(t0 + 9000);
    EXPECT_TRUE(agent.TakeNext(name, w[2], t0 + 10000));
    EXPECT_FALSE(agent.TakeNext(name, w[3], t0 + 10000));
    // An answer after the grace does not make the send count again.
    w[0].Replied(t0 + 15000);
    w[1].Finish();
    EXPECT_TRUE(agent.TakeNext(name, w[3], t0 + 15000));
    EXPECT_FALSE(agent.TakeNext(name, w[1], t0 + 15000));
    for (CSendWatch& watch : w) agent.RemoveWatch(&watch);

    // Without a grace every send counts while it lasts, and no thread stands by.
    Configure("AutoTransport.Grace: 0\n");
    CRemoteAgent plain;
    plain.SetThreadCount(2);
    EXPECT_EQ(plain.GetStandbyThreads(90), 0);
}

TEST_F(RemoteAgentTest, TriesKeptWaitingAreCutOnlyWhileMailWaitsForABusyPool) {
    Configure("AutoTransRetry: 10\nAutoTransport.Grace: 10\n");
    CRemoteAgent agent;
    agent.SetThreadCount(2);
    CSendWatch w[4];
    for (CSendWatch& watch : w) agent.AddWatch(&watch);
    for (const char* name : {"a.eml", "b.eml", "c.eml", "d.eml", "e.eml", "f.eml"}) Place(name);
    agent.Scan(1000000);
    const std::int64_t t0 = 5000000;
    KVL::CString name;
    ASSERT_TRUE(agent.TakeNext(name, w[0], t0));
    ASSERT_TRUE(agent.TakeNext(name, w[1], t0 + 1000));
    w[0].BeginTry(true);
    w[1].BeginTry(true);
    ASSERT_TRUE(agent.TakeNext(name, w[2], t0 + 11000));
    w[2].BeginTry(true);
    EXPECT_EQ(agent.CutForWaitingMail(t0 + 11000), 0) << "a thread stands by";
    ASSERT_TRUE(agent.TakeNext(name, w[3], t0 + 11000));
    w[3].BeginTry(true);
    // Every thread busy, two counting, mail waiting: none cut while the count is full.
    EXPECT_EQ(agent.CutForWaitingMail(t0 + 11000), 0);
    // One of the counting sends has now waited the grace too: room for one, and the try
    // waiting longest is cut.
    w[3].Replied(t0 + 12000);
    EXPECT_EQ(agent.CutForWaitingMail(t0 + 21000), 1);
    EXPECT_TRUE(w[0].IsCut());
    EXPECT_FALSE(w[1].IsCut() || w[2].IsCut() || w[3].IsCut());
    EXPECT_EQ(agent.CutForWaitingMail(t0 + 21500), 0) << "the thread cut takes the mail";
    EXPECT_TRUE(w[0].EndTry());
    EXPECT_FALSE(w[0].EndTry()) << "told once";
    w[0].Finish();
    EXPECT_EQ(agent.CutForWaitingMail(t0 + 22000), 0);
    ASSERT_TRUE(agent.TakeNext(name, w[0], t0 + 22000));
    // A try whose data goes, or one that may not be cut (a mail that must walk all its
    // exchangers now), is never cut.
    EXPECT_TRUE(w[1].EnterData());
    EXPECT_TRUE(w[3].EnterData());
    w[0].BeginTry(false);
    w[2].BeginTry(false);
    EXPECT_EQ(agent.CutForWaitingMail(t0 + 60000), 0);
    EXPECT_FALSE(w[0].Cut() || w[1].Cut() || w[2].Cut() || w[3].Cut());
    // Nothing waits: nothing is cut.
    while (agent.TakeNext(name)) {
    }
    w[3].BeginTry(true);
    EXPECT_EQ(agent.CutForWaitingMail(t0 + 60000), 0);
    EXPECT_TRUE(w[3].Cut()) << "it could have been";
    EXPECT_FALSE(w[3].EnterData()) << "and its data does not go";
    for (CSendWatch& watch : w) agent.RemoveWatch(&watch);
}

TEST_F(RemoteAgentTest, SendWhosePeerTookTheGraceForOneAnswerWasKeptWaiting) {
    Configure("AutoTransport.Grace: 10\n");
    CRemoteAgent agent;
    const std::int64_t t0 = 5000000;
    struct Case {
        const char* what;
        std::int64_t asked, replied, end;  // -1: not at all
        bool kept;
    } cases[] = {
        {"answers in time", t0, t0 + 9999, t0 + 9999, false},
        {"the answer to the data held back", t0, t0 + 10000, t0 + 10000, true},
        {"still waiting for its answer", t0, -1, t0 + 10000, true},
        // The time the owner takes to send the mail data is not the peer's.
        {"a long data send answered at once", -1, t0 + 30000, t0 + 30000, false},
    };
    for (const Case& c : cases) {
        CSendWatch watch;
        watch.Begin(t0);
        if (c.asked >= 0) watch.Asked(c.asked);
        if (c.replied >= 0) watch.Replied(c.replied);
        EXPECT_EQ(agent.WasKeptWaiting(watch, c.end), c.kept) << c.what;
    }
    Configure("AutoTransport.Grace: 0\n");
    CRemoteAgent plain;
    CSendWatch watch;
    watch.Begin(t0);
    watch.Asked(t0);
    EXPECT_FALSE(plain.WasKeptWaiting(watch, t0 + 60000)) << "without a grace";
}

TEST(UnreachableHostsTest, RememberedForThePeriodAndToldOncePerSpell) {
    CUnreachableHosts hosts(60);
    const std::int64_t t0 = 1000000;
    EXPECT_FALSE(hosts.IsRemembered("192.0.2.1:25", t0));
    hosts.Remember("192.0.2.1:25", "mx.dead.test", t0);
    hosts.Remember("192.0.2.1:25", "mx.dead.test", t0 + 1);  // a second thread: no second line
    EXPECT_TRUE(hosts.IsRemembered("192.0.2.1:25", t0 + 60));
    EXPECT_FALSE(hosts.IsRemembered("192.0.2.1:26", t0 + 1)) << "another port is another host";
    EXPECT_FALSE(hosts.IsRemembered("192.0.2.1:25", t0 + 62));
    // A walk that takes longer than the period keeps what it passed, and never shortens.
    hosts.Remember("192.0.2.2:25", "mx1.slow.test", t0, 120);
    hosts.Prolong("192.0.2.2:25", t0 + 100);
    hosts.Remember("192.0.2.2:25", "mx1.slow.test", t0 + 10);
    EXPECT_TRUE(hosts.IsRemembered("192.0.2.2:25", t0 + 159));
    EXPECT_FALSE(hosts.IsRemembered("192.0.2.2:25", t0 + 160));
    CUnreachableHosts off(0);
    off.Remember("192.0.2.1:25", "mx.dead.test", t0);
    EXPECT_FALSE(off.IsRemembered("192.0.2.1:25", t0));
}

TEST(UnreachableHostsTest, SuspectedUntilATryProvesIt) {
    CUnreachableHosts hosts(60);
    const std::int64_t t0 = 1000000;
    hosts.Remember("192.0.2.3:25", "mx.cut.test", t0, 0, false);
    EXPECT_TRUE(hosts.IsRemembered("192.0.2.3:25", t0 + 1));
    EXPECT_FALSE(hosts.IsRemembered("192.0.2.3:25", t0 + 1, nullptr, true)) << "only suspected";
    hosts.Remember("192.0.2.3:25", "mx.cut.test", t0 + 2);
    EXPECT_TRUE(hosts.IsRemembered("192.0.2.3:25", t0 + 3, nullptr, true));
    hosts.Remember("192.0.2.3:25", "mx.cut.test", t0 + 4, 0, false);
    EXPECT_TRUE(hosts.IsRemembered("192.0.2.3:25", t0 + 5, nullptr, true)) << "a proof holds for its spell";
    // A spell that ran out comes back suspected when a walk keeps the host it passed.
    hosts.Prolong("192.0.2.3:25", t0 + 100);
    EXPECT_TRUE(hosts.IsRemembered("192.0.2.3:25", t0 + 101));
    EXPECT_FALSE(hosts.IsRemembered("192.0.2.3:25", t0 + 101, nullptr, true));
}

}  // namespace
