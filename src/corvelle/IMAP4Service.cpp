// The IMAP4 server's service object.
#include "corvelle/IMAP4Service.h"

#include "corvelle/IMAP4Session.h"

namespace {

const CRejectionTexts kRejectionTexts = {
    "* BYE service not available, too much load\r\n",
    "* BYE service not available, too many connections\r\n",
    "* BYE service not available for you\r\n",
};

}  // namespace

CIMAP4Service::CIMAP4Service() : CServerService("Tolvane IMAP4 server", "Corvelle", 143, 993) {}

CConnectionThreadFactory* CIMAP4Service::CreateSessionFactory() { return new CSessionFactory<CIMAP4Session>(this); }

const CRejectionTexts& CIMAP4Service::GetRejectionTexts() const { return kRejectionTexts; }
