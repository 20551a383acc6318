// STORE and UID STORE: set, add or remove the system flags of mails, reported as FETCH
// lines unless silent.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Failure.h"
#include "corvelle/IMAP4MailboxView.h"
#include "corvelle/IMAP4Session.h"

void CIMAP4Command_Store::Execute() {
    std::vector<Range> ranges;
    if (ArgCount() < 3 || m_args[0].kind != EIMAP4TokenKind::Atom || !ParseSequenceSet(m_args[0].text, ranges) ||
        m_args[1].kind != EIMAP4TokenKind::Atom) {
        BadArguments();
        return;
    }
    std::string item = m_args[1].text;
    bool silent = item.size() > 7 && strcasecmp(item.c_str() + item.size() - 7, ".SILENT") == 0;
    if (silent) item.resize(item.size() - 7);
    enum { replace, add, remove } mode;
    if (strcasecmp(item.c_str(), "FLAGS") == 0) mode = replace;
    else if (strcasecmp(item.c_str(), "+FLAGS") == 0) mode = add;
    else if (strcasecmp(item.c_str(), "-FLAGS") == 0) mode = remove;
    else {
        BadArguments();
        return;
    }
    // One flag list, or the flags as single words.
    unsigned bits = 0;
    bool listed = m_args[2].kind == EIMAP4TokenKind::List;
    if (listed && ArgCount() != 3) {
        BadArguments();
        return;
    }
    for (int i = 2; i < ArgCount(); ++i) {
        const CIMAP4Token& token = m_args[static_cast<std::size_t>(i)];
        if ((!listed && token.kind != EIMAP4TokenKind::Atom) || !ParseFlagWords(token.text, bits)) {
            BadArguments();
            return;
        }
    }
    CIMAP4MailboxWrapper* view = m_session.GetView();
    std::vector<std::pair<unsigned, unsigned>> targets;
    if (m_bUid) {
        std::vector<unsigned> uids = view->GetUIDs();
        std::vector<unsigned> positions;
        ResolveUIDs(ranges, uids, positions);
        for (unsigned p : positions) targets.emplace_back(p + 1, uids[p]);
    } else {
        std::vector<unsigned> numbers;
        if (ResolveSequenceNumbers(ranges, view->GetCount(), numbers) != ESequenceResolve::Ok) {
            Reply("BAD invalid sequence number");
            return;
        }
        for (unsigned n : numbers) targets.emplace_back(n, view->GetUID(n));
    }
    if (!view->IsWritable()) {
        Reply("NO STORE failed, mailbox is read-only");
        return;
    }
    // Mails removed outside the server since the last look are known before any is changed.
    view->GetMailbox()->Update(false);
    // Changed and saved under one hold of the account lock, and told only then: a mailbox
    // or account gone while this waited for it changes nothing, and no line tells of flags
    // that were not stored.
    unsigned set = mode == remove ? 0 : bits;
    unsigned clear = mode == add ? 0 : mode == remove ? bits : kFlagsAll;
    std::vector<unsigned> now(targets.size(), 0);
    std::vector<bool> kept(targets.size(), false);
    bool saved = false;
    int err = 0;
    bool held = view->GetMailbox()->RunLocked([&]() {
        for (std::size_t i = 0; i < targets.size(); ++i) kept[i] = view->ChangeFlags(targets[i].second, set, clear, now[i]);
        saved = view->SaveFlags();
        err = saved ? 0 : errno;
    });
    const char* command = m_bUid ? "UID STORE" : "STORE";
    if (!held) {
        err = errno;
        Finish(IsServerFailure(err) ? ServerFailureReply(command, err).c_str()
                                    : (std::string("NO ") + command + " failed, mailbox is gone").c_str(),
               false);
        return;
    }
    std::string out;
    char text[200];
    bool gone = false;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // A mail the mailbox no longer has gets no state and no answer (RFC 2180, 4.2).
        if (!kept[i]) {
            gone = true;
            continue;
        }
        if (silent) continue;
        const auto& [seq, uid] = targets[i];
        if (m_bUid)
            std::snprintf(text, sizeof text, "* %u FETCH (FLAGS (%s) UID %u)\r\n", seq, FlagsToString(now[i]).GetBuffer(),
                          uid);
        else
            std::snprintf(text, sizeof text, "* %u FETCH (FLAGS (%s))\r\n", seq, FlagsToString(now[i]).GetBuffer());
        out += text;
        if (out.size() >= 64 * 1024) {
            m_session.SendData(out);
            out.clear();
        }
    }
    // Flags that could not be written stay in memory (the next save takes them), but the
    // client hears that they are not kept yet.
    if (!saved && IsServerFailure(err)) {
        Finish(ServerFailureReply(command, err).c_str(), false, out);
        return;
    }
    if (gone && !silent)
        Finish(m_bUid ? "NO [EXPUNGEISSUED] UID STORE failed, mail no longer exists"
                      : "NO [EXPUNGEISSUED] STORE failed, mail no longer exists",
               false, out);
    else
        Finish(m_bUid ? "OK UID STORE completed" : "OK STORE completed", false, out);
}
