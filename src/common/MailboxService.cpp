// The mailbox servers' shared start-up steps.
#include "common/MailboxService.h"

#include <unistd.h>

#include <climits>
#include <iterator>

#include "common/Defaults.h"
#include "common/Users.h"
#include "kvl/CConfigFile.h"
#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

// Holds the list's lock so that a concurrent LoadAuthMethods never swaps the entries mid-scan;
// each entry is trimmed before the case-blind compare, so " plain" matches "PLAIN".
bool CMailboxService::IsAuthMethodOffered(const char* mechanism) {
    KVL::CAutoLock lock(m_lstAuthMethods);
    for (int i = 0; i < m_lstAuthMethods.GetCount(); ++i) {
        KVL::CString entry = m_lstAuthMethods.GetAt(i);
        entry.Trim();
        if (entry.CompareNoCase(mechanism) == 0) return true;
    }
    return false;
}


bool CMailboxService::CheckSpoolFolder() {
    KVL::GetLogger().Info("checking directories...");
    KVL::CString spool = KVL::GetConfig().GetPath("SpoolDir", Defaults::kSpoolFolder);
    bool exists = false;
    try {
        // A CFileException from the check counts the same as a missing folder.
        exists = KVL::CDirectory::Exists(spool);
    } catch (const KVL::CFileException&) {
    }
    if (!exists) {
        KVL::GetLogger().Error("invalid SpoolDir, \"%s\" is missing or no directory", spool.GetBuffer());
        return false;
    }
    return true;
}

void CMailboxService::LoadAuthMethods() {
    KVL::GetLogger().Info("configuring AUTH-methods...");
    // The same lock as IsAuthMethodOffered; the list is emptied before it is refilled, so a reload
    // starts from no entries and m_pszDefaultMethods stands in when Auth.Methods is absent.
    KVL::CAutoLock lock(m_lstAuthMethods);
    m_lstAuthMethods.RemoveAll();
    KVL::GetConfig().GetList("Auth.Methods", m_lstAuthMethods, m_pszDefaultMethods);
}

bool CMailboxService::CheckRestart() { return CheckSpoolFolder(); }

bool CMailboxService::ApplyRestart() {
    // Running sessions go on; a failing step is logged and the others are still done.
    Configure();
    ReadServerSettings();
    return true;
}

void CMailboxService::AddNumberSettings(std::vector<KVL::SNumberSetting>& settings) const {
    CServerService::AddNumberSettings(settings);
    // Appended after the framework's own limits: Quota takes 0 to INT_MAX, Global.Enable any int.
    static const KVL::SNumberSetting kMailboxSettings[] = {
        {"Quota", 0, INT_MAX},
        {"Global.Enable", INT_MIN, INT_MAX},
    };
    settings.insert(settings.end(), std::begin(kMailboxSettings), std::end(kMailboxSettings));
}

int CMailboxService::Run() {
    try {
        while (IsRunning()) {
            // While paused, the loop sleeps 200 ms and runs no turn or account rescan.
            if (IsPaused()) {
                ::usleep(200 * 1000);
                continue;
            }
            try {
                // A changed password file rescans the accounts, so a login sees new, changed
                // and removed accounts; the turn answers refused connections and reloads
                // changed access lists.
                if (GetUsers().PollChanges() && !GetUsers().Scan())
                    KVL::GetLogger().Error("could not reload user-list");
                RunTurn();
            } catch (const KVL::CException& e) {
                char text[1000];
                e.Format(text, sizeof text);
                KVL::GetLogger().Error("%s", text);
            }
            // Waits on the stop event rather than sleeping, so a stop ends the wait early;
            // otherwise the 200 ms gives about five turns a second.
            m_evStop.Wait(200);
        }
    } catch (...) {
        KVL::GetLogger().Error("an unexpected exception has occured, the process will be terminated");
        Stop();
    }
    return 0;
}
