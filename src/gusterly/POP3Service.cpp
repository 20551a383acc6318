// The POP3 server's service object: start-up, the steps a restart repeats, and stop.
#include "gusterly/POP3Service.h"


#include "common/Defaults.h"
#include "common/Users.h"
#include "gusterly/POP3Session.h"
#include "kvl/CConfigFile.h"
#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace {

// The product name for the start-up and shut-down notices and for the base service.
const char* const kProduct = "Tolvane POP3 server";

// The three POP3 -ERR reply lines the framework sends when it turns a connection away;
// GetRejectionTexts hands it this one table, and each text ends in CR LF like any reply line.
const CRejectionTexts kRejectionTexts = {
    "-ERR service not available, too much load\r\n",
    "-ERR service not available, too many connections\r\n",
    "-ERR service not available for you\r\n",
};

}  // namespace

// Passes the base service the product name, "Gusterly", the POP3 ports 110 and 995 (plain and
// TLS), and the mechanism list.
CPOP3Service::CPOP3Service() : CMailboxService(kProduct, "Gusterly", 110, 995, "CRAM-SHA1,CRAM-MD5,LOGIN,PLAIN") {}

CConnectionThreadFactory* CPOP3Service::CreateSessionFactory() { return new CSessionFactory<CPOP3Session>(this); }

const CRejectionTexts& CPOP3Service::GetRejectionTexts() const { return kRejectionTexts; }

// Logging is set up first so that the spool checks can report. The user database is created only
// when the spool folder passed its check. The auth methods are loaded even after a failure, and
// the result still reports it.
bool CPOP3Service::Configure() {
    ConfigureLogging();
    bool ok = CheckSpoolFolder();
    if (ok) {
        KVL::GetLogger().Info("initializing spool manager...");
        ok = GetUsers().Create();
        if (!ok) KVL::GetLogger().Error("could not initialize spool manager");
    }
    LoadAuthMethods();
    return ok;
}

// Each step ends start-up at its first failure: framework init, configuration, then the listening
// server.
bool CPOP3Service::OnInit() {
    if (!InitService()) return false;
    KVL::GetLogger().Notice("%s %d.%02d.%04d.%d%s launching...", kProduct, 5, 0, 6003, 1, "");
    if (!Configure()) return false;
    KVL::GetLogger().Info("loading access-lists...");
    if (!InitServer()) return false;
    KVL::GetLogger().Notice("%s launched and fully operational", kProduct);
    return true;
}

// Notices bracket StopServer, so the log shows both the beginning and the end of the stop.
void CPOP3Service::OnStop() {
    KVL::GetLogger().Notice("%s %d.%02d.%04d.%d%s shutting down...", kProduct, 5, 0, 6003, 1, "");
    StopServer();
    KVL::GetLogger().Notice("%s shut down", kProduct);
}

// The program's one service object.
CPOP3Service g_service;
