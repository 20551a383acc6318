// The POP3 maildrop: login, lock, listing in UID order, deleted marks and their removal.
#include "gusterly/POP3Account.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "kvl/CException.h"
#include "kvl/CFileFind.h"
#include "kvl/CLogger.h"

CPOP3Account::CPOP3Account() : CAccount("POP3") {}

CPOP3Account::~CPOP3Account() { Unload(); }

KVL::CString CPOP3Account::MakeLockName(const char* user) {
    KVL::CString name("POP3_");
    name += KVL::CString(user).Left(249);
    name += "_Lock";
    return name;
}

int CPOP3Account::Open(const KVL::CString& user, const KVL::CString& password, KVL::IIPAddress* peer) {
    Unload();
    if (user.IsEmpty()) {
        KVL::GetLogger().Error("no user name specified");
        return unknownAccount;
    }
    m_bLockBusy = false;
    int result;
    try {
        result = CAccount::Load(user, password, peer);
    } catch (const KVL::CException& e) {
        // The folder vanished or could not be read: no half-listed maildrop stays locked.
        char text[1000];
        e.Format(text, sizeof text);
        KVL::GetLogger().Error("%s", text);
        Unload();
        return unavailable;
    }
    if (result != loaded) Unload();
    // Only another session's hold is "in use": a lock or folder that could not be had for
    // any other reason is the server's failure.
    if (result == loadFailed) return m_bLockBusy ? static_cast<int>(inUse) : static_cast<int>(unavailable);
    return result;
}

// Runs once the password is known to be right: takes the maildrop lock, then lists it.
bool CPOP3Account::OnLoaded() {
    auto mutex = std::make_unique<KVL::CMutex>(MakeLockName(m_strUser));
    if (!mutex->Lock(kLockWait)) {
        m_bLockBusy = errno == ETIMEDOUT;
        if (!m_bLockBusy)
            KVL::GetLogger().Error("maildrop lock of account <%s> cannot be taken: %s", m_strUser.GetBuffer(),
                                   KVL::DescribeErrno(errno).c_str());
        return false;
    }
    m_pMutex = std::move(mutex);
    // The lock may have been waited for: the account whose password was checked must
    // still be there, not removed (and perhaps made again) meanwhile.
    if (!IsFolderCurrent()) {
        KVL::GetLogger().Error("account \"%s\" was removed during the login", m_strUser.GetBuffer());
        ReleaseLock();
        return false;
    }
    ListMails();
    // The listing saves its sizes under the account lock, which it may have waited for:
    // an account removed meanwhile is refused as at the lock above.
    if (!IsFolderCurrent()) {
        KVL::GetLogger().Error("account \"%s\" was removed during the login", m_strUser.GetBuffer());
        ReleaseLock();
        return false;
    }
    // The listing's passing memory (the cache, the folder read) goes back to the system
    // rather than stay with the session's thread for as long as the server runs.
    ::malloc_trim(0);
    return true;
}

void CPOP3Account::ListMails() {
    CPOP3SizeCache cache(m_strFolder, GetFolderHandle());
    cache.Load();
    constexpr std::size_t kBufferSize = 65536;
    std::unique_ptr<std::uint8_t[]> buffer;  // made at the first mail read, not cleared
    // Names go into one block and the mails are made once it is complete: a few large
    // allocations instead of one per mail.
    struct Listed {
        std::size_t nName;
        std::int64_t nOctets;
    };
    std::vector<Listed> listed;
    const std::int64_t startedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch()).count();

    KVL::CFileFind find(GetFolderHandle(), "*.eml");
    while (find.FindNext()) {
        if (find.IsDirectory()) continue;
        KVL::CString name = find.GetFileName();
        // A link at a mail's name could serve any file the server can read, and a FIFO
        // would hold the login with the maildrop locked.
        if (!find.IsRegular()) {
            KVL::GetLogger().Warning("\"%s\" is no regular file, skipped",
                                     KVL::CFile::CombinePath(name, m_strFolder).GetBuffer());
            continue;
        }
        std::string_view nameView(name.GetBuffer(), name.GetLength());
        SPOP3FileKey key{find.GetInode(), static_cast<std::int64_t>(find.GetFileSize()), find.GetModifiedNs(),
                         find.GetChangedNs()};
        std::int64_t octets = 0;
        if (!cache.Find(nameView, key, octets)) {
            if (!buffer) buffer.reset(new std::uint8_t[kBufferSize]);
            if (!CPOP3Mail::CountOctets(GetFolderHandle(), name, buffer.get(), kBufferSize, key, octets)) {
                KVL::GetLogger().Error("could not preload mail");
                continue;
            }
            cache.Add(nameView, key, octets, startedNs);
        }
        listed.push_back(Listed{m_names.size(), octets});
        m_names.append(nameView);
        m_names.push_back('\0');
    }
    m_names.shrink_to_fit();
    m_lstMails.reserve(listed.size());
    for (const Listed& mail : listed) m_lstMails.emplace_back(m_names.data() + mail.nName, mail.nOctets);
    std::sort(m_lstMails.begin(), m_lstMails.end(),
              [](const CPOP3Mail& a, const CPOP3Mail& b) { return a.ComesBefore(b); });
    cache.Save();
}

void CPOP3Account::ReleaseLock() {
    if (m_pMutex == nullptr) return;
    m_pMutex->Unlock();
    m_pMutex.reset();
}

void CPOP3Account::Unload() {
    m_lstMails.clear();
    m_lstMails.shrink_to_fit();
    std::string().swap(m_names);
    ReleaseFolder();
    ReleaseLock();
}

bool CPOP3Account::ApplyChanges() {
    bool allRemoved = true;
    // Only files are removed, never written: a crash in between leaves some marked mails
    // in place, and those the client sees again in its next session.
    for (auto it = m_lstMails.rbegin(); it != m_lstMails.rend(); ++it) {
        CPOP3Mail& mail = *it;
        if (!mail.IsDeleted()) continue;
        if (::unlinkat(GetFolderHandle(), mail.GetFileName(), 0) != 0 && errno != ENOENT) {
            KVL::GetLogger().Error("couldn't delete mail: %s", mail.GetPath(m_strFolder).GetBuffer());
            allRemoved = false;
        }
    }
    return allRemoved;
}

void CPOP3Account::Reset() {
    for (auto& mail : m_lstMails) mail.SetDeleted(false);
}

CPOP3Mail* CPOP3Account::GetMail(int number) {
    if (number < 1 || number > GetCount()) return nullptr;
    return &m_lstMails[static_cast<std::size_t>(number - 1)];
}

void CPOP3Account::GetStatus(int& count, std::int64_t& size, bool withDeleted) const {
    count = 0;
    size = 0;
    for (const auto& mail : m_lstMails) {
        if (mail.IsDeleted() && !withDeleted) continue;
        ++count;
        size += mail.GetSize();
    }
}
