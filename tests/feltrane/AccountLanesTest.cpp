// The local agent's account lanes: an account's files go in the order they were added and
// one at a time, a file for two accounts waits for both, files of other accounts go ahead.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AccountLanes.h"

namespace {

std::string TakeNow(CAccountLanes& lanes) {
    std::string name;
    return lanes.Take(name, 0) ? name : std::string("-");
}

TEST(AccountLanesTest, EachAccountInOrderOneAtATimeOthersGoAhead) {
    CAccountLanes lanes;
    ASSERT_TRUE(lanes.Add("a1", {"alice"}));
    ASSERT_TRUE(lanes.Add("ab", {"bob", "alice", "bob"}));
    ASSERT_TRUE(lanes.Add("b2", {"bob"}));
    ASSERT_TRUE(lanes.Add("c1", {"carol"}));
    ASSERT_TRUE(lanes.Add("r1", {}));  // only for other servers
    EXPECT_FALSE(lanes.Add("a1", {"alice"}));
    EXPECT_TRUE(lanes.Holds("ab"));
    EXPECT_EQ(lanes.GetCount(), 5u);

    // "ab" waits behind "a1" and holds "b2" behind it; carol's and the remote mail go on.
    EXPECT_EQ(TakeNow(lanes), "a1");
    EXPECT_EQ(TakeNow(lanes), "c1");
    EXPECT_EQ(TakeNow(lanes), "r1");
    EXPECT_EQ(TakeNow(lanes), "-");
    lanes.Finish("c1");
    lanes.Finish("r1");
    EXPECT_EQ(TakeNow(lanes), "-");
    lanes.Finish("a1");
    EXPECT_EQ(TakeNow(lanes), "ab");
    EXPECT_EQ(TakeNow(lanes), "-");  // bob is served by the worker that has "ab"
    lanes.Finish("ab");
    EXPECT_EQ(TakeNow(lanes), "b2");
    lanes.Finish("b2");
    EXPECT_EQ(lanes.GetCount(), 0u);
    EXPECT_FALSE(lanes.Holds("b2"));

    // A finished file may come back (a mail whose retry is due) and goes behind the rest.
    ASSERT_TRUE(lanes.Add("a2", {"alice"}));
    ASSERT_TRUE(lanes.Add("a1", {"alice"}));
    EXPECT_EQ(TakeNow(lanes), "a2");
    lanes.Close();
    std::string name;
    EXPECT_FALSE(lanes.Take(name, 1000));
}

TEST(AccountLanesTest, WorkersNeverShareAnAccountAndKeepItsOrder) {
    CAccountLanes lanes;
    const std::vector<std::vector<std::string>> kAccounts = {{"a"}, {"b"}, {"c"}, {"a", "b"}, {}, {"c", "a"}};
    constexpr int kFiles = 600;
    std::map<std::string, std::vector<int>> added;  // account: its files in the order added
    for (int i = 0; i < kFiles; ++i) {
        const auto& accounts = kAccounts[static_cast<std::size_t>(i) % kAccounts.size()];
        lanes.Add(std::to_string(i), accounts);
        for (const auto& account : accounts) added[account].push_back(i);
    }
    std::mutex lock;
    std::set<std::string> busy;
    std::map<std::string, std::vector<int>> served;
    std::atomic<int> finished{0};
    std::atomic<bool> shared{false};
    auto worker = [&] {
        std::string name;
        while (finished < kFiles) {
            if (!lanes.Take(name, 10)) continue;
            int i = std::stoi(name);
            const auto& accounts = kAccounts[static_cast<std::size_t>(i) % kAccounts.size()];
            {
                std::lock_guard<std::mutex> guard(lock);
                for (const auto& account : accounts) {
                    if (!busy.insert(account).second) shared = true;
                    served[account].push_back(i);
                }
            }
            std::this_thread::yield();
            {
                std::lock_guard<std::mutex> guard(lock);
                for (const auto& account : accounts) busy.erase(account);
            }
            lanes.Finish(name);
            ++finished;
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < 6; ++i) workers.emplace_back(worker);
    for (auto& thread : workers) thread.join();
    EXPECT_FALSE(shared);
    EXPECT_EQ(served, added);
    EXPECT_EQ(lanes.GetCount(), 0u);
}

}  // namespace
