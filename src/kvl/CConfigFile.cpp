// Typed access to the program configuration.
#include "kvl/CConfigFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kvl/CFile.h"

namespace KVL {

CConfigFile::~CConfigFile() = default;

bool CConfigFile::Find(const char* key, CSimpleString& value) const {
    if (key == nullptr) return false;
    return Lookup(CSimpleString(key), value);
}

int CConfigFile::GetInt(const char* key, int def) const {
    CSimpleString value;
    if (!Find(key, value)) return def;
    long long n = std::strtoll(value, nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

double CConfigFile::GetDouble(const char* key, double def) const {
    CSimpleString value;
    if (!Find(key, value)) return def;
    return std::strtod(value, nullptr);
}

CSimpleString CConfigFile::GetString(const char* key, const char* def) const {
    CSimpleString value;
    if (!Find(key, value)) return CSimpleString(def ? def : "");
    return value;
}

CSimpleString CConfigFile::GetPath(const char* key, const char* def) const {
    return CFile::NormalizePath(GetString(key, def));
}

void CConfigFile::GetList(const char* key, CList<CSimpleString>& list, const char* def) const {
    CSimpleString value;
    if (Find(key, value)) SplitString(value, ",", list, false);
    else SplitString(def, ",", list, false);
}

int CConfigFile::GetInt(const char* key, const char* olderKey, int def) const {
    return GetInt(key, GetInt(olderKey, def));
}

double CConfigFile::GetDouble(const char* key, const char* olderKey, double def) const {
    return GetDouble(key, GetDouble(olderKey, def));
}

CSimpleString CConfigFile::GetString(const char* key, const char* olderKey, const char* def) const {
    CSimpleString value;
    if (Find(key, value)) return value;
    return GetString(olderKey, def);
}

void CConfigFile::GetList(const char* key, const char* olderKey, CList<CSimpleString>& list, const char* def) const {
    CSimpleString value;
    if (Find(key, value)) SplitString(value, ",", list, false);
    else GetList(olderKey, list, def);
}

void CConfigFile::SetString(const char* key, const char* value) {
    SetAt(CSimpleString(key ? key : ""), CSimpleString(value ? value : ""));
    OnModified();
}

CSimpleString CConfigFile::GetConfigFolder() {
    const char* folder = std::getenv("MAILCONFIGDIR");
    return CSimpleString(folder ? folder : "");
}

CSimpleString CConfigFile::MakeConfigPath(const char* name) {
    return CFile::CombinePath(CFile::NormalizePath(name), GetConfigFolder());
}

CConfigFile& GetConfig() {
    static CConfigFile config;
    return config;
}

}  // namespace KVL
