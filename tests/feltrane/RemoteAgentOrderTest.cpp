// The order of new outgoing mail: mail for destinations that took mail lately before first
// tries, first tries in turn by destination, and a share of the sends for each kind.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RemoteAgent.h"
#include "RemoteAgentLines.h"
#include "common/Message.h"
#include "kvl/CConfigFile.h"
#include "kvl/CDirectory.h"
#include "kvl/CTime.h"

namespace {

using Kind = CNewMailLines::Kind;

TEST(NewMailLinesTest, ChooseKeepsASendForEachKind) {
    struct Case {
        const char* what;
        bool known, first;
        int countingKnown, countingFirst, threads;
        Kind last, expected;
    } cases[] = {
        {"nothing waits", false, false, 0, 0, 2, Kind::none, Kind::none},
        {"only known mail", true, false, 0, 1, 2, Kind::first, Kind::known},
        {"only first tries", false, true, 1, 0, 2, Kind::known, Kind::first},
        {"first tries hold none: theirs", true, true, 0, 0, 2, Kind::known, Kind::first},
        {"first tries hold one: known mail", true, true, 0, 1, 2, Kind::first, Kind::known},
        {"first tries took every send meanwhile", true, true, 0, 5, 8, Kind::first, Kind::known},
        {"known mail holds all but one", true, true, 7, 0, 8, Kind::known, Kind::first},
        {"known mail below its share", true, true, 5, 1, 8, Kind::known, Kind::known},
        {"one thread: known first", true, true, 0, 0, 1, Kind::none, Kind::known},
        {"one thread: then a first try", true, true, 0, 0, 1, Kind::known, Kind::first},
        {"one thread: then known again", true, true, 0, 0, 1, Kind::first, Kind::known},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CNewMailLines::Choose(c.known, c.first, c.countingKnown, c.countingFirst, c.threads, c.last),
                  c.expected)
            << c.what;
    }
}

TEST(NewMailLinesTest, FirstTriesTakeTurnsByDestinationAndMoveUpOnceItTakesMail) {
    CNewMailLines lines;
    for (const char* name : {"a1", "a2", "a3"}) lines.Push(name, "a.test", false);
    lines.Push("b1", "b.test", false);
    lines.Push("c1", "c.test", false);
    lines.Push("k1", "k.test", true);
    EXPECT_EQ(lines.GetCount(), 6u);
    std::vector<std::string> taken;
    while (lines.Waits(Kind::first)) taken.push_back(lines.Take(Kind::first));
    EXPECT_EQ(taken, (std::vector<std::string>{"a1", "b1", "c1", "a2", "a3"}));
    EXPECT_EQ(lines.Take(Kind::known), "k1");
    EXPECT_TRUE(lines.IsEmpty());

    // A destination that took a mail: its first tries go to the end of the known line, and
    // its next first try waits its turn behind those that were there before.
    lines.Push("x1", "x.test", false);
    lines.Push("y1", "y.test", false);
    lines.Push("x2", "x.test", false);
    lines.Push("k2", "k.test", true);
    lines.Promote("x.test");
    lines.Promote("none.test");
    lines.Push("x3", "x.test", false);
    EXPECT_EQ(lines.GetCount(), 5u);
    taken.clear();
    while (lines.Waits(Kind::known)) taken.push_back(lines.Take(Kind::known));
    EXPECT_EQ(taken, (std::vector<std::string>{"k2", "x1", "x2"}));
    EXPECT_EQ(lines.Take(Kind::first), "y1");
    EXPECT_EQ(lines.Take(Kind::first), "x3");
    EXPECT_TRUE(lines.IsEmpty());
}

TEST(RetryLineTest, ADestinationsRetriesLeaveAtOnceAndTheRestKeepOrderAndOverdueCount) {
    CRetryLine line;
    auto destination = [](const char* name) { return name[0] == 'n' ? std::string() : name[0] + std::string(".test"); };
    for (const char* name : {"a1", "b1", "a2", "n1"}) line.Push(name, destination(name));
    line.MarkOverdue();
    for (const char* name : {"a3", "b2"}) line.Push(name, destination(name));
    EXPECT_EQ(line.GetOverdueCount(), 4u);
    EXPECT_EQ(line.TakeAll("a.test"), (std::vector<std::string>{"a1", "a2", "a3"}));
    EXPECT_TRUE(line.TakeAll("a.test").empty());
    EXPECT_TRUE(line.TakeAll("").empty()) << "one without a destination is no destination's";
    EXPECT_EQ(line.GetOverdueCount(), 2u);
    EXPECT_EQ(line.GetCount(), 3u);
    EXPECT_EQ(line.Take(), "b1");
    line.Push("a4", "a.test");
    EXPECT_EQ(line.TakeAll("b.test"), (std::vector<std::string>{"b2"}));
    EXPECT_EQ(line.GetOverdueCount(), 1u);
    EXPECT_EQ(line.Take(), "n1");
    EXPECT_EQ(line.GetOverdueCount(), 0u);
    EXPECT_EQ(line.Take(), "a4");
    EXPECT_TRUE(line.IsEmpty());
    EXPECT_TRUE(line.TakeAll("a.test").empty()) << "taken ones are not taken again";
}

TEST(KnownDestinationsTest, KnownForAWhileUntilForgottenAndBounded) {
    CKnownDestinations known;
    const std::int64_t t0 = 1000000;
    known.Took("a.test", t0);
    EXPECT_TRUE(known.IsKnown("a.test", t0 + CKnownDestinations::kKnownSeconds - 1));
    EXPECT_FALSE(known.IsKnown("a.test", t0 + CKnownDestinations::kKnownSeconds));
    EXPECT_FALSE(known.IsKnown("b.test", t0));
    known.Forget("a.test");
    EXPECT_FALSE(known.IsKnown("a.test", t0));
    // Many destinations: the ones that took mail longest ago make room, the latest stay.
    for (std::size_t i = 0; i <= CKnownDestinations::kMostKept; ++i)
        known.Took("d" + std::to_string(i) + ".test", t0 + static_cast<std::int64_t>(i));
    const std::int64_t end = t0 + static_cast<std::int64_t>(CKnownDestinations::kMostKept);
    EXPECT_FALSE(known.IsKnown("d0.test", end));
    EXPECT_TRUE(known.IsKnown("d" + std::to_string(CKnownDestinations::kMostKept) + ".test", end));
    EXPECT_TRUE(known.IsKnown("d" + std::to_string(CKnownDestinations::kMostKept - 1) + ".test", end));
}

TEST(RemoteAgentOrderTest, DestinationOfAMailIsItsRecipientDomainInLowerCase) {
    struct Case {
        const char* recipients;
        const char* expected;
    } cases[] = {
        {"bob@Example.TEST", "example.test"},
        {"<bob@example.test.>", "example.test"},
        {"bob@one.test, carol@two.test", "one.test"},
        {"bob", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        CMail mail;
        if (*c.recipients != 0) mail.SetRecipients(c.recipients);
        EXPECT_STREQ(CRemoteAgent::DestinationOf(mail).GetBuffer(), c.expected) << c.recipients;
    }
}

class NewMailOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/remoteagentordertest.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        ASSERT_TRUE(KVL::CDirectory::Create((m_dir + "/out").c_str()));
        std::ofstream(m_dir + "/feltrane.cfg") << "OutgoingDir: " << m_dir
                                               << "/out\nAutoTransRetry: 10\nAutoTransport.Grace: 10\n";
        ASSERT_TRUE(KVL::GetConfig().Load((m_dir + "/feltrane.cfg").c_str()));
    }
    void TearDown() override {
        KVL::GetConfig().RemoveAll();
        KVL::CDirectory::Delete(m_dir.c_str());
    }
    void Place(const std::string& name, const std::string& recipient) {
        std::ofstream(m_dir + "/out/" + name, std::ios::binary)
            << "X-Envelope-From: alice@example.test\r\nX-Envelope-To: " << recipient << "\r\n\r\nx\r\n";
    }
    // The next mail's name, "-" when none is to go.
    static std::string Take(CRemoteAgent& agent) {
        KVL::CString name;
        return agent.TakeNext(name) ? std::string(name.GetBuffer()) : std::string("-");
    }
    static std::string Take(CRemoteAgent& agent, CSendWatch& watch, std::int64_t ms) {
        KVL::CString name;
        return agent.TakeNext(name, watch, ms) ? std::string(name.GetBuffer()) : std::string("-");
    }

    std::string m_dir;
};

TEST_F(NewMailOrderTest, MailForADestinationThatTookMailGoesAtTheNextFreeSendWhateverTheLineHolds) {
    CRemoteAgent agent;
    agent.SetThreadCount(2);
    CSendWatch w[4];
    for (CSendWatch& watch : w) agent.AddWatch(&watch);
    // Destinations never tried, queued first; their exchangers will keep each try waiting.
    for (int i = 0; i < 6; ++i) Place("s" + std::to_string(i) + ".eml", "bob@s" + std::to_string(i) + ".test");
    const std::int64_t now = KVL::CTime::GetSteadySeconds();
    const std::int64_t ms = 5000000;
    ASSERT_EQ(agent.Scan(now), 6);
    std::set<std::string> stalling{Take(agent, w[0], ms), Take(agent, w[1], ms)};
    EXPECT_EQ(Take(agent, w[2], ms), "-") << "two sends count";
    w[1].Replied(ms + 5000);

    // A destination took a mail; one never tried has mail queued after it.
    agent.TookMail("working.test", now);
    Place("w1.eml", "carol@Working.TEST.");
    Place("w2.eml", "carol@working.test");
    Place("n1.eml", "dave@new.test");
    ASSERT_EQ(agent.Scan(now + 1), 3);
    EXPECT_EQ(Take(agent, w[2], ms + 9999), "-") << "the count is full";
    // The first try that waited the grace no longer counts: the known mail goes next.
    std::string first = Take(agent, w[2], ms + 10000);
    EXPECT_TRUE(first == "w1.eml" || first == "w2.eml") << first;
    EXPECT_EQ(Take(agent, w[3], ms + 10000), "-");
    w[2].Finish();
    std::string second = Take(agent, w[2], ms + 10100);
    EXPECT_EQ(first + second == "w1.emlw2.eml" || first + second == "w2.emlw1.eml", true) << second;
    w[2].Finish();

    // The new destination takes a mail (on another thread): its waiting first try moves up.
    agent.TookMail("new.test", now + 2);
    EXPECT_EQ(Take(agent, w[2], ms + 10200), "n1.eml");
    w[2].Finish();

    // Known mail keeps coming: the first tries still have one send of their own.
    for (int i = 0; i < 4; ++i) Place("k" + std::to_string(i) + ".eml", "carol@working.test");
    ASSERT_EQ(agent.Scan(now + 3), 4);
    std::string third = Take(agent, w[2], ms + 15000);  // the other first try stopped counting
    EXPECT_EQ(third[0], 's') << third;
    EXPECT_TRUE(stalling.insert(third).second) << "taken twice: " << third;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Take(agent, w[3], ms + 15100 + i)[0], 'k') << i;
        EXPECT_EQ(Take(agent, w[0], ms + 15100 + i), "-") << "a known send and a first try count";
        w[3].Finish();
    }

    // A destination that stalled a send waits among the first tries again, last in turn.
    agent.MarkStalling("working.test", now + 4, now + 240);
    Place("w3.eml", "carol@working.test");
    ASSERT_EQ(agent.Scan(now + 5), 1);
    w[2].Finish();
    std::vector<std::string> rest;
    for (std::string name = Take(agent, w[2], ms + 16000); name != "-"; name = Take(agent, w[2], ms + 16000)) {
        rest.push_back(name);
        w[2].Finish();
    }
    ASSERT_EQ(rest.size(), 4u);
    EXPECT_EQ(rest.back(), "w3.eml");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(stalling.insert(rest[i]).second) << rest[i];
    EXPECT_EQ(stalling.size(), 6u) << "every first try taken once";
    for (CSendWatch& watch : w) agent.RemoveWatch(&watch);
}

TEST_F(NewMailOrderTest, RetryForADestinationThatTookMailGoesWithItsKnownMail) {
    CRemoteAgent agent;
    agent.SetThreadCount(2);
    CSendWatch w[2];
    for (CSendWatch& watch : w) agent.AddWatch(&watch);
    const std::int64_t now = KVL::CTime::GetSteadySeconds();
    const std::int64_t ms = 5000000;
    Place("r.eml", "carol@working.test");
    ASSERT_EQ(agent.Scan(now), 1);
    ASSERT_EQ(Take(agent, w[0], ms), "r.eml");
    agent.Defer("r.eml");  // its exchanger said "later"
    w[0].Finish();
    agent.TookMail("working.test", now);
    Place("s0.eml", "bob@s0.test");
    Place("s1.eml", "bob@s1.test");
    ASSERT_EQ(agent.Scan(now + 1), 2);
    EXPECT_EQ(Take(agent, w[0], ms + 100)[0], 's');
    // At its round it goes before the first tries that wait; one not known waits for them.
    agent.Scan(now + 601);
    EXPECT_EQ(Take(agent, w[1], ms + 200), "r.eml");
    for (CSendWatch& watch : w) agent.RemoveWatch(&watch);
}

TEST_F(NewMailOrderTest, RetriesOfADestinationThatTakesMailAgainGoWithItsKnownMail) {
    CRemoteAgent agent;  // one thread: known mail and first tries take turns
    const std::int64_t t0 = KVL::CTime::GetSteadySeconds();
    auto take = [&agent] { return Take(agent); };
    // Its exchanger said "later" to each (greylisting): retries at the round, not known.
    for (int i = 0; i < 3; ++i) Place("g" + std::to_string(i) + ".eml", "u" + std::to_string(i) + "@grey.test");
    ASSERT_EQ(agent.Scan(t0), 3);
    for (int i = 0; i < 3; ++i) agent.Defer(take().c_str());
    agent.Scan(t0 + 601);
    // First tries keep coming; a new mail for it goes and is taken.
    Place("n.eml", "v@grey.test");
    ASSERT_EQ(agent.Scan(t0 + 602), 1);
    for (int i = 0; i < 6; ++i) Place("s" + std::to_string(i) + ".eml", "dave@s" + std::to_string(i) + ".test");
    ASSERT_EQ(agent.Scan(t0 + 603), 6);
    ASSERT_EQ(take(), "n.eml");
    agent.TookMail("grey.test", t0 + 604);
    std::string order;
    for (int i = 0; i < 6; ++i) order += take()[0];
    EXPECT_EQ(order, "gsgsgs") << "its retries wait behind no first try";
    order.clear();
    for (std::string name = take(); name != "-"; name = take()) order += name[0];
    EXPECT_EQ(order, "sss") << "each retry taken once";
}

TEST_F(NewMailOrderTest, RetriesThatWaitedARoundTakeEveryOtherTurnOfTheFirstTriesWhileNewMailKeepsComing) {
    CRemoteAgent agent;  // one thread: known mail and first tries take turns
    const std::int64_t t0 = KVL::CTime::GetSteadySeconds();
    auto take = [&agent] { return Take(agent); };
    Place("r1.eml", "bob@r1.test");
    Place("r2.eml", "bob@r2.test");
    ASSERT_EQ(agent.Scan(t0), 2);
    for (int i = 0; i < 2; ++i) agent.Defer(take().c_str());  // their exchangers said "later"
    agent.TookMail("k.test", t0);
    for (int i = 0; i < 20; ++i) {
        Place("k" + std::to_string(i) + ".eml", "carol@k.test");
        Place("s" + std::to_string(i) + ".eml", "dave@s" + std::to_string(i) + ".test");
    }
    ASSERT_EQ(agent.Scan(t0 + 1), 40);
    // The round comes at the longest retry time although new mail waits; new mail still
    // goes first until the retries have waited through a whole round.
    agent.Scan(t0 + 601);
    for (int i = 0; i < 4; ++i) EXPECT_NE(take()[0], 'r') << i;
    agent.Scan(t0 + 1202);
    std::string order;
    for (int i = 0; i < 8; ++i) order += take()[0];
    EXPECT_EQ(order, "krkskrks");
}

TEST_F(NewMailOrderTest, AReloadHandsTheOrderOnAndATryItCutCountsAsItsTurn) {
    const std::int64_t now = KVL::CTime::GetSteadySeconds();
    auto old = std::make_unique<CRemoteAgent>();  // one thread
    for (int i = 0; i < 6; ++i) Place("s" + std::to_string(i) + ".eml", "bob@s" + std::to_string(i) + ".test");
    ASSERT_EQ(old->Scan(now), 6);
    std::vector<std::string> tried;
    for (int i = 0; i < 3; ++i) tried.push_back(Take(*old));
    old->Keep(tried[2].c_str());  // sent, but its file could not be removed
    old->MarkStalling("s0.test", now, now + 600);
    old->GetUnreachableHosts().Remember("192.0.2.1:25", "mx.s0.test", now);
    Place("n.eml", "carol@new.test");  // came while the agent was reloaded

    // The reload cut the other two tries; the new agent lists the folder at its first scan.
    CRemoteAgent agent;
    agent.TakeOrderFrom(*old);
    old.reset();
    EXPECT_TRUE(agent.IsStalling("s0.test", now + 1));
    EXPECT_TRUE(agent.GetUnreachableHosts().IsRemembered("192.0.2.1:25", now + 1));
    EXPECT_EQ(agent.Scan(now + 1), 1) << "only the new file is added";
    std::vector<std::string> order;
    for (std::string name = Take(agent); name != "-"; name = Take(agent)) order.push_back(name);
    ASSERT_EQ(order.size(), 6u);
    std::set<std::string> waited(order.begin(), order.begin() + 3);
    for (const std::string& name : tried) EXPECT_EQ(waited.count(name), 0u) << "those that waited go first: " << name;
    std::set<std::string> cut{order[3], order[4]};
    EXPECT_EQ(cut, (std::set<std::string>{tried[0], tried[1]})) << "the cut tries go behind them";
    EXPECT_EQ(order[5], "n.eml");
}

TEST_F(NewMailOrderTest, TheAgentWakesWhenACountedSendReachesTheGraceWhileMailWaits) {
    CRemoteAgent agent;  // AutoTransport.Grace 10
    agent.SetThreadCount(2);
    CSendWatch w[2];
    for (CSendWatch& watch : w) agent.AddWatch(&watch);
    const std::int64_t ms = 5000000;
    EXPECT_EQ(agent.GetRestMilliseconds(ms), 1000u) << "nothing waits";
    for (int i = 0; i < 3; ++i) Place("s" + std::to_string(i) + ".eml", "bob@s" + std::to_string(i) + ".test");
    ASSERT_EQ(agent.Scan(KVL::CTime::GetSteadySeconds()), 3);
    ASSERT_NE(Take(agent, w[0], ms), "-");
    ASSERT_NE(Take(agent, w[1], ms + 9000), "-");
    EXPECT_EQ(agent.GetRestMilliseconds(ms + 9600), 400u) << "the first send stops counting then";
    EXPECT_EQ(agent.GetRestMilliseconds(ms + 10000), 1000u) << "the second one's grace ends in 9 s";
    EXPECT_EQ(agent.GetRestMilliseconds(ms + 18995), 10u) << "no busy turns";
    for (CSendWatch& watch : w) agent.RemoveWatch(&watch);
}

}  // namespace


TEST_F(NewMailOrderTest, AMailWhoseFileLeftIsForgottenAndItsNameIsListedAnew) {
    // However its turn ended (given up with a report, or its parking found the file gone),
    // a mail whose file left the folder is neither handed on by a reload nor in the way of a
    // later file of its name.
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept" : "given up");
        const std::int64_t now = KVL::CTime::GetSteadySeconds();
        auto old = std::make_unique<CRemoteAgent>();
        Place("a.eml", "bob@a.test");
        ASSERT_EQ(old->Scan(now), 1);
        ASSERT_EQ(Take(*old), "a.eml");
        if (kept) old->Keep("a.eml");
        std::remove((m_dir + "/out/a.eml").c_str());
        old->Left("a.eml");
        CRemoteAgent agent;
        agent.TakeOrderFrom(*old);
        old.reset();
        EXPECT_EQ(agent.Scan(now + 1), 0);
        EXPECT_EQ(Take(agent), "-") << "nothing is handed on";
        Place("a.eml", "carol@b.test");
        EXPECT_EQ(agent.Scan(now + 2), 1) << "a later file of the name is new mail";
        EXPECT_EQ(Take(agent), "a.eml");
        std::remove((m_dir + "/out/a.eml").c_str());
    }
}
