// The SMTP server's service: start-up, run loop with reloads, restart on SIGHUP, stop,
// and the lists and tables its sessions share.
#pragma once
#include "common/AccessList.h"
#include "common/ServerService.h"
#include "common/Greylist.h"
#include "common/TlsFailures.h"
#include "dranmoor/QueueThread.h"
#include "kvl/CHashMap.h"
#include "kvl/CStorableStringHash.h"
#include "kvl/CStorableStringList.h"

// The version the banner and the service's log lines show.
#define SMTP_VERSION_FORMAT "%d.%02d.%04d.%d%s"
#define SMTP_VERSION_ARGS 5, 0, 6003, 1, ""
constexpr const char* kSMTPProduct = "Tolvane ESMTP server";

class CSMTPService : public CServerService {
public:
    CSMTPService();
    ~CSMTPService() override;

    bool OnInit() override;
    int Run() override;
    void OnStop() override;
    void AddNumberSettings(std::vector<KVL::SNumberSetting>& settings) const override;

    void StopQueueThread();
    // Ages the greylisting table and writes it when it changed (always with force).
    void SaveKnownHosts(bool force);
    // The knownhosts file: KnownHostsFile in the configuration folder.
    KVL::CString KnownHostsPath() const;

    // Hands a stored mail file to the queue thread.
    void AddQueueJob(const char* path) { m_QueueJobs.AddTail(path); }
    // Failed TLS handshakes (invalid token) of a client address.
    void CountTlsFailure(const KVL::CString& address) { m_tlsFailures.Count(address); }
    unsigned GetTlsFailures(const KVL::CString& address) const { return m_tlsFailures.Get(address); }

    CAccessList m_aclRelay;
    CAccessList m_aclTrusted;
    CAccessList m_aclDenyTransact;
    KVL::CStorableStringList m_lstDnsRblConnect;
    KVL::CStorableStringList m_lstDnsRwlTransact;
    KVL::CStorableStringList m_lstDnsRblTransact;
    KVL::CStorableStringList m_lstRhsRblConnect;
    KVL::CStorableStringList m_lstRhsRwlTransact;
    KVL::CStorableStringList m_lstRhsRblTransact;
    KVL::CStringList m_lstAuthMethods{true};
    KVL::CStringList m_QueueJobs{true};
    CGreylist m_greylist;  // the knownhosts table
    CQueueThread m_queueThread;
    CTlsFailures m_tlsFailures;

protected:
    CConnectionThreadFactory* CreateSessionFactory() override;
    const CRejectionTexts& GetRejectionTexts() const override;
    const char* GetDenyListKey() const override { return "DenyConnectFile"; }
    const char* GetDenyListDefault() const override { return "deny.connect"; }
    const char* GetConfigFileName() const override { return "dranmoor.cfg"; }
    // A restart needs the queue and spool folders; it then stops the queue thread, reads
    // every list again and starts the queue thread.
    bool CheckRestart() override;
    bool ApplyRestart() override;

private:
    // Start-up and restart steps; each logs what it does and what failed.
    bool CheckDirectories(bool restart);
    void LoadAccessLists();
    void LoadZoneLists(bool restart);
    // Accounts, domains, aliases, block list and content filters; false when a list the
    // server cannot work without fails at start-up.
    bool LoadMailLists(bool restart);
    void ReadAuthMethods();
    bool StartQueueThread();
    // One pass of the run loop: reloads of the list files that changed.
    void ReloadChangedLists(bool usersChanged);
    void Report(KVL::DWORD state, KVL::DWORD waitHint);

    KVL::CString m_strConfigDir;
};
