// COPY and UID COPY: mails of the selected mailbox into another (or the same) mailbox,
// all or nothing, reported with the COPYUID code of UIDPLUS (RFC 4315).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "common/AccountMailbox.h"
#include "corvelle/IMAP4Account.h"
#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Failure.h"
#include "corvelle/IMAP4MailBytes.h"
#include "corvelle/IMAP4Mailbox.h"
#include "corvelle/IMAP4MailboxView.h"
#include "corvelle/IMAP4Session.h"
#include "kvl/CLogger.h"

namespace {

// "3:5,8" for 3 4 5 8: runs of consecutive UIDs become ranges, in the order given.
std::string FormatUidSet(const std::vector<unsigned>& uids) {
    std::string text;
    char piece[32];
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
        if (j == i) std::snprintf(piece, sizeof piece, "%s%u", text.empty() ? "" : ",", uids[i]);
        else std::snprintf(piece, sizeof piece, "%s%u:%u", text.empty() ? "" : ",", uids[i], uids[j]);
        text += piece;
        i = j + 1;
    }
    return text;
}

// Takes back the copies made so far: a failed COPY leaves nothing behind.
void RemoveCopies(CIMAP4Mailbox* target, const std::vector<unsigned>& copies) {
    if (copies.empty()) return;
    target->Update(false);  // the new mails into the mailbox's list
    for (unsigned uid : copies) {
        target->ChangeFlags(uid, kFlagDeleted, 0);
        std::vector<unsigned> expunged;
        if (!target->Expunge(uid, uid, expunged) || expunged.empty())
            KVL::GetLogger().Error("could not remove copy %u of a failed COPY", uid);
    }
}

}  // namespace

void CIMAP4Command_Copy::Execute() {
    std::vector<Range> ranges;
    std::string name;
    if (ArgCount() != 2 || m_args[0].kind != EIMAP4TokenKind::Atom || !ParseSequenceSet(m_args[0].text, ranges) ||
        !GetString(1, name)) {
        BadArguments();
        return;
    }
    const char* command = m_bUid ? "UID COPY" : "COPY";
    CIMAP4MailboxWrapper* view = m_session.GetView();
    std::vector<unsigned> sources;
    if (m_bUid) {
        std::vector<unsigned> uids = view->GetUIDs();
        std::vector<unsigned> positions;
        ResolveUIDs(ranges, uids, positions);
        for (unsigned p : positions) sources.push_back(uids[p]);
    } else {
        std::vector<unsigned> numbers;
        if (ResolveSequenceNumbers(ranges, view->GetCount(), numbers) != ESequenceResolve::Ok) {
            Reply("BAD invalid sequence number");
            return;
        }
        for (unsigned n : numbers) sources.push_back(view->GetUID(n));
    }
    CIMAP4Account* account = m_session.GetAccount();
    char text[200];
    KVL::CString folder;
    if (!account->GetMailboxFolder(name.c_str(), folder)) {
        std::snprintf(text, sizeof text, "NO %s failed, can't copy to mailbox with that name", command);
        Finish(text, false);
        return;
    }
    std::unique_ptr<CIMAP4MailboxWrapper> target(CIMAP4MailboxWrapper::Create(account, name.c_str(), true));
    if (!target) {
        int err = errno;
        // TRYCREATE only for a target that is not there: a client would make it and try again.
        if (IsMissingError(err)) {
            std::snprintf(text, sizeof text, "NO [TRYCREATE] %s failed, can't find destination mailbox", command);
            Finish(text, false);
        } else {
            Finish(ServerFailureReply(command, err).c_str(), false);
        }
        return;
    }
    // Read as FETCH reads them: only from the folder the selected mailbox first had.
    CMailFolder mails(sources.empty() ? nullptr : view->GetMailbox());
    if (!sources.empty() && mails.Get() < 0) {
        int err = errno;
        target.reset();
        if (IsServerFailure(err)) {
            Finish(ServerFailureReply(command, err).c_str(), false);
        } else {
            std::snprintf(text, sizeof text, "NO %s failed, can't load mail", command);
            Finish(text, false);
        }
        return;
    }
    std::vector<CIMAP4Mailbox::CopySource> files;
    files.reserve(sources.size());
    for (unsigned uid : sources)
        files.push_back({CAccountMailbox::MailFileName(uid), view->GetFlags(uid) & ~kFlagRecent});
    std::vector<unsigned> copies;
    std::size_t failed = 0;
    if (!target->Copy(mails.Get(), files, copies, failed)) {
        int err = errno;
        RemoveCopies(target->GetMailbox(), copies);
        if (m_session.GetDebugLogging() >= 2)
            KVL::GetLogger().Log(7, "CIMAP4Session::%s in %s:%d", m_bUid ? "OnCopyUid" : "OnCopy", "IMAP4Command_Copy",
                                 __LINE__);
        target.reset();
        if (IsServerFailure(err)) {
            Finish(ServerFailureReply(command, err).c_str(), false);
            return;
        }
        // A mail expunged meanwhile by another session has no file to copy.
        if (failed >= sources.size()) failed = std::min(copies.size(), sources.size() - 1);
        std::snprintf(text, sizeof text, "NO %s failed, can't copy mail %u", command, sources[failed]);
        Finish(text, false);
        return;
    }
    if (m_session.GetDebugLogging() >= 2)
        KVL::GetLogger().Log(7, "CIMAP4Session::%s in %s:%d", m_bUid ? "OnCopyUid" : "OnCopy", "IMAP4Command_Copy", __LINE__);
    std::string reply;
    if (copies.empty()) {
        reply = std::string("OK ") + command + " completed";
    } else {
        reply = "OK [COPYUID " + std::to_string(target->GetMailbox()->GetUIDValidity()) + " " + FormatUidSet(sources) +
                " " + FormatUidSet(copies) + "] " + command + " completed";
    }
    target.reset();
    Finish(reply.c_str(), false);
}
