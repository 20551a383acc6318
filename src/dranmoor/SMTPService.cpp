// The SMTP server's service object.
#include "dranmoor/SMTPService.h"

#include "dranmoor/SMTPSession.h"

namespace {

class CSMTPSessionFactory : public CConnectionThreadFactory {
public:
    using CConnectionThreadFactory::CConnectionThreadFactory;
    CConnectionThread* Create(CServerSocket* socket) override { return new CSMTPSession(socket, m_pService); }
};

const CRejectionTexts kRejectionTexts = {
    "451 4.3.2 service not available, too much load\r\n",
    "453 4.3.1 too many connections from your IP-address\r\n",
    "451 4.7.1 service not available for you\r\n",
};

}  // namespace

CSMTPService::CSMTPService() : CServerService("Tolvane ESMTP server", "Dranmoor", 25, 465) {}

CConnectionThreadFactory* CSMTPService::CreateSessionFactory() { return new CSMTPSessionFactory(this); }

const CRejectionTexts& CSMTPService::GetRejectionTexts() const { return kRejectionTexts; }

// The program's one service object.
CSMTPService g_service;
