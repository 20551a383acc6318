// A program's configuration: a storable "key: value" file with typed getters. Keys are
// dotted ("Connect.Limit"); where an older flat key exists, its value is the default.
#pragma once
#include "kvl/CList.h"
#include "kvl/CStorableStringHash.h"

namespace KVL {

// A setting that must be a whole number within [nMin, nMax].
struct SNumberSetting {
    const char* pszKey;
    long long nMin;
    long long nMax;
};

class CConfigFile : public CStorableStringHash {
public:
    CConfigFile() = default;
    ~CConfigFile() override;

    // atol-like: leading blanks, sign and digits; no digits or an empty value give 0,
    // values beyond 32 bits the nearest limit. A missing key gives def.
    int GetInt(const char* key, int def) const;
    double GetDouble(const char* key, double def) const;
    // A missing key gives def (null: the empty string).
    CSimpleString GetString(const char* key, const char* def) const;
    // A path value with its backslashes turned into "/".
    CSimpleString GetPath(const char* key, const char* def) const;
    // Appends the pieces of the value (or of def when the key is missing) between commas
    // to list; empty pieces are skipped, blanks next to the commas stay.
    void GetList(const char* key, CList<CSimpleString>& list, const char* def) const;
    // The same with an older key whose value (or def) is the default of key.
    int GetInt(const char* key, const char* olderKey, int def) const;
    double GetDouble(const char* key, const char* olderKey, double def) const;
    CSimpleString GetString(const char* key, const char* olderKey, const char* def) const;
    void GetList(const char* key, const char* olderKey, CList<CSimpleString>& list, const char* def) const;
    // Sets or replaces a value; a later Save writes it.
    void SetString(const char* key, const char* value);

    // Checks the settings that must be numbers: a value that is no whole number, or one
    // outside its range, adds a text naming the file, the key and the value to errors.
    // Missing keys and empty values (read as 0) pass. Returns the number of faults.
    int CheckNumbers(const SNumberSetting* settings, int count, CList<CSimpleString>& errors) const;
    // Exchanges the table, the file name and the file's state with other, so a checked
    // table read aside can be put in place, and the old one put back.
    void Exchange(CConfigFile& other);

    // "$MAILCONFIGDIR"; empty when the variable is not set.
    static CSimpleString GetConfigFolder();
    // A configuration or list file name (a program's default name or a "-c" argument)
    // joined to the configuration folder; an absolute name stays as it is.
    static CSimpleString MakeConfigPath(const char* name);

private:
    bool Find(const char* key, CSimpleString& value) const;
};

// The program's configuration, read by every part of the program through the getters.
CConfigFile& GetConfig();

}  // namespace KVL
