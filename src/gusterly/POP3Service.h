// The POP3 server's service: names, ports, refusal texts and its sessions.
#pragma once
#include "common/ServerService.h"

class CPOP3Service : public CServerService {
public:
    CPOP3Service();

protected:
    CConnectionThreadFactory* CreateSessionFactory() override;
    const CRejectionTexts& GetRejectionTexts() const override;
    const char* GetConfigFileName() const override { return "gusterly.cfg"; }
};
