// The mail library's service layer: pid file, configuration file name, log destinations
// and usage text.
#include "common/CommonService.h"

#include <climits>
#include <iterator>

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "common/Defaults.h"
#include "kvl/CConfigFile.h"
#include "kvl/CConsoleLog.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/CProcess.h"
#include "kvl/CSysLog.h"

// The lock file is built from the service name, so its name differs from one installed short name
// to another.
CCommonService::CCommonService(const char* displayName, const char* serviceName, const char* dependencies)
    : KVL::CService(displayName, serviceName, dependencies), m_lockFile(serviceName) {}

KVL::CString CCommonService::GetConfigFolder() {
    // An unset variable and an empty one both fall through; when the executable's folder is
    // unknown too, "." is used.
    const char* folder = std::getenv(Defaults::kConfigDirVariable);
    if (folder != nullptr && *folder != 0) return folder;
    KVL::CString exeFolder = KVL::GetExecutableFolder();
    return exeFolder.IsEmpty() ? KVL::CString(".") : exeFolder;
}

const KVL::CString& CCommonService::ChooseConfigFile(const char* defaultName) {
    // The value the command line was read with: one reader says which file a run uses.
    const char* name = GetConfigFileOption(defaultName);
    // The path is kept in the member and returned by reference, so it stays valid as long as the
    // service object lives.
    m_strConfigFile = KVL::CFile::CombinePath(KVL::CFile::NormalizePath(name), GetConfigFolder());
    return m_strConfigFile;
}

namespace {

// The service-mode destination: the syslog one, and under systemd standard error as well,
// so the journal keeps every line even where nothing listens for syslog datagrams.
KVL::ILogDestination* ServiceLog(const char* tag, const char* program, const char* facility, const char* host,
                                 int port) {
    // Each call makes new destination objects, so the log and the traffic log never share one.
    KVL::ILogDestination* syslog = new KVL::CSysLog(tag, facility, host, port);
    if (!KVL::CJournalLog::IsUnderSystemd()) return syslog;
    return new KVL::CLogTee(syslog, new KVL::CJournalLog(program));
}

}  // namespace

bool CCommonService::TakePidFile() {
    // True when the pid file is made, and also when no path was tried at all; only a path that was
    // tried and failed stops the start.
    if (m_lockFile.Create() || m_lockFile.GetTriedPath().IsEmpty()) return true;
    KVL::GetLogger().Error("pid file '%s' cannot be used: %s; %s does not start", m_lockFile.GetTriedPath().GetBuffer(),
                           m_lockFile.GetFailure().GetBuffer(), GetProgramName());
    return false;
}

void CCommonService::SetInitialLogging() {
    // Debug mode sends both logs to the console under the program name; otherwise both go to
    // syslog on the local port 514, the log with facility "mail" and the traffic log with
    // "local2".
    if (m_bDebug) {
        KVL::GetLogger().SetDestination(new KVL::CConsoleLog(GetProgramName()));
        KVL::GetTrafficLogger().SetDestination(new KVL::CConsoleLog(GetProgramName()));
    } else {
        KVL::GetLogger().SetDestination(ServiceLog(GetServiceName(), GetProgramName(), "mail", "127.0.0.1", 514));
        KVL::GetTrafficLogger().SetDestination(ServiceLog(GetServiceName(), GetProgramName(), "local2", "127.0.0.1", 514));
    }
}

void CCommonService::ConfigureLogging() {
    KVL::GetLogger().Info("configuring logging...");
    // The line is still logged, but in debug mode the console destinations from SetInitialLogging
    // stay and the configuration's log keys are ignored.
    if (m_bDebug) return;
    KVL::CConfigFile& config = KVL::GetConfig();
    KVL::CString host = config.GetString("LogHost", "127.0.0.1");
    int port = config.GetInt("LogPort", 514);
    KVL::GetLogger().SetDestination(ServiceLog(GetServiceName(), GetProgramName(), config.GetString("LogFacility", "mail"), host, port));
    // The traffic host and port default to the values just read for the main log, so setting only
    // LogHost moves both logs; the traffic facility has its own default, "local2".
    KVL::GetTrafficLogger().SetDestination(ServiceLog(GetServiceName(), GetProgramName(),
                                                      config.GetString("TrafficLogFacility", "local2"),
                                                      config.GetString("TrafficLogHost", host),
                                                      config.GetInt("TrafficLogPort", port)));
}

void CCommonService::PrintUsage() {
    const char* display = GetDisplayName();
    const char* program = GetProgramName();
    // A copy of the program name, used as the example short name and as the base of the
    // configuration file name.
    KVL::CString service = program;
    CServiceVersion v = GetVersion();
    // For example, the figures 5, 0, 6003 and 1 with an empty suffix print as "5.00.6003.1".
    std::printf("%s %d.%02d.%04d.%d%s\n------------------------------\n\n", display, v.nMajor, v.nMinor, v.nBuild,
                v.nRevision, v.pszSuffix);
    std::printf("Usage: %s [-debug] [-c <file>]\n       %s -install [<shortname> <displayname> <params>]\n"
                "       %s -uninstall [<shortname>]\n       %s -h\n\n",
                program, program, program, program);
    std::printf("  (no switch):\n      run in the foreground as a service, as systemd starts it\n\n");
    std::printf("  -debug:\n      run as console application for debugging purposes\n\n");
    std::printf("  -c <file>:\n      use another configuration file than %s.cfg (in MAILCONFIGDIR)\n\n",
                service.GetBuffer());
    std::printf("  -install [<shortname> <displayname> <params>]:\n");
    std::printf("      Installs the service with its default name and settings, if no further\n");
    std::printf("      parameters are given. If you want to install an additional copy of the\n");
    std::printf("      service, give all three parameters:\n");
    std::printf("      <shortname>:\n");
    std::printf("          short service name (e.g. \"%s2\")\n", service.GetBuffer());
    std::printf("      <displayname>:\n");
    std::printf("          displayed service name (e.g. \"%s #2\")\n", display);
    std::printf("      <params>:\n");
    std::printf("          additional service starting parameters (e.g. \"-c %s2.cfg\" for an\n",
                service.GetBuffer());
    std::printf("          alternate configuration-file)\n\n");
    std::printf("  -uninstall [<shortname>]:\n");
    std::printf("      Uninstalls the service with its default name, if no further parameters\n");
    std::printf("      are given. If you want to uninstall an additional copy of the service,\n");
    std::printf("      use the following parameter:\n");
    std::printf("      <shortname>:\n");
    std::printf("          short service name (e.g. \"%s2\")\n\n", service.GetBuffer());
    std::printf("  -h, --help, -?:\n      print this text\n\n");
    std::fflush(stdout);
}

void CCommonService::AddNumberSettings(std::vector<KVL::SNumberSetting>& settings) const {
    // Each entry gives a key with its lowest and highest allowed value; the entries are appended,
    // so the vector can also hold other layers' settings.
    static const KVL::SNumberSetting kLogSettings[] = {
        {"LogPort", 1, 65535},       {"TrafficLogPort", 1, 65535}, {"DebugLogging", 0, INT_MAX},
        {"TrafficLogging", 0, 1},    {"AllowConfigRestart", 0, 1}, {"TimeOut", 0, INT_MAX},
    };
    settings.insert(settings.end(), std::begin(kLogSettings), std::end(kLogSettings));
}

bool CCommonService::LoadCheckedConfig(const char* path, KVL::CConfigFile* previous) {
    // The file goes into a separate table first, so a failed load or check leaves the running
    // configuration untouched.
    KVL::CConfigFile fresh;
    if (!fresh.Load(path)) {
        KVL::GetLogger().Error("could not load configuration file %s", path);
        return false;
    }
    std::vector<KVL::SNumberSetting> settings;
    AddNumberSettings(settings);
    KVL::CStringList errors(false);
    // CheckNumbers returns the count of faults; any positive count rejects the whole file after
    // each error line is logged.
    if (fresh.CheckNumbers(settings.data(), static_cast<int>(settings.size()), errors) > 0) {
        for (KVL::CStringList::CIterator it(errors); it.HasNext();) KVL::GetLogger().Error("%s", it.Next().GetBuffer());
        KVL::GetLogger().Error("configuration file %s has faults, its settings are not used", path);
        return false;
    }
    // Exchange swaps the tables: fresh now holds the old running configuration, and the second
    // swap moves it into previous; fresh ends up with previous's former contents and drops them
    // when it goes out of scope.
    KVL::GetConfig().Exchange(fresh);
    if (previous != nullptr) previous->Exchange(fresh);
    return true;
}
