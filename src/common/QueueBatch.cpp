// CQueueBatch: a list program's queue files written aside, then moved into the queue whole.
//
// The order of writes: the job is noted (job.new) and synced before any file; the post
// record then takes the Message-ID with the batch's name; the files are written without a
// sync each and synced in one pass; then the rename to job.whole, synced, is the one step
// after which the batch goes into the queue and the record's entry counts. A run that dies
// before it leaves a batch that is removed (its Message-ID forgotten first; until then the
// record counts it for nothing), after it one that is moved in: the delivery agent sees the
// whole job or none of it, and the record holds the post exactly when its copies are queued.
#include "common/QueueBatch.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/Defaults.h"
#include "common/PostRecord.h"
#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {

// How long a run waits for the lock of its own new batch, which a recovering run may hold
// for a moment while it finds the folder empty and removes it.
constexpr KVL::DWORD kOpenLockWait = 5000;
// Largest job note read back: three lines, the Message-ID as long as a header block may be
// and escaped (three bytes for one at most), and two paths.
constexpr std::size_t kMaxJobNote = 3 * Defaults::kMaxStoredHeaderBlock + 64 * 1024;
// Names tried for a new batch, and for a queue file whose name another file took meanwhile.
constexpr int kNameAttempts = 100;

const char* StateFile(int state) {
    static const char* const kNames[] = {"", "job.new", "job.whole"};
    return kNames[state];
}

// The note of a batch left by a run before the record named its batches: the record took the
// Message-ID without a name.
const char* const kTakenNote = "job.taken";

// A value of the job note on one line: control bytes and '%' as "%HH".
std::string Escape(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == '%') {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

KVL::CString Unescape(const std::string& text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(at + 1, 2).c_str(), nullptr, 16));
            at += 2;
        } else {
            out += text[at];
        }
    }
    return KVL::CString(out.data(), static_cast<unsigned>(out.size()));
}

std::string JobNote(const CQueueBatch::SJob& job) {
    return "record: " + Escape(job.strRecordPath) + "\nmessage-id: " + Escape(job.strMessageId) +
           "\nmail: " + Escape(job.strMailPath) + "\n";
}

CQueueBatch::SJob ReadJobNote(const KVL::CString& path) {
    CQueueBatch::SJob job;
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return job;
    // Read to its end: a note cut short would name another Message-ID than the one the
    // record took, and the record would keep it for a post that was never queued.
    std::string text;
    char block[64 * 1024];
    ssize_t got = 0;
    while (text.size() < kMaxJobNote && (got = ::read(fd, block, sizeof block)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(block, static_cast<std::size_t>(got));
    }
    ::close(fd);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        std::size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        KVL::CString value = Unescape(line.substr(colon + 2));
        if (key == "record") job.strRecordPath = value;
        else if (key == "message-id") job.strMessageId = value;
        else if (key == "mail") job.strMailPath = value;
    }
    return job;
}

bool WriteNote(const KVL::CString& path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    if (!written) {
        ::unlink(path);
        errno = err;
    }
    return written;
}

bool IsFolder(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether path is a folder of the batches' own: of this user, and writable by nobody else.
// One that another user could have put there or written into is not read or moved from: its
// note could name any record, its files any mail. Why not goes to the log.
bool IsOwnFolder(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    KVL::GetLogger().Error("\"%s\" is not a batch folder of this program's user alone: left alone", path);
    return false;
}

// The names in a folder (no "." or ".."); false when it cannot be listed.
bool ListFolder(const char* path, std::vector<std::string>& names) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return false;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return true;
}

bool EndsWith(const std::string& text, const char* end) {
    std::size_t n = std::strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

// Removes what a batch folder holds and the folder; false when something stays.
bool RemoveBatchFolder(const char* folder) {
    std::vector<std::string> names;
    ListFolder(folder, names);
    for (const std::string& name : names) {
        KVL::CString path = KVL::CFile::CombinePath(name.c_str(), folder);
        if (!IsFolder(path)) ::unlink(path);
    }
    return ::rmdir(folder) == 0 || errno == ENOENT;
}

// Undoes a batch that never became whole: the Message-ID its record took for it (tag: the
// name it was taken with) is forgotten, then the folder removed. False, with the folder
// left, when the record cannot forget it: the next run tries again.
bool UndoBatchFolder(const char* folder, const CQueueBatch::SJob& job, const char* tag) {
    if (!job.strRecordPath.IsEmpty()) {
        CPostRecord record(job.strRecordPath, 1, 1);
        if (!record.Forget(job.strMessageId, tag)) {
            KVL::GetLogger().Error("record \"%s\" %s: batch \"%s\" of mail <%s> left to be undone by the next run",
                                   record.GetPath().GetBuffer(), record.GetError().GetBuffer(), folder,
                                   job.strMessageId.GetBuffer());
            return false;
        }
    }
    if (RemoveBatchFolder(folder)) return true;
    KVL::GetLogger().Error("could not remove the batch \"%s\": %s", folder, std::strerror(errno));
    return false;
}

// The name of a batch folder: the last part of its path.
const char* BatchName(const char* folder) {
    const char* slash = std::strrchr(folder, '/');
    return slash != nullptr ? slash + 1 : folder;
}

// Moves a whole queue file into the queue under its name, or under another one when a
// file took that name meanwhile; false when it cannot be moved (errno). name gets the
// name it has in the queue.
bool MoveIntoQueue(const KVL::CString& from, const char* queue, KVL::CString& name) {
    KVL::CString base = name.GetLength() > 4 ? name.Left(name.GetLength() - 4) : name;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        KVL::CString tried = name;
        if (attempt > 0) tried.Format("%s-%d.eml", base.GetBuffer(), attempt);
        if (KVL::CFile::RenameNoReplace(from, KVL::CFile::CombinePath(tried, queue))) {
            name = tried;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Moves the whole queue files a folder holds into the queue; false when one stays.
bool MoveAllIntoQueue(const KVL::CString& folder, const char* queue, std::size_t& moved) {
    std::vector<std::string> names;
    if (!ListFolder(folder, names)) return false;
    bool all = true;
    for (const std::string& file : names) {
        if (!EndsWith(file, ".eml")) continue;
        KVL::CString path = KVL::CFile::CombinePath(file.c_str(), folder), name(file.c_str());
        struct stat st {};
        if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (MoveIntoQueue(path, queue, name)) ++moved;
        else all = false;
    }
    KVL::CDirectory::Sync(queue);
    return all;
}

}  // namespace

bool CQueueBatch::SJob::operator==(const SJob& other) const {
    return strRecordPath == other.strRecordPath && strMessageId == other.strMessageId &&
           strMailPath == other.strMailPath;
}

CQueueBatch::CQueueBatch(const char* queueFolder) : m_strQueue(queueFolder) {}

CQueueBatch::~CQueueBatch() {
    if (m_state == EState::none) return;
    try {
        if (m_state != EState::whole) Abandon();
        else Close();
    } catch (...) {
        // Raising here would end the program while an exception unwinds; what is left is
        // the next run's to finish.
        Release();
    }
}

bool CQueueBatch::Open(const SJob& job) {
    KVL::CString batches = KVL::CFile::CombinePath(kFolderName, m_strQueue);
    if (!KVL::CDirectory::Create(batches) && errno != EEXIST) {
        int err = errno;
        KVL::GetLogger().Error("could not make the folder \"%s\": %s", batches.GetBuffer(), std::strerror(err));
        errno = err;
        return false;
    }
    if (!IsFolder(batches)) {
        KVL::GetLogger().Error("\"%s\" is no folder", batches.GetBuffer());
        errno = ENOTDIR;
        return false;
    }
    if (!IsOwnFolder(batches)) {
        errno = EPERM;
        return false;
    }
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        timeval now{};
        gettimeofday(&now, nullptr);
        KVL::CString name;
        name.Format("%lld%03d.%d.%u", static_cast<long long>(now.tv_sec), static_cast<int>(now.tv_usec / 1000),
                    static_cast<int>(::getpid()), counter++);
        KVL::CString folder = KVL::CFile::CombinePath(name, batches);
        if (!KVL::CDirectory::Create(folder)) {
            if (errno == EEXIST) continue;
            int err = errno;
            KVL::GetLogger().Error("could not make the folder \"%s\": %s", folder.GetBuffer(), std::strerror(err));
            errno = err;
            return false;
        }
        auto lock = std::make_unique<KVL::CFolderLock>(folder);
        bool locked = false;
        try {
            locked = lock->Lock(kOpenLockWait);
        } catch (const KVL::CFileException&) {
            errno = EACCES;  // logged by the lock
        }
        if (!locked) {
            // A recovering run found it empty and removed it: another name.
            if (errno == ENOENT) continue;
            int err = errno;
            ::rmdir(folder);
            KVL::GetLogger().Error("could not lock the folder \"%s\": %s", folder.GetBuffer(), std::strerror(err));
            errno = err;
            return false;
        }
        m_strFolder = folder;
        m_pLock = std::move(lock);
        m_state = EState::open;
        m_job = job;
        // Opened before any file is written: the file system tells a write of it that failed
        // only to a sync through a descriptor that was open when it failed.
        m_nFolder = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (m_nFolder < 0 ||
            !WriteNote(KVL::CFile::CombinePath(StateFile(static_cast<int>(EState::open)), folder), JobNote(job)) ||
            !KVL::CDirectory::Sync(folder) || !KVL::CDirectory::Sync(batches)) {
            int err = errno;
            KVL::GetLogger().Error("could not note the job in \"%s\": %s", folder.GetBuffer(), std::strerror(err));
            Abandon();
            errno = err;
            return false;
        }
        return true;
    }
    errno = EEXIST;
    return false;
}

bool CQueueBatch::MarkState(EState state) {
    KVL::CString from = KVL::CFile::CombinePath(StateFile(static_cast<int>(m_state)), m_strFolder);
    KVL::CString to = KVL::CFile::CombinePath(StateFile(static_cast<int>(state)), m_strFolder);
    if (::rename(from, to) != 0 || !KVL::CDirectory::Sync(m_strFolder)) {
        int err = errno;
        KVL::GetLogger().Error("could not mark the batch \"%s\": %s", m_strFolder.GetBuffer(), std::strerror(err));
        errno = err;
        return false;
    }
    m_state = state;
    return true;
}

KVL::CString CQueueBatch::PathOf(const char* name) const { return KVL::CFile::CombinePath(name, m_strFolder); }

bool CQueueBatch::SyncFiles() {
    // One sync after the last file: each was written without a sync of its own. The file
    // system's sync writes them all in one go and reports a failed write of any of them,
    // also one the kernel tried on its own before, as the descriptor is older than the files.
    bool synced = ::syncfs(m_nFolder) == 0 && ::fsync(m_nFolder) == 0;
    int err = errno;
    if (!synced) {
        KVL::GetLogger().Error("could not sync the batch \"%s\": %s", m_strFolder.GetBuffer(), std::strerror(err));
        errno = err;
    }
    return synced;
}

CQueueBatch::ECommit CQueueBatch::Commit() {
    if (m_state != EState::open) return ECommit::notQueued;
    if (!SyncFiles() || !MarkState(EState::whole)) return ECommit::notQueued;
    bool all = true;
    for (const KVL::CString& name : m_names) {
        KVL::CString queued = name;
        if (MoveIntoQueue(PathOf(name), m_strQueue, queued)) {
            if (queued != name)
                KVL::GetLogger().Warning("queue file \"%s\" was taken meanwhile: \"%s\" queued as \"%s\"",
                                         name.GetBuffer(), PathOf(name).GetBuffer(), queued.GetBuffer());
        } else {
            all = false;
            KVL::GetLogger().Error("could not move \"%s\" into the queue: %s", PathOf(name).GetBuffer(),
                                   std::strerror(errno));
        }
    }
    // The moves reach the disk before the batch's mark can go.
    KVL::CDirectory::Sync(m_strQueue);
    KVL::CDirectory::Sync(m_strFolder);
    return all ? ECommit::queued : ECommit::partly;
}

void CQueueBatch::Abandon() {
    if (m_state == EState::none) return;
    UndoBatchFolder(m_strFolder, m_job, BatchName(m_strFolder));
    m_names.clear();
    Release();
}

void CQueueBatch::Release() {
    m_state = EState::none;
    if (m_nFolder >= 0) ::close(m_nFolder);
    m_nFolder = -1;
    if (m_pLock) m_pLock->Unlock();
}

void CQueueBatch::Close() {
    if (m_state != EState::whole) return;
    std::vector<std::string> left;
    ListFolder(m_strFolder, left);
    // Files that could not be moved stay for the next run, with the mark that says so.
    bool queued = true;
    for (const std::string& name : left) queued = queued && !EndsWith(name, ".eml");
    if (queued) RemoveBatchFolder(m_strFolder);
    Release();
}

std::vector<CQueueBatch::SJob> CQueueBatch::Recover(const char* queueFolder) {
    std::vector<SJob> finished;
    KVL::CString batches = KVL::CFile::CombinePath(kFolderName, queueFolder);
    std::vector<std::string> names;
    if (!IsFolder(batches) || !IsOwnFolder(batches) || !ListFolder(batches, names)) return finished;
    for (const std::string& name : names) {
        KVL::CString folder = KVL::CFile::CombinePath(name.c_str(), batches);
        if (!IsFolder(folder) || !IsOwnFolder(folder)) continue;
        // A batch whose lock is held belongs to a run at work.
        KVL::CFolderLock lock(folder);
        try {
            if (!lock.Lock(0)) continue;
        } catch (const KVL::CFileException&) {
            continue;
        }
        struct stat st0 {};
        auto has = [&](EState state) {
            struct stat st {};
            return ::lstat(KVL::CFile::CombinePath(StateFile(static_cast<int>(state)), folder), &st) == 0;
        };
        if (!has(EState::open) && !has(EState::whole) &&
            ::lstat(KVL::CFile::CombinePath(kTakenNote, folder), &st0) != 0) {
            // A batch being made (or whose run died before it noted its job) holds nothing
            // yet: an empty folder goes quietly.
            ::rmdir(folder);
        } else if (has(EState::whole)) {
            SJob job = ReadJobNote(KVL::CFile::CombinePath(StateFile(static_cast<int>(EState::whole)), folder));
            std::size_t moved = 0;
            if (MoveAllIntoQueue(folder, queueFolder, moved)) {
                KVL::GetLogger().Warning("batch \"%s\" of a run that stopped midway: %zu more files of mail <%s> put "
                                         "into the queue",
                                         folder.GetBuffer(), moved, job.strMessageId.GetBuffer());
                RemoveBatchFolder(folder);
                finished.push_back(job);
            } else {
                KVL::GetLogger().Error("batch \"%s\": its files could not all be put into the queue, tried again by "
                                       "the next run",
                                       folder.GetBuffer());
            }
        } else {
            struct stat st {};
            bool legacy = ::lstat(KVL::CFile::CombinePath(kTakenNote, folder), &st) == 0;
            SJob job = ReadJobNote(KVL::CFile::CombinePath(legacy ? kTakenNote : StateFile(static_cast<int>(EState::open)),
                                                           folder));
            // The post whose Message-ID the record took for this batch reached no member: it
            // may be run again.
            if (UndoBatchFolder(folder, job, legacy ? "" : name.c_str()))
                KVL::GetLogger().Warning("batch \"%s\" of a run that stopped midway removed: no file of mail <%s> was "
                                         "queued",
                                         folder.GetBuffer(), job.strMessageId.GetBuffer());
        }
        lock.Unlock();
    }
    return finished;
}

bool CQueueBatch::IsUndone(const char* folder) {
    struct stat st {};
    if (!IsFolder(folder) || ::lstat(KVL::CFile::CombinePath(StateFile(static_cast<int>(EState::whole)), folder), &st) == 0)
        return false;
    KVL::CFolderLock lock(folder);
    try {
        if (!lock.Lock(0)) return false;
    } catch (const KVL::CFileException&) {
        return false;  // what cannot be looked at counts as at work
    }
    lock.Unlock();
    return true;
}
