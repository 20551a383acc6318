// The pooled mailbox: opening and freeing, reading the state files, scanning the folder
// for mail files, flags and expunge.
#include "corvelle/IMAP4Mailbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "common/AccountMailbox.h"
#include "corvelle/IMAP4Account.h"
#include "corvelle/IMAP4MailCache.h"
#include "corvelle/IMAP4MailboxState.h"
#include "kvl/CConfigFile.h"
#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CFileFind.h"
#include "kvl/CLogger.h"
#include "kvl/LockWait.h"

namespace {

// Folder path -> pooled mailbox. The lock also covers every reference count change that
// can free a mailbox, so Open never hands out a mailbox that a Release is freeing.
std::recursive_mutex g_lockPool;
std::map<std::string, CIMAP4Mailbox*>& Pool() {
    static auto* pool = new std::map<std::string, CIMAP4Mailbox*>;
    return *pool;
}

std::int64_t NowNanos() {
    timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A folder time this close to the scan may hide a change made in the same clock tick. File
// systems that keep whole seconds only (no nanoseconds in the time) need the long wait;
// the others advance the time at every clock tick, a few milliseconds at most.
constexpr std::int64_t kRecheckNanosCoarse = 2'000'000'000;
constexpr std::int64_t kRecheckNanosFine = 50'000'000;

bool TooRecent(std::int64_t folderNanos) {
    std::int64_t window = folderNanos % 1'000'000'000 == 0 ? kRecheckNanosCoarse : kRecheckNanosFine;
    return NowNanos() - folderNanos < window;
}

bool ReadFolderStamp(const char* path, std::int64_t& nanos, std::uint64_t& inode) {
    struct stat st {};
    if (::stat(path, &st) != 0) return false;
    nanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    inode = st.st_ino;
    return true;
}

// A config longer than this is no mailbox's: its NextUID is not read that way.
constexpr std::size_t kMaxConfigRead = 1024 * 1024;

}  // namespace

bool CIMAP4Mailbox::ParseMailFileName(const char* name, unsigned& uid) {
    uid = 0;
    if (name == nullptr || *name < '1' || *name > '9') return false;
    std::uint64_t value = 0;
    const char* p = name;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<unsigned>(*p - '0');
        if (value > 0xFFFFFFFFu) return false;
    }
    if (std::strcmp(p, ".eml") != 0) return false;
    uid = static_cast<unsigned>(value);
    return true;
}

bool CIMAP4Mailbox::ReadMailUIDs(std::vector<unsigned>& uids) const {
    uids.clear();
    int fd = OpenFolder();
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        errno = err;
        return false;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        unsigned uid = 0;
        if (!ParseMailFileName(entry->d_name, uid)) continue;
        if (entry->d_type == DT_DIR) continue;
        if (entry->d_type == DT_UNKNOWN) {
            // File systems that do not tell the kind in the folder: asked for these names only.
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        }
        uids.push_back(uid);
        errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) {
        errno = err;
        return false;
    }
    std::sort(uids.begin(), uids.end());
    return true;
}

// ---- pool ------------------------------------------------------------------------------

CIMAP4Mailbox::CIMAP4Mailbox(CIMAP4Account* account, const char* name, const char* path)
    : m_pAccount(account), m_fdFlagsPin(-1), m_bFlagsRead(false), m_strName(name), m_strPath(path), m_pStoreLock(nullptr), m_bFirstUpdate(true),
      m_nMarks(0), m_nRecent(0), m_nSeen(0),
      m_nFirstUnseenUID(0), m_nUIDValidity(0), m_nNextUID(0), m_nGeneration(1), m_nOwnFileChanges(0), m_bExists(false),
      m_bWritable(false),
      m_nRefCount(0), m_nDebugLevel(KVL::GetConfig().GetInt("DebugLogging", 0)), m_bEvicted(false), m_bCountsDirty(false) {
    m_strConfigPath = KVL::CFile::CombinePath("config", m_strPath);
    m_strFlagsPath = KVL::CFile::CombinePath("flags", m_strPath);
    // The mailbox may outlive the session that opened it (cached mails hold it).
    if (m_pAccount) m_pAccount->AddRef();
    if (m_nDebugLevel > 4)
        KVL::GetLogger().Log(7, "CIMAP4Mailbox::CIMAP4Mailbox( \"%s\" ): %p", m_strPath.GetBuffer(), static_cast<void*>(this));
}

CIMAP4Mailbox::~CIMAP4Mailbox() {
    if (m_fdFlagsPin >= 0) ::close(m_fdFlagsPin);
    delete m_pStoreLock;
    if (m_pAccount) m_pAccount->Release();
    if (m_nDebugLevel > 4) KVL::GetLogger().Log(7, "CIMAP4Mailbox::~CIMAP4Mailbox(): %p", static_cast<void*>(this));
}

bool CIMAP4Mailbox::Create() {
    struct stat st {};
    if (::stat(m_strPath, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    m_bExists = true;
    m_bWritable = ::access(m_strPath, W_OK) == 0;
    // The account lock, which the delivery agent takes for INBOX's NextUID; a mailbox below
    // INBOX is also checked to be the folder opened (not deleted or renamed meanwhile).
    if (m_pAccount == nullptr) m_pStoreLock = new CAccountLock(m_strPath);
    else m_pStoreLock = new CAccountLock(m_pAccount->GetLock(), CIMAP4Account::IsInbox(m_strName) ? nullptr : m_strPath.GetBuffer());
    return true;
}

CIMAP4Mailbox* CIMAP4Mailbox::Open(CIMAP4Account* account, const char* name, bool bReadOnly) {
    if (account == nullptr || name == nullptr) return nullptr;
    KVL::CString path;
    if (!account->GetMailboxFolder(name, path)) {
        KVL::GetLogger().Error("failed to select mailbox \"%s\": the name is not allowed", name);
        errno = EINVAL;
        return nullptr;
    }
    struct stat st {};
    if (::stat(path, &st) != 0) {
        if (errno == ENOENT)
            KVL::GetLogger().Error("failed to select mailbox \"%s\", path \"%s\" does not exists", name, path.GetBuffer());
        else
            KVL::GetLogger().Error("failed to select mailbox \"%s\", path \"%s\" produced system error %s", name,
                                   path.GetBuffer(), KVL::DescribeErrno(errno).c_str());
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        KVL::GetLogger().Error("failed to select mailbox \"%s\", path \"%s\" produced system error %s", name,
                               path.GetBuffer(), KVL::DescribeErrno(ENOTDIR).c_str());
        errno = ENOTDIR;
        return nullptr;
    }
    // A session of an account removed meanwhile opens nothing, not even in an account made
    // again under its name.
    if (!account->IsCurrent()) {
        KVL::GetLogger().Error("failed to select mailbox \"%s\": the account \"%s\" is gone", name,
                               account->GetUserName().GetBuffer());
        errno = ENOENT;
        return nullptr;
    }
    CIMAP4Mailbox* mailbox = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(g_lockPool);
        auto it = Pool().find(path.GetBuffer());
        if (it != Pool().end() && !it->second->m_pStoreLock->IsCurrent()) {
            // Another folder by the same name now (deleted, or the account removed, and made
            // again): the old object is left to those who hold it, and finds itself gone.
            it->second->m_bEvicted = true;
            Pool().erase(it);
            it = Pool().end();
        }
        if (it != Pool().end()) {
            mailbox = it->second;
        } else {
            mailbox = new CIMAP4Mailbox(account, CIMAP4Account::CanonicalName(name), path);
            if (!mailbox->Create()) {
                int err = errno;
                KVL::GetLogger().Error("failed to select mailbox \"%s\" with path \"%s\"", name, path.GetBuffer());
                delete mailbox;
                errno = err;
                return nullptr;
            }
            Pool()[path.GetBuffer()] = mailbox;
            if (mailbox->m_nDebugLevel > 2)
                KVL::GetLogger().Info("creating pooled mailbox \"%s\" at %p", name, static_cast<void*>(mailbox));
        }
        // Counted before the pool lock goes, so no Release can free it in between.
        ++mailbox->m_nRefCount;
    }
    if (!mailbox->Update(bReadOnly, true) && !mailbox->IsLoaded()) {
        // State files that cannot be read: refuse rather than serve (and later save) defaults.
        int err = errno;
        mailbox->Release();
        errno = err;
        return nullptr;
    }
    return mailbox;
}

CIMAP4Mailbox* CIMAP4Mailbox::FindPooled(const char* folder) {
    std::lock_guard<std::recursive_mutex> lock(g_lockPool);
    auto it = Pool().find(folder ? folder : "");
    if (it == Pool().end()) return nullptr;
    ++it->second->m_nRefCount;
    return it->second;
}

void CIMAP4Mailbox::AddRef() {
    std::lock_guard<std::recursive_mutex> lock(g_lockPool);
    ++m_nRefCount;
}

void CIMAP4Mailbox::Release() {
    if (m_nDebugLevel > 3)
        KVL::GetLogger().Info("dereferencing pooled mailbox \"%s\" at %p", m_strName.GetBuffer(), static_cast<void*>(this));
    {
        std::lock_guard<std::recursive_mutex> lock(g_lockPool);
        if (--m_nRefCount > 0) return;
        if (!m_bEvicted) {
            auto it = Pool().find(m_strPath.GetBuffer());
            if (it != Pool().end() && it->second == this) Pool().erase(it);
        }
    }
    // Out of the pool with no reference left: no one can reach it any more, so the flags
    // are saved without the pool lock (the save waits for the account lock).
    if (m_nDebugLevel > 2)
        KVL::GetLogger().Info("freeing pooled mailbox \"%s\" at %p", m_strName.GetBuffer(), static_cast<void*>(this));
    if (m_flags.HasChanges() && IsLoaded()) SaveFlags();
    delete this;
}

void CIMAP4Mailbox::GetPoolLines(std::vector<std::string>& lines) {
    std::lock_guard<std::recursive_mutex> lock(g_lockPool);
    char text[64];
    for (const auto& [folder, mailbox] : Pool()) {
        std::snprintf(text, sizeof text, " at %p", static_cast<void*>(mailbox));
        lines.push_back(folder + text);
    }
}

int CIMAP4Mailbox::GetPoolCount() {
    std::lock_guard<std::recursive_mutex> lock(g_lockPool);
    return static_cast<int>(Pool().size());
}

void CIMAP4Mailbox::FreePool() {
    std::lock_guard<std::recursive_mutex> lock(g_lockPool);
    auto pool = Pool();
    Pool().clear();
    for (auto& entry : pool) {
        if (entry.second->m_flags.HasChanges() && entry.second->IsLoaded()) entry.second->SaveFlags();
        delete entry.second;
    }
}

bool CIMAP4Mailbox::EvictFolder(const char* folder, bool force) {
    std::string root = folder ? folder : "";
    std::lock_guard<std::recursive_mutex> lock(g_lockPool);
    std::vector<std::map<std::string, CIMAP4Mailbox*>::iterator> below;
    for (auto it = Pool().begin(); it != Pool().end(); ++it) {
        if (it->first == root || it->first.rfind(root + "/", 0) == 0) {
            if (!force && it->second->GetObserverCount() > 0) return false;
            below.push_back(it);
        }
    }
    for (auto it : below) {
        // Cached mails may still hold it; it is freed by their last Release.
        it->second->m_bEvicted = true;
        Pool().erase(it);
    }
    return true;
}

// ---- state -----------------------------------------------------------------------------

bool CIMAP4Mailbox::ReadStoredNextUID(unsigned& next) const {
    // Read straight, without the storable file's lock: every writer replaces the file whole.
    // A config of usual size costs an open, one read and a close.
    int fd = ::open(m_strConfigPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // No file holds no NextUID, as a scan reads it (a folder the server cannot write).
        next = 0;
        return errno == ENOENT;
    }
    std::string text;
    char buffer[8192];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        ok = n >= 0 && text.size() + static_cast<std::size_t>(std::max<ssize_t>(n, 0)) <= kMaxConfigRead;
        if (n <= 0 || !ok) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof buffer) break;  // a short read of a file is its end
    }
    ::close(fd);
    KVL::CConfigFile config;
    if (!ok || !config.LoadText(KVL::CString(text.data(), static_cast<unsigned>(text.size())))) return false;
    next = ReadStateNumber(config, "NextUID");
    return true;
}

bool CIMAP4Mailbox::IsCurrent(bool bThorough) const {
    CScanStamp last;
    {
        std::lock_guard<std::mutex> lock(m_lockStamp);
        last = m_stamp;
    }
    if (last.bRecheck || m_nMarks.load() != last.nMarks) return false;
    std::int64_t nanos = 0;
    std::uint64_t inode = 0;
    if (!ReadFolderStamp(m_strPath, nanos, inode) || nanos != last.nFolderNanos || inode != last.nFolderInode)
        return false;
    // Every writer that takes the account lock moves NextUID on disk before a new mail
    // shows: a counter no clock can hide.
    unsigned next = 0;
    return !bThorough || (ReadStoredNextUID(next) && next == last.nStoredNextUID);
}

bool CIMAP4Mailbox::Update(bool bReadOnly, bool bThorough) {
    // Sessions update after every command: an unchanged folder costs one stat, no lock.
    if (!m_bFirstUpdate && IsCurrent(bThorough)) return true;
    std::lock_guard<std::mutex> updating(m_lockUpdate);
    if (!m_bFirstUpdate && IsCurrent(bThorough)) {
        if (m_nDebugLevel > 4)
            KVL::GetLogger().Log(7, "ignoring configuration reload %s for %s", m_strConfigPath.GetBuffer(), m_strPath.GetBuffer());
        return true;
    }
    // What the scan goes by is taken before the folder is read: a change during the read
    // shows at the next look. The read runs without the account lock, so deliveries are
    // not held by it; a mail delivered meanwhile is complete once its name shows (and its
    // NextUID saved before).
    CScanStamp stamp;
    stamp.nMarks = m_nMarks.load();
    ReadFolderStamp(m_strPath, stamp.nFolderNanos, stamp.nFolderInode);
    stamp.bRecheck = TooRecent(stamp.nFolderNanos);
    std::uint64_t ownChanges = m_nOwnFileChanges.load();
    unsigned nextBefore = 0;
    bool nextKnown = false;
    {
        // Read under the lock, so no writer is between moving NextUID and naming its mail:
        // every mail below it shows in the read that follows, whatever the folder's time.
        KVL::CAutoLock named(m_pStoreLock);
        if (!named.IsLocked()) return ReportGone();
        nextKnown = ReadStoredNextUID(nextBefore);
    }
    std::vector<unsigned> uids;
    bool listed = ReadMailUIDs(uids);
    int listError = errno;

    KVL::CAutoLock named(m_pStoreLock);
    if (!named.IsLocked()) return ReportGone();
    // Read under the lock at every scan: a save within the same clock tick as the one
    // before may not change the file's time.
    if (!LoadStateFile(m_config, m_strConfigPath)) {
        KVL::GetLogger().Warning("failed to load configuration %s for %s", m_strConfigPath.GetBuffer(), m_strPath.GetBuffer());
        MarkChanged();
        return false;
    }
    unsigned stored = ReadStateNumber(m_config, "NextUID");
    if (listed && (ownChanges != m_nOwnFileChanges.load() || !nextKnown || stored != nextBefore)) {
        // Mails were expunged or added since the read (by this store, or stored by another
        // writer, which may have shown one without the one before it): read again, now
        // under the lock. Not by leaving out the UIDs stored meanwhile: below a NextUID
        // that lags behind the mails (a config restored or made by hand) those are mails
        // the mailbox has, and leaving them out would drop their flags.
        listed = ReadMailUIDs(uids);
        listError = errno;
    }
    KVL::CAutoLock state(m_lockState);
    std::uint64_t generation = m_nGeneration.load();
    if (!RefreshFlags()) {
        MarkChanged();
        return false;
    }
    bool flagsLoaded = generation != m_nGeneration.load();
    bool configChanged = false;
    m_nUIDValidity = ReadStateNumber(m_config, "UIDValidity");
    if (m_nUIDValidity == 0) {
        unsigned value = m_pAccount ? m_pAccount->TakeUIDValidity() : static_cast<unsigned>(std::time(nullptr));
        if (value == 0) return false;
        m_nUIDValidity = value;
        configChanged = true;
    }
    m_nNextUID = std::max({stored, 1u, m_nNextUID.load()});
    if (!listed) {
        KVL::GetLogger().Error("scanning mailbox \"%s\" failed, system error %s", m_strPath.GetBuffer(),
                               KVL::DescribeErrno(listError).c_str());
    } else if (Scan(uids, bReadOnly) || flagsLoaded) {
        Recount();
        ++m_nGeneration;
    } else if (m_bCountsDirty) {
        Recount();
    }
    if (stored < m_nNextUID) configChanged = true;
    if (m_flags.HasChanges()) SaveFlags();
    if (configChanged && !SaveConfigValues()) {
        KVL::GetLogger().Error("saving mailbox configuration for \"%s\" failed", m_strName.GetBuffer());
    }
    stamp.nStoredNextUID = ReadStateNumber(m_config, "NextUID");
    {
        std::lock_guard<std::mutex> lock(m_lockStamp);
        m_stamp = stamp;
    }
    m_bFirstUpdate = false;
    return true;
}

bool CIMAP4Mailbox::ReportGone() const {
    // Deleted or renamed by another session, or the account removed: nothing is written.
    // Any other reason is the server's failure and is logged as one (a refused folder is
    // logged by the lock itself).
    int err = errno;
    if (KVL::IsPassingShortage(err))
        KVL::GetLogger().Error("mailbox \"%s\" at \"%s\" cannot be locked: %s", m_strName.GetBuffer(),
                               m_strPath.GetBuffer(), KVL::DescribeErrno(err).c_str());
    else if (m_nDebugLevel > 1)
        KVL::GetLogger().Info("mailbox \"%s\" at \"%s\" is gone (error=%s)", m_strName.GetBuffer(),
                              m_strPath.GetBuffer(), KVL::DescribeErrno(err).c_str());
    return false;
}

bool CIMAP4Mailbox::SaveConfigValues() {
    // Read again under the lock just before the save: another writer's keys and values
    // (the delivery agent's NextUID, the account's Password and Quota) stay as they are.
    KVL::CConfigFile config;
    if (!LoadStateFile(config, m_strConfigPath)) return false;
    KVL::CString text;
    if (ReadStateNumber(config, "UIDValidity") == 0) {
        text.Format("%u", m_nUIDValidity.load());
        config.SetString("UIDValidity", text);
    } else {
        m_nUIDValidity = ReadStateNumber(config, "UIDValidity");
    }
    unsigned stored = ReadStateNumber(config, "NextUID");
    if (stored < m_nNextUID) {
        text.Format("%u", m_nNextUID.load());
        SetNextUID(config, text);
    } else {
        m_nNextUID = stored;
    }
    if (!config.HasChanges()) return true;
    if (m_nDebugLevel > 4)
        KVL::GetLogger().Log(7, "saving configuration (%p) %s for %s", static_cast<void*>(&m_config),
                             m_strConfigPath.GetBuffer(), m_strPath.GetBuffer());
    if (!SaveStateFile(config, m_strConfigPath)) return false;
    return LoadStateFile(m_config, m_strConfigPath);
}

bool CIMAP4Mailbox::Scan(std::vector<unsigned>& uids, bool bReadOnly) {
    if (!uids.empty() && uids.back() + 1 > m_nNextUID && uids.back() != 0xFFFFFFFFu) m_nNextUID = uids.back() + 1;
    // The same mails as before, each with its entry: only \Recent may have to go (a
    // read-write look after a read-only one); everything else stands.
    if (!m_bFirstUpdate && uids == m_lstUIDs && (bReadOnly || m_nRecent == 0) &&
        static_cast<std::size_t>(m_flags.GetCount()) == uids.size())
        return false;
    // Each look and change in one step beside the sessions' flag changes.
    KVL::CAutoLock flagsLock(m_flags);
    for (unsigned uid : uids) {
        unsigned flags = 0;
        if (!m_flags.Lookup(uid, flags)) {
            m_flags.SetAt(uid, kFlagRecent);  // a mail this store has not seen before
        } else if (!bReadOnly && (flags & kFlagRecent) != 0) {
            m_flags.SetAt(uid, flags & ~kFlagRecent);
        }
    }
    // Flags of mails that are gone (expunged or taken by POP3) go too.
    std::vector<unsigned> gone;
    {
        KVL::CAutoLock lock(m_flags);
        for (auto it = m_flags.GetIterator(); it.HasNext(); it.Advance()) {
            if (!std::binary_search(uids.begin(), uids.end(), it.GetKey())) gone.push_back(it.GetKey());
        }
    }
    for (unsigned uid : gone) {
        if (m_nDebugLevel > 1) KVL::GetLogger().Info("Mail with UID %u has disappeared, removing flags-entry.", uid);
        m_flags.RemoveKey(uid);
        m_unsavedFlags.Remove(uid);
    }
    m_lstUIDs.swap(uids);
    return true;
}

void CIMAP4Mailbox::Recount() {
    KVL::CAutoLock state(m_lockState);
    int recent = 0, seen = 0;
    unsigned firstUnseen = 0;
    for (unsigned uid : m_lstUIDs) {
        unsigned flags = GetFlags(uid);
        if (flags & kFlagRecent) ++recent;
        if (flags & kFlagSeen) ++seen;
        else if (firstUnseen == 0) firstUnseen = uid;
    }
    m_nRecent = recent;
    m_nSeen = seen;
    m_nFirstUnseenUID = firstUnseen;
    m_bCountsDirty = false;
}

// ---- flags and UIDs --------------------------------------------------------------------

void CIMAP4Mailbox::PutFlags(unsigned uid, unsigned flags) {
    if (m_nDebugLevel > 6)
        KVL::GetLogger().Log(7, "CIMAP4Mailbox::SetFlags: %s:%d nUID=%u nFlags=%u", "IMAP4Mailbox", __LINE__, uid, flags);
    m_flags.SetAt(uid, flags & kFlagsAll);
    m_bCountsDirty = true;
    ++m_nGeneration;
}

void CIMAP4Mailbox::SetFlags(unsigned uid, unsigned flags) {
    KVL::CAutoLock lock(m_flags);
    PutFlags(uid, flags);
    m_unsavedFlags.Add(uid, {flags & kFlagsAll, kFlagsAll & ~flags, true});
}

bool CIMAP4Mailbox::ChangeFlags(unsigned uid, unsigned set, unsigned clear, unsigned* now) {
    KVL::CAutoLock lock(m_flags);
    // Every mail a scan found has an entry, which goes with the mail: none means it is gone.
    unsigned flags = 0;
    if (!m_flags.Lookup(uid, flags)) return false;
    flags = (flags & ~clear) | set;
    PutFlags(uid, flags);
    m_unsavedFlags.Add(uid, {set & kFlagsAll, clear & kFlagsAll, false});
    if (now) *now = flags & kFlagsAll;
    return true;
}

bool CIMAP4Mailbox::RefreshFlags() {
    KVL::CAutoLock lock(m_flags);
    if (m_bFlagsRead && !m_flags.IsModified()) return true;
    if (!LoadStateFile(m_flags, m_strFlagsPath)) {
        KVL::GetLogger().Warning("failed to load flags for %s", m_strPath.GetBuffer());
        return false;
    }
    m_bFlagsRead = true;
    PinStateFile(m_fdFlagsPin, m_strFlagsPath);
    m_unsavedFlags.ApplyTo(m_flags);
    m_bCountsDirty = true;
    ++m_nGeneration;
    return true;
}

unsigned CIMAP4Mailbox::GetFlags(unsigned uid) const {
    unsigned flags = 0;
    m_flags.Lookup(uid, flags);
    return flags;
}

bool CIMAP4Mailbox::SaveFlags() {
    KVL::CAutoLock named(m_pStoreLock);
    if (!named.IsLocked()) return ReportGone();
    // Written over what the file holds now, never over what this process read before.
    if (!RefreshFlags()) return false;
    if (m_bCountsDirty) Recount();
    std::map<unsigned, CFlagChanges::Change> saving;
    {
        KVL::CAutoLock lock(m_flags);
        saving = m_unsavedFlags.Take();
        if (!m_flags.HasChanges()) return true;
    }
    if (m_nDebugLevel > 4) KVL::GetLogger().Log(7, "saving flags %s for %s", m_strFlagsPath.GetBuffer(), m_strPath.GetBuffer());
    if (!SaveStateFile(m_flags, m_strFlagsPath)) {
        int err = errno;
        KVL::CAutoLock lock(m_flags);
        m_unsavedFlags.PutBack(saving);
        KVL::GetLogger().Error("saving mailbox flags for \"%s\" failed", m_strName.GetBuffer());
        errno = err;
        return false;
    }
    PinStateFile(m_fdFlagsPin, m_strFlagsPath);
    return true;
}

bool CIMAP4Mailbox::RunLocked(const std::function<void()>& work) {
    KVL::CAutoLock named(m_pStoreLock);
    if (!named.IsLocked()) return ReportGone();
    if (!RefreshFlags()) return false;
    work();
    return true;
}

void CIMAP4Mailbox::GetUIDs(std::vector<unsigned>& uids) const {
    KVL::CAutoLock state(m_lockState);
    uids = m_lstUIDs;
}

bool CIMAP4Mailbox::HasUID(unsigned uid) const {
    KVL::CAutoLock state(m_lockState);
    return std::binary_search(m_lstUIDs.begin(), m_lstUIDs.end(), uid);
}

int CIMAP4Mailbox::GetCount() const {
    KVL::CAutoLock state(m_lockState);
    return static_cast<int>(m_lstUIDs.size());
}

unsigned CIMAP4Mailbox::GetUID(int sequenceNumber) const {
    KVL::CAutoLock state(m_lockState);
    if (sequenceNumber < 1 || static_cast<std::size_t>(sequenceNumber) > m_lstUIDs.size()) return 0;
    return m_lstUIDs[static_cast<std::size_t>(sequenceNumber) - 1];
}

KVL::CString CIMAP4Mailbox::GetMailPath(unsigned uid) const {
    return KVL::CFile::CombinePath(CAccountMailbox::MailFileName(uid), m_strPath);
}

int CIMAP4Mailbox::OpenFolder() const {
    int fd = ::open(m_strPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || m_pStoreLock->IsWorkFolder(fd)) return fd;
    ::close(fd);
    errno = ENOENT;
    return -1;
}

bool CIMAP4Mailbox::Expunge(unsigned uidFrom, unsigned uidTo, std::vector<unsigned>& expunged) {
    bool ok = true;
    int err = 0;  // why a file stayed, returned in errno
    std::size_t first = expunged.size();
    {
        KVL::CAutoLock named(m_pStoreLock);
        if (!named.IsLocked()) return ReportGone();
        // Which mails carry \Deleted is decided by the flags as they are now, another
        // server's changes included.
        if (!RefreshFlags()) return false;
        KVL::CAutoLock state(m_lockState);
        std::vector<unsigned> kept;
        for (unsigned uid : m_lstUIDs) {
            if (!ok || uid < uidFrom || uid > uidTo || (GetFlags(uid) & kFlagDeleted) == 0) {
                kept.push_back(uid);
                continue;
            }
            KVL::CString path = GetMailPath(uid);
            CIMAP4MailCache::Invalidate(path, nullptr);
            if (::unlink(path) != 0 && errno != ENOENT) {
                err = errno;
                KVL::GetLogger().Error("CFileException(SysError=%d, LibError=%d) at %s:%d caught at %s:%d", errno, 0,
                                       "IMAP4Mailbox", __LINE__, "IMAP4Mailbox", __LINE__);
                ok = false;
                kept.push_back(uid);
                continue;
            }
            {
                KVL::CAutoLock lock(m_flags);
                m_flags.RemoveKey(uid);
                m_unsavedFlags.Remove(uid);
            }
            expunged.push_back(uid);
        }
        m_lstUIDs.swap(kept);
        if (!expunged.empty()) {
            ++m_nOwnFileChanges;
            ++m_nGeneration;
            KVL::CDirectory::Sync(m_strPath);
            Recount();
            SaveFlags();
        }
    }
    // Told after the locks are gone: a view's handler takes only its own lock.
    for (std::size_t i = first; i < expunged.size(); ++i) {
        unsigned uid = expunged[i];
        CIMAP4MailboxEvent event;
        event.m_nType = CIMAP4MailboxEvent::expunged;
        event.m_nValue = uid;
        NotifyObservers(&event);
    }
    errno = err;
    return ok;
}
