// The SMTP server's service: names, ports, refusal texts and its sessions.
#pragma once
#include "common/ServerService.h"

class CSMTPService : public CServerService {
public:
    CSMTPService();

protected:
    CConnectionThreadFactory* CreateSessionFactory() override;
    const CRejectionTexts& GetRejectionTexts() const override;
    const char* GetDenyListKey() const override { return "DenyConnectFile"; }
    const char* GetDenyListDefault() const override { return "deny.connect"; }
    const char* GetConfigFileName() const override { return "dranmoor.cfg"; }
};
