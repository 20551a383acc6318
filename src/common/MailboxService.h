// What the POP3 and IMAP4 servers share above the server framework: the spool folder
// check and the SASL mechanisms that Auth.Methods offers.
#pragma once
#include "common/ServerService.h"
#include "kvl/CList.h"

class CMailboxService : public CServerService {
public:
    // True when Auth.Methods names the mechanism (case and blanks ignored).
    bool IsAuthMethodOffered(const char* mechanism);

protected:
    // defaultMethods: the Auth.Methods a configuration without the key offers.
    CMailboxService(const char* displayName, const char* serviceName, int port, int securePort,
                    const char* defaultMethods)
        : CServerService(displayName, serviceName, port, securePort), m_pszDefaultMethods(defaultMethods) {}

    // The steps that start-up and restart share: logging, spool folder, user database, the
    // server's own, AUTH methods. False after the log line of the step that failed (the
    // others still run).
    virtual bool Configure() = 0;
    // A restart needs the spool folder; then it runs Configure and reads the limits and
    // access lists again.
    bool CheckRestart() override;
    bool ApplyRestart() override;
    void AddNumberSettings(std::vector<KVL::SNumberSetting>& settings) const override;

    // The run loop: rescans the accounts when a password file changed and runs the
    // framework's turn (refused connections, changed access lists) five times a second.
    int Run() override;
    // False (logged) when SpoolDir is missing or no folder.
    bool CheckSpoolFolder();
    void LoadAuthMethods();

private:
    const char* m_pszDefaultMethods;
    KVL::CStringList m_lstAuthMethods{true};
};
