// The POP3 commands: one class per command, made by the session for one command line
// through the command table, which also says in which states a command may run.
#pragma once
#include "common/SecretLine.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"

class CPOP3Mail;
class CPOP3Session;

// A command line taken apart: the word, the rest of the line after the first blank, and
// that rest split at blanks.
class CPOP3Arguments {
public:
    explicit CPOP3Arguments(const KVL::CString& line);

    const KVL::CString& GetWord() const { return m_strWord; }
    const KVL::CString& GetRest() const { return m_strRest; }
    int GetCount() const { return m_lstArgs.GetCount(); }
    // Argument i (0-based) as text; empty when missing.
    KVL::CString GetText(int i) const;
    // Argument i read as leading decimal digits: 0 for a non-numeric argument, missing
    // when there is none; values beyond the int range give its maximum.
    int GetNumber(int i, int missing = 0) const;

private:
    KVL::CString m_strWord;
    KVL::CString m_strRest;
    KVL::CStringList m_lstArgs{false};
};

// The commands whose arguments may carry a password: PASS whole, APOP after the user
// name, AUTH after the mechanism.
extern const SSecretCommand kPOP3SecretCommands[];
extern const int kPOP3SecretCommandCount;

class CPOP3Command {
public:
    CPOP3Command(CPOP3Session& session, const CPOP3Arguments& args) : m_session(session), m_args(args) {}
    virtual ~CPOP3Command() = default;
    CPOP3Command(const CPOP3Command&) = delete;
    CPOP3Command& operator=(const CPOP3Command&) = delete;

    virtual void Execute() = 0;

    // Finds the line's command in the table, checks the state and runs it.
    static void Dispatch(CPOP3Session& session, const CPOP3Arguments& args);

protected:
    // The reply and log line of a login attempt (PASS, APOP, AUTH) by CPOP3Account::Open's
    // result; a success moves the session into the TRANSACTION state.
    void FinishLogin(int result, const KVL::CString& user);
    // The mail of a message number for DELE, RETR, TOP and XSENDER, or null after the
    // "-ERR" reply ("not available", "marked for deletion").
    CPOP3Mail* GetUndeletedMail(int number);
    // Sends the mail's text for RETR (lines < 0) and TOP after the reply line, or the
    // "-ERR" reply when it is not available or cannot be read. The mail and the bytes sent
    // after the line; null when nothing was sent.
    CPOP3Mail* SendUndeletedMail(int number, const KVL::CString& line, int lines, std::size_t& sent);
    // The traffic log line of a mail sent to the client (RETR, TOP).
    void LogRetrievalTraffic(long long bytes);

    CPOP3Session& m_session;
    const CPOP3Arguments& m_args;
};

// CAPA
class CPOP3Command_Capabilities : public CPOP3Command {
public:
    using CPOP3Command::CPOP3Command;
    void Execute() override;
};

// USER name
class CPOP3Command_User : public CPOP3Command {
public:
    using CPOP3Command::CPOP3Command;
    void Execute() override;
};

// PASS password (the rest of the line)
class CPOP3Command_Password : public CPOP3Command {
public:
    using CPOP3Command::CPOP3Command;
    void Execute() override;
};

// APOP name digest
class CPOP3Command_APOP : public CPOP3Command {
public:
    using CPOP3Command::CPOP3Command;
    void Execute() override;
};

// STAT
class CPOP3Command_Status : public CPOP3Command {
public:
    using CPOP3Command::CPOP3Command;
    void Execute() override;
};

// LIST [number]
class CPOP3Command_List : public CPOP3Command {
public:
    using CPOP3Command::CPOP3Command;
    void Execute() override;
};

// UIDL [number]
class CPOP3Command_UIDList : public CPOP3Command {
public:
    using CPOP3Command::CPOP3Command;
    void Execute() override;
};

// TOP number lines
class CPOP3Command_Top : public CPOP3Command {
public:
    using CPOP3Command::CPOP3Command;
    void Execute() override;
};

// RETR number
class CPOP3Command_Retrieve : public CPOP3Command {
public:
    using CPOP3Command::CPOP3Command;
    void Execute() override;
};

// DELE number
class CPOP3Command_Delete : public CPOP3Command {
public:
    using CPOP3Command::CPOP3Command;
    void Execute() override;
};

// NOOP
class CPOP3Command_Noop : public CPOP3Command {
public:
    using CPOP3Command::CPOP3Command;
    void Execute() override;
};

// RSET
class CPOP3Command_Reset : public CPOP3Command {
public:
    using CPOP3Command::CPOP3Command;
    void Execute() override;
};

// STLS
class CPOP3Command_StartTLS : public CPOP3Command {
public:
    using CPOP3Command::CPOP3Command;
    void Execute() override;
};

// QUIT
class CPOP3Command_Quit : public CPOP3Command {
public:
    using CPOP3Command::CPOP3Command;
    void Execute() override;
};

// XAUTHLIST [number]
class CPOP3Command_XAuthList : public CPOP3Command {
public:
    using CPOP3Command::CPOP3Command;
    void Execute() override;
};

// XSENDER number
class CPOP3Command_XSender : public CPOP3Command {
public:
    using CPOP3Command::CPOP3Command;
    void Execute() override;
};

// AUTH [mechanism [initial-response]]: the SASL logins NTLM, CRAM-SHA1, CRAM-MD5, LOGIN, PLAIN.
class CPOP3Command_Authenticate : public CPOP3Command {
public:
    using CPOP3Command::CPOP3Command;
    void Execute() override;

private:
    void ListMechanisms();
    void Cram(bool sha1);
    void Login();
    void Plain();
    void Ntlm();
    // Sends a "+ " challenge and reads the answer; false (after the reply, when due) when
    // the client cancelled or the connection closed.
    bool Challenge(const char* challenge, KVL::CString& answer);
    // The password of a user from the user database and the login with it; an unknown
    // user is a failed login.
    void LoginWithStoredPassword(const KVL::CString& user);
};
