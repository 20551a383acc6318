// The spool monitor: one change monitor over the folders of logged-in accounts tells open
// mailboxes of new mail files, whether they were created in place or renamed from a hidden
// name.
#include "corvelle/SpoolMonitorThread.h"

#include <cstring>
#include <sys/stat.h>

#include "common/Defaults.h"
#include "common/Users.h"
#include "corvelle/IMAP4Account.h"
#include "corvelle/IMAP4Mailbox.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {

// Between empty polls: a new mail reaches the views well within a second.
constexpr KVL::DWORD kPollPause = 500;
constexpr KVL::DWORD kPausedPause = 1000;

}  // namespace

CSpoolMonitorThread::CSpoolMonitorThread(KVL::CConfigFile* config) : KVL::CThread(false), m_pConfig(config) {}

CSpoolMonitorThread::~CSpoolMonitorThread() {
    Stop();
    CIMAP4Account::SetPoolHook(nullptr);
    Close();
}

bool CSpoolMonitorThread::Watch() {
    KVL::CString spool = m_pConfig->GetPath("SpoolDir", Defaults::kSpoolFolder);
    // One watch per folder of every account would pass the system's limit with many
    // accounts: only the accounts in use are watched below the spool folder.
    if (!Create(spool, KVL::FILE_NOTIFY_CHANGE_FILE_NAME | KVL::FILE_NOTIFY_CHANGE_DIR_NAME, false)) return false;
    CIMAP4Account::SetPoolHook([this](const char* user) { FollowAccount(user); });
    // Sessions that began before the hook was set.
    for (const std::string& user : CIMAP4Account::GetPooledUsers()) FollowAccount(user.c_str());
    return true;
}

void CSpoolMonitorThread::FollowAccount(const char* user) {
    // Account names are plain folder names; nothing else is ever watched.
    if (user == nullptr || *user == 0 || *user == '.' || std::strchr(user, '/') != nullptr) return;
    // The pool is asked under the monitor's lock: of two changes racing, the later
    // decision is the one that stays.
    KVL::CAutoLock lock(GetLock());
    if (CIMAP4Account::IsPooled(user))
        WatchSubtree(user);
    else
        ForgetSubtree(user);
}

void CSpoolMonitorThread::Run() {
    while (m_evRunning.Wait(0) && !m_evStop.Wait(0)) {
        if (m_pPause != nullptr && m_pPause->Wait(0)) {
            m_evStop.Wait(kPausedPause);
            continue;
        }
        bool reported = false;
        // A change that cannot be told (memory short, a mailbox that fails) is passed over:
        // the session finds the mail at its next look; the failure is told once while it lasts.
        if (!m_failures.Run(nullptr, [&] { reported = IsCreated() && Poll(); })) reported = false;
        if (!reported) m_evStop.Wait(kPollPause);
    }
}

void CSpoolMonitorThread::OnAdded(KVL::CSimpleString name) {
    AnnounceMail(KVL::CFile::CombinePath(name, m_pConfig->GetPath("SpoolDir", Defaults::kSpoolFolder)));
}

void CSpoolMonitorThread::OnRenamed(KVL::CSimpleString /*oldName*/, KVL::CSimpleString newName) {
    // "N.eml.tmp" renamed to "N.eml" is how mail files appear.
    AnnounceMail(KVL::CFile::CombinePath(newName, m_pConfig->GetPath("SpoolDir", Defaults::kSpoolFolder)));
}

bool CSpoolMonitorThread::AnnounceMail(const char* path) {
    KVL::CString full = path ? path : "";
    int slash = -1;
    for (int i = static_cast<int>(full.GetLength()) - 1; i >= 0; --i) {
        if (full[i] == '/') {
            slash = i;
            break;
        }
    }
    if (slash < 0) return false;
    unsigned uid = 0;
    if (!CIMAP4Mailbox::ParseMailFileName(full.Mid(static_cast<unsigned>(slash) + 1), uid)) return false;
    struct stat st {};
    if (::lstat(full, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    KVL::CString user, rest;
    if (!GetUsers().SplitPath(full, user, rest)) return false;
    CIMAP4Account* account = CIMAP4Account::FindPooled(user);
    if (account == nullptr) return false;  // nobody of this account is logged in
    // Only a mailbox someone has open is told; any other is scanned when it is opened.
    CIMAP4Mailbox* mailbox = CIMAP4Mailbox::FindPooled(full.Left(static_cast<unsigned>(slash)));
    if (mailbox != nullptr) {
        mailbox->MarkChanged();
        CIMAP4MailboxEvent event;
        event.m_nType = CIMAP4MailboxEvent::newMail;
        event.m_nValue = 0;
        mailbox->NotifyObservers(&event);
        mailbox->Release();
    }
    account->Release();
    return mailbox != nullptr;
}
