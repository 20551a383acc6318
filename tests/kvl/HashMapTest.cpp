// Hash maps: the hash and bucket of string keys, replacement in place, the change hook and
// the iteration order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kvl/CHashMap.h"

using KVL::CHashMap;
using KVL::CSimpleString;

namespace {

template <typename K, typename V>
class CCountingMap : public CHashMap<K, V> {
public:
    void OnModified() override { ++modified; }
    int modified = 0;
};

template <typename K, typename V>
std::vector<K> Keys(const CHashMap<K, V>& map) {
    std::vector<K> keys;
    for (auto it = map.GetIterator(); it.HasNext(); it.Advance()) keys.push_back(it.GetKey());
    return keys;
}

TEST(HashMap, StringHash) {
    using Map = CHashMap<CSimpleString, int>;
    struct Case {
        CSimpleString key;
        unsigned hash;
    } cases[] = {
        {"", 5381u},
        {"a", 177670u},
        {"ab", 177670u * 33 + 98},
        {"\xE9", 5381u * 33 - 23},  // bytes from 0x80 up count as negative
    };
    for (const auto& c : cases) EXPECT_EQ(Map::HashKey(c.key), c.hash) << c.key;
    EXPECT_EQ(Map::HashKey("") % 101, 28u);
    EXPECT_EQ(Map::HashKey("a") % 101, 11u);
    EXPECT_EQ((CHashMap<unsigned, int>::HashKey(12345u)), 12345u);
}

TEST(HashMap, IterationFollowsBucketsThenInsertion) {
    CHashMap<unsigned, int> map;
    // 202 and 101 share bucket 0; 1 is in bucket 1; 100 in the last bucket.
    for (unsigned k : {100u, 1u, 202u, 101u, 0u}) map.SetAt(k, static_cast<int>(k));
    EXPECT_EQ(Keys(map), (std::vector<unsigned>{202, 101, 0, 1, 100}));
    map.SetAt(101, -1);  // replaced in place
    EXPECT_EQ(Keys(map), (std::vector<unsigned>{202, 101, 0, 1, 100}));
    EXPECT_EQ(map.GetAt(101), -1);
    EXPECT_EQ(map.GetCount(), 5);
}

// The table grows, but the order stays hash modulo 101, then first insertion: files saved
// by iterating a map and rules that take the first of equal candidates see no change.
TEST(HashMap, IterationOrderDoesNotDependOnSize) {
    CHashMap<CSimpleString, int> map;
    std::vector<std::pair<unsigned, int>> expected;  // (group, insertion) of each kept key
    for (int i = 0; i < 20000; ++i) map.SetAt(("k" + std::to_string(i)).c_str(), i);
    map.Lock();
    for (int i = 0; i < 20000; i += 3) map.RemoveKey(("k" + std::to_string(i)).c_str());
    map.Unlock();
    for (int i = 0; i < 20000; i += 6) map.SetAt(("k" + std::to_string(i)).c_str(), 20000 + i);  // back, at the end
    for (int i = 1; i < 20000; i += 7)
        if (i % 3 != 0) map.SetAt(("k" + std::to_string(i)).c_str(), i);  // replaced in place
    for (int i = 0; i < 20000; ++i) {
        bool removed = i % 3 == 0, back = i % 6 == 0;
        if (removed && !back) continue;
        expected.emplace_back(CHashMap<CSimpleString, int>::HashKey(("k" + std::to_string(i)).c_str()) % 101,
                              back ? 20000 + i : i);
    }
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    });
    std::vector<int> order;
    for (auto it = map.GetIterator(); it.HasNext(); it.Advance()) order.push_back(it.GetValue());
    ASSERT_EQ(order.size(), expected.size());
    for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], expected[i].second) << i;
    EXPECT_EQ(map.GetCount(), static_cast<int>(expected.size()));
    EXPECT_GE(map.GetBucketCount(), map.GetCount());
}

// Lookups stay one short chain at a million keys, for text keys that differ only at their
// end and for consecutive numbers; emptying the table gives its buckets back.
TEST(HashMap, ChainsStayShortAtAMillionKeys) {
    constexpr int kKeys = 1000000;
    CHashMap<CSimpleString, int> names;
    CHashMap<unsigned, unsigned> uids;
    for (int i = 0; i < kKeys; ++i) {
        names.SetAt(("user" + std::to_string(i) + "@example.org").c_str(), i);
        uids.SetAt(static_cast<unsigned>(i), static_cast<unsigned>(i));
    }
    EXPECT_EQ(names.GetCount(), kKeys);
    EXPECT_GE(names.GetBucketCount(), kKeys);
    EXPECT_LE(names.GetLongestChain(), 12);
    EXPECT_LE(uids.GetLongestChain(), 12);
    for (int i = 0; i < kKeys; i += 997) {
        ASSERT_EQ(names.GetAt(("user" + std::to_string(i) + "@example.org").c_str()), i);
        ASSERT_EQ(uids.GetAt(static_cast<unsigned>(i)), static_cast<unsigned>(i));
    }
    EXPECT_FALSE(names.Contains("user1000000@example.org"));
    names.RemoveAll();
    EXPECT_EQ(names.GetBucketCount(), 16);
    EXPECT_FALSE(names.GetIterator().HasNext());
    names.SetAt("again", 1);
    EXPECT_EQ(names.GetAt("again"), 1);
}

TEST(HashMap, StringKeysAreCopiesAndCompareByText) {
    CHashMap<CSimpleString, CSimpleString> map(true);
    {
        CSimpleString key("Key"), value("v1");
        map.SetAt(key, value);
    }
    map.SetAt("", "empty");
    EXPECT_STREQ(map.GetAt("Key"), "v1");
    EXPECT_STREQ(map.GetAt(""), "empty");
    EXPECT_THROW(map.GetAt("key"), KVL::CNoSuchElementException);
    map.Lock();
    EXPECT_EQ(map.FindNode("key"), nullptr);
    EXPECT_NE(map.FindNode("Key"), nullptr);
    map.Unlock();
    CSimpleString value;
    EXPECT_TRUE(map.Lookup("Key", value));
    EXPECT_STREQ(value, "v1");
    KVL::CStringList* values = map.GetValues();
    EXPECT_EQ(values->GetCount(), 2);
    delete values;
}

TEST(HashMap, RemoveKeyHook) {
    CCountingMap<unsigned, int> map;
    map.SetAt(5, 1);
    EXPECT_EQ(map.modified, 1);
    map.RemoveKey(106);  // bucket 5 holds another key: the hook still runs
    EXPECT_EQ(map.modified, 2);
    map.RemoveKey(7);  // empty bucket: no hook
    EXPECT_EQ(map.modified, 2);
    map.RemoveKey(5);
    EXPECT_EQ(map.modified, 3);
    EXPECT_EQ(map.GetCount(), 0);
    map.SetAt(1, 1);
    map.SetAt(2, 2);
    map.RemoveAll();
    EXPECT_EQ(map.modified, 6);
    EXPECT_EQ(map.GetCount(), 0);
    EXPECT_FALSE(map.GetIterator().HasNext());
}

struct CConnection : KVL::IHashable {
    explicit CConnection(unsigned id) : id(id) {}
    unsigned GetHashCode() const override { return id; }
    unsigned id;
};

TEST(HashMap, HashableKeys) {
    CConnection a(3), b(104);
    CHashMap<CConnection*, long long> parked(true);
    parked.SetAt(&b, 2);
    parked.SetAt(&a, 1);
    EXPECT_EQ(parked.GetAt(&a), 1);
    EXPECT_EQ(Keys(parked), (std::vector<CConnection*>{&b, &a}));  // both in bucket 3
}

}  // namespace

// Text keys made to share their hash (two-letter blocks "Ab" and "BA" add the same to it,
// as an outsider may choose senders) still spread over the buckets, and keep their order.
TEST(HashMap, KeysOfOneHashStillSpread) {
    constexpr int kBlocks = 14;
    using Map = CHashMap<CSimpleString, int>;
    Map map;
    unsigned shared = 0;
    for (int i = 0; i < (1 << kBlocks); ++i) {
        std::string key = "192.0.2.1,";
        for (int b = 0; b < kBlocks; ++b) key += (i >> b) & 1 ? "BA" : "Ab";
        key += "@evil.example,bob@example.org";
        if (i == 0) shared = Map::HashKey(key.c_str());
        ASSERT_EQ(Map::HashKey(key.c_str()), shared);
        map.SetAt(key.c_str(), i);
    }
    EXPECT_LE(map.GetLongestChain(), 12);
    int expected = 0;
    for (auto it = map.GetIterator(); it.HasNext(); it.Advance()) ASSERT_EQ(it.GetValue(), expected++);
}
