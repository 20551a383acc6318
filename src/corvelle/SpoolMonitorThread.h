// Watches the folders of the accounts someone is logged in to (and the spool folder itself)
// with one change monitor and tells the views of an open mailbox when a mail file appeared
// in its folder: created in place, or (as the delivery agent and the store write them)
// renamed from a hidden name to "%u.eml". An account nobody uses costs no watch.
#pragma once
#include "kvl/CConfigFile.h"
#include "kvl/CEvent.h"
#include "kvl/CFailureEpisode.h"
#include "kvl/CFileTreeChangeMonitor.h"
#include "kvl/CSimpleString.h"
#include "kvl/CThread.h"

class CSpoolMonitorThread : public KVL::CThread, public KVL::CFileTreeChangeMonitor {
public:
    // config: the program's configuration (SpoolDir).
    explicit CSpoolMonitorThread(KVL::CConfigFile* config);
    ~CSpoolMonitorThread() override;

    // Starts watching SpoolDir, and the folders of each account from its first login to
    // its last logout; false (logged by the monitor) when it cannot. The thread may run
    // anyway; it then reports nothing.
    bool Watch();
    // Watches the account's folders while it is pooled, and no longer when it is not.
    void FollowAccount(const char* user);
    // While set, the thread polls nothing (service paused); changes wait for it.
    void SetPauseEvent(KVL::CEvent* pause) { m_pPause = pause; }
    // One poll (the thread body calls it; tests too). True when a record mattered.
    bool PollOnce() { return Poll(); }
    // Announces a new mail file at path below the spool folder to its open mailbox; false
    // when it is no mail, no known account, or no session has the account.
    bool AnnounceMail(const char* path);

protected:
    void Run() override;
    void OnAdded(KVL::CSimpleString name) override;
    void OnRenamed(KVL::CSimpleString oldName, KVL::CSimpleString newName) override;

private:
    KVL::CConfigFile* m_pConfig;
    KVL::CEvent* m_pPause = nullptr;
    KVL::CFailureEpisode m_failures{"the spool folder's watch"};
};
