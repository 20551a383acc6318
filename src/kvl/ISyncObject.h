// The lock interface and its in-process implementations.
#pragma once
#include <mutex>

#include "kvl/Types.h"

namespace KVL {

class ISyncObject {
public:
    virtual bool Lock(DWORD milliseconds) = 0;
    virtual bool Lock() = 0;
    virtual bool Unlock() = 0;
    virtual ~ISyncObject() = default;
};

// Recursive in-process lock.
class CCriticalSection : public ISyncObject {
public:
    bool Lock(DWORD milliseconds) override;
    bool Lock() override {
        m_mutex.lock();
        return true;
    }
    bool Unlock() override {
        m_mutex.unlock();
        return true;
    }

private:
    std::recursive_mutex m_mutex;
};

// For containers that only one thread uses.
class CDummyCriticalSection : public ISyncObject {
public:
    bool Lock(DWORD) override { return Lock(); }
    bool Lock() override { return true; }
    bool Unlock() override { return true; }
};

// Holds a lock for the extent of a scope.
class CAutoLock {
public:
    explicit CAutoLock(ISyncObject* lock) : m_pLock(lock), m_bLocked(false) {
        if (m_pLock) m_bLocked = m_pLock->Lock();
    }
    explicit CAutoLock(ISyncObject& lock) : CAutoLock(&lock) {}
    ~CAutoLock() {
        if (m_bLocked) {
            m_pLock->Unlock();
            m_bLocked = false;
        }
    }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

    // Whether the lock was had: a lock that can fail (a folder that is gone) guards nothing.
    bool IsLocked() const { return m_bLocked; }

private:
    ISyncObject* m_pLock;
    bool m_bLocked;
};

}  // namespace KVL
