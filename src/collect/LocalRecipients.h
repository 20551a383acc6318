// Which addresses a collected mail may be delivered to: those the delivery agent takes in
// here (an account or an alias of a local domain, GetLocalMailbox), judged with the delivery
// agent's own configuration from MAILCONFIGDIR: feltrane.cfg, the local domains, the
// accounts of its spool folder and the aliases, read once per run, when first asked: a run
// whose mails name no recipient reads none of it.
#pragma once
#include <string>

class CLocalRecipients {
public:
    // Whether the configuration is there, read on the first call; GetMissing says what is
    // missing when not.
    bool IsLoaded();
    // "MAILCONFIGDIR is not set", "\"<path>\" could not be read", ...
    const std::string& GetMissing() const { return m_strMissing; }
    // Where a whole address ("local@domain", no blank or control byte) of a local domain
    // leads: the account or the alias target the delivery agent delivers it to
    // (GetLocalMailbox); empty when it is not local here, and without the configuration.
    std::string GetMailbox(const std::string& address);
    bool IsLocal(const std::string& address) { return !GetMailbox(address).empty(); }

private:
    bool Load();

    bool m_bTried = false;
    bool m_bLoaded = false;
    std::string m_strMissing = "the configuration was not read";
};
