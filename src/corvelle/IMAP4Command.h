// The IMAP4 commands: one class per command, made by the session for one command through
// the command table, which also says in which states a command may run.
#pragma once
#include <string>
#include <vector>

#include "corvelle/IMAP4CommandLine.h"
#include "common/IMAP4SequenceSet.h"
#include "kvl/CSimpleString.h"

class CIMAP4Session;

class CIMAP4Command {
public:
    // args: the tokens after the command word (after the second word for UID forms).
    CIMAP4Command(CIMAP4Session& session, const std::string& tag, const std::vector<CIMAP4Token>& args)
        : m_session(session), m_strTag(tag), m_args(args) {}
    virtual ~CIMAP4Command() = default;
    CIMAP4Command(const CIMAP4Command&) = delete;
    CIMAP4Command& operator=(const CIMAP4Command&) = delete;

    virtual void Execute() = 0;

    // The command works in its session's account (set by the dispatcher for a logged-in
    // session): when that account went while the command ran, its tagged reply is the
    // account-gone one, whatever the command did or failed.
    void SetInAccount(bool inAccount) { m_bInAccount = inAccount; }
    // Whether the command works in an account that is no longer the one at its folder
    // (removed, perhaps made again, since the login).
    bool IsAccountGone() const;

    // Finds the command in the table, checks the state and runs it; unknown words get BAD.
    static void Dispatch(CIMAP4Session& session, const std::string& tag, const std::vector<CIMAP4Token>& tokens);
    // The flag list text of flag bits ("\Answered \Seen").
    static KVL::CString FlagsToString(unsigned flags);
    // The system flag bits of the words of a flag list (any letter case; keywords are
    // ignored, \Recent cannot be set); false for a word that is no flag.
    static bool ParseFlagWords(const std::string& text, unsigned& bits);

protected:
    int ArgCount() const { return static_cast<int>(m_args.size()); }
    // A string argument (atom, quoted string or literal); false when missing or a list.
    bool GetString(int i, std::string& value) const;
    // The tagged reply "<tag> <text>\r\n", after the untagged updates of the selected
    // view (with EXPUNGEs where allowExpunge is set).
    void Finish(const char* text, bool allowExpunge = true, std::string out = std::string());
    // A tagged reply without updates (BAD, NO for arguments).
    void Reply(const char* text);
    // "<tag> BAD invalid arguments".
    void BadArguments() { Reply("BAD invalid arguments"); }

    CIMAP4Session& m_session;
    std::string m_strTag;
    const std::vector<CIMAP4Token>& m_args;

private:
    bool m_bInAccount = false;
};

class CIMAP4Command_Capability : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;
};

class CIMAP4Command_StartTLS : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;
};

class CIMAP4Command_Namespace : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;
};

class CIMAP4Command_Noop : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;
};

class CIMAP4Command_Logout : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;

protected:
    // BYE, tagged OK, account released, session ended (also IDLE's end after its time-out).
    void LogOut();
};

// LOGIN user password; AcquireAccount is the login step of every mechanism.
class CIMAP4Command_Login : public CIMAP4Command {
public:
    CIMAP4Command_Login(CIMAP4Session& session, const std::string& tag, const std::vector<CIMAP4Token>& args);
    void Execute() override;

protected:
    // Checks m_strUser and m_strPassword through the account pool and answers.
    void AcquireAccount();
    // The command's name in the words of a reply.
    virtual const char* GetName() const { return "LOGIN"; }

    KVL::CString m_strUser;
    KVL::CString m_strPassword;
};

// AUTHENTICATE mechanism [initial-response]: PLAIN, LOGIN, CRAM-MD5 as Auth.Methods offers.
class CIMAP4Command_Authenticate : public CIMAP4Command_Login {
public:
    using CIMAP4Command_Login::CIMAP4Command_Login;
    void Execute() override;

protected:
    const char* GetName() const override { return "AUTHENTICATE"; }

private:
    void Plain(const KVL::CString& initial);
    void Login(const KVL::CString& initial);
    void CramMD5();
    // Sends "+ challenge" and reads the answer; false (after the reply, when due) when the
    // client cancelled with "*" or the connection closed.
    bool Challenge(const char* challenge, KVL::CString& answer);
    void LoginWithStoredPassword(const KVL::CString& user);
};

// SELECT and EXAMINE (m_bReadOnly).
class CIMAP4Command_Select : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;

protected:
    bool m_bReadOnly = false;
};

class CIMAP4Command_Examine : public CIMAP4Command_Select {
public:
    CIMAP4Command_Examine(CIMAP4Session& session, const std::string& tag, const std::vector<CIMAP4Token>& args)
        : CIMAP4Command_Select(session, tag, args) {
        m_bReadOnly = true;
    }
};

class CIMAP4Command_Check : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;
};

class CIMAP4Command_Close : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;
};

// EXPUNGE, and UID EXPUNGE set (RFC 4315).
class CIMAP4Command_Expunge : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;

protected:
    bool m_bUid = false;
};

class CIMAP4Command_ExpungeUid : public CIMAP4Command_Expunge {
public:
    CIMAP4Command_ExpungeUid(CIMAP4Session& session, const std::string& tag, const std::vector<CIMAP4Token>& args)
        : CIMAP4Command_Expunge(session, tag, args) {
        m_bUid = true;
    }
};

class CIMAP4Command_Idle : public CIMAP4Command_Logout {
public:
    using CIMAP4Command_Logout::CIMAP4Command_Logout;
    void Execute() override;
};

// FETCH set items; UID FETCH set items.
class CIMAP4Command_Fetch : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;

protected:
    bool m_bUid = false;
};

class CIMAP4Command_FetchUid : public CIMAP4Command_Fetch {
public:
    CIMAP4Command_FetchUid(CIMAP4Session& session, const std::string& tag, const std::vector<CIMAP4Token>& args)
        : CIMAP4Command_Fetch(session, tag, args) {
        m_bUid = true;
    }
};

// STORE set item flags; UID STORE set item flags.
class CIMAP4Command_Store : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;

protected:
    bool m_bUid = false;
};

class CIMAP4Command_StoreUid : public CIMAP4Command_Store {
public:
    CIMAP4Command_StoreUid(CIMAP4Session& session, const std::string& tag, const std::vector<CIMAP4Token>& args)
        : CIMAP4Command_Store(session, tag, args) {
        m_bUid = true;
    }
};

// LIST reference pattern; LSUB reference pattern (what the clients ask before they sync).
class CIMAP4Command_List : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;

protected:
    bool m_bSubscribed = false;
};

class CIMAP4Command_ListSubscriptions : public CIMAP4Command_List {
public:
    CIMAP4Command_ListSubscriptions(CIMAP4Session& session, const std::string& tag,
                                    const std::vector<CIMAP4Token>& args)
        : CIMAP4Command_List(session, tag, args) {
        m_bSubscribed = true;
    }
};

// CREATE, DELETE and RENAME: the account's folder tree.
class CIMAP4Command_Create : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;
};

class CIMAP4Command_Delete : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;
};

class CIMAP4Command_Rename : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;
};

// SUBSCRIBE and UNSUBSCRIBE (m_bSubscribe false).
class CIMAP4Command_Subscribe : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;

protected:
    bool m_bSubscribe = true;
};

class CIMAP4Command_Unsubscribe : public CIMAP4Command_Subscribe {
public:
    CIMAP4Command_Unsubscribe(CIMAP4Session& session, const std::string& tag, const std::vector<CIMAP4Token>& args)
        : CIMAP4Command_Subscribe(session, tag, args) {
        m_bSubscribe = false;
    }
};

// STATUS mailbox (items): the counters of a mailbox without selecting it.
class CIMAP4Command_Status : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;
};

// APPEND mailbox [(flags)] ["date-time"] {size}: the message literal is read here, after
// the arguments were checked (see CIMAP4CommandText).
class CIMAP4Command_Append : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;
};

// COPY set mailbox; UID COPY set mailbox. All or nothing.
class CIMAP4Command_Copy : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;

protected:
    bool m_bUid = false;
};

class CIMAP4Command_CopyUid : public CIMAP4Command_Copy {
public:
    CIMAP4Command_CopyUid(CIMAP4Session& session, const std::string& tag, const std::vector<CIMAP4Token>& args)
        : CIMAP4Command_Copy(session, tag, args) {
        m_bUid = true;
    }
};

// SEARCH [CHARSET name] keys; UID SEARCH.
class CIMAP4Command_Search : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;

protected:
    bool m_bUid = false;
};

class CIMAP4Command_SearchUid : public CIMAP4Command_Search {
public:
    CIMAP4Command_SearchUid(CIMAP4Session& session, const std::string& tag, const std::vector<CIMAP4Token>& args)
        : CIMAP4Command_Search(session, tag, args) {
        m_bUid = true;
    }
};

// The read-only QUOTA extension (RFC 2087): one root, the empty name, for the account.
class CIMAP4Command_GetQuota : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;
};

class CIMAP4Command_GetQuotaRoot : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;
};

class CIMAP4Command_SetQuota : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;
};

// XLOGSTATUS: the sessions, pooled mailboxes and the mail cache into the program log.
class CIMAP4Command_XLogStatus : public CIMAP4Command {
public:
    using CIMAP4Command::CIMAP4Command;
    void Execute() override;
};
