// Greylisting: the pass rule, what a session records, ageing, the size bound and the file.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Greylist.h"

namespace {

const std::int64_t kT0 = 1800000000;  // a session start time
const char kClient[] = "192.0.2.5";

std::string Str(const KVL::CString& s) { return std::string(s.GetBuffer(), s.GetLength()); }

std::string Value(CGreylist& list, const char* key) {
    std::string value;
    return list.Lookup(key, value) ? value : "(none)";
}

// One session of a client: the recipients it tries, then the record at its end.
struct Session {
    Session(CGreylist& l, std::int64_t t) : list(l), start(t) {}

    CGreylist& list;
    std::int64_t start;
    CGreylistSettings settings;
    CGreylistRefusals refused;

    bool Rcpt(const char* sender, const char* recipient, const char* client = kClient) {
        return list.Check(client, sender, recipient, start, settings, refused);
    }
    void End(const char* client = kClient) { list.Record(client, refused, start, settings); }
};

class GreylistTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/greylist.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_path = m_dir + "/knownhosts";
    }
    void TearDown() override {
        std::remove(m_path.c_str());
        std::remove((m_path + ".tmp").c_str());
        rmdir(m_dir.c_str());
    }
    std::string File() const {
        std::ifstream in(m_path);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string m_dir, m_path;
};

}  // namespace

TEST_F(GreylistTest, FirstContactWaitsThenPassesWithinTheWindow) {
    CGreylist list;
    Session first{list, kT0};
    EXPECT_FALSE(first.Rcpt("joe@example.com", "ann@local.test"));
    first.End();
    EXPECT_EQ(Value(list, "192.0.2.5,joe@example.com,ann@local.test"), std::to_string(kT0));
    EXPECT_TRUE(list.Save(false, kT0, CGreylistSettings(), m_path.c_str()));
    EXPECT_NE(File().find("192.0.2.5,joe@example.com,ann@local.test: " + std::to_string(kT0)), std::string::npos);

    Session early{list, kT0 + 30};  // before the one-minute delay
    EXPECT_FALSE(early.Rcpt("joe@example.com", "ann@local.test"));
    early.End();
    EXPECT_EQ(Value(list, "192.0.2.5,joe@example.com,ann@local.test"), std::to_string(kT0));

    Session retry{list, kT0 + 120};
    EXPECT_TRUE(retry.Rcpt("joe@example.com", "ann@local.test"));
    EXPECT_FALSE(retry.Rcpt("joe@example.com", "bob@local.test"));  // another recipient is new
    EXPECT_FALSE(retry.Rcpt("", "ann@local.test"));                  // so is another sender
}

TEST_F(GreylistTest, EntriesAgeOutAfterTheMaximum) {
    CGreylist list;
    CGreylistSettings settings;
    list.Set("192.0.2.5,joe@example.com,ann@local.test", std::to_string(kT0).c_str());
    Session late{list, kT0 + 1440 * 60 + 1};
    EXPECT_FALSE(late.Rcpt("joe@example.com", "ann@local.test"));
    late.End();  // the old entry goes; the next session counts as unseen
    EXPECT_EQ(Value(list, "192.0.2.5,joe@example.com,ann@local.test"), "(none)");
    Session next{list, kT0 + 1440 * 60 + 100};
    EXPECT_FALSE(next.Rcpt("joe@example.com", "ann@local.test"));
    next.End();
    EXPECT_EQ(Value(list, "192.0.2.5,joe@example.com,ann@local.test"), std::to_string(kT0 + 1440 * 60 + 100));

    // A passing combination is refreshed to its session start minus the delay.
    list.Set("192.0.2.5,a@x.test,b@local.test", std::to_string(kT0).c_str());
    Session pass{list, kT0 + 600};
    pass.refused.Add("a@x.test", "b@local.test");
    pass.End();
    EXPECT_EQ(Value(list, "192.0.2.5,a@x.test,b@local.test"), std::to_string(kT0 + 540));

    // Saving drops what is older than the maximum, never the fixed entries.
    list.Set("198.51.100.1", "-1");
    list.Set("198.51.100.2", "0");
    EXPECT_TRUE(list.Save(true, kT0 + 1440 * 60 + 601, settings, m_path.c_str()));
    EXPECT_EQ(Value(list, "192.0.2.5,a@x.test,b@local.test"), "(none)");
    EXPECT_EQ(Value(list, "198.51.100.1"), "-1");
    EXPECT_EQ(Value(list, "198.51.100.2"), "0");
    EXPECT_FALSE(list.Save(false, kT0, settings, m_path.c_str()));  // nothing changed since
}

TEST_F(GreylistTest, AddressEntryCoversEverySenderAndRecipient) {
    CGreylist list;
    list.Set("203.0.113.9", "-5");
    Session always{list, kT0};
    EXPECT_TRUE(always.Rcpt("any@example.com", "ann@local.test", "203.0.113.9"));
    EXPECT_TRUE(always.Rcpt("", "bob@local.test", "203.0.113.9"));

    // A timed address entry is refreshed once, whatever the number of recipients.
    list.Set("203.0.113.10", std::to_string(kT0 - 300).c_str());
    Session two{list, kT0};
    EXPECT_TRUE(two.Rcpt("x@example.com", "ann@local.test", "203.0.113.10"));
    two.refused.Add("x@example.com", "one@local.test");
    two.refused.Add("x@example.com", "two@local.test");
    two.End("203.0.113.10");
    EXPECT_EQ(Value(list, "203.0.113.10"), std::to_string(kT0 - 60));
    EXPECT_EQ(list.GetCount(), 2);
}

TEST_F(GreylistTest, EachRefusalIsRecordedWithItsOwnSender) {
    CGreylist list;
    Session s{list, kT0};
    EXPECT_FALSE(s.Rcpt("joe@example.com", "ann@local.test"));
    EXPECT_FALSE(s.Rcpt("joe@example.com", "bob@local.test"));
    EXPECT_FALSE(s.Rcpt("joe@example.com", "bob@local.test"));  // named twice, kept once
    EXPECT_FALSE(s.Rcpt("", "bob@local.test"));                 // a bounce in a later transaction
    EXPECT_FALSE(s.Rcpt("amy@example.com", "ann@local.test"));
    EXPECT_EQ(s.refused.GetCount(), 4u);
    s.End();
    for (const char* key : {"192.0.2.5,joe@example.com,ann@local.test", "192.0.2.5,joe@example.com,bob@local.test",
                            "192.0.2.5,null,bob@local.test", "192.0.2.5,amy@example.com,ann@local.test"})
        EXPECT_EQ(Value(list, key), std::to_string(kT0)) << key;
    EXPECT_EQ(list.GetCount(), 4);

    // The retry of the same transactions passes for each of them.
    Session retry{list, kT0 + 120};
    EXPECT_TRUE(retry.Rcpt("joe@example.com", "ann@local.test"));
    EXPECT_TRUE(retry.Rcpt("joe@example.com", "bob@local.test"));
    EXPECT_TRUE(retry.Rcpt("", "bob@local.test"));
    EXPECT_TRUE(retry.Rcpt("amy@example.com", "ann@local.test"));
}

TEST_F(GreylistTest, SessionRecordsABoundedNumberOfRefusals) {
    CGreylist list;
    Session s{list, kT0};
    const int count = static_cast<int>(CGreylistRefusals::kMaxEntries) + 50;
    for (int i = 0; i < count; ++i)
        EXPECT_FALSE(s.Rcpt("joe@example.com", ("r" + std::to_string(i) + "@local.test").c_str()));
    // Refused all the same past the bound, but not kept; one already kept still is.
    EXPECT_FALSE(s.Rcpt("joe@example.com", "r0@local.test"));
    EXPECT_EQ(s.refused.GetCount(), CGreylistRefusals::kMaxEntries);
    EXPECT_FALSE(s.refused.Add("joe@example.com", "new@local.test"));
    EXPECT_TRUE(s.refused.Add("joe@example.com", "r0@local.test"));
    s.End();
    EXPECT_EQ(list.GetCount(), static_cast<int>(CGreylistRefusals::kMaxEntries));
    EXPECT_EQ(Value(list, "192.0.2.5,joe@example.com,r0@local.test"), std::to_string(kT0));
    EXPECT_EQ(Value(list, ("192.0.2.5,joe@example.com,r" + std::to_string(count - 1) + "@local.test").c_str()),
              "(none)");
}

TEST_F(GreylistTest, ChangesAreWrittenAtABoundedRateAndAlwaysWhenForced) {
    CGreylist list;
    CGreylistSettings settings;
    settings.nMaxEntries = 5;
    auto session = [&](std::int64_t t, int n, const char* client = kClient) {
        Session s{list, t};
        for (int i = 0; i < n; ++i)
            s.Rcpt("joe@example.com", ("r" + std::to_string(t) + "-" + std::to_string(i)).c_str(), client);
        s.End(client);
    };
    session(kT0, 1);
    EXPECT_TRUE(list.Save(false, kT0, settings, m_path.c_str()));
    session(kT0 + 1, 1);
    EXPECT_FALSE(list.Save(false, kT0 + 1, settings, m_path.c_str()));  // written a moment ago
    EXPECT_EQ(File().find(std::to_string(kT0 + 1)), std::string::npos);
    // Between writes the table still keeps its bound.
    session(kT0 + 2, 6);
    EXPECT_FALSE(list.Save(false, kT0 + 2, settings, m_path.c_str()));
    EXPECT_EQ(list.GetCount(), 5);
    EXPECT_TRUE(list.Save(false, kT0 + CGreylist::kSaveInterval, settings, m_path.c_str()));
    EXPECT_NE(File().find(std::to_string(kT0 + 2)), std::string::npos);
    // A stop writes what changed at once (a client of its own, as the table is full).
    session(kT0 + CGreylist::kSaveInterval + 1, 1, "198.51.100.9");
    EXPECT_TRUE(list.Save(true, kT0 + CGreylist::kSaveInterval + 1, settings, m_path.c_str()));
    EXPECT_NE(File().find(std::to_string(kT0 + CGreylist::kSaveInterval + 1)), std::string::npos);
}

TEST_F(GreylistTest, TableKeepsItsBoundAndItsKeysThroughTheFile) {
    CGreylist list;
    CGreylistSettings bounded;
    bounded.nMaxEntries = 5;
    for (int i = 0; i < 8; ++i) {
        Session s{list, kT0 + i};
        std::string rcpt = "r" + std::to_string(i) + "@local.test";
        s.Rcpt("joe@example.com", rcpt.c_str(), "2001:db8::1");
        s.End("2001:db8::1");
    }
    list.Set("2001:db8::2", "-1");
    EXPECT_TRUE(list.Save(false, kT0 + 10, bounded, m_path.c_str()));
    EXPECT_EQ(list.GetCount(), 5);
    // The client's latest went, as if they had come past the bound.
    EXPECT_EQ(Value(list, "2001:db8::1,joe@example.com,r3@local.test"), std::to_string(kT0 + 3));
    EXPECT_EQ(Value(list, "2001:db8::1,joe@example.com,r4@local.test"), "(none)");
    EXPECT_EQ(Value(list, "2001:db8::2"), "-1");

    // Keys holding ':' come back as the same keys.
    CGreylist again;
    EXPECT_TRUE(again.Load(m_path.c_str()));
    EXPECT_EQ(again.GetCount(), 5);
    EXPECT_EQ(Value(again, "2001:db8::1,joe@example.com,r3@local.test"), std::to_string(kT0 + 3));
    EXPECT_EQ(Value(again, "2001:db8::2"), "-1");
}

TEST_F(GreylistTest, PassingTripleIsRefreshedAndMarkedSoItOutlivesItsFirstSighting) {
    CGreylist list;
    CGreylistSettings settings;
    const std::int64_t day = 1440 * 60;
    const char key[] = "192.0.2.5,joe@example.com,ann@local.test";
    Session first{list, kT0};
    EXPECT_FALSE(first.Rcpt("joe@example.com", "ann@local.test"));
    first.End();
    EXPECT_TRUE(Session(list, kT0 + 120).Rcpt("joe@example.com", "ann@local.test"));
    EXPECT_EQ(Value(list, key), std::to_string(kT0 + 60) + " passed");
    // Mail through the day keeps it past a day after its first sighting; it is kept a day
    // after its last pass.
    EXPECT_TRUE(Session(list, kT0 + day - 100).Rcpt("joe@example.com", "ann@local.test"));
    EXPECT_TRUE(Session(list, kT0 + day + 100).Rcpt("joe@example.com", "ann@local.test"));
    EXPECT_EQ(Value(list, key), std::to_string(kT0 + day + 40) + " passed");
    EXPECT_TRUE(list.Save(true, kT0 + 2 * day + 40, settings, m_path.c_str()));
    EXPECT_NE(File().find(std::string(key) + ": " + std::to_string(kT0 + day + 40) + " passed\n"), std::string::npos);
    list.Set("198.51.100.1", "-1");  // a change, so the save below writes
    EXPECT_TRUE(list.Save(true, kT0 + 2 * day + 100, settings, m_path.c_str()));
    EXPECT_EQ(Value(list, key), std::to_string(kT0 + day + 40) + " passed");
    list.Set("198.51.100.1", "-2");
    EXPECT_TRUE(list.Save(true, kT0 + 2 * day + 101, settings, m_path.c_str()));
    EXPECT_EQ(Value(list, key), "(none)");
}

// A triple that passed keeps passing for every session, whatever time its last pass wrote:
// a session opened before another one's pass, a longer delay set since, a clock set back.
// Its time only moves forward.
TEST_F(GreylistTest, PassedTripleKeepsPassingForEverySession) {
    const char key[] = "192.0.2.5,joe@example.com,ann@local.test";
    struct Case {
        const char* what;
        std::int64_t start;  // of the later session, by its clock
        int delayMinutes;    // by then
    } const cases[] = {
        {"a session opened before the last pass", kT0 + 200, 1},
        {"a longer delay set since", kT0 + 400, 60},
        {"the clock set back ten minutes", kT0 + 300 - 600, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CGreylist list;
        Session first{list, kT0};
        first.Rcpt("joe@example.com", "ann@local.test");
        first.End();
        ASSERT_TRUE(Session(list, kT0 + 300).Rcpt("joe@example.com", "ann@local.test"));
        ASSERT_EQ(Value(list, key), std::to_string(kT0 + 240) + " passed");
        Session later{list, c.start};
        later.settings.nDelayMinutes = c.delayMinutes;
        EXPECT_TRUE(later.Rcpt("joe@example.com", "ann@local.test"));
        later.End();
        EXPECT_EQ(Value(list, key), std::to_string(kT0 + 240) + " passed");
    }
}

// A triple first seen by a clock later set back waits its delay from the retry, not until the
// clock gets back to its first sighting.
TEST_F(GreylistTest, PendingTripleOfAClockSetBackWaitsItsDelayFromNow) {
    const char key[] = "192.0.2.5,joe@example.com,ann@local.test";
    CGreylist list;
    Session first{list, kT0};
    EXPECT_FALSE(first.Rcpt("joe@example.com", "ann@local.test"));
    first.End();
    const std::int64_t back = kT0 - 3600;
    Session retry{list, back};
    EXPECT_FALSE(retry.Rcpt("joe@example.com", "ann@local.test"));
    retry.End();
    EXPECT_EQ(Value(list, key), std::to_string(back));
    EXPECT_FALSE(Session(list, back + 30).Rcpt("joe@example.com", "ann@local.test"));
    EXPECT_TRUE(Session(list, back + 120).Rcpt("joe@example.com", "ann@local.test"));
}

// However long the delay, a triple that passed is forgotten Greylisting.Max after its last
// pass, not before.
TEST_F(GreylistTest, PassedTripleLivesTheMaximumAfterItsLastPass) {
    const char key[] = "192.0.2.5,joe@example.com,ann@local.test";
    CGreylistSettings settings;
    settings.nDelayMinutes = 60;
    settings.nMaxMinutes = 90;
    auto rcpt = [&](CGreylist& list, std::int64_t start) {
        Session s{list, start};
        s.settings = settings;
        bool passed = s.Rcpt("joe@example.com", "ann@local.test");
        s.End();
        return passed;
    };
    CGreylist list;
    EXPECT_FALSE(rcpt(list, kT0));
    const std::int64_t pass = kT0 + 3600;
    EXPECT_TRUE(rcpt(list, pass));
    EXPECT_TRUE(list.Save(true, pass + 89 * 60, settings, m_path.c_str()));
    EXPECT_EQ(Value(list, key), std::to_string(pass - 3600) + " passed");
    EXPECT_TRUE(rcpt(list, pass + 89 * 60));
    // Forgotten by the save once more than the maximum passed since the last pass.
    list.Set("198.51.100.1", "-1");
    EXPECT_TRUE(list.Save(true, pass + 89 * 60 + 90 * 60 + 1, settings, m_path.c_str()));
    EXPECT_EQ(Value(list, key), "(none)");
}

// Times at the ends of the number range, read from a file: no arithmetic on them overflows.
TEST_F(GreylistTest, ExtremeTimesAreJudgedWithoutOverflow) {
    struct Case {
        const char* value;
        bool passes;
    } const cases[] = {
        {"9223372036854775807", false},
        {"99999999999999999999 passed", true},  // a pass stamped by a clock far ahead
        {"-9223372036854775808", true},
        {"-99999999999999999999", true},
    };
    CGreylist list;
    for (const Case& c : cases) {
        list.Set("192.0.2.5,joe@example.com,ann@local.test", c.value);
        Session s{list, kT0};
        EXPECT_EQ(s.Rcpt("joe@example.com", "ann@local.test"), c.passes) << c.value;
        s.End();
        EXPECT_TRUE(list.Save(true, kT0, CGreylistSettings(), m_path.c_str()));
    }
}

// A flood of new triples past the table's bound, from one client or spread over its network:
// the triples of other clients stay, also through a restart; so do the flooding client's own
// passed triple unless the flood passed too, and its pending one where the flood came from
// that address alone (IPv6: its /64).
TEST_F(GreylistTest, FloodPastTheBoundLeavesOtherClientsTriples) {
    auto text = [](const char* format, int i) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, format, i);
        return std::string(buffer);
    };
    struct Case {
        const char* what;
        const char* clientFormat;  // of the i-th triple of the flood
        int clientModulo;
        std::vector<std::string> others;
        bool retried;  // the flood's triples passed: the client retries like a real server
        bool ownPassedKept, ownPendingKept;  // the flooding client's own triples stay
    };
    const Case cases[] = {
        {"one IPv4 address", "192.0.2.66", 1, {"192.0.2.67", "198.51.100.1", "2001:db8::1"}, false, true, true},
        {"one IPv4 address that retries", "192.0.2.66", 1, {"192.0.2.67", "198.51.100.1"}, true, false, false},
        {"an IPv4 /24", "192.0.2.%d", 256, {"192.0.3.1", "198.51.100.1"}, false, true, false},
        {"an IPv6 /64", "2001:db8:1:2::%x", 65536, {"2001:db8:1:3::1", "2001:db8:2::1", "192.0.2.1"}, false, true,
         true},
        {"an IPv6 /48", "2001:db8:1:%x::1", 65536, {"2001:db8:2::1", "2001:db8::1"}, false, true, false},
    };
    const int floodSize = 300;
    CGreylistSettings bounded;
    bounded.nMaxEntries = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CGreylist list;
        const std::string own = text(c.clientFormat, 0);
        Session p{list, kT0};
        p.Rcpt("p@example.com", "ann@local.test", own.c_str());
        p.End(own.c_str());
        ASSERT_TRUE(Session(list, kT0 + 120).Rcpt("p@example.com", "ann@local.test", own.c_str()));
        Session t{list, kT0 + 120};
        t.Rcpt("t@example.com", "ann@local.test", own.c_str());
        t.End(own.c_str());
        for (const std::string& other : c.others) {
            Session o{list, kT0 + 120};
            o.Rcpt("o@example.com", "ann@local.test", other.c_str());
            o.End(other.c_str());
        }
        auto flood = [&](CGreylist& table, std::int64_t start, const char* tag) {
            for (int i = 0; i < floodSize; ++i) {
                std::string client = text(c.clientFormat, i % c.clientModulo);
                std::string rcpt = tag + std::to_string(i) + "@local.test";
                Session s{table, start};
                EXPECT_FALSE(s.Rcpt("f@example.com", rcpt.c_str(), client.c_str()));
                s.End(client.c_str());
                if (c.retried) {
                    EXPECT_TRUE(Session(table, start + 60).Rcpt("f@example.com", rcpt.c_str(), client.c_str()));
                }
            }
            table.Save(true, start + 60, bounded, m_path.c_str());
            EXPECT_EQ(table.GetCount(), bounded.nMaxEntries);
        };
        auto passes = [&](CGreylist& table, std::int64_t when) {
            if (c.ownPassedKept) {
                EXPECT_TRUE(Session(table, when).Rcpt("p@example.com", "ann@local.test", own.c_str()));
            }
            if (c.ownPendingKept) {
                EXPECT_TRUE(Session(table, when).Rcpt("t@example.com", "ann@local.test", own.c_str()));
            }
            for (const std::string& other : c.others)
                EXPECT_TRUE(Session(table, when).Rcpt("o@example.com", "ann@local.test", other.c_str())) << other;
        };
        flood(list, kT0 + 200, "f");
        passes(list, kT0 + 300);
        // The marks of the passed triples come back from the file.
        CGreylist again;
        ASSERT_TRUE(again.Load(m_path.c_str()));
        flood(again, kT0 + 400, "g");
        passes(again, kT0 + 500);
    }
}

TEST_F(GreylistTest, TableNeverLoadedKeepsTheFileEntriesWhenSaved) {
    {
        std::ofstream out(m_path);
        out << "# written by hand\n203.0.113.9: -1\n";
    }
    CGreylist list;  // greylisting was off when the server started
    Session s{list, kT0};
    EXPECT_FALSE(s.Rcpt("joe@example.com", "ann@local.test"));
    s.End();
    EXPECT_TRUE(list.Save(false, kT0, CGreylistSettings(), m_path.c_str()));
    std::string file = File();
    EXPECT_NE(file.find("# written by hand"), std::string::npos);
    EXPECT_NE(file.find("203.0.113.9: -1"), std::string::npos);
    EXPECT_NE(file.find("192.0.2.5,joe@example.com,ann@local.test: " + std::to_string(kT0)), std::string::npos);
}

// Past the length bound, and at any length when the address holds the file's comment mark,
// which would cut its line short when read back.
TEST_F(GreylistTest, LongAddressesAreKeptByAFixedSizeFormThatStillPasses) {
    const std::string at = "@remote.example";
    auto address = [&](std::size_t length, char fill) { return std::string(length - at.size(), fill) + at; };
    struct Case {
        std::string sender, recipient;
        bool keptAsIs;
    };
    const Case cases[] = {
        {address(kMaxKeyAddress, 's'), address(kMaxKeyAddress, 'r'), true},
        {address(kMaxKeyAddress + 1, 's'), "ann@local.test", false},
        {"joe@example.com", address(kMaxKeyAddress + 1, 'r'), false},
        {address(4000, 's'), address(4000, 'r'), false},
        {"j#oe@example.com", "ann@local.test", false},
        {"joe@example.com", "a#nn@local.test", false},
    };
    CGreylist list;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sender.size()) + " " + std::to_string(c.recipient.size()));
        Session first{list, kT0};
        EXPECT_FALSE(first.Rcpt(c.sender.c_str(), c.recipient.c_str()));
        ASSERT_EQ(first.refused.GetCount(), 1u);
        const CGreylistRefusals::Entry& entry = *first.refused.GetEntries()[0];
        EXPECT_LE(first.refused.GetSender(entry).size(), kMaxKeyAddress);
        EXPECT_LE(entry.strRecipient.size(), kMaxKeyAddress);
        first.End();
        std::string plain = std::string(kClient) + "," + c.sender + "," + c.recipient;
        std::string key = Str(MakeGreylistKey(kClient, c.sender.c_str(), c.recipient.c_str()));
        EXPECT_EQ(key == plain, c.keptAsIs);
        EXPECT_LE(key.size(), std::strlen(kClient) + 2 + 2 * kMaxKeyAddress);
        EXPECT_EQ(Value(list, key.c_str()), std::to_string(kT0));
        // An address that differs in one byte is another combination.
        std::string other = c.recipient;
        other[0] = 'x';
        EXPECT_FALSE(Session(list, kT0 + 120).Rcpt(c.sender.c_str(), other.c_str()));
    }
    EXPECT_TRUE(list.Save(true, kT0, CGreylistSettings(), m_path.c_str()));
    std::string file = File();
    // Neither sender longer than the bound is in the file (the one at the bound is).
    EXPECT_EQ(file.find(std::string(kMaxKeyAddress + 1 - at.size(), 's')), std::string::npos);
    EXPECT_NE(file.find(std::string(kMaxKeyAddress - at.size(), 's')), std::string::npos);
    std::istringstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 2 * kMaxKeyAddress + 40) << line;
        EXPECT_EQ(line.find('#'), std::string::npos) << line;
    }

    // The retry after the delay passes, in this run and after a restart.
    CGreylist again;
    ASSERT_TRUE(again.Load(m_path.c_str()));
    for (CGreylist* table : {&list, &again})
        for (const Case& c : cases) EXPECT_TRUE(Session(*table, kT0 + 120).Rcpt(c.sender.c_str(), c.recipient.c_str()));
}

TEST_F(GreylistTest, FileWithLongAddressesReadsIntoTheFixedSizeForm) {
    const std::string sender(4000, 's');
    const std::string shortLine = "192.0.2.5,joe@example.com,ann@local.test: " + std::to_string(kT0) + "\t# by hand";
    {
        std::ofstream out(m_path);
        out << "# greylisting table\n"
            << shortLine << "\n"
            << "192.0.2.5," << sender << "@x.test,ann@local.test: " << kT0 << "\n"
            << "\"2001:db8::1," << sender << "@x.test,ann@local.test\": " << kT0 << "\n"
            // Damaged: a line longer than any written is passed over, not held.
            << "192.0.2.9," << std::string(1u << 20, 'd') << "@x.test,ann@local.test: " << kT0 << "\n";
    }
    CGreylist list;
    ASSERT_TRUE(list.Load(m_path.c_str()));
    EXPECT_EQ(list.GetCount(), 3);
    std::string from = sender + "@x.test";
    for (const char* client : {kClient, "2001:db8::1"})
        EXPECT_TRUE(Session(list, kT0 + 120).Rcpt(from.c_str(), "ann@local.test", client)) << client;
    EXPECT_TRUE(Session(list, kT0 + 120).Rcpt("joe@example.com", "ann@local.test"));

    // Written again without the long text; the other lines where they were, each with the
    // time and mark of its pass.
    EXPECT_TRUE(list.Save(true, kT0 + 120, CGreylistSettings(), m_path.c_str()));
    std::string file = File();
    std::string passed = ": " + std::to_string(kT0 + 60) + " passed";
    EXPECT_EQ(file.find(sender), std::string::npos);
    EXPECT_EQ(file.rfind("# greylisting table\n192.0.2.5,joe@example.com,ann@local.test" + passed + "\t# by hand\n", 0),
              0u)
        << file;
    EXPECT_NE(file.find(Str(MakeGreylistKey(kClient, from.c_str(), "ann@local.test")) + passed), std::string::npos);
}
