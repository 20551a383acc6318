// New mails of a mailbox (APPEND, COPY, a saved mail object): written under a hidden name
// without any lock, then given the next UID and their name under the account lock.
#include "corvelle/IMAP4MailboxAppend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/AccountMailbox.h"
#include "common/ServerSocket.h"
#include "corvelle/IMAP4Mail.h"
#include "corvelle/IMAP4Mailbox.h"
#include "corvelle/IMAP4MailboxState.h"
#include "kvl/CConfigFile.h"
#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {

constexpr int kCopyBufferSize = 65536;

bool SyncPath(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace

// ---- the hidden file -------------------------------------------------------------------

CIMAP4IncomingMail::CIMAP4IncomingMail(CIMAP4Mailbox* mailbox) : m_pMailbox(mailbox) {}

CIMAP4IncomingMail::~CIMAP4IncomingMail() {
    if (m_fd >= 0) ::close(m_fd);
    // A literal that never completed, or a mail that could not be stored, leaves nothing.
    if (!m_bTaken && !m_strPath.IsEmpty()) ::unlink(m_strPath);
}

bool CIMAP4IncomingMail::Create() {
    // Readers take only "<uid>.eml" for mails: this name is never one.
    std::string name = KVL::CFile::CombinePath(".append.XXXXXX.tmp", m_pMailbox->GetPath()).GetBuffer();
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back(0);
    m_fd = ::mkstemps(buffer.data(), 4);
    if (m_fd < 0) {
        KVL::GetLogger().Error("opening mail '%s' failed, errno = %d", name.c_str(), errno);
        return false;
    }
    ::fcntl(m_fd, F_SETFD, FD_CLOEXEC);
    m_strPath = buffer.data();
    return true;
}

bool CIMAP4IncomingMail::Write(const void* data, std::size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::write(m_fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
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
    if (m_fd < 0 && !Create()) return false;
    int bufferSize = std::max(1, KVL::GetConfig().GetInt("ReceiveBufferSize", 8192));
    std::vector<char> buffer(static_cast<std::size_t>(bufferSize));
    bool ok = true;
    while (size > 0) {
        int want = static_cast<int>(std::min<std::int64_t>(size, bufferSize));
        int got = receive(buffer.data(), want);
        if (got <= 0) {
            KVL::GetLogger().Error("connection closed unexpectedly while receiving mail to be appended");
            return false;
        }
        // A file error stops the writing, not the reading: the literal is still taken
        // off the connection so the session can answer the next command.
        if (ok) ok = Write(buffer.data(), static_cast<std::size_t>(got));
        size -= got;
    }
    return ok;
}

bool CIMAP4IncomingMail::Receive(std::int64_t size, CServerSocket* socket, bool sendContinuation, bool dropLineEnd) {
    if (socket == nullptr) return false;
    if (sendContinuation) socket->Send("+ Ready for literal data\r\n");
    KVL::CArray<std::uint8_t> chunk;
    bool ok = Receive(size, [&](char* buffer, int length) {
        if (!socket->ReceiveChunk(chunk, length)) return 0;
        std::memcpy(buffer, chunk.GetData(), static_cast<std::size_t>(length));
        return length;
    });
    if (ok && dropLineEnd && !socket->ReceiveChunk(chunk, 2)) return false;
    return ok;
}

bool CIMAP4IncomingMail::Finish() {
    if (m_bFinished) return true;
    if (m_fd < 0) return false;
    bool ok = ::fsync(m_fd) == 0;
    ok = ::close(m_fd) == 0 && ok;
    m_fd = -1;
    m_bFinished = ok;
    if (!ok) KVL::GetLogger().Error("writing mail '%s' failed, errno = %d", m_strPath.GetBuffer(), errno);
    return ok;
}

// ---- taking a UID ----------------------------------------------------------------------

unsigned CIMAP4Mailbox::FirstFreeUID(unsigned uid) const {
    for (;; ++uid) {
        if (uid == 0) continue;
        struct stat st {};
        if (::lstat(GetMailPath(uid), &st) != 0 && errno == ENOENT) return uid;
    }
}

unsigned CIMAP4Mailbox::Commit(const char* hiddenPath, unsigned flags, const KVL::CTime* date) {
    if (date != nullptr && date->GetTime() != 0) {
        KVL::CFileStatus status;
        status.m_timeModified = *date;
        status.m_timeAccessed = *date;
        status.m_nAttributes = 0;
        try {
            KVL::CFileStatus current;
            KVL::CFile::GetStatus(hiddenPath, current);
            status.m_nAttributes = current.m_nAttributes;
            KVL::CFile::SetStatus(hiddenPath, status);
        } catch (const KVL::CFileException&) {
            // The internal date is then the time of arrival.
        }
    }
    KVL::CAutoLock named(m_pMutex);
    // Order of writes, the same as the delivery agent's: NextUID is advanced and on disk
    // before the mail shows under its name, so no crash can hand its UID out twice; the
    // name is taken without replacing, so no existing mail is ever overwritten.
    KVL::CConfigFile config;
    if (!LoadStateFile(config, m_strConfigPath)) return 0;
    unsigned stored = static_cast<unsigned>(std::strtoul(config.GetString("NextUID", "0"), nullptr, 10));
    if (stored == 0)
        KVL::GetLogger().Warning("NextUID has been set to 1 in CIMAP4Mailbox::Save, this is unusual for already existing IMAP mailboxes");
    unsigned uid = FirstFreeUID(std::max({stored, 1u, m_nNextUID.load()}));
    KVL::CString path;
    for (;;) {
        KVL::CString next;
        next.Format("%u", uid + 1);
        SetNextUID(config, next);
        if (config.GetString("UIDValidity", "").IsEmpty() && m_nUIDValidity != 0) {
            KVL::CString validity;
            validity.Format("%u", m_nUIDValidity.load());
            config.SetString("UIDValidity", validity);
        }
        if (m_nDebugLevel > 4)
            KVL::GetLogger().Log(7, "saving configuration (%p) %s for %s", static_cast<void*>(&config),
                                 m_strConfigPath.GetBuffer(), m_strPath.GetBuffer());
        if (!SaveStateFile(config, m_strConfigPath)) {
            KVL::GetLogger().Error("saving mailbox configuration for \"%s\" failed", m_strName.GetBuffer());
            return 0;
        }
        path = GetMailPath(uid);
        if (KVL::CFile::RenameNoReplace(hiddenPath, path)) break;
        if (errno != EEXIST) {
            KVL::GetLogger().Error("storing mail '%s' failed, errno = %d", path.GetBuffer(), errno);
            return 0;
        }
        uid = FirstFreeUID(uid + 1);  // someone outside the lock took the name
    }
    KVL::CDirectory::Sync(m_strPath);
    if (m_nNextUID < uid + 1) m_nNextUID = uid + 1;
    m_config.Load(m_strConfigPath);
    SetFlags(uid, flags);
    SaveFlags();
    MarkChanged();
    return uid;
}

unsigned CIMAP4Mailbox::AddMail(CIMAP4IncomingMail& incoming, unsigned flags, const KVL::CTime* date) {
    if (!incoming.Finish()) return 0;
    unsigned uid = Commit(incoming.GetPath(), flags | kFlagRecent, date);
    if (uid != 0) incoming.Taken();
    return uid;
}

unsigned CIMAP4Mailbox::Copy(const char* sourcePath, unsigned flags) {
    CIMAP4IncomingMail incoming(this);
    if (!incoming.Create()) return 0;
    int fd = ::open(sourcePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        KVL::GetLogger().Error("copying mail from '%s' to '%s' failed, system error %d, library error %d", sourcePath,
                               incoming.GetPath().GetBuffer(), errno, 0);
        return 0;
    }
    std::vector<char> buffer(kCopyBufferSize);
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!incoming.Write(buffer.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    struct stat st {};
    bool haveTime = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok) {
        KVL::GetLogger().Error("copying mail from '%s' to '%s' failed, system error %d, library error %d", sourcePath,
                               incoming.GetPath().GetBuffer(), errno, 0);
        return 0;
    }
    // The copy keeps the internal date of its source.
    KVL::CTime date(haveTime ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0);
    return AddMail(incoming, flags, haveTime ? &date : nullptr);
}

unsigned CIMAP4Mailbox::Save(CIMAP4Mail* mail) {
    if (mail == nullptr) return 0;
    CIMAP4IncomingMail incoming(this);
    if (!incoming.Create() || !incoming.Finish()) return 0;
    int mode = mail->m_bRecipientsSet ? CMessage::modeEnvelope : CMessage::modeReturnPath;
    if (!mail->Save(incoming.GetPath(), mode) || !SyncPath(incoming.GetPath())) {
        KVL::GetLogger().Error("saving mail '%s' failed, errno = %d", incoming.GetPath().GetBuffer(), errno);
        return 0;
    }
    unsigned flags = mail->GetMailbox() ? mail->GetMailbox()->GetFlags(mail->GetUID()) : 0;
    unsigned uid = Commit(incoming.GetPath(), flags | kFlagRecent, nullptr);
    if (uid != 0) incoming.Taken();
    return uid;
}
