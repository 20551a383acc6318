// A small service for the service host's tests: logs its start-up, every control it gets
// and its stop on the console. "-failinit" makes start-up fail, "-slowinit" makes it slow.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "kvl/CConsoleLog.h"
#include "kvl/CLogger.h"
#include "kvl/CService.h"

namespace {

class CDemoService : public KVL::CService {
public:
    CDemoService() : CService("Tolvane demo service", "TolvaneDemo") {}

    bool OnInit() override {
        KVL::GetLogger().SetDestination(new KVL::CConsoleLog);
        KVL::GetLogger().Notice("demo service starting (%s)", IsDebug() ? "console" : "service");
        if (HasOption("-slowinit")) sleep(2);
        if (HasOption("-failinit")) {
            KVL::GetLogger().Error("demo service start-up failed");
            return false;
        }
        KVL::GetLogger().Notice("demo service started, config %s", GetConfigFileOption("demo.cfg"));
        return true;
    }
    void OnStop() override { KVL::GetLogger().Notice("demo service stopping"); }
    void OnPause() override { KVL::GetLogger().Notice("demo service paused"); }
    void OnContinue() override { KVL::GetLogger().Notice("demo service continued"); }
    void OnControl(KVL::DWORD code) override { KVL::GetLogger().Notice("demo service control %u", code); }
    std::vector<KVL::COptionSpec> GetOwnSwitches() const override { return {{"-slowinit"}, {"-failinit"}}; }
    void PrintUsage() override { std::printf("Usage: test_demo_service [-install|-uninstall|-debug|-?] [-c file]\n"); }
};

CDemoService g_service;

}  // namespace
