// STATUS mailbox (items): the counters of a mailbox through a read-only view of its own.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "corvelle/IMAP4Account.h"
#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Failure.h"
#include "corvelle/IMAP4MailboxView.h"
#include "corvelle/IMAP4Session.h"
#include "kvl/CLogger.h"

namespace {

// There is one bit per item, so a repeated item word sets the same bit again and is reported once.
enum : unsigned { itemMessages = 1, itemRecent = 2, itemUidNext = 4, itemUidValidity = 8, itemUnseen = 16 };

// The item words of the list; false for an unknown word.
bool ParseItems(const std::string& list, unsigned& items) {
    std::vector<CIMAP4Token> tokens;
    std::string error;
    if (!TokenizeCommandLine(list, tokens, error)) return false;
    static const struct {
        const char* pszName;
        unsigned nBit;
    } kItems[] = {{"MESSAGES", itemMessages}, {"RECENT", itemRecent}, {"UIDNEXT", itemUidNext},
                  {"UIDVALIDITY", itemUidValidity}, {"UNSEEN", itemUnseen}};
    // An empty list leaves items at 0 and still succeeds; "(MESSAGES unseen)" gives 1|16 = 17,
    // since the case of a word does not matter.
    items = 0;
    for (const CIMAP4Token& token : tokens) {
        unsigned bit = 0;
        for (const auto& item : kItems)
            if (token.kind == EIMAP4TokenKind::Atom && strcasecmp(token.text.c_str(), item.pszName) == 0) bit = item.nBit;
        // Any token that is not one of the five atoms makes the whole list invalid, and the
        // command gets BAD.
        if (bit == 0) return false;
        items |= bit;
    }
    return true;
}

}  // namespace

void CIMAP4Command_Status::Execute() {
    std::string name;
    unsigned items = 0;
    // The item list must arrive as a parenthesised list token; the mailbox name may be any string
    // GetString accepts.
    if (ArgCount() != 2 || !GetString(0, name) || m_args[1].kind != EIMAP4TokenKind::List ||
        !ParseItems(m_args[1].text, items)) {
        BadArguments();
        return;
    }
    std::unique_ptr<CIMAP4MailboxWrapper> view(
        CIMAP4MailboxWrapper::Create(m_session.GetAccount(), name.c_str(), false));
    if (!view) {
        int err = errno;
        if (IsServerFailure(err)) Finish(ServerFailureReply("STATUS", err).c_str());
        else Finish("NO STATUS failed, can't select mailbox");
        return;
    }
    if (m_session.GetDebugLogging() >= 5) KVL::GetLogger().Log(7, "CIMAP4Session::OnStatus in %s:%d", "IMAP4Command_Status", __LINE__);
    CIMAP4Mailbox* mailbox = view->GetMailbox();
    int count = mailbox->GetCount();
    // Unseen is total minus seen and can come out negative; it is clamped to 0 when written below.
    int unseen = count - mailbox->GetSeen();
    std::string out = "* STATUS \"";
    out += CIMAP4Account::QuoteMailboxName(name.c_str()).GetBuffer();
    out += "\" (";
    char text[64];
    const char* blank = "";
    // Items are written in a fixed order, whatever order the client asked for, with a blank only
    // before the second and later ones. For items = 17 with 12 mails of which 9 are seen, the
    // output is "MESSAGES 12 UNSEEN 3".
    auto add = [&](unsigned bit, const char* format, unsigned long long value) {
        if ((items & bit) == 0) return;
        out += blank;
        std::snprintf(text, sizeof text, format, value);
        out += text;
        blank = " ";
    };
    add(itemMessages, "MESSAGES %llu", static_cast<unsigned long long>(count));
    add(itemRecent, "RECENT %llu", static_cast<unsigned long long>(mailbox->GetRecent()));
    add(itemUidNext, "UIDNEXT %llu", mailbox->GetNextUID());
    add(itemUidValidity, "UIDVALIDITY %llu", mailbox->GetUIDValidity());
    add(itemUnseen, "UNSEEN %llu", static_cast<unsigned long long>(unseen > 0 ? unseen : 0));
    out += ")\r\n";
    // The view is released before the reply is sent, so the mailbox is not held open while the
    // client is written to.
    view.reset();
    Finish("OK STATUS completed", true, out);
}
