// The SMTP commands: one class per verb, and the one table that maps verbs to them.
#pragma once
#include <memory>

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

// Flags of a table entry.
enum : unsigned {
    kSMTPSecretArguments = 1,  // the line carries credentials: its arguments are never logged
};

struct SSMTPCommandEntry {
    const char* pszVerb;
    SMTPCommandFactory pfnCreate;  // null: the verb is known but answered with pszRefusal
    unsigned nFlags;
    const char* pszRefusal;        // format with the verb as typed; one permanent error
};

// The entry of a verb (any case), or null for a verb the server does not know.
const SSMTPCommandEntry* FindSMTPCommand(const char* verb);
// The line as the protocol log may show it: the arguments of a secret command masked.
KVL::CString MaskCommandLine(const KVL::CString& line);
