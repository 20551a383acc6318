// The IMAP4 server's service: names, ports, refusal texts and its sessions.
#pragma once
#include "common/ServerService.h"

class CIMAP4Service : public CServerService {
public:
    CIMAP4Service();

protected:
    CConnectionThreadFactory* CreateSessionFactory() override;
    const CRejectionTexts& GetRejectionTexts() const override;
    const char* GetConfigFileName() const override { return "corvelle.cfg"; }
};
