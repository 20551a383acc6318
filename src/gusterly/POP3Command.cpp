// The POP3 command table, command line arguments, and what the commands share: the
// login result replies and the lookup of a message by its number.
#include "gusterly/POP3Command.h"

#include <climits>
#include <memory>

#include "gusterly/POP3Session.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {

enum : unsigned {
    inAuthorization = 1,
    inTransaction = 2,
    anyState = inAuthorization | inTransaction,
};

const char* const kAuthenticateFirst = "-ERR you have to authenticate first\r\n";
const char* const kAlreadyAuthenticated = "-ERR you are already authenticated\r\n";

using CreateCommand = CPOP3Command* (*)(CPOP3Session&, const CPOP3Arguments&);

template <class T>
CPOP3Command* Create(CPOP3Session& session, const CPOP3Arguments& args) {
    return new T(session, args);
}

struct CommandEntry {
    const char* pszWord;
    CreateCommand pfnCreate;
    unsigned nStates;            // where the command may run
    const char* pszWrongState;   // the reply elsewhere
};

// The whole protocol surface: command word, class, states. STLS checks its state itself,
// after the certificate.
const CommandEntry kCommands[] = {
    {"CAPA", Create<CPOP3Command_Capabilities>, anyState, nullptr},
    {"USER", Create<CPOP3Command_User>, inAuthorization, kAlreadyAuthenticated},
    {"PASS", Create<CPOP3Command_Password>, inAuthorization, kAlreadyAuthenticated},
    {"AUTH", Create<CPOP3Command_Authenticate>, inAuthorization, kAlreadyAuthenticated},
    {"APOP", Create<CPOP3Command_APOP>, inAuthorization, kAlreadyAuthenticated},
    {"STAT", Create<CPOP3Command_Status>, inTransaction, kAuthenticateFirst},
    {"LIST", Create<CPOP3Command_List>, inTransaction, kAuthenticateFirst},
    {"UIDL", Create<CPOP3Command_UIDList>, inTransaction, kAuthenticateFirst},
    {"TOP", Create<CPOP3Command_Top>, inTransaction, kAuthenticateFirst},
    {"RETR", Create<CPOP3Command_Retrieve>, inTransaction, kAuthenticateFirst},
    {"DELE", Create<CPOP3Command_Delete>, inTransaction, kAuthenticateFirst},
    {"NOOP", Create<CPOP3Command_Noop>, anyState, nullptr},
    {"RSET", Create<CPOP3Command_Reset>, inTransaction, kAuthenticateFirst},
    {"STLS", Create<CPOP3Command_StartTLS>, anyState, nullptr},
    {"QUIT", Create<CPOP3Command_Quit>, anyState, nullptr},
    {"XAUTHLIST", Create<CPOP3Command_XAuthList>, inTransaction, kAuthenticateFirst},
    {"XSENDER", Create<CPOP3Command_XSender>, inTransaction, kAuthenticateFirst},
};

unsigned StateBit(EPOP3State state) {
    switch (state) {
    case EPOP3State::Authorization: return inAuthorization;
    case EPOP3State::Transaction: return inTransaction;
    default: return 0;
    }
}

}  // namespace

const SSecretCommand kPOP3SecretCommands[] = {{"PASS", 0}, {"APOP", 1}, {"AUTH", 1}};
const int kPOP3SecretCommandCount = static_cast<int>(sizeof kPOP3SecretCommands / sizeof kPOP3SecretCommands[0]);

CPOP3Arguments::CPOP3Arguments(const KVL::CString& line) {
    int blank = line.Find(' ');
    if (blank < 0) {
        m_strWord = line;
        return;
    }
    m_strWord = line.Left(static_cast<unsigned>(blank));
    m_strRest = line.Mid(static_cast<unsigned>(blank + 1));
    if (!m_strRest.IsEmpty()) KVL::SplitString(m_strRest, " ", m_lstArgs, true);
}

KVL::CString CPOP3Arguments::GetText(int i) const {
    if (i < 0 || i >= m_lstArgs.GetCount()) return KVL::CString();
    return m_lstArgs.GetAt(i);
}

int CPOP3Arguments::GetNumber(int i, int missing) const {
    if (i < 0 || i >= m_lstArgs.GetCount()) return missing;
    KVL::CString text = m_lstArgs.GetAt(i);
    long long value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(value);
}

void CPOP3Command::Dispatch(CPOP3Session& session, const CPOP3Arguments& args) {
    for (const CommandEntry& entry : kCommands) {
        if (args.GetWord().CompareNoCase(entry.pszWord) != 0) continue;
        if ((entry.nStates & StateBit(session.GetState())) == 0) {
            session.Reply(entry.pszWrongState);
            return;
        }
        // The account removed since the login (and perhaps made again under its name): the
        // session ends and lets go of the maildrop lock, which would keep the new
        // account's owner out for as long as it went on. A QUIT removes nothing either:
        // its mails went with the account, or are no longer in it.
        if (session.GetState() == EPOP3State::Transaction && !session.GetAccount().IsFolderCurrent()) {
            KVL::GetLogger().Error("account <%s> is gone, session ended", session.GetUser().GetBuffer());
            session.Reply("-ERR [SYS/PERM] the account is gone\r\n");
            session.End();
            return;
        }
        std::unique_ptr<CPOP3Command> command(entry.pfnCreate(session, args));
        command->Execute();
        return;
    }
    // "PASS<TAB>secret" reads as one word: neither the log nor the reply may show it.
    KVL::GetLogger().Warning("command '%s' not implemented",
                             KVL::EscapeLogText(PrintableStart(args.GetWord())).GetBuffer());
    KVL::CString word = MaskSecretLine(args.GetWord(), kPOP3SecretCommands, kPOP3SecretCommandCount);
    session.ReplyFormat("-ERR command %s not implemented\r\n", word.GetBuffer());
}

void CPOP3Command::FinishLogin(int result, const KVL::CString& user) {
    KVL::CLogger& log = KVL::GetLogger();
    // The name as the client sent it: "alice\0x" must not read as alice in the log.
    KVL::CString escaped = KVL::EscapeLogText(user);
    const char* name = escaped.GetBuffer();
    switch (result) {
    case CAccount::loaded:
        log.Notice("account <%s> locked", name);
        m_session.SetLoggedIn();
        m_session.Reply("+OK account locked\r\n");
        return;
    case CAccount::unknownAccount:
    case CAccount::wrongPassword: {
        if (result == CAccount::unknownAccount)
            log.Error("authentication failed, username for account <%s> incorrect", name);
        else
            log.Error("authentication failed, password for account <%s> incorrect", name);
        bool exhausted = m_session.OnLoginFailed();
        m_session.Reply("-ERR authentication failed, username or password incorrect\r\n");
        if (exhausted) {
            log.Warning("too many failed logins from [%s]:%d, connection closed",
                        m_session.GetPeerAddressText().GetBuffer(), m_session.GetPeerPort());
            m_session.End();
        }
        return;
    }
    case CPOP3Account::inUse:
        log.Error("account <%s> already locked", name);
        m_session.Reply("-ERR [IN-USE] account already locked\r\n");
        return;
    case CAccount::unavailable:
        // The reason (no space, no descriptors, an unreadable file) is logged before:
        // neither the credentials nor another session are to blame (RFC 3206).
        log.Error("account <%s> cannot be opened now", name);
        m_session.Reply("-ERR [SYS/TEMP] account cannot be opened now, try again later\r\n");
        return;
    case CAccount::serviceDisabled:
        log.Error("account <%s> not allowed to access this service", name);
        m_session.Reply("-ERR access not allowed\r\n");
        return;
    default:
        log.Error("failure during login to account <%s>", name);
        m_session.Reply("-ERR login failure\r\n");
        return;
    }
}

CPOP3Mail* CPOP3Command::GetUndeletedMail(int number) {
    CPOP3Mail* mail = m_session.GetAccount().GetMail(number);
    if (mail == nullptr) {
        m_session.ReplyFormat("-ERR mail %d not available\r\n", number);
        return nullptr;
    }
    if (mail->IsDeleted()) {
        m_session.ReplyFormat("-ERR mail %d has been marked for deletion\r\n", number);
        return nullptr;
    }
    return mail;
}

CPOP3Mail* CPOP3Command::SendUndeletedMail(int number, const KVL::CString& line, int lines, std::size_t& sent) {
    CPOP3Mail* mail = GetUndeletedMail(number);
    if (mail == nullptr) return nullptr;
    KVL::CFile file;
    if (!mail->Open(m_session.GetAccount().GetFolderHandle(), file)) {
        KVL::GetLogger().Error("mail %d could not be loaded", number);
        m_session.ReplyFormat("-ERR mail %d could not be loaded\r\n", number);
        return nullptr;
    }
    try {
        // A failed send raises to the session, which ends.
        sent = m_session.ReplyWithMailText(line, [&](IByteSink& out) { mail->WriteText(file, lines, out); });
    } catch (const KVL::CFileException& e) {
        // The answer is cut off: only closing the connection tells the client so.
        KVL::GetLogger().Error("mail %d could not be loaded, GetLastError=%d", number, static_cast<int>(e.GetSysError()));
        m_session.End();
        return nullptr;
    }
    return mail;
}

void CPOP3Command::LogRetrievalTraffic(long long bytes) {
    if (m_session.IsTrafficLogging())
        KVL::GetTrafficLogger().Info("Traffic: x, x, L, %s, %lld", m_session.GetUser().GetBuffer(), bytes);
}
