// Hash maps: the hash and bucket of string keys, replacement in place, the change hook and
// the iteration order.
#include <gtest/gtest.h>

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
