// Lists: bounds, the change hook, search, sorted insertion and iterator locking.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "kvl/CList.h"

using KVL::CList;

namespace {

// Subclass that counts calls to the OnModified hook, so the tests can see which list operations
// fire it; threadSafe is passed on to CList unchanged.
template <typename T>
class CCountingList : public CList<T> {
public:
    explicit CCountingList(bool threadSafe = false) : CList<T>(threadSafe) {}
    // One increment per hook call; the tests compare the counter after each operation to see
    // whether that operation fired the hook and how many times.
    void OnModified() override { ++modified; }
    int modified = 0;
};

// Copies the list into a vector in walk order so whole contents can be compared in one
// expectation; the iterator lives until the function returns.
template <typename T>
std::vector<T> Items(const CList<T>& list) {
    std::vector<T> v;
    for (typename CList<T>::CIterator it(list); it.HasNext();) v.push_back(it.Next());
    return v;
}

// Valid indexes are 0 to count minus 1. Here that is 0 and 1, so both -1 and 2 must throw for
// GetAt and for RemoveAt.
TEST(List, IndexErrors) {
    CList<int> list;
    list.AddTail(1);
    list.AddTail(2);
    EXPECT_EQ(list.GetAt(1), 2);
    EXPECT_THROW(list.GetAt(2), KVL::CIndexOutOfBoundsException);
    EXPECT_THROW(list.GetAt(-1), KVL::CIndexOutOfBoundsException);
    EXPECT_THROW(list.RemoveAt(-1), KVL::CIndexOutOfBoundsException);
    EXPECT_THROW(list.RemoveAt(2), KVL::CIndexOutOfBoundsException);
}

// Expected hook counts: AddTail 1, RemoveAt 2, Remove(4) 3, Append 4, RemoveAll 5. Remove of an
// absent value and the unlocked adds leave the count alone.
TEST(List, HookAfterEachLockedChange) {
    CCountingList<int> list;
    list.AddTail(1);
    EXPECT_EQ(list.modified, 1);
    list.RemoveAt(0);
    EXPECT_EQ(list.modified, 2);
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_TRUE(list.IsEmpty());
    list.AddTailUnlocked(5);
    list.AddHeadUnlocked(4);
    EXPECT_EQ(list.modified, 2);  // the unlocked variants leave the hook to their caller
    EXPECT_EQ(Items(list), (std::vector<int>{4, 5}));
    list.Remove(7);
    EXPECT_EQ(list.modified, 2);  // nothing removed
    list.Remove(4);
    EXPECT_EQ(list.modified, 3);
    CList<int> other;
    other.AddTail(8);
    other.AddTail(9);
    list.Append(other);
    // Append of two elements raises the count by one, not by two.
    EXPECT_EQ(list.modified, 4);
    EXPECT_EQ(Items(list), (std::vector<int>{5, 8, 9}));
    list.RemoveAll();
    EXPECT_EQ(list.modified, 5);
    EXPECT_EQ(list.GetCount(), 0);
}

TEST(List, FindContainsRemove) {
    KVL::CStringList list;
    for (const char* s : {"a", "b", "a", ""}) list.AddTail(s);
    // The first match wins: "a" stands at 0 and 2 and gives 0, while an absent "c" gives -1.
    EXPECT_EQ(list.Find("a", -1), 0);
    EXPECT_EQ(list.Find("b", -1), 1);
    EXPECT_EQ(list.Find("c", -1), -1);
    EXPECT_TRUE(list.Contains(KVL::CSimpleString("")));
    // With true, "A" matches the stored "a"; with false it does not.
    EXPECT_TRUE(list.Contains("A", true));
    EXPECT_FALSE(list.Contains("A", false));
    EXPECT_TRUE(list.Contains(nullptr, false));  // a null text matches the empty element
    // Both "a" entries go: four elements become two, and "b" moves to index 0.
    list.Remove("a");
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_STREQ(list.GetAt(0), "b");
    // The copy is independent: adding to it leaves the original at two elements.
    KVL::CStringList copy(list);
    copy.AddTail("x");
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_EQ(copy.GetCount(), 3);
}

TEST(List, IndexedWalksAndChangesMatchAVector) {
    // The list remembers where an index led; every change must keep that right.
    CList<int> list;
    std::vector<int> expected;
    // Fixed seed and linear congruential step, so every run replays the same sequence; range must
    // be above zero, which the callers ensure by checking size first.
    unsigned state = 12345;
    auto next = [&](unsigned range) {
        state = state * 1103515245u + 12345u;
        return static_cast<int>((state >> 8) % range);
    };
    for (int step = 0; step < 20000; ++step) {
        int size = static_cast<int>(expected.size());
        // Cases 0 to 4 change the list; values 5 to 7 fall to default and only read, so about
        // three steps in eight are walks.
        switch (next(8)) {
        case 0: list.AddTail(step); expected.push_back(step); break;
        case 1: list.AddHead(step); expected.insert(expected.begin(), step); break;
        case 2:
            if (size > 0) {
                int at = next(static_cast<unsigned>(size));
                list.RemoveAt(at);
                expected.erase(expected.begin() + at);
            }
            break;
        case 3:
            if (size > 0) {
                CList<int>::CIterator it(list);
                int at = next(static_cast<unsigned>(size));
                // A fresh iterator stands on the head, so advancing it at times puts it on index
                // at, the same place the vector insert uses.
                for (int i = 0; i < at; ++i) it.Advance();
                list.InsertBefore(it, -step);
                expected.insert(expected.begin() + at, -step);
            }
            break;
        case 4: {
            // The divisor is 7 to 11. Only values above step minus 50 go, so RemoveIf mostly hits
            // recent entries; its return must equal the number of entries remove_if moved past
            // end.
            int divisor = 7 + next(5);
            int removed = list.RemoveIf([&](int v) { return v % divisor == 0 && v > step - 50; });
            auto end = std::remove_if(expected.begin(), expected.end(),
                                      [&](int v) { return v % divisor == 0 && v > step - 50; });
            EXPECT_EQ(removed, static_cast<int>(expected.end() - end));
            expected.erase(end, expected.end());
            break;
        }
        default:
            // Walks forwards, backwards and at random.
            for (int k = 0; k < 5 && size > 0; ++k) {
                // Each read is followed by its neighbours, within bounds, so the list is stepped
                // one place either way from where the last index led.
                int at = next(static_cast<unsigned>(size));
                ASSERT_EQ(list.GetAt(at), expected[at]) << step;
                if (at + 1 < size) {
                    ASSERT_EQ(list.GetAt(at + 1), expected[at + 1]) << step;
                }
                if (at > 0) {
                    ASSERT_EQ(list.GetAt(at - 1), expected[at - 1]) << step;
                }
            }
            break;
        }
        // The count is checked after every step, so a miscount fails at the step that caused it
        // rather than at the end.
        ASSERT_EQ(list.GetCount(), static_cast<int>(expected.size()));
    }
    EXPECT_EQ(Items(list), expected);
    // Removing from the back by index empties it in order.
    for (int i = list.GetCount() - 1; i >= 0; --i) {
        ASSERT_EQ(list.GetAt(i), expected[i]);
        list.RemoveAt(i);
    }
    EXPECT_TRUE(list.IsEmpty());
}

// Order uses key alone, while equality also compares tag, so equal keys stay distinguishable when
// checking their order.
struct Tagged {
    int key;
    char tag;
    bool operator<(const Tagged& o) const { return key < o.key; }
    bool operator==(const Tagged& o) const { return key == o.key && tag == o.tag; }
};

TEST(List, SortedAddKeepsEqualsInInsertionOrder) {
    KVL::CSortedList<Tagged> list;
    for (Tagged t : {Tagged{5, 'a'}, Tagged{1, 'b'}, Tagged{7, 'c'}, Tagged{5, 'd'}, Tagged{0, 'e'}, Tagged{9, 'f'}})
        list.Add(t);
    std::string tags;
    for (const Tagged& t : Items<Tagged>(list)) tags += t.tag;
    // Sorted by key: 0e 1b 5a 5d 7c 9f. 5d after 5a shows that an equal key goes behind the ones
    // already there.
    EXPECT_EQ(tags, "ebadcf");
}

TEST(List, IteratorInsertAndRemove) {
    CCountingList<int> list;
    for (int v : {1, 3, 4}) list.AddTail(v);
    {
        CList<int>::CIterator it(list);
        // One Advance moves from 1 to 3, so the insert of 2 lands between them.
        it.Advance();
        list.InsertBefore(it, 2);
        EXPECT_FALSE(it.HasNext());  // the position is cleared
    }
    {
        CList<int>::CIterator it(list);
        list.InsertBefore(it, 0);  // before the head: new head
    }
    EXPECT_EQ(Items(list), (std::vector<int>{0, 1, 2, 3, 4}));
    {
        CList<int>::CIterator it(list);
        while (it.HasNext() && it.Current() != 4) it.Advance();
        list.RemoveAt(it);
        // RemoveAt clears the iterator, so using it again throws.
        EXPECT_THROW(list.RemoveAt(it), KVL::CNullPointerException);
        EXPECT_THROW(list.InsertBefore(it, 9), KVL::CNullPointerException);
    }
    EXPECT_EQ(Items(list), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(list.GetAt(3), 3);
    list.AddTail(5);
    // 5 follows 3, which shows the tail pointer moved back to 3 when 4 was removed.
    EXPECT_EQ(Items(list), (std::vector<int>{0, 1, 2, 3, 5}));  // the tail followed the removal
}

// While an iterator on a thread-safe list exists, it holds the list's lock. Another thread's
// zero-wait Lock fails in the block and succeeds after the iterator ends.
TEST(List, IteratorKeepsOtherThreadsOut) {
    CList<int> list(true);
    list.AddTail(1);
    std::atomic<int> got{-1};
    {
        CList<int>::CIterator it(list);
        std::thread([&] { got = list.Lock(0) ? 1 : 0; }).join();
        EXPECT_EQ(got, 0);
    }
    std::thread([&] {
        got = list.Lock(0) ? 1 : 0;
        // Only a lock that was taken is released, so the list is not left locked.
        if (got) list.Unlock();
    }).join();
    EXPECT_EQ(got, 1);
}

TEST(List, ConcurrentAddTail) {
    CList<int> list(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) list.AddTail(i);
        });
    for (auto& t : threads) t.join();
    // Four threads add 1000 each, so the count and the walked items must both reach 4000; a lost
    // add or a broken link would show in one of them.
    EXPECT_EQ(list.GetCount(), 4000);
    EXPECT_EQ(static_cast<int>(Items(list).size()), 4000);
}

}  // namespace
