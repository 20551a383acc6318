// The SMTP commands: one class per verb, and the one table that maps verbs to them.
#pragma once
#include <memory>

#include "common/SecretLine.h"
#include "dranmoor/SMTPCommandLine.h"
#include "kvl/CSimpleString.h"

class CSMTPSession;

class CSMTPCommand {
public:
    explicit CSMTPCommand(CSMTPSession& session) : m_pSession(&session) {}
    virtual ~CSMTPCommand() = default;
    // Checks the arguments and the session state, then acts and replies. Protocol errors
    // become replies; failures of the connection or the files are raised.
    virtual void Execute() = 0;

protected:
    CSMTPSession* m_pSession;
};

using SMTPCommandFactory = std::unique_ptr<CSMTPCommand> (*)(CSMTPSession&, const CSMTPCommandLine&);

struct SSMTPCommandEntry {
    const char* pszVerb;
    SMTPCommandFactory pfnCreate;  // null: the verb is known but answered with pszRefusal
    unsigned nFlags;               // none defined yet
    const char* pszRefusal;        // format with the verb as typed; one permanent error
};

// The entry of a verb (any case), or null for a verb the server does not know.
const SSMTPCommandEntry* FindSMTPCommand(const char* verb);
// The commands whose arguments may carry credentials.
extern const SSecretCommand kSMTPSecretCommands[];
extern const int kSMTPSecretCommandCount;
// The line as a log line or a reply may show it: the arguments of a secret command masked.
KVL::CString MaskCommandLine(const KVL::CString& line);
