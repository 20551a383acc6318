// Typed access to the program configuration.
#include "kvl/CConfigFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "kvl/CFile.h"

namespace KVL {

CConfigFile::~CConfigFile() = default;

// Every getter reads through here, so a null key acts as a missing key and the caller's default
// comes back.
bool CConfigFile::Find(const char* key, CSimpleString& value) const {
    if (key == nullptr) return false;
    return Lookup(CSimpleString(key), value);
}

int CConfigFile::GetInt(const char* key, int def) const {
    CSimpleString value;
    if (!Find(key, value)) return def;
    // strtoll stops at the first character that cannot belong to the number, so "12abc" gives 12
    // and "" or "abc" give 0. A value past the long long range saturates and is then clamped
    // below, so "3000000000" gives INT_MAX.
    long long n = std::strtoll(value, nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

int CConfigFile::CheckNumbers(const SNumberSetting* settings, int count, CList<CSimpleString>& errors) const {
    int faults = 0;
    for (int i = 0; i < count; ++i) {
        CSimpleString value;
        // Only keys that are present are checked; a missing key is left to the getter's default.
        if (!Find(settings[i].pszKey, value)) continue;
        CSimpleString text = value;
        // The digit test runs on the trimmed text, so " 42 " passes. The error for a non-number
        // still quotes the untrimmed value.
        text.Trim();
        if (text.IsEmpty()) continue;
        const char* p = text;
        // One leading sign is allowed. A lone "-" leaves p at the terminator, so digits is false
        // and it is reported as not a number, as are "4x" and "1.5".
        if (*p == '+' || *p == '-') ++p;
        bool digits = *p != 0;
        for (const char* q = p; *q && digits; ++q) digits = *q >= '0' && *q <= '9';
        // errno is cleared so that ERANGE can only come from this strtoll. "99999999999999999999"
        // therefore counts as out of range even when nMax is LLONG_MAX.
        errno = 0;
        long long n = digits ? std::strtoll(text, nullptr, 10) : 0;
        CSimpleString error;
        if (!digits)
            error.Format("%s: %s: \"%s\" is not a number", m_strPath.GetBuffer(), settings[i].pszKey, value.GetBuffer());
        else if (errno == ERANGE || n < settings[i].nMin || n > settings[i].nMax)
            error.Format("%s: %s: %s is out of range (%lld to %lld)", m_strPath.GetBuffer(), settings[i].pszKey,
                         text.GetBuffer(), settings[i].nMin, settings[i].nMax);
        // An empty error text means the value passed both tests.
        if (error.IsEmpty()) continue;
        errors.AddTail(error);
        ++faults;
    }
    return faults;
}

void CConfigFile::Exchange(CConfigFile& other) {
    Swap(other);
    // The two line lists are exchanged through held while both CAutoLock guards live, this
    // object's taken first.
    CAutoLock lines(m_lstLines);
    CAutoLock otherLines(other.m_lstLines);
    CList<CSimpleString> held(false);
    held.Append(m_lstLines);
    m_lstLines.RemoveAll();
    m_lstLines.Append(other.m_lstLines);
    other.m_lstLines.RemoveAll();
    other.m_lstLines.Append(held);
    std::swap(m_strPath, other.m_strPath);
    std::swap(m_timeFile, other.m_timeFile);
    std::swap(m_stampFile, other.m_stampFile);
    // These flags are atomics, which std::swap cannot exchange, so each goes through a plain bool.
    // The two stores are separate steps, not one exchange.
    bool loaded = m_bLoaded.load();
    m_bLoaded = other.m_bLoaded.load();
    other.m_bLoaded = loaded;
    bool modified = m_bModified.load();
    m_bModified = other.m_bModified.load();
    other.m_bModified = modified;
}

double CConfigFile::GetDouble(const char* key, double def) const {
    CSimpleString value;
    if (!Find(key, value)) return def;
    // strtod reads the decimal point of the current C locale; a value with no number at its start
    // gives 0.0.
    return std::strtod(value, nullptr);
}

CSimpleString CConfigFile::GetString(const char* key, const char* def) const {
    CSimpleString value;
    if (!Find(key, value)) return CSimpleString(def ? def : "");
    return value;
}

CSimpleString CConfigFile::GetPath(const char* key, const char* def) const {
    // The default goes through NormalizePath as well, so a default written with backslashes also
    // comes back with slashes.
    return CFile::NormalizePath(GetString(key, def));
}

void CConfigFile::GetList(const char* key, CList<CSimpleString>& list, const char* def) const {
    CSimpleString value;
    if (Find(key, value)) SplitString(value, ",", list, false);
    else SplitString(def, ",", list, false);
}

int CConfigFile::GetInt(const char* key, const char* olderKey, int def) const {
    // The older key's value, or def, becomes the default of key. With key missing and the older
    // key set to 5, the result is 5. A present key whose value is no number still gives 0, not the
    // older value.
    return GetInt(key, GetInt(olderKey, def));
}

double CConfigFile::GetDouble(const char* key, const char* olderKey, double def) const {
    return GetDouble(key, GetDouble(olderKey, def));
}

CSimpleString CConfigFile::GetString(const char* key, const char* olderKey, const char* def) const {
    CSimpleString value;
    // A present key wins even when its value is empty; only a missing key falls back to olderKey
    // and then to def.
    if (Find(key, value)) return value;
    return GetString(olderKey, def);
}

void CConfigFile::GetList(const char* key, const char* olderKey, CList<CSimpleString>& list, const char* def) const {
    CSimpleString value;
    if (Find(key, value)) SplitString(value, ",", list, false);
    else GetList(olderKey, list, def);
}

void CConfigFile::SetString(const char* key, const char* value) {
    // A null key or value is stored as the empty string, and OnModified runs after the table has
    // changed.
    SetAt(CSimpleString(key ? key : ""), CSimpleString(value ? value : ""));
    OnModified();
}

CSimpleString CConfigFile::GetConfigFolder() {
    // An unset variable and one set to an empty value both give the empty string.
    const char* folder = std::getenv("MAILCONFIGDIR");
    return CSimpleString(folder ? folder : "");
}

CSimpleString CConfigFile::MakeConfigPath(const char* name) {
    // The name is normalized first, then passed to CombinePath as the first argument with the
    // folder as the second.
    return CFile::CombinePath(CFile::NormalizePath(name), GetConfigFolder());
}

CConfigFile& GetConfig() {
    // A function-local static is built on the first call; C++11 guarantees one initialisation
    // across threads, and the object is destroyed at program exit.
    static CConfigFile config;
    return config;
}

}  // namespace KVL
