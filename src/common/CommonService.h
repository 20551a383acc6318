// The mail library's layer over the service host: the pid file, the name of the
// configuration file, the log destinations and the usage text of every service of the suite.
#pragma once
#include "common/LockFile.h"
#include <vector>

#include "kvl/CConfigFile.h"
#include "kvl/CService.h"
#include "kvl/CSimpleString.h"

// The version figures a service prints as "%d.%02d.%04d.%d%s".
struct CServiceVersion {
    int nMajor;
    int nMinor;
    int nBuild;
    int nRevision;
    const char* pszSuffix;
};

class CCommonService : public KVL::CService {
public:
    CCommonService(const char* displayName, const char* serviceName, const char* dependencies);
    ~CCommonService() override = default;

    // The configuration file: the value of "-c" as the command line was read, or
    // defaultName, joined to the configuration folder (MAILCONFIGDIR, else the program's
    // own folder). Returns the full path, also kept in m_strConfigFile.
    const KVL::CString& ChooseConfigFile(const char* defaultName);
    // MAILCONFIGDIR, else the folder of the program's executable.
    static KVL::CString GetConfigFolder();

    // The command-line help on standard output: banner with the version, then every
    // switch, with the program's own executable and configuration file as examples.
    void PrintUsage() override;

protected:
    virtual CServiceVersion GetVersion() const = 0;

    // The log destinations before the configuration is read: the console with -debug,
    // else syslog on 127.0.0.1:514 ("mail" for the log, "local2" for the traffic log).
    void SetInitialLogging();
    // Out of console mode: the log and traffic log to the syslog destinations of
    // LogHost/LogFacility/LogPort and TrafficLogHost/TrafficLogFacility/TrafficLogPort.
    void ConfigureLogging();

    // The settings of the program that must be numbers, with their ranges: the log
    // settings here; each layer and program adds its own.
    virtual void AddNumberSettings(std::vector<KVL::SNumberSetting>& settings) const;
    // Reads the configuration file into a table of its own and checks its numbers. With
    // a fault (each logged, naming file, key and value) or an unreadable file the running
    // configuration stays and the result is false; else the new table is put in place and
    // the old one left in previous (to put back when the rest of a reload fails).
    bool LoadCheckedConfig(const char* path, KVL::CConfigFile* previous = nullptr);
    // Writes the pid file and holds its lock while the process runs. False (logged, the
    // start must end) when another copy of the service runs on this configuration folder
    // or the file cannot be made; true without MAILCONFIGDIR, where there is none.
    bool TakePidFile();

    CLockFile m_lockFile;
    KVL::CString m_strConfigFile;
};
