// APPEND mailbox [(flags)] ["date-time"] {size}: a new mail from the client. Everything
// is checked before the literal is asked for, so a refused APPEND costs no transfer; the
// literal goes into a hidden file without any lock and becomes a mail only when whole.
// The session reads whatever of the literal the command leaves.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "common/Users.h"
#include "corvelle/IMAP4Account.h"
#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Date.h"
#include "corvelle/IMAP4Failure.h"
#include "corvelle/IMAP4MailboxAppend.h"
#include "corvelle/IMAP4MailboxView.h"
#include "corvelle/IMAP4Session.h"
#include "kvl/CLogger.h"
#include "kvl/CTime.h"

namespace {

// The largest mail an account without its own MaxSize may append.
constexpr std::uint64_t kDefaultMaxAppend = 64ull * 1024 * 1024;

std::uint64_t MaxAppendSize(const CIMAP4Account& account) {
    CUserEntry entry;
    if (GetUsers().GetEntry(account.GetUserName(), entry) && entry.GetMaxSizeBytes() != 0)
        return entry.GetMaxSizeBytes();
    return kDefaultMaxAppend;
}

// The NO of a mail that could not be saved: a failure on the server's side says which.
std::string SaveFailure(int err) {
    if (!IsServerFailure(err)) return "NO APPEND failed, could not save mail";
    return ServerFailureReply("APPEND", err);
}

}  // namespace

void CIMAP4Command_Append::Execute() {
    std::string name;
    unsigned flags = 0;
    KVL::CTime date(0);
    bool haveDate = false;
    int i = 1;
    bool ok = ArgCount() >= 1 && ArgCount() <= 3 && GetString(0, name);
    if (ok && i < ArgCount() && m_args[1].kind == EIMAP4TokenKind::List) {
        ok = ParseFlagWords(m_args[1].text, flags);
        ++i;
    }
    if (ok && i < ArgCount()) {
        std::time_t t = 0;
        ok = m_args[static_cast<std::size_t>(i)].kind == EIMAP4TokenKind::Quoted &&
             ParseImapDateTime(m_args[static_cast<std::size_t>(i)].text.c_str(), t);
        date = KVL::CTime(static_cast<std::int64_t>(t));
        haveDate = true;
        ++i;
    }
    if (!ok || i != ArgCount()) {
        BadArguments();
        return;
    }
    if (!m_session.HasPendingMessage()) {
        Reply("BAD invalid arguments, no literal size specified");
        return;
    }
    std::uint64_t size = m_session.GetPendingMessageSize();
    CIMAP4Account* account = m_session.GetAccount();
    if (size == 0) {
        Reply("NO invalid message size or size unparseable");
        return;
    }
    if (size > MaxAppendSize(*account)) {
        KVL::GetLogger().Warning("APPEND of %llu bytes to account <%s> refused: larger than allowed",
                                 static_cast<unsigned long long>(size), account->GetUserName().GetBuffer());
        Finish("NO [TOOBIG] APPEND failed, message too large");
        return;
    }
    KVL::CString folder;
    if (!account->GetMailboxFolder(name.c_str(), folder)) {
        Finish("NO APPEND failed, can't append to mailbox with that name");
        return;
    }
    std::unique_ptr<CIMAP4MailboxWrapper> target(CIMAP4MailboxWrapper::Create(account, name.c_str(), true));
    if (!target) {
        int err = errno;
        if (m_session.GetDebugLogging() >= 2)
            KVL::GetLogger().Log(7, "CIMAP4Session::OnAppend in %s:%d", "IMAP4Command_Append", __LINE__);
        // TRYCREATE only for a mailbox that is not there: a client would make it and try again.
        if (IsMissingError(err)) Finish("NO [TRYCREATE] APPEND failed, mailbox does not exist");
        else Finish(ServerFailureReply("APPEND", err).c_str());
        return;
    }
    CIMAP4IncomingMail incoming(target->GetMailbox());
    // The file is made before the client is asked for the bytes: a folder that cannot
    // take it costs no transfer.
    if (!incoming.Create()) {
        Finish(SaveFailure(incoming.GetError()).c_str());
        return;
    }
    m_session.BeginPendingMessage();
    bool received = incoming.Receive(static_cast<std::int64_t>(size), [this](char* buffer, int length) {
        return m_session.ReadPendingMessage(buffer, length);
    });
    // Whatever failed, the literal and the rest of its line are read before any answer.
    switch (m_session.FinishPendingMessage()) {
    case CIMAP4PendingMessage::EEnd::Closed:
        return;
    case CIMAP4PendingMessage::EEnd::Trailing:
        Reply("BAD invalid arguments after the message");
        return;
    case CIMAP4PendingMessage::EEnd::Ok:
        break;
    }
    if (incoming.IsHeaderTooLarge()) {
        KVL::GetLogger().Warning("APPEND to account <%s> refused: header block larger than %zu bytes",
                                 account->GetUserName().GetBuffer(), Defaults::kMaxHeaderBlock);
        char text[120];
        std::snprintf(text, sizeof text, "NO [LIMIT] APPEND failed, header block larger than %zu bytes",
                      Defaults::kMaxHeaderBlock);
        Finish(text);
        return;
    }
    unsigned uid = received ? target->AddMail(incoming, flags, haveDate ? &date : nullptr) : 0;
    int err = received ? errno : incoming.GetError();
    if (m_session.GetDebugLogging() >= 2)
        KVL::GetLogger().Log(7, "CIMAP4Session::OnAppend in %s:%d", "IMAP4Command_Append", __LINE__);
    if (uid == 0) {
        Finish(SaveFailure(err).c_str());
        return;
    }
    char text[120];
    std::snprintf(text, sizeof text, "OK [APPENDUID %u %u] APPEND completed", target->GetMailbox()->GetUIDValidity(), uid);
    target.reset();
    Finish(text);
}
