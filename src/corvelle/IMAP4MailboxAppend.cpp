// New mails of a mailbox (APPEND, COPY, a saved mail object): written under a hidden name
// without any lock, then given the next UID and their name under the account lock.
#include "corvelle/IMAP4MailboxAppend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "common/AccountMailbox.h"
#include "corvelle/IMAP4Mail.h"
#include "corvelle/IMAP4MailBytes.h"
#include "corvelle/IMAP4Mailbox.h"
#include "corvelle/IMAP4MailboxState.h"
#include "kvl/CConfigFile.h"
#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {

constexpr int kCopyBufferSize = 65536;

}  // namespace

// ---- the hidden file -------------------------------------------------------------------

CIMAP4IncomingMail::CIMAP4IncomingMail(CIMAP4Mailbox* mailbox) : m_pMailbox(mailbox) {}

CIMAP4IncomingMail::~CIMAP4IncomingMail() {
    if (m_fd >= 0) ::close(m_fd);
    // A literal that never completed, or a mail that could not be stored, leaves nothing.
    if (!m_bTaken && !m_strPath.IsEmpty()) ::unlink(m_strPath);
}

bool CIMAP4IncomingMail::Create() {
    m_fd = m_pMailbox->CreateHiddenFile(m_strPath);
    if (m_fd < 0 && m_nError == 0) m_nError = errno;
    return m_fd >= 0;
}

bool CIMAP4IncomingMail::Write(const void* data, std::size_t length) {
    const char* p = static_cast<const char*>(data);
    if (m_header.IsOver()) return true;
    m_header.Put(p, length);
    if (m_header.IsOver()) return true;
    while (length > 0) {
        ssize_t n = ::write(m_fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            if (m_nError == 0) m_nError = errno;
            KVL::GetLogger().Error("writing mail '%s' failed, errno = %d", m_strPath.GetBuffer(), errno);
            return false;
        }
        p += n;
        length -= static_cast<std::size_t>(n);
        m_nSize += n;
    }
    return true;
}

bool CIMAP4IncomingMail::Receive(std::int64_t size, const Receiver& receive) {
    // A file that cannot be made (the mailbox deleted meanwhile) is a file error like any
    // other: the literal is still read to its end.
    bool ok = m_fd >= 0 || Create();
    int bufferSize = std::max(1, KVL::GetConfig().GetInt("ReceiveBufferSize", 8192));
    auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(bufferSize));
    while (size > 0) {
        int want = static_cast<int>(std::min<std::int64_t>(size, bufferSize));
        int got = receive(buffer.get(), want);
        if (got <= 0) {
            KVL::GetLogger().Error("connection closed unexpectedly while receiving mail to be appended");
            return false;
        }
        // A file error stops the writing, not the reading: the literal is still taken
        // off the connection so the session can answer the next command.
        if (ok) ok = Write(buffer.get(), static_cast<std::size_t>(got));
        size -= got;
    }
    return ok;
}

bool CIMAP4IncomingMail::SetDate(std::int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (m_fd >= 0) return ::futimens(m_fd, times) == 0;
    return !m_strPath.IsEmpty() && ::utimensat(AT_FDCWD, m_strPath, times, 0) == 0;
}

void CIMAP4IncomingMail::StartSync() {
    if (m_fd >= 0) ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool CIMAP4IncomingMail::Sync() {
    if (m_fd < 0) {
        errno = m_nError != 0 ? m_nError : EBADF;
        return false;
    }
    if (!m_bSynced) m_bSynced = ::fsync(m_fd) == 0;
    if (!m_bSynced) {
        if (m_nError == 0) m_nError = errno;
        KVL::GetLogger().Error("writing mail '%s' failed, errno = %d", m_strPath.GetBuffer(), errno);
    }
    return m_bSynced;
}

bool CIMAP4IncomingMail::Finish() {
    if (m_bFinished) return true;
    if (m_fd < 0) {
        errno = m_nError != 0 ? m_nError : EBADF;
        return false;
    }
    bool ok = m_bSynced || ::fsync(m_fd) == 0;
    int err = ok ? 0 : errno;
    if (::close(m_fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    m_fd = -1;
    m_bFinished = ok;
    if (!ok) {
        if (m_nError == 0) m_nError = err;
        errno = err;
        KVL::GetLogger().Error("writing mail '%s' failed, errno = %d", m_strPath.GetBuffer(), err);
    }
    return ok;
}

// ---- taking a UID ----------------------------------------------------------------------

int CIMAP4Mailbox::CreateHiddenFile(KVL::CString& path) {
    // Readers take only "<uid>.eml" for mails: this name is never one.
    std::string name = KVL::CFile::CombinePath(".append.XXXXXX.tmp", m_strPath).GetBuffer();
    KVL::CAutoLock named(m_pStoreLock);
    if (!named.IsLocked()) {
        int err = errno;
        KVL::GetLogger().Error("opening mail '%s' failed, errno = %d", name.c_str(), err);
        errno = err;
        return -1;
    }
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back(0);
    int fd = ::mkostemps(buffer.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        KVL::GetLogger().Error("opening mail '%s' failed, errno = %d", name.c_str(), err);
        errno = err;
        return -1;
    }
    path = buffer.data();
    return fd;
}

unsigned CIMAP4Mailbox::FirstFreeUID(unsigned uid) const {
    for (;; ++uid) {
        if (uid == 0) continue;
        struct stat st {};
        if (::lstat(GetMailPath(uid), &st) != 0 && errno == ENOENT) return uid;
    }
}

bool CIMAP4Mailbox::Commit(const std::vector<PendingMail>& mails, std::vector<unsigned>& uids) {
    uids.clear();
    if (mails.empty()) return true;
    KVL::CAutoLock named(m_pStoreLock);
    if (!named.IsLocked()) return ReportGone();
    // Order of writes, the same as the delivery agent's: NextUID is advanced and on disk
    // before a mail shows under its name, so no crash can hand its UID out twice; names
    // are taken without replacing, so no existing mail is ever overwritten. For a batch
    // NextUID is saved once, past the whole batch, and the mails take their UIDs one by
    // one in order; no one else can look at NextUID while this lock is held.
    KVL::CConfigFile config;
    if (!LoadStateFile(config, m_strConfigPath)) return false;
    unsigned stored = static_cast<unsigned>(std::strtoul(config.GetString("NextUID", "0"), nullptr, 10));
    if (stored == 0)
        KVL::GetLogger().Warning("NextUID has been set to 1 in CIMAP4Mailbox::Save, this is unusual for already existing IMAP mailboxes");
    if (config.GetString("UIDValidity", "").IsEmpty() && m_nUIDValidity != 0) {
        KVL::CString validity;
        validity.Format("%u", m_nUIDValidity.load());
        config.SetString("UIDValidity", validity);
    }
    unsigned saved = stored;  // NextUID as it is on disk
    unsigned candidate = std::max({stored, 1u, m_nNextUID.load()});
    bool ok = true;
    int err = 0;  // why it stopped, returned in errno
    for (std::size_t i = 0; i < mails.size();) {
        unsigned uid = FirstFreeUID(candidate);
        if (saved <= uid) {
            // The first mail, or someone outside the lock took names past what was saved.
            unsigned next = uid + static_cast<unsigned>(mails.size() - i);
            KVL::CString text;
            text.Format("%u", next);
            SetNextUID(config, text);
            if (m_nDebugLevel > 4)
                KVL::GetLogger().Log(7, "saving configuration (%p) %s for %s", static_cast<void*>(&config),
                                     m_strConfigPath.GetBuffer(), m_strPath.GetBuffer());
            if (!SaveStateFile(config, m_strConfigPath)) {
                err = errno;
                KVL::GetLogger().Error("saving mailbox configuration for \"%s\" failed", m_strName.GetBuffer());
                ok = false;
                break;
            }
            saved = next;
        }
        KVL::CString path = GetMailPath(uid);
        candidate = uid + 1;
        if (KVL::CFile::RenameNoReplace(mails[i].incoming->GetPath(), path)) {
            mails[i].incoming->Taken();
            uids.push_back(uid);
            ++i;
            continue;
        }
        if (errno != EEXIST) {
            err = errno;
            KVL::GetLogger().Error("storing mail '%s' failed, errno = %d", path.GetBuffer(), errno);
            ok = false;
            break;
        }
        // Someone outside the lock took the name: the next free one.
    }
    if (saved != stored) {
        if (m_nNextUID < saved) m_nNextUID = saved;
        m_config.Load(m_strConfigPath);
    }
    if (!uids.empty()) {
        ++m_nOwnFileChanges;
        KVL::CDirectory::Sync(m_strPath);
        for (std::size_t i = 0; i < uids.size(); ++i) SetFlags(uids[i], mails[i].flags);
        SaveFlags();
        MarkChanged();
    }
    errno = err;
    return ok;
}

unsigned CIMAP4Mailbox::CommitOne(CIMAP4IncomingMail& incoming, unsigned flags) {
    std::vector<unsigned> uids;
    return Commit({PendingMail{&incoming, flags}}, uids) && uids.size() == 1 ? uids[0] : 0;
}

unsigned CIMAP4Mailbox::AddMail(CIMAP4IncomingMail& incoming, unsigned flags, const KVL::CTime* date) {
    // A date that cannot be set leaves the time of arrival as the internal date.
    if (date != nullptr && date->GetTime() != 0) incoming.SetDate(date->GetTime());
    if (!incoming.Finish()) return 0;
    return CommitOne(incoming, flags | kFlagRecent);
}

namespace {

// Copies the mail file name of folder into the hidden file with the source's write time (the
// internal date); false with the reason in errno (ENOENT: the source is gone).
bool CopyInto(int folder, const char* name, CIMAP4IncomingMail& copy, char* buffer, std::size_t size) {
    // Read as FETCH reads it: a link or a FIFO under a mail's name is no mail to copy.
    int fd = OpenMailFile(folder, name);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
        errno = EINVAL;
    }
    bool ok = fd >= 0 && copy.Create();
    int err = ok ? 0 : errno;
    while (ok) {
        ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = copy.Write(buffer, static_cast<std::size_t>(n));
    }
    if (!ok && err == 0) err = errno;
    if (ok && ::fstat(fd, &st) == 0 && st.st_mtim.tv_sec != 0) copy.SetDate(st.st_mtim.tv_sec);
    if (fd >= 0) ::close(fd);
    if (!ok)
        KVL::GetLogger().Error("copying mail '%s' to '%s' failed, system error %s, library error %d", name,
                               copy.GetPath().GetBuffer(), KVL::DescribeErrno(err).c_str(), 0);
    errno = err;
    return ok;
}

// Copies are written in groups before any of them is synced, so few descriptors are open
// at once; each copy is synced on its own, from several threads at once, so that the file
// system can commit many of them together.
constexpr std::size_t kCopyGroup = 256;
constexpr std::size_t kSyncThreads = 16;

// Syncs copies[first, end); the index of a copy that could not be synced, or end.
std::size_t SyncCopies(std::vector<std::unique_ptr<CIMAP4IncomingMail>>& copies, std::size_t first, std::size_t end) {
    std::atomic<std::size_t> next{first};
    std::atomic<std::size_t> failed{end};
    auto work = [&] {
        for (std::size_t i = next++; i < end; i = next++) {
            if (copies[i]->Sync()) continue;
            std::size_t seen = failed.load();
            while (i < seen && !failed.compare_exchange_weak(seen, i)) {
            }
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (std::size_t n = 1; n < std::min(kSyncThreads, end - first); ++n) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // No more threads: the ones there (and this one) do the rest.
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    return failed.load();
}

}  // namespace

bool CIMAP4Mailbox::Copy(int sourceFolder, const std::vector<CopySource>& sources, std::vector<unsigned>& uids,
                         std::size_t& failedIndex) {
    uids.clear();
    failedIndex = sources.size();
    // The reason of a failure goes back in errno once the copies below are gone (made
    // before them, it is destroyed after them).
    struct CReason {
        int err = 0;
        ~CReason() {
            if (err != 0) errno = err;
        }
    } reason;
    auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);  // each read fills what is used
    // A copy that does not become a mail removes its hidden file when it goes.
    std::vector<std::unique_ptr<CIMAP4IncomingMail>> copies;
    copies.reserve(sources.size());
    auto fail = [&](std::size_t index, int err) {
        failedIndex = index;
        reason.err = err != 0 ? err : EIO;
        return false;
    };
    for (std::size_t first = 0; first < sources.size(); first += kCopyGroup) {
        std::size_t end = std::min(sources.size(), first + kCopyGroup);
        for (std::size_t i = first; i < end; ++i) {
            copies.push_back(std::make_unique<CIMAP4IncomingMail>(this));
            if (!CopyInto(sourceFolder, sources[i].name, *copies.back(), buffer.get(), kCopyBufferSize)) return fail(i, errno);
            copies.back()->StartSync();
        }
        // Synced on other threads: the reason is the copy's own.
        std::size_t unsynced = SyncCopies(copies, first, end);
        if (unsynced != end) return fail(unsynced, copies[unsynced]->GetError());
        for (std::size_t i = first; i < end; ++i) {
            if (!copies[i]->Finish()) return fail(i, copies[i]->GetError());
        }
    }
    std::vector<PendingMail> pending;
    pending.reserve(copies.size());
    for (std::size_t i = 0; i < copies.size(); ++i) pending.push_back({copies[i].get(), sources[i].flags | kFlagRecent});
    if (Commit(pending, uids)) return true;
    reason.err = errno != 0 ? errno : EIO;
    return false;
}

unsigned CIMAP4Mailbox::Copy(const char* sourcePath, unsigned flags) {
    std::vector<unsigned> uids;
    std::size_t failed = 0;
    return Copy(AT_FDCWD, {CopySource{sourcePath, flags}}, uids, failed) && uids.size() == 1 ? uids[0] : 0;
}

unsigned CIMAP4Mailbox::Save(CIMAP4Mail* mail) {
    if (mail == nullptr) return 0;
    CIMAP4IncomingMail incoming(this);
    if (!incoming.Create() || !incoming.Finish()) return 0;
    int mode = mail->m_bRecipientsSet ? CMessage::modeEnvelope : CMessage::modeReturnPath;
    // Written into the hidden file made under the lock: no other name is made for it.
    bool written = false;
    try {
        KVL::CFile file;
        file.Open(incoming.GetPath(), KVL::CFile::typeBinary | KVL::CFile::modeWrite | KVL::CFile::modeNoFollow);
        written = mail->Write(file, mode);
        if (written) file.Sync();
        file.Close();
    } catch (const KVL::CFileException& e) {
        errno = e.GetLibError() > 0 ? e.GetLibError() : EIO;
        written = false;
    }
    if (!written) {
        KVL::GetLogger().Error("saving mail '%s' failed, errno = %d", incoming.GetPath().GetBuffer(), errno);
        return 0;
    }
    unsigned flags = mail->GetMailbox() ? mail->GetMailbox()->GetFlags(mail->GetUID()) : 0;
    return CommitOne(incoming, flags | kFlagRecent);
}
