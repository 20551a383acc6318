// The delivery agent's view of local recipients, for the collectors.
#include "collect/LocalRecipients.h"

#include "common/Address.h"
#include "common/Aliases.h"
#include "common/Defaults.h"
#include "common/Domains.h"
#include "common/Users.h"
#include "kvl/CConfigFile.h"

// Load runs at most once per object: m_bTried is set before it, so a failed load is never retried
// and each later call returns the first result, with GetMissing keeping its reason.
bool CLocalRecipients::IsLoaded() {
    if (!m_bTried) {
        m_bTried = true;
        m_bLoaded = Load();
    }
    return m_bLoaded;
}

// Each step needs the one before it. The first step that fails sets m_strMissing and returns;
// m_strMissing is cleared only after every step has passed.
bool CLocalRecipients::Load() {
    KVL::CString folder = KVL::CConfigFile::GetConfigFolder();
    if (folder.IsEmpty()) {
        m_strMissing = "MAILCONFIGDIR is not set";
        return false;
    }
    KVL::CString settings = KVL::CConfigFile::MakeConfigPath("feltrane.cfg");
    if (!KVL::GetConfig().Load(settings)) {
        m_strMissing = "\"" + std::string(settings.GetBuffer()) + "\" could not be read";
        return false;
    }
    if (!LoadDomains()) {
        m_strMissing = "the local domains (\"domains\" in MAILCONFIGDIR) could not be read";
        return false;
    }
    // The accounts first: the aliases are checked against them as they are read.
    if (!GetUsers().Create()) {
        m_strMissing = "the accounts of the spool folder \"" +
                       std::string(KVL::GetConfig().GetPath("SpoolDir", Defaults::kSpoolFolder).GetBuffer()) +
                       "\" could not be read";
        return false;
    }
    // No alias file is no alias.
    LoadAliases();
    m_strMissing.clear();
    return true;
}

std::string CLocalRecipients::GetMailbox(const std::string& address) {
    // The '@' test comes before IsLoaded, so an address without '@' never causes the configuration
    // to be read.
    if (address.find('@') == std::string::npos || !IsLoaded()) return std::string();
    // The unsigned cast lets bytes above 0x7f pass; as signed chars they would compare below ' '
    // and be rejected.
    for (char c : address)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::string();
    if (!IsValidAddress(address.c_str())) return std::string();
    KVL::CString mailbox = GetLocalMailbox(address.c_str());
    return std::string(mailbox.GetBuffer(), mailbox.GetLength());
}
