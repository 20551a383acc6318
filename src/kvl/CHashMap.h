// A chained hash table that grows with its contents, with its own lock and a change hook.
// Iteration order does not depend on the table's size: keys go by their hash modulo 101,
// then in the order they were first inserted. Files saved by iterating a map, and rules
// that take the first of equal candidates, see the same order at any size.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>
#include <new>
#include <sys/random.h>
#include <type_traits>

#include "kvl/CException.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/ISyncObject.h"

namespace KVL {

// Objects used as map keys through a pointer.
class IHashable {
public:
    virtual unsigned GetHashCode() const = 0;
    virtual ~IHashable() = default;
};

// A keyed hash (SipHash-2-4) with a key drawn once per process: keys chosen from outside
// (senders, recipients) cannot be made to share a lookup bucket.
inline const std::uint64_t* SpreadKey() {
    static const std::array<std::uint64_t, 2> key = [] {
        std::array<std::uint64_t, 2> k{0x736f6d6570736575ULL, 0x646f72616e646f6dULL};
        std::array<std::uint64_t, 2> drawn{};
        if (getrandom(drawn.data(), sizeof(drawn), 0) == static_cast<ssize_t>(sizeof(drawn))) k = drawn;
        return k;
    }();
    return key.data();
}

inline unsigned KeyedHash(const char* data, std::size_t length) {
    const std::uint64_t* key = SpreadKey();
    std::uint64_t v0 = key[0] ^ 0x736f6d6570736575ULL, v1 = key[1] ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = key[0] ^ 0x6c7967656e657261ULL, v3 = key[1] ^ 0x7465646279746573ULL;
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    auto eat = [&](std::uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    };
    std::size_t whole = length & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m;
        std::memcpy(&m, data + i, 8);
        eat(m);
    }
    std::uint64_t last = static_cast<std::uint64_t>(length) << 56;
    for (std::size_t i = whole; i < length; ++i)
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * (i - whole));
    eat(last);
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) round();
    std::uint64_t h = v0 ^ v1 ^ v2 ^ v3;
    return static_cast<unsigned>(h ^ (h >> 32));
}

template <typename K>
struct CHashTraits {
    // The lookup bucket's hash; the plain hash where keys are not chosen from outside.
    static unsigned Spread(const K& /*key*/, unsigned hash) { return hash; }
    static unsigned Hash(const K& key) {
        if constexpr (std::is_pointer_v<K> && std::is_base_of_v<IHashable, std::remove_pointer_t<K>>)
            return key ? key->GetHashCode() : 0;
        else if constexpr (std::is_pointer_v<K>)
            return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(key));
        else
            return static_cast<unsigned>(key);
    }
    static bool Equal(const K& a, const K& b) { return a == b; }
};

template <>
struct CHashTraits<CSimpleString> {
    static unsigned Hash(const CSimpleString& key) {
        unsigned h = 5381;
        const char* p = key;
        for (unsigned i = 0, n = key.GetLength(); i < n; ++i)
            h = h * 33 + static_cast<unsigned>(static_cast<int>(static_cast<signed char>(p[i])));
        return h;
    }
    static unsigned Spread(const CSimpleString& key, unsigned /*hash*/) {
        return KeyedHash(static_cast<const char*>(key), key.GetLength());
    }
    static bool Equal(const CSimpleString& a, const CSimpleString& b) { return std::strcmp(a, b) == 0; }
};

// Stamps for CHashMap::GetGeneration, unique across all maps.
inline std::atomic<unsigned long long> g_nextHashMapGeneration{1};

template <typename K, typename V>
class CHashMap : public ISyncObject {
public:
    // Iteration groups: a key's group is its hash modulo this number.
    static constexpr int kOrderGroups = 101;

    struct Node {
        unsigned hash;
        K key;
        V value;
        Node* next;  // the next node of the same lookup bucket
        int bucket;  // the iteration group (hash modulo kOrderGroups)
        unsigned long long order;  // rises with each first insertion: the place in the group
        Node* groupPrev;
        Node* groupNext;
        unsigned spread;  // picks the lookup bucket
    };

    class CIterator {
    public:
        CIterator(const CHashMap* map, Node* node) : m_pMap(map), m_pNode(node) {}
        virtual ~CIterator() = default;
        bool HasNext() const { return m_pNode != nullptr; }
        Node* GetNode() const { return m_pNode; }
        const K& GetKey() const { return m_pNode->key; }
        V& GetValue() const { return m_pNode->value; }
        void Advance() {
            if (m_pNode == nullptr) return;
            if (m_pNode->groupNext) {
                m_pNode = m_pNode->groupNext;
                return;
            }
            m_pNode = m_pMap->FirstFrom(m_pNode->bucket + 1);
        }

    private:
        const CHashMap* m_pMap;
        Node* m_pNode;
    };

    explicit CHashMap(bool threadSafe = false) {
        m_pLock = threadSafe ? static_cast<ISyncObject*>(new (std::nothrow) CCriticalSection)
                             : static_cast<ISyncObject*>(new (std::nothrow) CDummyCriticalSection);
        if (m_pLock == nullptr) ThrowOutOfMemoryException("KVL/CHashMap", 147);
        CAutoLock lock(m_pLock);
        m_ppBuckets = new (std::nothrow) Node* [std::size_t{1} << kFirstShift] {};
        if (m_ppBuckets == nullptr) {
            delete m_pLock;
            ThrowOutOfMemoryException("KVL/CHashMap", 159);
        }
    }
    CHashMap(const CHashMap&) = delete;
    CHashMap& operator=(const CHashMap&) = delete;
    ~CHashMap() override {
        {
            CAutoLock lock(m_pLock);
            FreeAll();
        }
        delete[] m_ppBuckets;
        delete m_pLock;
    }

    bool Lock(DWORD milliseconds) override { return m_pLock->Lock(milliseconds); }
    bool Lock() override { return m_pLock->Lock(); }
    bool Unlock() override { return m_pLock->Unlock(); }
    virtual void OnModified() {}

    static unsigned HashKey(const K& key) { return CHashTraits<K>::Hash(key); }
    // Whether a comes before b in iteration order (both nodes of this map).
    static bool IsBefore(const Node* a, const Node* b) {
        return a->bucket != b->bucket ? a->bucket < b->bucket : a->order < b->order;
    }

    void SetAt(const K& key, const V& value) {
        CAutoLock lock(m_pLock);
        SetAtUnlocked(key, value);
        OnModified();
    }
    V& GetAt(const K& key) const {
        CAutoLock lock(m_pLock);
        Node* n = FindNode(key);
        if (n == nullptr) ThrowNoSuchElementException("KVL/CHashMap", 205);
        return n->value;
    }
    // Callers hold the lock.
    Node* FindNode(const K& key) const {
        unsigned h = HashKey(key);
        return FindHashed(h, CHashTraits<K>::Spread(key, h), key);
    }
    // Locked lookup that copies the value out; false when the key is missing.
    bool Lookup(const K& key, V& value) const {
        CAutoLock lock(m_pLock);
        Node* n = FindNode(key);
        if (n == nullptr) return false;
        value = n->value;
        return true;
    }
    bool Contains(const K& key) const {
        CAutoLock lock(m_pLock);
        return FindNode(key) != nullptr;
    }
    // Callers hold the lock. A key whose iteration group is empty changes nothing and
    // calls no hook.
    void RemoveKey(const K& key) {
        unsigned h = HashKey(key);
        if (m_pGroupHead[Group(h)] == nullptr) return;
        for (Node** link = &m_ppBuckets[BucketOf(CHashTraits<K>::Spread(key, h))]; *link; link = &(*link)->next) {
            Node* n = *link;
            if (n->hash == h && CHashTraits<K>::Equal(n->key, key)) {
                *link = n->next;
                Unchain(n);
                --m_nCount;
                delete n;
                break;
            }
        }
        OnModified();
    }
    void RemoveAll() {
        CAutoLock lock(m_pLock);
        FreeAll();
        OnModified();
    }
    int GetCount() const { return m_nCount; }
    // Changes whenever a key is added or the contents are swapped (never to an earlier
    // value, nor to one another map had); removals and new values leave it. An index of
    // the keys taken at one generation lacks no key while the generation stays.
    unsigned long long GetGeneration() const { return m_nGeneration; }
    // The number of lookup buckets (grows with the count).
    int GetBucketCount() const { return 1 << m_nShift; }
    // The length of the longest bucket chain; callers hold the lock.
    int GetLongestChain() const {
        int longest = 0;
        for (int b = 0; b < GetBucketCount(); ++b) {
            int n = 0;
            for (Node* p = m_ppBuckets[b]; p; p = p->next) ++n;
            if (n > longest) longest = n;
        }
        return longest;
    }
    CIterator GetIterator() const { return CIterator(this, FirstFrom(0)); }
    // A new (not thread-safe) list with a copy of every value in iteration order.
    CList<V>* GetValues() const {
        CAutoLock lock(m_pLock);
        auto* list = new CList<V>(false);
        for (CIterator it = GetIterator(); it.HasNext(); it.Advance()) list->AddTailUnlocked(it.GetValue());
        return list;
    }
    // Moves every entry of other into this map (callers build a table aside and swap it in).
    void Swap(CHashMap& other) {
        CAutoLock lock(m_pLock);
        CAutoLock otherLock(other.m_pLock);
        std::swap(m_ppBuckets, other.m_ppBuckets);
        std::swap(m_nShift, other.m_nShift);
        std::swap(m_nCount, other.m_nCount);
        std::swap(m_nNextOrder, other.m_nNextOrder);
        std::swap(m_pGroupHead, other.m_pGroupHead);
        std::swap(m_pGroupTail, other.m_pGroupTail);
        m_nGeneration = g_nextHashMapGeneration++;
        other.m_nGeneration = g_nextHashMapGeneration++;
    }

protected:
    void SetAtUnlocked(const K& key, const V& value) {
        unsigned h = HashKey(key);
        unsigned spread = CHashTraits<K>::Spread(key, h);
        if (Node* n = FindHashed(h, spread, key)) {
            n->value = value;  // a replaced entry keeps its place
            return;
        }
        int group = Group(h);
        Node* fresh =
            new (std::nothrow) Node{h, key, value, nullptr, group, m_nNextOrder++, m_pGroupTail[group], nullptr, spread};
        if (fresh == nullptr) ThrowOutOfMemoryException("KVL/CHashMap", 188);
        Node*& head = m_ppBuckets[BucketOf(spread)];
        fresh->next = head;
        head = fresh;
        if (m_pGroupTail[group]) m_pGroupTail[group]->groupNext = fresh;
        else m_pGroupHead[group] = fresh;
        m_pGroupTail[group] = fresh;
        ++m_nCount;
        m_nGeneration = g_nextHashMapGeneration++;
        if (m_nCount > GetBucketCount() && m_nShift < kLastShift) Rehash(m_nShift + 1);
    }
    ISyncObject* GetLockObject() const { return m_pLock; }

private:
    static constexpr int kFirstShift = 4;
    static constexpr int kLastShift = 30;

    static int Group(unsigned hash) { return static_cast<int>(hash % kOrderGroups); }
    // Multiplicative spreading: plain hashes differ mostly in their low bits.
    int BucketOf(unsigned spread) const { return static_cast<int>((spread * 2654435769u) >> (32 - m_nShift)); }

    Node* FindHashed(unsigned h, unsigned spread, const K& key) const {
        for (Node* n = m_ppBuckets[BucketOf(spread)]; n; n = n->next)
            if (n->hash == h && CHashTraits<K>::Equal(n->key, key)) return n;
        return nullptr;
    }
    Node* FirstFrom(int group) const {
        for (; group < kOrderGroups; ++group)
            if (m_pGroupHead[group]) return m_pGroupHead[group];
        return nullptr;
    }
    void Unchain(Node* n) {
        if (n->groupPrev) n->groupPrev->groupNext = n->groupNext;
        else m_pGroupHead[n->bucket] = n->groupNext;
        if (n->groupNext) n->groupNext->groupPrev = n->groupPrev;
        else m_pGroupTail[n->bucket] = n->groupPrev;
    }
    // Links every node into a bucket array of 2^shift; without memory the old one stays.
    void Rehash(int shift) {
        Node** buckets = new (std::nothrow) Node* [std::size_t{1} << shift] {};
        if (buckets == nullptr) return;
        delete[] m_ppBuckets;
        m_ppBuckets = buckets;
        m_nShift = shift;
        for (Node* n = FirstFrom(0); n; n = n->groupNext ? n->groupNext : FirstFrom(n->bucket + 1)) {
            Node*& head = m_ppBuckets[BucketOf(n->spread)];
            n->next = head;
            head = n;
        }
    }
    void FreeAll() {
        for (int g = 0; g < kOrderGroups; ++g) {
            for (Node* n = m_pGroupHead[g]; n;) {
                Node* next = n->groupNext;
                delete n;
                n = next;
            }
            m_pGroupHead[g] = m_pGroupTail[g] = nullptr;
        }
        m_nCount = 0;
        m_nNextOrder = 0;
        std::memset(m_ppBuckets, 0, sizeof(Node*) * static_cast<std::size_t>(GetBucketCount()));
        if (m_nShift > kFirstShift) Rehash(kFirstShift);  // an emptied table gives its memory back
    }

    Node** m_ppBuckets = nullptr;
    int m_nShift = kFirstShift;
    int m_nCount = 0;
    unsigned long long m_nNextOrder = 0;
    unsigned long long m_nGeneration = g_nextHashMapGeneration++;
    std::array<Node*, kOrderGroups> m_pGroupHead{};
    std::array<Node*, kOrderGroups> m_pGroupTail{};
    ISyncObject* m_pLock = nullptr;
};

}  // namespace KVL
