// The POP3 server's service object.
#include "gusterly/POP3Service.h"

#include "gusterly/POP3Session.h"

namespace {

class CPOP3SessionFactory : public CConnectionThreadFactory {
public:
    using CConnectionThreadFactory::CConnectionThreadFactory;
    CConnectionThread* Create(CServerSocket* socket) override { return new CPOP3Session(socket, m_pService); }
};

const CRejectionTexts kRejectionTexts = {
    "-ERR service not available, too much load\r\n",
    "-ERR service not available, too many connections\r\n",
    "-ERR service not available for you\r\n",
};

}  // namespace

CPOP3Service::CPOP3Service() : CServerService("Tolvane POP3 server", "Gusterly", 110, 995) {}

CConnectionThreadFactory* CPOP3Service::CreateSessionFactory() { return new CPOP3SessionFactory(this); }

const CRejectionTexts& CPOP3Service::GetRejectionTexts() const { return kRejectionTexts; }

// The program's one service object.
CPOP3Service g_service;
