// The IMAP4 server's service: start-up over the spool folder and the user database, the
// mail cache and the spool monitor, the run loop that reloads changed lists, and the
// restart on control code 129.
#pragma once
#include "common/ServerService.h"
#include "kvl/CList.h"

class CSpoolMonitorThread;

class CIMAP4Service : public CServerService {
public:
    // The SASL mechanisms in the order CAPABILITY lists them.
    static constexpr const char* kMechanisms[] = {"CRAM-MD5", "PLAIN", "LOGIN"};

    CIMAP4Service();
    ~CIMAP4Service() override;

    // True when Auth.Methods names the mechanism (case and blanks ignored).
    bool IsAuthMethodOffered(const char* mechanism);
    // True when a certificate is configured (STARTTLS offered).
    bool HasCertificate();

protected:
    CConnectionThreadFactory* CreateSessionFactory() override;
    const CRejectionTexts& GetRejectionTexts() const override;
    const char* GetConfigFileName() const override { return "corvelle.cfg"; }

    bool OnInit() override;
    int Run() override;
    void OnStop() override;
    void OnControl(KVL::DWORD code) override;

private:
    // The steps that a restart repeats: logging, spool folder, user database, mail cache,
    // AUTH methods. False after the log line of the step that failed (the others still run).
    bool Configure();
    bool CheckSpoolFolder();
    void LoadAuthMethods();
    void StartSpoolMonitor();
    void StopSpoolMonitor();

    KVL::CStringList m_lstAuthMethods{true};
    CSpoolMonitorThread* m_pSpoolMonitor = nullptr;
};
