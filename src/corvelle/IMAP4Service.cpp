// The IMAP4 server's service object: start-up, the steps a restart repeats, and stop.
#include "corvelle/IMAP4Service.h"

#include <climits>
#include <iterator>

#include "common/Defaults.h"
#include "common/Users.h"
#include "corvelle/IMAP4Account.h"
#include "corvelle/IMAP4MailCache.h"
#include "corvelle/IMAP4Mailbox.h"
#include "corvelle/IMAP4Session.h"
#include "corvelle/SpoolMonitorThread.h"
#include "kvl/CConfigFile.h"
#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace {

// The product name passed to the base service and printed in the launch and shutdown log lines.
const char* const kProduct = "Tolvane IMAP4 server";

// Untagged BYE replies, each a complete line ending in CRLF, handed to the framework through
// GetRejectionTexts.
const CRejectionTexts kRejectionTexts = {
    "* BYE service not available, too much load\r\n",
    "* BYE service not available, too many connections\r\n",
    "* BYE service not available for you\r\n",
};

}  // namespace

// The default mechanism string lists LOGIN before PLAIN, but CAPABILITY follows the order of
// kMechanisms and only consults IsAuthMethodOffered, so the advertised order stays CRAM-MD5,
// PLAIN, LOGIN.
CIMAP4Service::CIMAP4Service() : CMailboxService(kProduct, "Corvelle", 143, 993, "CRAM-MD5,LOGIN,PLAIN") {}

CIMAP4Service::~CIMAP4Service() { delete m_pSpoolMonitor; }

CConnectionThreadFactory* CIMAP4Service::CreateSessionFactory() { return new CSessionFactory<CIMAP4Session>(this); }

const CRejectionTexts& CIMAP4Service::GetRejectionTexts() const { return kRejectionTexts; }

// The mail cache and AUTH methods are set up whatever the spool check and user database gave; a
// failure there reaches the caller only through the result.
bool CIMAP4Service::Configure() {
    ConfigureLogging();
    bool ok = CheckSpoolFolder();
    if (ok) {
        KVL::GetLogger().Info("initializing spool manager...");
        ok = GetUsers().Create();
        if (!ok) KVL::GetLogger().Error("could not initialize spool manager");
    }
    KVL::GetLogger().Info("initializing mail cache...");
    CIMAP4MailCache::Init(KVL::GetConfig());
    LoadAuthMethods();
    return ok;
}

void CIMAP4Service::StartSpoolMonitor() {
    KVL::GetLogger().Info("starting spool monitor thread...");
    // The monitor reads its settings from the global configuration, which ConfigureLogging and the
    // rest of Configure have already used.
    m_pSpoolMonitor = new CSpoolMonitorThread(&KVL::GetConfig());
    // Without the watch the server runs on; sessions then see new mail at their next command.
    m_pSpoolMonitor->Watch();
    m_pSpoolMonitor->Start();
}

void CIMAP4Service::StopSpoolMonitor() {
    if (m_pSpoolMonitor == nullptr) return;
    KVL::GetLogger().Info("stopping spool monitor thread...");
    // When Stop fails, the pointer is kept so that a later call can try again; the destructor
    // deletes whatever is still held.
    if (m_pSpoolMonitor->Stop()) {
        delete m_pSpoolMonitor;
        m_pSpoolMonitor = nullptr;
    } else {
        KVL::GetLogger().Warning("failed to stop spool monitor thread");
    }
}

// The steps run in a fixed order: the service base first, then configuration, then the spool
// monitor, and the listening server last. Any false result aborts the start before the later steps
// run.
bool CIMAP4Service::OnInit() {
    if (!InitService()) return false;
    KVL::GetLogger().Notice("%s %d.%02d.%04d.%d%s launching...", kProduct, 5, 0, 6003, 1, "");
    if (!Configure()) return false;
    StartSpoolMonitor();
    KVL::GetLogger().Info("loading access-lists...");
    if (!InitServer()) return false;
    KVL::GetLogger().Notice("%s launched and fully operational", kProduct);
    return true;
}

// The server is stopped before the cache and the pools are closed. The mailbox pool is freed
// before the account pool, the same view-before-account order ReleaseAccount keeps.
void CIMAP4Service::OnStop() {
    KVL::GetLogger().Notice("%s %d.%02d.%04d.%d%s shutting down...", kProduct, 5, 0, 6003, 1, "");
    StopServer();
    StopSpoolMonitor();
    KVL::GetLogger().Info("closing mail cache...");
    CIMAP4MailCache::Close();
    KVL::GetLogger().Info("closing mailbox pool...");
    CIMAP4Mailbox::FreePool();
    KVL::GetLogger().Info("closing account pool...");
    CIMAP4Account::FreePool();
    KVL::GetLogger().Notice("%s shut down", kProduct);
}

// The base settings come first; MailCache.Count is appended with the range 0 to INT_MAX.
void CIMAP4Service::AddNumberSettings(std::vector<KVL::SNumberSetting>& settings) const {
    CMailboxService::AddNumberSettings(settings);
    static const KVL::SNumberSetting kIMAP4Settings[] = {
        {"MailCache.Count", 0, INT_MAX},
    };
    settings.insert(settings.end(), std::begin(kIMAP4Settings), std::end(kIMAP4Settings));
}
