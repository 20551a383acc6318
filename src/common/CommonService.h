// The mail library's layer over the service host: the pid file and the name of the
// configuration file of every service of the suite.
#pragma once
#include "common/LockFile.h"
#include "kvl/CService.h"
#include "kvl/CSimpleString.h"

class CCommonService : public KVL::CService {
public:
    CCommonService(const char* displayName, const char* serviceName, const char* dependencies);
    ~CCommonService() override = default;

    // The configuration file: the argument after the first "-c" (any case), or
    // defaultName, joined to the configuration folder (MAILCONFIGDIR, else the program's
    // own folder). Returns the full path, also kept in m_strConfigFile.
    const KVL::CString& ChooseConfigFile(int argc, char** argv, const char* defaultName);
    // MAILCONFIGDIR, else the folder of the program's executable.
    static KVL::CString GetConfigFolder();

protected:
    CLockFile m_lockFile;
    KVL::CString m_strConfigFile;
};
