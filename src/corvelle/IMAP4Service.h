// The IMAP4 server's service: start-up over the spool folder and the user database, the
// mail cache and the spool monitor; the run loop and the restart are the framework's.
#pragma once
#include "common/MailboxService.h"
#include "kvl/CList.h"

class CSpoolMonitorThread;

class CIMAP4Service : public CMailboxService {
public:
    // The SASL mechanisms in the order CAPABILITY lists them.
    static constexpr const char* kMechanisms[] = {"CRAM-MD5", "PLAIN", "LOGIN"};

    CIMAP4Service();
    ~CIMAP4Service() override;

protected:
    CConnectionThreadFactory* CreateSessionFactory() override;
    const CRejectionTexts& GetRejectionTexts() const override;
    const char* GetConfigFileName() const override { return "corvelle.cfg"; }
    // IMAP4 clients keep several connections open each.
    int GetDefaultMaxThreads() const override { return 40; }

    bool OnInit() override;
    void OnStop() override;
    // Logging, spool folder, user database, mail cache, AUTH methods.
    bool Configure() override;
    void AddNumberSettings(std::vector<KVL::SNumberSetting>& settings) const override;

private:
    void StartSpoolMonitor();
    void StopSpoolMonitor();

    CSpoolMonitorThread* m_pSpoolMonitor = nullptr;
};
