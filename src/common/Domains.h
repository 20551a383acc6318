// The domain lists of the configuration folder: local domains ("domains"), backup domains
// ("backupdomains") and the addresses accepted at backup domains ("backupaliases").
#pragma once
#include "kvl/CList.h"
#include "kvl/CStorableStringList.h"

class CDomains : public KVL::CStorableStringList {
public:
    ~CDomains() override;
    // Index of the first entry after index after (-1: from the head) equal to name
    // ignoring case; a null name finds the first empty entry. -1 when there is none.
    virtual int Find(const char* name, int after = -1) const;
};

class CBackupAliases : public KVL::CStorableStringList {
public:
    CBackupAliases();
    ~CBackupAliases() override;

protected:
    // Keeps an address pattern only when its domain is a backup domain.
    bool ValidateEntry(KVL::CString& entry) override;
    bool OnBeforeLoad() override;
    // Every backup domain the file does not name accepts every address: "*@domain".
    bool OnAfterLoad() override;

private:
    friend bool LoadBackupAliases();
    // Backup domains (as written in backupdomains) that the file names at least once.
    KVL::CStringList m_lstCoveredDomains;
};

// The program's global lists.
CDomains& GetLocalDomains();
CDomains& GetBackupDomains();
CBackupAliases& GetBackupAliases();

// Load the lists from $MAILCONFIGDIR; false when it is not set or the file cannot be
// read. backupaliases is checked against the backup domains, so it is loaded after them;
// without the file every backup domain still gets its catch-all entry.
bool LoadDomains();
bool LoadBackupDomains();
bool LoadBackupAliases();
