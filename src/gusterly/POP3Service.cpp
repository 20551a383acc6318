// The POP3 server's service object: start-up, run loop, stop and restart.
#include "gusterly/POP3Service.h"


#include "common/Defaults.h"
#include "common/Users.h"
#include "gusterly/POP3Session.h"
#include "kvl/CConfigFile.h"
#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace {

const char* const kProduct = "Tolvane POP3 server";

const CRejectionTexts kRejectionTexts = {
    "-ERR service not available, too much load\r\n",
    "-ERR service not available, too many connections\r\n",
    "-ERR service not available for you\r\n",
};

}  // namespace

CPOP3Service::CPOP3Service() : CMailboxService(kProduct, "Gusterly", 110, 995, "CRAM-SHA1,CRAM-MD5,LOGIN,PLAIN") {}

CConnectionThreadFactory* CPOP3Service::CreateSessionFactory() { return new CSessionFactory<CPOP3Session>(this); }

const CRejectionTexts& CPOP3Service::GetRejectionTexts() const { return kRejectionTexts; }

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

bool CPOP3Service::OnInit() {
    if (!InitService()) return false;
    KVL::GetLogger().Notice("%s %d.%02d.%04d.%d%s launching...", kProduct, 5, 0, 6003, 1, "");
    if (!Configure()) return false;
    KVL::GetLogger().Info("loading access-lists...");
    if (!InitServer()) return false;
    KVL::GetLogger().Notice("%s launched and fully operational", kProduct);
    return true;
}

void CPOP3Service::OnStop() {
    KVL::GetLogger().Notice("%s %d.%02d.%04d.%d%s shutting down...", kProduct, 5, 0, 6003, 1, "");
    StopServer();
    KVL::GetLogger().Notice("%s shut down", kProduct);
}

void CPOP3Service::OnControl(KVL::DWORD code) {
    if (code != 129 || KVL::GetConfig().GetInt("AllowConfigRestart", 1) == 0) return;
    KVL::GetLogger().Notice("%s %d.%02d.%04d.%d%s restarting...", kProduct, 5, 0, 6003, 1, "");
    // The new settings are read and checked aside first: a faulty file changes nothing.
    KVL::CConfigFile previous;
    if (!LoadCheckedConfig(m_strConfigFile, &previous)) {
        KVL::GetLogger().Error("%s not restarted, it keeps running with its settings", kProduct);
        return;
    }
    StopAcceptThreads();
    CloseListeners();
    // Running sessions go on; each failing step is logged and the others are still done.
    Configure();
    if (!InitServer()) {
        // The old addresses were free a moment ago: serve on them with the old settings.
        KVL::GetLogger().Error("could not listen with the new settings, going back to the running ones");
        StopAcceptThreads();
        CloseListeners();
        KVL::GetConfig().Exchange(previous);
        Configure();
        if (!InitServer()) KVL::GetLogger().Error("could not listen with the running settings either");
        KVL::GetLogger().Error("%s not restarted, it keeps running with its settings", kProduct);
        return;
    }
    KVL::GetLogger().Notice("%s restarted and fully operational", kProduct);
}

// The program's one service object.
CPOP3Service g_service;
