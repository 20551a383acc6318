// Start-up steps shared by the console tools.
#include "common/CommonConsoleApp.h"

#include <cstdio>

#include "kvl/CConfigFile.h"
#include "kvl/CConsoleLog.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/CSysLog.h"

namespace {
constexpr int kMailFacility = 24;  // "mail" in the suite's facility table
constexpr int kSyslogPort = 514;
}  // namespace

KVL::CString CCommonConsoleApp::VersionText() {
    KVL::CString text;
    // The minor figure is padded to two digits and the build to four, with an empty suffix, giving
    // the text the header names.
    text.Format("%d.%02d.%04d.%d%s", 5, 0, 6003, 1, "");
    return text;
}

bool CCommonConsoleApp::ShowBannerOrUsage(const char* banner, const char* usage) const {
    PrintBanner(banner);
    // The banner is printed before the usage check, so the usage text follows it; false tells the
    // caller to go on with the run.
    if (!WantsUsage()) return false;
    std::fputs(usage, stdout);
    std::fflush(stdout);
    return true;
}

void CCommonConsoleApp::SetLogDestination(const char* ident, bool console) {
    // Only the console flag chooses here; host, port and facility are fixed, unlike
    // ConfigureLogDestination, which reads them from the configuration.
    if (console)
        KVL::GetLogger().SetDestination(new KVL::CConsoleLog());
    else
        KVL::GetLogger().SetDestination(new KVL::CSysLog(ident, kMailFacility, "127.0.0.1", kSyslogPort));
}

void CCommonConsoleApp::ConfigureLogDestination(const char* ident) {
    KVL::CConfigFile& config = KVL::GetConfig();
    // Each key falls back to the fixed values SetLogDestination uses, so a configuration without
    // these keys logs to the same place.
    KVL::CString host = config.GetString("LogHost", "127.0.0.1");
    KVL::CString facility = config.GetString("LogFacility", "mail");
    KVL::GetLogger().SetDestination(new KVL::CSysLog(ident, facility, host, config.GetInt("LogPort", kSyslogPort)));
}

bool CCommonConsoleApp::LoadProgramConfig(const char* name, bool* missingFolder) {
    KVL::CString folder = KVL::CConfigFile::GetConfigFolder();
    // missingFolder is optional and is set before the early return, so a caller can tell a missing
    // folder from an unreadable file; both give false.
    if (missingFolder) *missingFolder = folder.IsEmpty();
    if (folder.IsEmpty()) return false;
    return KVL::GetConfig().Load(KVL::CConfigFile::MakeConfigPath(name));
}

void CCommonConsoleApp::RemoveHandledMail(const char* mailPath) const {
    // With "-k", nothing is printed and the file stays.
    if (HasOption("-k")) return;
    std::printf("--> Removing file \"%s\"...\n", mailPath);
    try {
        KVL::CFile::Delete(mailPath);
    } catch (const KVL::CFileException& e) {
        std::fprintf(stderr, "error: could not remove file, error %s\n", e.DescribeError().c_str());
    }
}
