// The command classes of the SMTP server, one source file each.
#pragma once
#include "common/Sasl.h"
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

// AUTH: the SASL logins LOGIN, PLAIN, CRAM-MD5, CRAM-SHA1 and NTLM against the user
// database, or LOGIN and PLAIN through externalauth.cmd.
class CSMTPCommand_Authenticate : public CSMTPCommand {
public:
    CSMTPCommand_Authenticate(CSMTPSession& session, const KVL::CString& mechanism,
                              const KVL::CString& initialResponse, int errorDelay)
        : CSMTPCommand(session),
          m_strMechanism(mechanism),
          m_strInitialResponse(initialResponse),
          m_nErrorDelay(errorDelay) {}
    void Execute() override;

private:
    // How an exchange ended before its result was known.
    enum class EStep { proceed, replied, lost };

    // The session state allows AUTH and the mechanism is one the server runs here; else
    // the refusal is sent.
    bool CheckAllowed();
    // Sends "334" with the text and reads the client's next line into
    // m_strInitialResponse; a "*" line is answered as a cancel.
    EStep Challenge(const char* text);
    // The initial response when the client gave one, else the line after an empty "334".
    EStep FirstResponse();
    void Login();
    void Plain();
    void Cram(CramMechanism mechanism);
    void Ntlm();
    // LOGIN and PLAIN: the given password against the account or externalauth.cmd.
    void VerifyPassword();
    // The end of every exchange whose credentials were checked.
    void Finish(SaslResult result, const KVL::CString& account);

    KVL::CString m_strMechanism;
    KVL::CString m_strInitialResponse;  // then each line of the exchange
    int m_nErrorDelay;                  // ms before the failure reply
    KVL::CString m_strUser;
    KVL::CString m_strPassword;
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
