// The IMAP4 command table and what the commands share: arguments, tagged replies with the
// selected mailbox's updates before them, the flag text.
#include "corvelle/IMAP4Command.h"

#include <strings.h>

#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "common/SecretLine.h"
#include "corvelle/IMAP4Account.h"
#include "corvelle/IMAP4Failure.h"
#include "corvelle/IMAP4MailboxView.h"
#include "corvelle/IMAP4Session.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace {

enum : unsigned {
    inNotAuthenticated = 1,
    inAuthenticated = 2,
    inSelected = 4,
    anyState = inNotAuthenticated | inAuthenticated | inSelected,
    loggedIn = inAuthenticated | inSelected,
    // Of the connection, not of the account: answered as ever after the account went.
    ofConnection = 8,
};

const char* const kAuthenticateFirst = "BAD please authenticate first";
const char* const kAlreadyAuthenticated = "BAD you are already authenticated";
const char* const kNotSelected = "BAD not in selected state";
const char* const kOnlySelected = "BAD only in authenticated and selected state";
const char* const kOnlyAuthenticated = "BAD only in authenticated state";
// The one answer to a command of an account that is gone: neither a wrong name, a missing
// mailbox nor an OK for work that was not done.
const char* const kAccountGone = "NO [UNAVAILABLE] the account is gone";

using CreateCommand = CIMAP4Command* (*)(CIMAP4Session&, const std::string&, const std::vector<CIMAP4Token>&);

template <class T>
CIMAP4Command* Create(CIMAP4Session& session, const std::string& tag, const std::vector<CIMAP4Token>& args) {
    return new T(session, tag, args);
}

struct CommandEntry {
    const char* pszWord;
    CreateCommand pfnCreate;
    unsigned nStates;           // where the command may run
    const char* pszWrongState;  // the tagged reply elsewhere
};

// The whole protocol surface: command word, class, states. STARTTLS checks its state itself,
// after the certificate.
const CommandEntry kCommands[] = {
    {"STARTTLS", Create<CIMAP4Command_StartTLS>, anyState | ofConnection, nullptr},
    {"CAPABILITY", Create<CIMAP4Command_Capability>, anyState | ofConnection, nullptr},
    {"NAMESPACE", Create<CIMAP4Command_Namespace>, loggedIn, kAuthenticateFirst},
    {"NOOP", Create<CIMAP4Command_Noop>, anyState, nullptr},
    {"LOGOUT", Create<CIMAP4Command_Logout>, anyState | ofConnection, nullptr},
    {"AUTHENTICATE", Create<CIMAP4Command_Authenticate>, inNotAuthenticated, kAlreadyAuthenticated},
    {"LOGIN", Create<CIMAP4Command_Login>, inNotAuthenticated, kAlreadyAuthenticated},
    {"SELECT", Create<CIMAP4Command_Select>, loggedIn, kAuthenticateFirst},
    {"EXAMINE", Create<CIMAP4Command_Examine>, loggedIn, kAuthenticateFirst},
    {"IDLE", Create<CIMAP4Command_Idle>, inSelected, kOnlySelected},
    {"LIST", Create<CIMAP4Command_List>, loggedIn, kAuthenticateFirst},
    {"LSUB", Create<CIMAP4Command_ListSubscriptions>, loggedIn, kAuthenticateFirst},
    {"CHECK", Create<CIMAP4Command_Check>, inSelected, "NO CHECK failed, no mailbox selected"},
    {"CLOSE", Create<CIMAP4Command_Close>, inSelected, "NO CLOSE failed, no mailbox selected"},
    {"EXPUNGE", Create<CIMAP4Command_Expunge>, inSelected, kOnlySelected},
    {"FETCH", Create<CIMAP4Command_Fetch>, inSelected, kNotSelected},
    {"STORE", Create<CIMAP4Command_Store>, inSelected, kNotSelected},
    {"CREATE", Create<CIMAP4Command_Create>, loggedIn, kAuthenticateFirst},
    {"DELETE", Create<CIMAP4Command_Delete>, loggedIn, kAuthenticateFirst},
    {"RENAME", Create<CIMAP4Command_Rename>, loggedIn, kAuthenticateFirst},
    {"SUBSCRIBE", Create<CIMAP4Command_Subscribe>, loggedIn, kAuthenticateFirst},
    {"UNSUBSCRIBE", Create<CIMAP4Command_Unsubscribe>, loggedIn, kAuthenticateFirst},
    {"STATUS", Create<CIMAP4Command_Status>, loggedIn, kAuthenticateFirst},
    {"APPEND", Create<CIMAP4Command_Append>, loggedIn, kAuthenticateFirst},
    {"COPY", Create<CIMAP4Command_Copy>, inSelected, kOnlySelected},
    {"SEARCH", Create<CIMAP4Command_Search>, inSelected, "NO SEARCH failed, no mailbox selected"},
    {"SETQUOTA", Create<CIMAP4Command_SetQuota>, loggedIn, kOnlyAuthenticated},
    {"GETQUOTA", Create<CIMAP4Command_GetQuota>, loggedIn, kOnlyAuthenticated},
    {"GETQUOTAROOT", Create<CIMAP4Command_GetQuotaRoot>, loggedIn, kOnlyAuthenticated},
    // Logged in only: the dump names other users' mailboxes and peers.
    {"XLOGSTATUS", Create<CIMAP4Command_XLogStatus>, loggedIn, kOnlyAuthenticated},
};

// UID forms: the word after UID.
const CommandEntry kUidCommands[] = {
    {"FETCH", Create<CIMAP4Command_FetchUid>, inSelected, kNotSelected},
    {"STORE", Create<CIMAP4Command_StoreUid>, inSelected, kNotSelected},
    {"EXPUNGE", Create<CIMAP4Command_ExpungeUid>, inSelected, kOnlySelected},
    {"COPY", Create<CIMAP4Command_CopyUid>, inSelected, kOnlySelected},
    {"SEARCH", Create<CIMAP4Command_SearchUid>, inSelected, "NO UID SEARCH failed, no mailbox selected"},
};

unsigned StateBit(EIMAP4State state) {
    switch (state) {
    case EIMAP4State::NotAuthenticated: return inNotAuthenticated;
    case EIMAP4State::Authenticated: return inAuthenticated;
    case EIMAP4State::Selected: return inSelected;
    default: return 0;
    }
}

// Logs a command that failed on the server's side, naming the account or the client.
void LogFailure(CIMAP4Session& session, const std::string& name, const char* kind, const KVL::CException& e) {
    char text[1000];
    e.Format(text, sizeof text);
    CIMAP4Account* account = session.GetAccount();
    if (account != nullptr)
        KVL::GetLogger().Error("%s of account <%s> failed%s: %s", name.c_str(), account->GetUserName().GetBuffer(), kind,
                               text);
    else
        KVL::GetLogger().Error("%s from [%s]:%d failed%s: %s", name.c_str(), session.GetPeerAddressText().GetBuffer(),
                               session.GetPeerPort(), kind, text);
}

// Runs a command. A failure on the server's side that leaves it as an exception of the
// class library becomes its one tagged NO, logged once, sent after the rest of the command
// (an APPEND's message) has been read, so the session stays in step. Only a failure of the
// connection itself, or of memory, ends the session.
void RunGuarded(CIMAP4Command& command, CIMAP4Session& session, const std::string& tag, const std::string& name) {
    std::string text;
    try {
        command.Execute();
        return;
    } catch (const KVL::CSocketException&) {
        throw;
    } catch (const KVL::CSecurityException&) {
        throw;
    } catch (const KVL::COutOfMemoryException&) {
        throw;
    } catch (const KVL::CFileException& e) {
        LogFailure(session, name, "", e);
        text = ServerFailureReply(name.c_str(), SystemErrorOf(e));
    } catch (const KVL::CSystemException& e) {
        LogFailure(session, name, "", e);
        text = ServerFailureReply(name.c_str(), SystemErrorOf(e));
    } catch (const KVL::CException& e) {
        // A fault of the server's own: logged as such, and the client is told so.
        LogFailure(session, name, " with an internal error", e);
        text = "NO [SERVERBUG] " + name + " failed, internal error";
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        KVL::GetLogger().Error("%s failed with an internal error: %s", name.c_str(), e.what());
        text = "NO [SERVERBUG] " + name + " failed, internal error";
    }
    if (session.FinishPendingMessage() == CIMAP4PendingMessage::EEnd::Closed) return;
    session.ReplyFormat("%s %s\r\n", tag.c_str(), command.IsAccountGone() ? kAccountGone : text.c_str());
}

// Runs the entry of word from table; false when the table has no such word. prefix goes
// before the command's name in the words of a reply ("UID ").
template <std::size_t N>
bool RunEntry(const CommandEntry (&table)[N], const char* prefix, const std::string& word, CIMAP4Session& session,
              const std::string& tag, const std::vector<CIMAP4Token>& args) {
    for (const CommandEntry& entry : table) {
        if (strcasecmp(word.c_str(), entry.pszWord) != 0) continue;
        if ((entry.nStates & StateBit(session.GetState())) == 0) {
            session.ReplyFormat("%s %s\r\n", tag.c_str(), entry.pszWrongState);
            return true;
        }
        // The account removed since the login (and perhaps made again under its name): its
        // session reads nothing more, neither what was left of it nor the new account's mail.
        bool inAccount = (entry.nStates & ofConnection) == 0 && session.GetAccount() != nullptr;
        if (inAccount && !session.GetAccount()->IsCurrent()) {
            session.ReplyFormat("%s %s\r\n", tag.c_str(), kAccountGone);
            return true;
        }
        std::unique_ptr<CIMAP4Command> command(entry.pfnCreate(session, tag, args));
        // Gone while the command ran (most often while it waited for the account's lock,
        // which then let it write nothing): its reply says so (CIMAP4Command::Finish).
        command->SetInAccount(inAccount);
        RunGuarded(*command, session, tag, std::string(prefix) + entry.pszWord);
        return true;
    }
    return false;
}

// A command word as the reply may repeat it: printable ASCII only, at most 64 bytes.
std::string Echo(const std::string& word) {
    if (word.size() > 64) return std::string();
    for (char c : word)
        if (c <= 0x20 || c >= 0x7f || c == '\\') return std::string();
    return word;
}

// A command word as a log line shows it: its printable start, at most 64 bytes. The reader
// splits words at blanks only, so "LOGIN<TAB>user<TAB>password" arrives as one word.
std::string LoggedWord(const std::string& word) { return PrintableStart(KVL::CString(word.c_str())).GetBuffer(); }

}  // namespace

void CIMAP4Command::Dispatch(CIMAP4Session& session, const std::string& tag, const std::vector<CIMAP4Token>& tokens) {
    // tokens[0] is the tag, tokens[1] the command word.
    std::string word = tokens.size() > 1 && tokens[1].kind == EIMAP4TokenKind::Atom ? tokens[1].text : std::string();
    if (strcasecmp(word.c_str(), "UID") == 0) {
        std::string sub = tokens.size() > 2 && tokens[2].kind == EIMAP4TokenKind::Atom ? tokens[2].text : std::string();
        std::vector<CIMAP4Token> args(tokens.begin() + (tokens.size() > 3 ? 3 : static_cast<long>(tokens.size())),
                                      tokens.end());
        if (RunEntry(kUidCommands, "UID ", sub, session, tag, args)) return;
        KVL::GetLogger().Warning("command UID %s not implemented", LoggedWord(sub).c_str());
        session.ReplyFormat("%s BAD command UID %s not implemented\r\n", tag.c_str(), Echo(sub).c_str());
        return;
    }
    std::vector<CIMAP4Token> args(tokens.begin() + (tokens.size() > 2 ? 2 : static_cast<long>(tokens.size())),
                                  tokens.end());
    if (RunEntry(kCommands, "", word, session, tag, args)) return;
    KVL::GetLogger().Warning("command '%s' not implemented", LoggedWord(word).c_str());
    session.ReplyFormat("%s BAD command '%s' not implemented\r\n", tag.c_str(), Echo(word).c_str());
}

// Flag words of STORE and APPEND, letters compared without case.
bool CIMAP4Command::ParseFlagWords(const std::string& text, unsigned& bits) {
    static const struct {
        const char* name;
        unsigned bit;
    } kFlags[] = {{"\\Answered", kFlagAnswered}, {"\\Deleted", kFlagDeleted}, {"\\Draft", kFlagDraft},
                  {"\\Flagged", kFlagFlagged},   {"\\Seen", kFlagSeen},       {"\\Recent", 0}};
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == ' ') {
            ++pos;
            continue;
        }
        std::size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(pos, end - pos);
        pos = end;
        bool known = false;
        for (const auto& flag : kFlags)
            if (strcasecmp(word.c_str(), flag.name) == 0) {
                bits |= flag.bit;  // \Recent cannot be stored (RFC 3501, 2.3.2)
                known = true;
            }
        if (known) continue;
        // Keywords and other flags are not kept (PERMANENTFLAGS lists no "\*"): ignored,
        // but they must at least be flags.
        for (std::size_t i = word[0] == '\\' ? 1 : 0; i < word.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(word[i]);
            if (c <= 0x20 || c >= 0x7f || std::strchr("(){%*\"\\]", c)) return false;
        }
        if (word == "\\") return false;
    }
    return true;
}

KVL::CString CIMAP4Command::FlagsToString(unsigned flags) { return FormatIMAP4Flags(flags); }

bool CIMAP4Command::GetString(int i, std::string& value) const {
    if (i < 0 || i >= ArgCount() || !m_args[static_cast<std::size_t>(i)].IsString()) return false;
    value = m_args[static_cast<std::size_t>(i)].text;
    return true;
}

bool CIMAP4Command::IsAccountGone() const {
    CIMAP4Account* account = m_bInAccount ? m_session.GetAccount() : nullptr;
    return account != nullptr && !account->IsCurrent();
}

void CIMAP4Command::Reply(const char* text) {
    m_session.ReplyFormat("%s %s\r\n", m_strTag.c_str(), IsAccountGone() ? kAccountGone : text);
}

void CIMAP4Command::Finish(const char* text, bool allowExpunge, std::string out) {
    // Looked at after the last read, the news too (which may have waited for the account's
    // lock): when the account is still the one the command began with, it was so all
    // along, so all that was read is its. Otherwise what the command would tell (its
    // untagged lines, an OK, the mailbox's news) is no longer so: only the reason goes out.
    if (!m_session.AppendUpdates(out, allowExpunge) && m_bInAccount) {
        Reply(kAccountGone);
        return;
    }
    out += m_strTag;
    out += ' ';
    out += text;
    out += "\r\n";
    m_session.SendData(out);
}
