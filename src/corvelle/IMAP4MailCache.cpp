// The process-wide cache of parsed mails. Mails are destroyed only after the cache lock
// is let go: a mail's destructor comes back into the cache and gives its mailbox
// reference back, which may save flags under the mailbox's account lock.
#include "corvelle/IMAP4MailCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "corvelle/IMAP4Mail.h"
#include "corvelle/IMAP4Mailbox.h"
#include "kvl/CLogger.h"

namespace {

// Used as the capacity until Init runs, and by Init when MailCache.Count is not set.
constexpr int kDefaultCapacity = 20;

// A mail is in one of three places: in entries, where Lookup finds it by path; in invalidated, out
// of the map but still counted as used; or freed. The lock guards both containers, and every use
// count change that can free a mail.
struct CCacheState {
    std::recursive_mutex lock;
    std::map<std::string, CIMAP4Mail*> entries;  // file path -> mail
    std::vector<CIMAP4Mail*> invalidated;       // out of the map, still in use
    std::atomic<int> capacity{kDefaultCapacity};
    std::atomic<int> debugLevel{0};
};

// The state is allocated once and never deleted, so it stays valid for calls made while the
// process shuts down.
CCacheState& State() {
    static auto* state = new CCacheState;
    return *state;
}

// The vector is cleared after the deletes, so Get can pass the same vector to Destroy twice
// without freeing a mail twice.
void Destroy(std::vector<CIMAP4Mail*>& mails) {
    for (CIMAP4Mail* mail : mails) delete mail;
    mails.clear();
}

// Takes the unused invalidated mails out of the list into doomed (exceptMail only out).
void Sweep(CCacheState& state, CIMAP4Mail* exceptMail, std::vector<CIMAP4Mail*>& doomed) {
    auto& list = state.invalidated;
    for (auto it = list.begin(); it != list.end();) {
        // A mail that still has users stays listed; the Put that brings its count to zero sweeps
        // it.
        if ((*it)->m_nUseCount.load() > 0) {
            ++it;
            continue;
        }
        // exceptMail leaves the list but does not go to doomed, because its caller is already
        // destroying it.
        if (*it != exceptMail) doomed.push_back(*it);
        it = list.erase(it);
    }
}

// Whether the cached mail still shows the file at its path.
bool IsCurrent(const CIMAP4Mail* mail) {
    struct stat st {};
    // A removed file counts as changed, so Get reads the mail again, and that read fails and
    // returns null.
    if (::stat(mail->GetPath(), &st) != 0) return false;
    // All three values must match. For example, a file replaced by rename with the same size and
    // time still has a new inode, so it is read again.
    return static_cast<std::uint64_t>(st.st_ino) == mail->m_status.m_nInode &&
           static_cast<std::uint64_t>(st.st_size) == mail->m_status.m_nSize &&
           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec ==
               mail->m_status.m_nModifiedNanos;
}

// Every entry is summed at each call; invalidated mails are not counted.
std::size_t CachedBytes(const CCacheState& state) {
    std::size_t bytes = 0;
    for (const auto& entry : state.entries) bytes += entry.second->GetMemorySize();
    return bytes;
}

// Takes unused entries out into doomed, first in map order, until the cached mails hold
// no more than the byte bound.
void TrimToBytes(CCacheState& state, std::vector<CIMAP4Mail*>& doomed) {
    std::size_t bytes = CachedBytes(state);
    // Entries in use are skipped but still counted, so the loop may end above the bound. For
    // example, with two unused 20 MiB mails (40 MiB), the first in path order goes, which leaves
    // 20 MiB, and the loop stops.
    for (auto it = state.entries.begin(); it != state.entries.end() && bytes > CIMAP4MailCache::kMaxBytes;) {
        if (it->second->m_nUseCount.load() != 0) {
            ++it;
            continue;
        }
        bytes -= it->second->GetMemorySize();
        doomed.push_back(it->second);
        it = state.entries.erase(it);
    }
}

}  // namespace

void CIMAP4MailCache::Init(const KVL::CConfigFile& config) {
    int capacity = config.GetInt("MailCache.Count", kDefaultCapacity);
    // A negative count becomes 0. With capacity 0, every Write finds the cache full and frees one
    // unused entry.
    State().capacity = capacity < 0 ? 0 : capacity;
    State().debugLevel = config.GetInt("DebugLogging", 0);
}

CIMAP4Mail* CIMAP4MailCache::Get(CIMAP4Mailbox* mailbox, unsigned uid) {
    if (mailbox == nullptr) return nullptr;
    CCacheState& state = State();
    KVL::CString path = mailbox->GetMailPath(uid);
    std::vector<CIMAP4Mail*> doomed;
    {
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        // Lookup takes the same recursive lock again, which is allowed.
        CIMAP4Mail* cached = Lookup(path);
        if (cached != nullptr && IsCurrent(cached)) {
            // The count is raised before the lock is released, so no Write or TrimToBytes on
            // another thread can pick this mail as unused.
            ++cached->m_nUseCount;
            return cached;
        }
        if (cached != nullptr) {
            // A stale entry goes to invalidated; Sweep frees it right away only if no session
            // holds it.
            state.entries.erase(path.GetBuffer());
            state.invalidated.push_back(cached);
            Sweep(state, nullptr, doomed);
        }
    }
    // Deleted outside the lock, because a mail's destructor comes back into the cache.
    Destroy(doomed);
    // Parsed without the cache lock, so sessions reading other mails do not wait.
    auto* mail = new CIMAP4Mail(mailbox);
    mail->SetUID(uid);
    if (!mail->Load()) {
        if (state.debugLevel > 4)
            KVL::GetLogger().Log(7, "freeing CIMAP4Mail-object %p at %s:%d", static_cast<void*>(mail), "IMAP4MailCache", __LINE__);
        mail->SetPath("");  // never in the cache
        delete mail;
        return nullptr;
    }
    // Counted before Write enters the mail, so the room-making in Write and TrimToBytes passes
    // over it.
    ++mail->m_nUseCount;
    {
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        CIMAP4Mail* other = Lookup(path);
        // Only the time and inode are compared to decide that the cached copy shows the same file.
        if (other != nullptr && other->m_status.m_nModifiedNanos == mail->m_status.m_nModifiedNanos &&
            other->m_status.m_nInode == mail->m_status.m_nInode) {
            // Another session parsed it meanwhile: use that one.
            ++other->m_nUseCount;
            // The duplicate has its count cleared and its path emptied before it is freed outside
            // the lock.
            mail->m_nUseCount = 0;
            mail->SetPath("");
            doomed.push_back(mail);
            mail = other;
        } else {
            // Write may move a different mail already under this path to invalidated.
            Write(path, mail);
        }
    }
    Destroy(doomed);
    return mail;
}

void CIMAP4MailCache::Put(CIMAP4Mail* mail) {
    if (mail == nullptr) return;
    CCacheState& state = State();
    std::vector<CIMAP4Mail*> doomed;
    {
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        // A Put without a matching Get does not take the count below zero.
        if (mail->m_nUseCount > 0) --mail->m_nUseCount;
        // The sweep runs only when this mail was invalidated. It also frees any other unused
        // invalidated mails.
        if (mail->m_nUseCount == 0 && std::find(state.invalidated.begin(), state.invalidated.end(), mail) != state.invalidated.end())
            Sweep(state, nullptr, doomed);
        // Trimming only when this Put left the mail unused. This is how a mail larger than
        // kMaxBytes leaves as soon as it is put back.
        if (mail->m_nUseCount == 0) TrimToBytes(state, doomed);
    }
    Destroy(doomed);
}

CIMAP4Mail* CIMAP4MailCache::Lookup(const char* path) {
    CCacheState& state = State();
    std::lock_guard<std::recursive_mutex> lock(state.lock);
    if (state.debugLevel > 5) KVL::GetLogger().Log(7, "CIMAP4MailCache::Lookup: %s", path);
    // A null path is looked up as the empty string.
    auto it = state.entries.find(path ? path : "");
    if (it == state.entries.end()) {
        if (state.debugLevel > 5) KVL::GetLogger().Log(7, "CIMAP4MailCache::Lookup: %s failed", path);
        return nullptr;
    }
    if (state.debugLevel > 5) KVL::GetLogger().Log(7, "CIMAP4MailCache::Lookup: %s successful", path);
    return it->second;
}

void CIMAP4MailCache::Write(const char* path, CIMAP4Mail* mail) {
    CCacheState& state = State();
    std::vector<CIMAP4Mail*> doomed;
    {
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        if (state.debugLevel > 5) KVL::GetLogger().Log(7, "CIMAP4MailCache::Write: %s", path);
        // The check counts the path's own entry too. With 20 entries at capacity 20, an unused
        // entry, the first in path order, goes even when this path is already cached.
        if (static_cast<int>(state.entries.size()) >= state.capacity) {
            // One unused entry makes room; when all are in use the cache grows for a while.
            for (auto it = state.entries.begin(); it != state.entries.end(); ++it) {
                if (it->second->m_nUseCount.load() != 0) continue;
                if (state.debugLevel > 5)
                    KVL::GetLogger().Log(7, "CIMAP4MailCache::Write: entry '%s' at %p is unused and will be deleted",
                                         it->first.c_str(), static_cast<void*>(it->second));
                doomed.push_back(it->second);
                // The loop breaks right after erasing, so the erased iterator is never advanced.
                state.entries.erase(it);
                break;
            }
        }
        auto it = state.entries.find(path);
        // Writing the same mail again changes nothing. A different mail under the path is moved
        // aside, not freed, because it may be in use.
        if (it != state.entries.end() && it->second != mail) {
            state.invalidated.push_back(it->second);
            Sweep(state, nullptr, doomed);
        }
        state.entries[path] = mail;
        // The new mail holds a use count from Get, so the trim skips it.
        TrimToBytes(state, doomed);
    }
    Destroy(doomed);
}

void CIMAP4MailCache::Invalidate(const char* path, CIMAP4Mail* exceptMail) {
    CCacheState& state = State();
    std::vector<CIMAP4Mail*> doomed;
    {
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        auto it = state.entries.find(path ? path : "");
        // With exceptMail given, the entry is dropped only if it is that very mail; a different
        // mail under the path stays cached.
        if (it != state.entries.end() && (exceptMail == nullptr || it->second == exceptMail)) {
            if (state.debugLevel > 5)
                KVL::GetLogger().Log(7, "CIMAP4MailCache::Invalidate: entry '%s' will be removed from cache", path);
            if (it->second != exceptMail) state.invalidated.push_back(it->second);
            state.entries.erase(it);
        }
        // The sweep runs even when no entry matched, freeing any invalidated mail whose last user
        // is gone.
        Sweep(state, exceptMail, doomed);
    }
    Destroy(doomed);
}

void CIMAP4MailCache::InvalidateFolder(const char* folder) {
    CCacheState& state = State();
    std::string root = folder ? folder : "";
    // The slash keeps "a/b" from matching entries of "a/bc". The prefix covers the mail files of
    // every folder below as well.
    root += "/";
    std::vector<CIMAP4Mail*> doomed;
    {
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        for (auto it = state.entries.begin(); it != state.entries.end();) {
            if (it->first.rfind(root, 0) == 0) {
                state.invalidated.push_back(it->second);
                it = state.entries.erase(it);
            } else {
                ++it;
            }
        }
        Sweep(state, nullptr, doomed);
    }
    Destroy(doomed);
}

void CIMAP4MailCache::Close() {
    CCacheState& state = State();
    KVL::GetLogger().Info("freeing cached mails...");
    std::vector<CIMAP4Mail*> doomed;
    {
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        // Mails a session still reads stay until it puts them back.
        for (auto& entry : state.entries) state.invalidated.push_back(entry.second);
        state.entries.clear();
        Sweep(state, nullptr, doomed);
    }
    Destroy(doomed);
}

// Lines are appended; the vectors are not cleared first.
void CIMAP4MailCache::GetStatusLines(std::vector<std::string>& entries, std::vector<std::string>& invalidated) {
    CCacheState& state = State();
    std::lock_guard<std::recursive_mutex> lock(state.lock);
    char text[64];
    for (const auto& [path, mail] : state.entries) {
        std::snprintf(text, sizeof text, " %p", static_cast<void*>(mail));
        entries.push_back(path + text);
    }
    for (CIMAP4Mail* mail : state.invalidated) {
        std::snprintf(text, sizeof text, " %p (in use %d)", static_cast<void*>(mail), mail->m_nUseCount.load());
        invalidated.push_back(std::string(mail->GetPath().GetBuffer()) + text);
    }
}

int CIMAP4MailCache::GetCount() {
    std::lock_guard<std::recursive_mutex> lock(State().lock);
    return static_cast<int>(State().entries.size());
}

int CIMAP4MailCache::GetInvalidatedCount() {
    std::lock_guard<std::recursive_mutex> lock(State().lock);
    return static_cast<int>(State().invalidated.size());
}

// Read without the lock, because the value is atomic.
int CIMAP4MailCache::GetCapacity() { return State().capacity; }

std::size_t CIMAP4MailCache::GetBytes() {
    std::lock_guard<std::recursive_mutex> lock(State().lock);
    // The sum is taken under the lock, so entries cannot be freed while it is computed.
    return CachedBytes(State());
}
