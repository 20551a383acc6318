// Making account folders under the spool folder for the address pages (CAccountRemoval
// removes them).
#pragma once
#include <string>

// The settings of a new account.
struct CNewAccount {
    std::string name;
    std::string password;
    bool bSpamFilter = false;
    bool bAutoReply = false;
    std::string replySubject;
    std::string replyMessage;
};

// The automatic-reply template the pages write, by a name no mailbox server takes for a mail.
inline constexpr const char* kReplyTemplateName = "duviz.tpl";
// The template's text: MIME-Version, the charset of the typed text, the subject (encoded
// words when it is not ASCII), the message with CR LF line ends.
std::string MakeReplyTemplate(const std::string& subject, const std::string& message);

// The why of CreateAccount when anything stands at the account's name already.
inline constexpr const char* kAccountExists = "account exists";

// Empty when name may become a new mailbox's account (an address reaches it); else the
// page's message, with the rule.
std::string CheckNewAccountName(const std::string& name);
// Creates the folder (0700) with its config and password file; false (with why) when the
// name is not a safe account name, the folder exists (kAccountExists), or a file cannot be
// written (the folder is then removed again).
bool CreateAccount(const std::string& spoolDir, const CNewAccount& account, std::string& error);
