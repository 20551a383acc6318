// A doubly linked list of copies that carries its own lock and a change hook, so one
// type serves as a private container and as a structure shared between threads.
#pragma once
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>
#include <utility>

#include "kvl/CException.h"
#include "kvl/CSimpleString.h"
#include "kvl/ISyncObject.h"

namespace KVL {

// Holds each element by value in a heap node. Each public operation takes m_pLock, which is a real
// critical section when threadSafe is set and a dummy otherwise, so the same code works both
// unshared and shared between threads.
template <typename T>
class CList : public ISyncObject {
    struct Node {
        T value;
        Node* prev;
        Node* next;
    };

public:
    // Holds the list lock for its whole lifetime, so other threads cannot change the list while it
    // walks. Next, InsertBefore and RemoveAt lock again from the same thread while it lives.
    class CIterator {
    public:
        // The const_cast lets a const list be walked; the lock is taken before the head is read.
        explicit CIterator(const CList* list) : m_pList(const_cast<CList*>(list)), m_pNode(nullptr) {
            m_pList->m_pLock->Lock();
            m_pNode = m_pList->m_pHead.load();
        }
        explicit CIterator(const CList& list) : CIterator(&list) {}
        ~CIterator() { m_pList->m_pLock->Unlock(); }
        // Copying is deleted because each copy's destructor would unlock once more.
        CIterator(const CIterator&) = delete;
        CIterator& operator=(const CIterator&) = delete;

        bool HasNext() const { return m_pNode != nullptr; }
        // The current element, then moves on.
        T Next() {
            CAutoLock lock(m_pList->m_pLock);
            // Calling Next past the last element throws instead of returning a value.
            if (m_pNode == nullptr) ThrowNoSuchElementException("KVL/CList", 0);
            T value = m_pNode->value;
            m_pNode = m_pNode->next;
            return value;
        }
        // The current element without moving.
        T& Current() const {
            // Returns a reference into the node, valid only until that node is removed.
            if (m_pNode == nullptr) ThrowNullPointerException("KVL/CList", 0);
            return m_pNode->value;
        }
        // At the end this does nothing, so a loop using HasNext stops cleanly.
        void Advance() {
            if (m_pNode) m_pNode = m_pNode->next;
        }

    private:
        friend class CList;
        CList* m_pList;
        Node* m_pNode;
    };

    // The lock is allocated without exceptions; a failed allocation is turned into an
    // out-of-memory exception.
    explicit CList(bool threadSafe = false) : m_bThreadSafe(threadSafe), m_nCount(0), m_pHead(nullptr), m_pTail(nullptr) {
        m_pLock = threadSafe ? static_cast<ISyncObject*>(new (std::nothrow) CCriticalSection)
                             : static_cast<ISyncObject*>(new (std::nothrow) CDummyCriticalSection);
        if (m_pLock == nullptr) ThrowOutOfMemoryException("KVL/CList", 156);
    }
    // The copy keeps the source's thread-safety mode and copies the elements under the source's
    // lock.
    CList(const CList& other) : CList(other.m_bThreadSafe) { Append(other); }
    CList& operator=(const CList& other) {
        // Self-assignment returns at once; otherwise RemoveAllNodes would empty the source before
        // it is copied.
        if (this == &other) return *this;
        CAutoLock lock(m_pLock);
        RemoveAllNodes();
        {
            CAutoLock otherLock(other.m_pLock);
            for (Node* n = other.m_pHead.load(); n; n = n->next) AddTailUnlocked(n->value);
        }
        OnModified();
        return *this;
    }
    // Nodes are freed under the lock, and the lock is deleted only after that scope has released
    // it.
    ~CList() override {
        {
            CAutoLock lock(m_pLock);
            RemoveAllNodes();
        }
        delete m_pLock;
    }

    bool Lock(DWORD milliseconds) override { return m_pLock->Lock(milliseconds); }
    bool Lock() override { return m_pLock->Lock(); }
    bool Unlock() override { return m_pLock->Unlock(); }
    // A hook for derived lists, called after each change; the base class does nothing.
    virtual void OnModified() {}

    bool IsThreadSafe() const { return m_bThreadSafe; }
    // The count is atomic, so it can be read without taking the lock.
    int GetCount() const { return m_nCount.load(); }
    bool IsEmpty() const { return GetCount() == 0; }

    void AddTail(const T& value) {
        CAutoLock lock(m_pLock);
        AddTailUnlocked(value);
        OnModified();
    }
    // Takes the value over instead of copying it.
    void AddTail(T&& value) {
        CAutoLock lock(m_pLock);
        AddTailUnlocked(std::move(value));
        OnModified();
    }
    void AddHead(const T& value) {
        CAutoLock lock(m_pLock);
        AddHeadUnlocked(value);
        OnModified();
    }
    // The caller must already hold the lock. The cursor is kept because appending at the tail
    // shifts no existing index.
    void AddTailUnlocked(T value) {
        Node* n = new (std::nothrow) Node{std::move(value), m_pTail.load(), nullptr};
        if (n == nullptr) ThrowOutOfMemoryException("KVL/CList", 817);
        if (m_pTail.load()) m_pTail.load()->next = n;
        else m_pHead.store(n);
        m_pTail.store(n);
        ++m_nCount;
    }
    void AddHeadUnlocked(const T& value) {
        Node* n = new (std::nothrow) Node{value, nullptr, m_pHead.load()};
        if (n == nullptr) ThrowOutOfMemoryException("KVL/CList", 790);
        if (m_pHead.load()) m_pHead.load()->prev = n;
        else m_pTail.store(n);
        m_pHead.store(n);
        ++m_nCount;
        // Every index moves up by one, so the remembered cursor index would now point one element
        // off.
        m_pCursor = nullptr;
    }
    void Append(const CList& other) {
        // Appending a list to itself works from a copy; otherwise the loop would reach the nodes
        // it had just appended and never end.
        if (&other == this) {
            CList copy(other);
            Append(copy);
            return;
        }
        {
            CAutoLock otherLock(other.m_pLock);
            CAutoLock lock(m_pLock);
            for (Node* n = other.m_pHead.load(); n; n = n->next) AddTailUnlocked(n->value);
        }
        OnModified();
    }
    T GetAt(int index) const {
        CAutoLock lock(m_pLock);
        // NodeAt needs a valid index, so an index out of range throws here. GetTail on an empty
        // list asks for -1 and also throws.
        if (index < 0 || index >= m_nCount.load()) ThrowIndexOutOfBoundsException("KVL/CList", 398);
        return NodeAt(index)->value;
    }
    T GetHead() const { return GetAt(0); }
    T GetTail() const { return GetAt(GetCount() - 1); }
    void RemoveAt(int index) {
        CAutoLock lock(m_pLock);
        if (index < 0 || index >= m_nCount.load()) ThrowIndexOutOfBoundsException("KVL/CList", 501);
        Node* n = NodeAt(index);
        // Read before Unlink frees n.
        Node* prev = n->prev;
        Unlink(n);
        // A loop removing from the back finds its next index next to this one.
        if (prev != nullptr) SetCursor(prev, index - 1);
        OnModified();
    }
    void RemoveAll() {
        CAutoLock lock(m_pLock);
        RemoveAllNodes();
        OnModified();
    }
    bool Contains(const T& value) const {
        CAutoLock lock(m_pLock);
        for (Node* n = m_pHead.load(); n; n = n->next)
            if (Equal(n->value, value)) return true;
        return false;
    }
    // String lists: case-insensitive lookup when ignoreCase is set.
    bool Contains(const char* text, bool ignoreCase) const {
        CAutoLock lock(m_pLock);
        for (Node* n = m_pHead.load(); n; n = n->next) {
            const char* e = n->value;
            if (text == nullptr) {
                if (*e == 0) return true;
            } else if (ignoreCase ? strcasecmp(e, text) == 0 : std::strcmp(e, text) == 0) {
                return true;
            }
        }
        return false;
    }
    // The start argument is ignored: the search always begins at the head and returns the first
    // match or -1.
    int Find(const T& value, int /*start*/ = -1) const {
        CAutoLock lock(m_pLock);
        int i = 0;
        for (Node* n = m_pHead.load(); n; n = n->next, ++i)
            if (Equal(n->value, value)) return i;
        return -1;
    }
    void Remove(const T& value) {
        RemoveIf([&](const T& entry) { return Equal(entry, value); });
    }
    // Removes every element for which match is true, in one pass; the number removed.
    template <typename Match>
    int RemoveIf(Match match) {
        CAutoLock lock(m_pLock);
        int removed = 0;
        for (Node* n = m_pHead.load(); n;) {
            // The successor is saved before Unlink frees the node.
            Node* next = n->next;
            if (match(static_cast<const T&>(n->value))) {
                Unlink(n);
                ++removed;
            }
            n = next;
        }
        // OnModified runs only when something was removed.
        if (removed > 0) OnModified();
        return removed;
    }
    // Afterwards the iterator's node is null, so HasNext is false and iteration ends. The cursor
    // is dropped because later indexes shift.
    void InsertBefore(CIterator& it, const T& value) {
        CAutoLock lock(m_pLock);
        Node* at = it.m_pNode;
        if (at == nullptr) ThrowNullPointerException("KVL/CList", 370);
        Node* n = new (std::nothrow) Node{value, at->prev, at};
        if (n == nullptr) ThrowOutOfMemoryException("KVL/CList", 360);
        if (at->prev) at->prev->next = n;
        else m_pHead.store(n);
        at->prev = n;
        ++m_nCount;
        m_pCursor = nullptr;
        it.m_pNode = nullptr;
        OnModified();
    }
    // The iterator is left at null and cannot continue from the removed node.
    void RemoveAt(CIterator& it) {
        CAutoLock lock(m_pLock);
        Node* at = it.m_pNode;
        if (at == nullptr) ThrowNullPointerException("KVL/CList", 540);
        Unlink(at);
        it.m_pNode = nullptr;
        OnModified();
    }

protected:
    ISyncObject* GetLockObject() const { return m_pLock; }

private:
    // Strings are compared by text content, not by object.
    static bool Equal(const T& a, const T& b) {
        if constexpr (std::is_same_v<T, CSimpleString>) return std::strcmp(a, b) == 0;
        else return a == b;
    }
    // The node at a valid index, walked to from the head, the tail or the node found last,
    // whichever is nearest: a loop over the indexes stays linear. Under the lock.
    Node* NodeAt(int index) const {
        int count = m_nCount.load();
        Node* n = m_pHead.load();
        int at = 0;
        if (count - 1 - index < index) {
            n = m_pTail.load();
            at = count - 1;
        }
        if (m_pCursor != nullptr && std::abs(m_nCursor - index) < std::abs(at - index)) {
            n = m_pCursor;
            at = m_nCursor;
        }
        for (; n != nullptr && at < index; ++at) n = n->next;
        for (; n != nullptr && at > index; --at) n = n->prev;
        // Reached only if the links and the count disagree.
        if (n == nullptr) ThrowNullPointerException("KVL/CList", 404);
        SetCursor(n, index);
        return n;
    }
    void SetCursor(Node* n, int index) const {
        m_pCursor = n;
        m_nCursor = index;
    }
    // The cursor is cleared because it may point to n or carry a shifted index. The caller holds
    // the lock and calls OnModified.
    void Unlink(Node* n) {
        m_pCursor = nullptr;
        if (n->prev) n->prev->next = n->next;
        else m_pHead.store(n->next);
        if (n->next) n->next->prev = n->prev;
        else m_pTail.store(n->prev);
        --m_nCount;
        delete n;
    }
    // Frees from the tail backward and resets the ends, count and cursor; the callers call
    // OnModified themselves.
    void RemoveAllNodes() {
        for (Node* n = m_pTail.load(); n;) {
            Node* prev = n->prev;
            delete n;
            n = prev;
        }
        m_pHead.store(nullptr);
        m_pTail.store(nullptr);
        m_nCount.store(0);
        m_pCursor = nullptr;
    }

    bool m_bThreadSafe;
    std::atomic<int> m_nCount;
    std::atomic<Node*> m_pHead;
    std::atomic<Node*> m_pTail;
    // The node GetAt or RemoveAt found last and its index; null when unknown.
    mutable Node* m_pCursor = nullptr;
    mutable int m_nCursor = 0;
    // Owned by the list and deleted in its destructor.
    ISyncObject* m_pLock;
};

// A list whose Add keeps ascending order; equal values stay in insertion order.
template <typename T>
class CSortedList : public CList<T> {
public:
    explicit CSortedList(bool threadSafe = false) : CList<T>(threadSafe) {}
    void Add(const T& value) {
        // Holds the list lock across the search and the insertion, so no other thread can insert
        // in between. It stops at the first element greater than value, so equal elements are
        // passed over. Adding 3 to 1,3,3,5 inserts it before 5. Requires operator< on T.
        CAutoLock lock(this);
        {
            typename CList<T>::CIterator it(this);
            while (it.HasNext()) {
                if (value < it.Current()) {
                    this->InsertBefore(it, value);
                    return;
                }
                it.Advance();
            }
        }
        // No element was greater, so the value goes at the end, still under the lock taken above.
        this->AddTailUnlocked(value);
        this->OnModified();
    }
};

using CStringList = CList<CSimpleString>;

}  // namespace KVL
