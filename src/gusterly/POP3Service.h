// The POP3 server's service: start-up over the spool folder and the user database, the
// run loop that reloads changed lists; the restart is the framework's.
#pragma once
#include "common/MailboxService.h"
#include "kvl/CList.h"

class CPOP3Service : public CMailboxService {
public:
    // The SASL mechanisms in the order CAPA and AUTH list them.
    static constexpr const char* kMechanisms[] = {"NTLM", "CRAM-SHA1", "CRAM-MD5", "LOGIN", "PLAIN"};

    CPOP3Service();

protected:
    CConnectionThreadFactory* CreateSessionFactory() override;
    const CRejectionTexts& GetRejectionTexts() const override;
    const char* GetConfigFileName() const override { return "gusterly.cfg"; }

    bool OnInit() override;
    void OnStop() override;
    bool Configure() override;
};
