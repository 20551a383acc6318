// The POP3 maildrop: login, lock, listing in UID order, deleted marks and their removal.
#include "gusterly/POP3Account.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "kvl/CException.h"
#include "kvl/CFileFind.h"
#include "kvl/CLogger.h"

namespace {

// The UID of a mail file name ("<uid>.eml"); false for a name that is not one.
bool ParseUID(const KVL::CString& name, unsigned long long& uid) {
    const char* text = name.GetBuffer();
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    uid = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '.';
}

// Message numbers follow the UIDs; files not named by a UID come after them, by name.
bool ComesBefore(const std::unique_ptr<CPOP3Mail>& a, const std::unique_ptr<CPOP3Mail>& b) {
    unsigned long long uidA = 0, uidB = 0;
    bool isA = ParseUID(a->GetFileName(), uidA);
    bool isB = ParseUID(b->GetFileName(), uidB);
    if (isA != isB) return isA;
    if (isA && uidA != uidB) return uidA < uidB;
    return a->GetFileName().Compare(b->GetFileName()) < 0;
}

}  // namespace

CPOP3Account::CPOP3Account() : CAccount("POP3") {}

CPOP3Account::~CPOP3Account() { Unload(); }

KVL::CString CPOP3Account::MakeLockName(const char* user) {
    KVL::CString name("POP3_");
    name += KVL::CString(user).Left(249);
    name += "_Lock";
    return name;
}

int CPOP3Account::Open(const char* user, const char* password, KVL::IIPAddress* peer) {
    Unload();
    if (user == nullptr || *user == '\0') {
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
        return loginFailed;
    }
    if (result == loadFailed && m_bLockBusy) return inUse;
    if (result != loaded) Unload();
    return result;
}

// Runs once the password is known to be right: takes the maildrop lock, then lists it.
bool CPOP3Account::OnLoaded() {
    auto mutex = std::make_unique<KVL::CMutex>(MakeLockName(m_strUser));
    if (!mutex->Lock(kLockWait)) {
        m_bLockBusy = true;
        return false;
    }
    m_pMutex = std::move(mutex);

    KVL::CFileFind find(KVL::CFile::CombinePath("*.eml", m_strFolder));
    while (find.FindNext()) {
        if (find.IsDirectory()) continue;
        // A link at a mail's name could serve any file the server can read, and a FIFO
        // would hold the login with the maildrop locked.
        if (!find.IsRegular()) {
            KVL::GetLogger().Warning("\"%s\" is no regular file, skipped",
                                     KVL::CFile::CombinePath(find.GetFileName(), m_strFolder).GetBuffer());
            continue;
        }
        auto mail = std::make_unique<CPOP3Mail>(find.GetFileName(), m_strFolder,
                                                static_cast<std::int64_t>(find.GetFileSize()));
        if (!mail->Preload()) {
            KVL::GetLogger().Error("could not preload mail");
            continue;
        }
        m_lstMails.push_back(std::move(mail));
    }
    std::sort(m_lstMails.begin(), m_lstMails.end(), ComesBefore);
    return true;
}

void CPOP3Account::ReleaseLock() {
    if (m_pMutex == nullptr) return;
    m_pMutex->Unlock();
    m_pMutex.reset();
}

void CPOP3Account::Unload() {
    m_lstMails.clear();
    ReleaseLock();
}

bool CPOP3Account::ApplyChanges() {
    bool allRemoved = true;
    // Only files are removed, never written: a crash in between leaves some marked mails
    // in place, and those the client sees again in its next session.
    for (auto it = m_lstMails.rbegin(); it != m_lstMails.rend(); ++it) {
        CPOP3Mail& mail = **it;
        if (!mail.IsDeleted()) continue;
        KVL::CString path = mail.GetPath();
        if (::unlink(path) != 0 && errno != ENOENT) {
            KVL::GetLogger().Error("couldn't delete mail: %s", path.GetBuffer());
            allRemoved = false;
        }
    }
    return allRemoved;
}

void CPOP3Account::Reset() {
    for (auto& mail : m_lstMails) mail->SetDeleted(false);
}

CPOP3Mail* CPOP3Account::GetMail(int number) const {
    if (number < 1 || number > GetCount()) return nullptr;
    return m_lstMails[static_cast<std::size_t>(number - 1)].get();
}

void CPOP3Account::GetStatus(int& count, std::int64_t& size, bool withDeleted) const {
    count = 0;
    size = 0;
    for (const auto& mail : m_lstMails) {
        if (mail->IsDeleted() && !withDeleted) continue;
        ++count;
        size += mail->GetSize();
    }
}
