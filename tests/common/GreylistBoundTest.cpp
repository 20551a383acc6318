// The greylisting table under a flood: it stays within its bound whatever the pace of the
// upkeep, while sessions and saves run at once, and a file far over the bound is read within it.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/Greylist.h"

namespace {

const std::int64_t kT0 = 1800000000;
const char kFlooder[] = "192.0.2.66";

class GreylistBoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/greylist-bound.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_path = m_dir + "/knownhosts";
        m_settings.nMaxEntries = 400;
    }
    void TearDown() override {
        std::remove(m_path.c_str());
        std::remove((m_path + ".tmp").c_str());
        rmdir(m_dir.c_str());
    }
    std::vector<std::string> Lines() const {
        std::ifstream in(m_path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // One session naming recipients; true when each passed.
    bool Session(CGreylist& list, const char* client, std::int64_t start, const char* sender,
                 const std::vector<std::string>& recipients) {
        CGreylistRefusals refused;
        bool passed = true;
        for (const std::string& rcpt : recipients)
            passed = list.Check(client, sender, rcpt.c_str(), start, m_settings, refused) && passed;
        list.Record(client, refused, start, m_settings);
        return passed;
    }
    std::size_t Bound() const { return static_cast<std::size_t>(m_settings.nMaxEntries); }

    std::string m_dir, m_path;
    CGreylistSettings m_settings;
};

}  // namespace

// One client names ten times as many new triples as the table holds, over eight sessions at
// once, with no upkeep meanwhile or with saves written all the while: every session finds the
// table within its bound and margin, and so does every file written; the client's passed and
// pending triples and another client's pending one survive.
TEST_F(GreylistBoundTest, FloodFromManySessionsStaysWithinTheBound) {
    const int kThreads = 8, kSessions = 5, kPerSession = 100;
    ASSERT_EQ(static_cast<std::size_t>(kThreads * kSessions * kPerSession), 10 * Bound());
    for (bool saving : {false, true}) {
        SCOPED_TRACE(saving ? "saves written meanwhile" : "no upkeep meanwhile");
        std::remove(m_path.c_str());
        CGreylist list;
        Session(list, kFlooder, kT0, "p@example.com", {"ann@local.test"});
        ASSERT_TRUE(Session(list, kFlooder, kT0 + 120, "p@example.com", {"ann@local.test"}));
        Session(list, kFlooder, kT0 + 120, "t@example.com", {"ann@local.test"});
        Session(list, "192.0.2.67", kT0 + 120, "o@example.com", {"ann@local.test"});
        Session(list, "198.51.100.1", kT0 + 120, "o@example.com", {"ann@local.test"});

        const std::size_t most = Bound() + CGreylist::Margin(m_settings.nMaxEntries);
        std::atomic<std::size_t> largest{0};
        std::atomic<int> running{kThreads};
        std::vector<std::thread> floods;
        for (int t = 0; t < kThreads; ++t) {
            floods.emplace_back([&, t] {
                for (int s = 0; s < kSessions; ++s) {
                    std::vector<std::string> recipients;
                    for (int i = 0; i < kPerSession; ++i)
                        recipients.push_back("f" + std::to_string(t) + "-" + std::to_string(s) + "-" +
                                             std::to_string(i) + "@local.test");
                    Session(list, kFlooder, kT0 + 200, "f@example.com", recipients);
                    std::size_t count = static_cast<std::size_t>(list.GetCount());
                    for (std::size_t seen = largest; count > seen && !largest.compare_exchange_weak(seen, count);) {
                    }
                }
                --running;
            });
        }
        std::size_t longestFile = 0;
        while (saving && running > 0) {
            if (!list.Save(true, kT0 + 200, m_settings, m_path.c_str())) {
                ADD_FAILURE() << "not saved";
                break;
            }
            longestFile = std::max(longestFile, Lines().size());
        }
        for (std::thread& flood : floods) flood.join();
        EXPECT_LE(largest.load(), most);
        EXPECT_LE(longestFile, most);

        EXPECT_TRUE(list.Save(true, kT0 + 200, m_settings, m_path.c_str()));
        EXPECT_EQ(static_cast<std::size_t>(list.GetCount()), Bound());
        EXPECT_EQ(Lines().size(), Bound());
        EXPECT_TRUE(Session(list, kFlooder, kT0 + 300, "p@example.com", {"ann@local.test"}));
        EXPECT_TRUE(Session(list, kFlooder, kT0 + 300, "t@example.com", {"ann@local.test"}));
        EXPECT_TRUE(Session(list, "192.0.2.67", kT0 + 300, "o@example.com", {"ann@local.test"}));
        EXPECT_TRUE(Session(list, "198.51.100.1", kT0 + 300, "o@example.com", {"ann@local.test"}));
    }
}

// A flood spread over more networks than the table holds entries lets the oldest pending
// triples go, lines a save may already have written: every file written while it runs still
// holds no more entries than the table did.
TEST_F(GreylistBoundTest, SavesUnderAFloodOverManyNetworksStayWithinTheBound) {
    // A save of several slices, so sessions record between them.
    m_settings.nMaxEntries = 3 * static_cast<int>(CGreylist::kSlice);
    const int kThreads = 8, kSessions = static_cast<int>(4 * Bound()) / kThreads;
    CGreylist list;
    Session(list, kFlooder, kT0, "p@example.com", {"ann@local.test"});
    ASSERT_TRUE(Session(list, kFlooder, kT0 + 120, "p@example.com", {"ann@local.test"}));
    std::atomic<int> running{kThreads};
    std::vector<std::thread> floods;
    for (int t = 0; t < kThreads; ++t) {
        floods.emplace_back([&, t] {
            for (int s = 0; s < kSessions; ++s) {
                // A /24 of its own for every session: each network holds one or two entries.
                std::string client = "10." + std::to_string(t * 32 + s / 256) + "." + std::to_string(s % 256) + ".1";
                Session(list, client.c_str(), kT0 + 200 + s, "f@example.com", {"ann@local.test"});
            }
            --running;
        });
    }
    const std::size_t most = Bound() + CGreylist::Margin(m_settings.nMaxEntries);
    std::size_t longestFile = 0;
    while (running > 0) {
        ASSERT_TRUE(list.Save(true, kT0 + 200, m_settings, m_path.c_str()));
        longestFile = std::max(longestFile, Lines().size());
    }
    for (std::thread& flood : floods) flood.join();
    EXPECT_LE(longestFile, most);
    EXPECT_TRUE(list.Save(true, kT0 + 200, m_settings, m_path.c_str()));
    EXPECT_EQ(Lines().size(), static_cast<std::size_t>(list.GetCount()));
    EXPECT_TRUE(Session(list, kFlooder, kT0 + 300, "p@example.com", {"ann@local.test"}));
}

// A file written before the bound held (ten times the bound, of one flooding client): read
// within the bound, keeping what a full table keeps and what an administrator wrote.
TEST_F(GreylistBoundTest, FileFarOverTheBoundIsReadWithinIt) {
    const std::size_t flood = 10 * Bound();
    {
        std::ofstream out(m_path);
        out << "# greylisting table\n"
            << "203.0.113.9: -1\n"
            << kFlooder << ",p@example.com,ann@local.test: " << kT0 + 60 << " passed\n"
            << "198.51.100.1,o@example.com,ann@local.test: " << kT0 + 120 << "\n";
        for (std::size_t i = 0; i < flood; ++i)
            out << kFlooder << ",f@example.com,f" << i << "@local.test: " << kT0 + 200 + static_cast<int>(i) << "\n";
        out << "\"2001:db8::1,o@example.com,ann@local.test\": " << kT0 + 120 << "\n";
    }
    CGreylist list;
    ASSERT_TRUE(list.Load(m_path.c_str(), m_settings));
    EXPECT_EQ(static_cast<std::size_t>(list.GetCount()), Bound());
    std::string value;
    EXPECT_TRUE(list.Lookup("203.0.113.9", value));
    // The flood's first triples stay, as if the later ones had come past the bound.
    EXPECT_TRUE(list.Lookup("192.0.2.66,f@example.com,f0@local.test", value));
    std::string last = "192.0.2.66,f@example.com,f" + std::to_string(flood - 1) + "@local.test";
    EXPECT_FALSE(list.Lookup(last.c_str(), value));
    for (const char* client : {kFlooder, "198.51.100.1", "2001:db8::1"}) {
        const char* sender = client == kFlooder ? "p@example.com" : "o@example.com";
        EXPECT_TRUE(Session(list, client, kT0 + 300, sender, {"ann@local.test"})) << client;
    }

    EXPECT_TRUE(list.Save(true, kT0 + 300, m_settings, m_path.c_str()));
    std::vector<std::string> lines = Lines();
    EXPECT_EQ(lines.size(), Bound() + 1);
    EXPECT_EQ(lines[0], "# greylisting table");
    EXPECT_EQ(lines[1], "203.0.113.9: -1");
}
