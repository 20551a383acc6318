// The mail library's service layer: pid file and configuration file name.
#include "common/CommonService.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>

#include "common/Defaults.h"
#include "kvl/CFile.h"

CCommonService::CCommonService(const char* displayName, const char* serviceName, const char* dependencies)
    : KVL::CService(displayName, serviceName, dependencies), m_lockFile(serviceName) {}

KVL::CString CCommonService::GetConfigFolder() {
    const char* folder = std::getenv(Defaults::kConfigDirVariable);
    if (folder != nullptr && *folder != 0) return folder;
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    KVL::CString exe(path);
    int slash = -1;
    for (int i = 0; i < static_cast<int>(exe.GetLength()); ++i)
        if (exe[i] == '/') slash = i;
    return slash <= 0 ? KVL::CString("/") : exe.Left(static_cast<unsigned>(slash));
}

const KVL::CString& CCommonService::ChooseConfigFile(int argc, char** argv, const char* defaultName) {
    const char* name = defaultName;
    for (int i = 1; i < argc; ++i) {
        if (strcasecmp(argv[i], "-c") == 0) {
            if (i + 1 < argc) name = argv[i + 1];
            break;
        }
    }
    m_strConfigFile = KVL::CFile::CombinePath(KVL::CFile::NormalizePath(name), GetConfigFolder());
    return m_strConfigFile;
}
