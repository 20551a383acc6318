// The command classes of the SMTP server, one source file each.
#pragma once
#include "dranmoor/SMTPCommand.h"
#include "kvl/CList.h"

class CSMTPCommand_Hello : public CSMTPCommand {
public:
    CSMTPCommand_Hello(CSMTPSession& session, const KVL::CString& domain)
        : CSMTPCommand(session), m_strDomain(domain) {}
    void Execute() override;

protected:
    // The name policy; false when the name was refused (the reply is sent).
    bool CheckHeloName();
    // Steps shared by HELO and EHLO before the reply.
    bool Greet(bool extended);

    KVL::CString m_strDomain;
};

class CSMTPCommand_HelloEx : public CSMTPCommand_Hello {
public:
    using CSMTPCommand_Hello::CSMTPCommand_Hello;
    void Execute() override;
};

class CSMTPCommand_Help : public CSMTPCommand {
public:
    using CSMTPCommand::CSMTPCommand;
    void Execute() override;
};

class CSMTPCommand_StartTLS : public CSMTPCommand {
public:
    using CSMTPCommand::CSMTPCommand;
    void Execute() override;
};

class CSMTPCommand_Reset : public CSMTPCommand {
public:
    using CSMTPCommand::CSMTPCommand;
    void Execute() override;
};

class CSMTPCommand_Noop : public CSMTPCommand {
public:
    using CSMTPCommand::CSMTPCommand;
    void Execute() override;
};

class CSMTPCommand_Quit : public CSMTPCommand {
public:
    using CSMTPCommand::CSMTPCommand;
    void Execute() override;
};

// What the EHLO reply depends on.
struct CEhloOffer {
    KVL::CString strGreeting;         // "<server> welcome <client host> [<address>]"
    const KVL::CStringList* pMethods;  // Auth.Methods
    bool bAuthExternal = false;
    bool bCompatibleOE4 = true;
    int nMaxSize = 0;
    bool bStartTLS = false;
};
// The whole multi-line EHLO reply.
KVL::CString BuildEhloReply(const CEhloOffer& offer);

// What the HELP reply depends on.
struct CHelpView {
    int nState = 0;
    bool bOfferAuth = false;  // extended, not authenticated, and AUTH allowed on this connection
    bool bVerify = true;
};
KVL::CString BuildHelpReply(const CHelpView& view);
