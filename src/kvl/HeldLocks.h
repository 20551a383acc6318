// Which thread of this process holds which lock, so that the holder takes it again at once
// (counting) instead of blocking on its own flock, and the last release hands back the
// descriptor that holds it. One table per kind of key, shared by every thread.
#pragma once
#include <map>
#include <mutex>
#include <thread>

namespace KVL {

template <class Key>
class CHeldLocks {
public:
    // True when the calling thread holds key: it then holds it once more.
    bool TakeAgain(const Key& key) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_held.find(key);
        if (it == m_held.end() || it->second.owner != std::this_thread::get_id()) return false;
        ++it->second.count;
        return true;
    }
    // The calling thread has just taken key through fd.
    void Hold(const Key& key, int fd) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held[key] = Holder{std::this_thread::get_id(), 1, fd};
    }
    // Releases one take of the calling thread: false when it does not hold key; fd is the
    // descriptor to let go of after the last take, else -1.
    bool Release(const Key& key, int& fd) {
        fd = -1;
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_held.find(key);
        if (it == m_held.end() || it->second.owner != std::this_thread::get_id()) return false;
        if (--it->second.count > 0) return true;
        fd = it->second.fd;
        m_held.erase(it);
        return true;
    }

private:
    struct Holder {
        std::thread::id owner;
        int count;
        int fd;
    };
    std::mutex m_lock;
    std::map<Key, Holder> m_held;
};

}  // namespace KVL
