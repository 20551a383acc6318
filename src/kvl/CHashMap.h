// A chained hash table with 101 buckets, its own lock and a change hook. Iteration goes
// bucket by bucket, so files saved by iterating a map list keys in hash order.
#pragma once
#include <cstring>
#include <new>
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

template <typename K>
struct CHashTraits {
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
    static bool Equal(const CSimpleString& a, const CSimpleString& b) { return std::strcmp(a, b) == 0; }
};

template <typename K, typename V>
class CHashMap : public ISyncObject {
public:
    static constexpr int kBuckets = 101;

    struct Node {
        unsigned hash;
        K key;
        V value;
        Node* next;
        int bucket;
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
            if (m_pNode->next) {
                m_pNode = m_pNode->next;
                return;
            }
            int b = m_pNode->bucket + 1;
            m_pNode = nullptr;
            for (; b < kBuckets; ++b)
                if (m_pMap->m_ppBuckets[b]) {
                    m_pNode = m_pMap->m_ppBuckets[b];
                    return;
                }
        }

    private:
        const CHashMap* m_pMap;
        Node* m_pNode;
    };

    explicit CHashMap(bool threadSafe = false) : m_nCount(0) {
        m_pLock = threadSafe ? static_cast<ISyncObject*>(new (std::nothrow) CCriticalSection)
                             : static_cast<ISyncObject*>(new (std::nothrow) CDummyCriticalSection);
        if (m_pLock == nullptr) ThrowOutOfMemoryException("KVL/CHashMap", 147);
        CAutoLock lock(m_pLock);
        m_ppBuckets = new (std::nothrow) Node* [kBuckets] {};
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
        for (Node* n = m_ppBuckets[h % kBuckets]; n; n = n->next)
            if (n->hash == h && CHashTraits<K>::Equal(n->key, key)) return n;
        return nullptr;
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
    // Callers hold the lock.
    void RemoveKey(const K& key) {
        unsigned h = HashKey(key);
        Node** link = &m_ppBuckets[h % kBuckets];
        if (*link == nullptr) return;
        for (; *link; link = &(*link)->next) {
            Node* n = *link;
            if (n->hash == h && CHashTraits<K>::Equal(n->key, key)) {
                *link = n->next;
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
    CIterator GetIterator() const {
        for (int b = 0; b < kBuckets; ++b)
            if (m_ppBuckets[b]) return CIterator(this, m_ppBuckets[b]);
        return CIterator(this, nullptr);
    }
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
        std::swap(m_nCount, other.m_nCount);
    }

protected:
    void SetAtUnlocked(const K& key, const V& value) {
        unsigned h = HashKey(key);
        Node* fresh = new (std::nothrow) Node{h, key, value, nullptr, -1};
        if (fresh == nullptr) ThrowOutOfMemoryException("KVL/CHashMap", 188);
        int b = static_cast<int>(h % kBuckets);
        Node** link = &m_ppBuckets[b];
        for (; *link; link = &(*link)->next) {
            Node* n = *link;
            if (n->hash == h && CHashTraits<K>::Equal(n->key, key)) {
                fresh->next = n->next;
                fresh->bucket = b;
                *link = fresh;
                delete n;
                return;
            }
        }
        fresh->bucket = b;
        *link = fresh;
        ++m_nCount;
    }
    ISyncObject* GetLockObject() const { return m_pLock; }

private:
    void FreeAll() {
        for (int b = 0; b < kBuckets; ++b) {
            for (Node* n = m_ppBuckets[b]; n;) {
                Node* next = n->next;
                delete n;
                n = next;
            }
            m_ppBuckets[b] = nullptr;
        }
        m_nCount = 0;
    }

    Node** m_ppBuckets;
    int m_nCount;
    ISyncObject* m_pLock;
};

}  // namespace KVL
