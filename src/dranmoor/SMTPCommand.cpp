// The command table: every verb the SMTP server answers, with its class and flags.
#include "dranmoor/SMTPCommand.h"

#include <strings.h>

#include "dranmoor/SMTPCommands.h"
#include "dranmoor/SMTPMailCommands.h"
#include "dranmoor/SMTPSession.h"

namespace {

template <class T>
std::unique_ptr<CSMTPCommand> Make(CSMTPSession& session, const CSMTPCommandLine&) {
    return std::make_unique<T>(session);
}

template <class T>
std::unique_ptr<CSMTPCommand> MakeWithDomain(CSMTPSession& session, const CSMTPCommandLine& line) {
    return std::make_unique<T>(session, line.GetToken(1));
}

std::unique_ptr<CSMTPCommand> MakeAuthenticate(CSMTPSession& session, const CSMTPCommandLine& line) {
    return std::make_unique<CSMTPCommand_Authenticate>(session, line.GetToken(1), line.GetToken(2),
                                                       session.GetSettings().nAuthErrorDelay);
}

std::unique_ptr<CSMTPCommand> MakeMail(CSMTPSession& session, const CSMTPCommandLine& line) {
    return std::make_unique<CSMTPCommand_Mail>(session, ParseMailArguments(line), session.GetSettings().nErrorDelay);
}

std::unique_ptr<CSMTPCommand> MakeRecipient(CSMTPSession& session, const CSMTPCommandLine& line) {
    return std::make_unique<CSMTPCommand_Recipient>(session, ParseRcptArguments(line));
}

// VRFY names one address or user, which may hold blanks: the whole argument.
std::unique_ptr<CSMTPCommand> MakeVerify(CSMTPSession& session, const CSMTPCommandLine& line) {
    return std::make_unique<CSMTPCommand_Verify>(session, line.strArguments);
}

// Order of the tests of the session loop; a verb not found here is unknown.
const SSMTPCommandEntry kCommands[] = {
    {"AUTH", MakeAuthenticate, 0, nullptr},
    {"DATA", Make<CSMTPCommand_Data>, 0, nullptr},
    {"EHLO", MakeWithDomain<CSMTPCommand_HelloEx>, 0, nullptr},
    {"HELO", MakeWithDomain<CSMTPCommand_Hello>, 0, nullptr},
    {"HELP", Make<CSMTPCommand_Help>, 0, nullptr},
    {"MAIL", MakeMail, 0, nullptr},
    {"NOOP", Make<CSMTPCommand_Noop>, 0, nullptr},
    {"RCPT", MakeRecipient, 0, nullptr},
    {"RSET", Make<CSMTPCommand_Reset>, 0, nullptr},
    {"STARTTLS", Make<CSMTPCommand_StartTLS>, 0, nullptr},
    {"QUIT", Make<CSMTPCommand_Quit>, 0, nullptr},
    {"VRFY", MakeVerify, 0, nullptr},
    {"EXPN", nullptr, 0, "502 5.7.2 command \"%s\" not implemented\r\n"},
};

}  // namespace

const SSMTPCommandEntry* FindSMTPCommand(const char* verb) {
    for (const SSMTPCommandEntry& entry : kCommands)
        if (strcasecmp(entry.pszVerb, verb) == 0) return &entry;
    return nullptr;
}

// AUTH keeps its mechanism readable; an initial response after it is a secret.
const SSecretCommand kSMTPSecretCommands[] = {{"AUTH", 1}};
const int kSMTPSecretCommandCount = static_cast<int>(sizeof kSMTPSecretCommands / sizeof kSMTPSecretCommands[0]);

KVL::CString MaskCommandLine(const KVL::CString& line) { return MaskSecretLine(line, kSMTPSecretCommands, kSMTPSecretCommandCount); }
