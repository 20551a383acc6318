// CListSenderApp: start-up, the checks of a list mail and its distribution.
#include "morvassy/ListSender.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "common/Address.h"
#include "common/Aliases.h"
#include "common/AutoReply.h"
#include "common/Domains.h"
#include "common/LocalHost.h"
#include "common/Srs.h"
#include "common/Users.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "morvassy/PostGuard.h"

namespace {

const char* const kBanner = "Tolvane List-Sender 5.00.6003.1\n-----------------------------\n\n";

const char* const kUsage =
    "Usage: MORVASSY <maillist> <mailfile> [-k] [-mo] [-s] [-t] [-ef <addr>]\n\n  <maillist>:\n"
    "      mailinglist to which the mail should be sent to\n  <mailfile>:\n"
    "      mailfile which should be sent to the destination mailing-list\n  -k:\n"
    "      don't delete mailfile after processing\n  -mo:\n      only members are allowed to send mails to the list\n"
    "  -s:\n      run silent, don't show product and version information\n  -t:\n"
    "      modify 'To:' header of outgoing mails\n  -ef <addr>:\n      use alternate envelope from address\n";

const KVL::CCommandLineSpec kCommandLine{
    .program = "morvassy",
    .places = {{"<maillist>"}, {"<mailfile>"}},
    .options = {{"-k"}, {"-mo"}, {"-s"}, {"-t"}, {"-ef", KVL::EOptionValue::required}},
    .rules = {},
    .help = true,
};

// The first bytes of the body as a mail file holds it, from memory or from its file.
std::string BodyHead(const CMail& mail, std::size_t size) {
    std::string head;
    if (const CBodyFile* file = mail.GetBodyFile()) {
        file->Read(0, size, [&](const char* data, std::size_t n) {
            head.append(data, n);
            return true;
        });
    } else {
        head.assign(reinterpret_cast<const char*>(mail.m_body.GetData()),
                    std::min(size, static_cast<std::size_t>(mail.m_body.GetSize())));
    }
    return head;
}

// The body's length as a mail file holds it (line ends CR LF), counted in pieces.
std::size_t BodyLength(const CMail& mail) {
    if (!mail.IsBodyInFile()) return static_cast<std::size_t>(mail.m_body.GetSize());
    CCountingSink count;
    mail.WriteBody(count);
    return count.GetCount();
}

// Reading the body from its file failed: the mail changed or vanished under the reader.
void ReportUnreadable(const KVL::CFileException& e) {
    std::fprintf(stderr, "error: could not read the mail: %s at %s:%d\n", e.GetName(), e.GetFile(), e.GetLine());
    KVL::GetLogger().Error("could not read the mail: %s at %s:%d", e.GetName(), e.GetFile(), e.GetLine());
}

// Writes the body left in its file from an offset on: the approval line is not passed on.
class CBodyFrom : public IBodyRewrite {
public:
    explicit CBodyFrom(std::uint64_t offset) : m_nOffset(offset) {}
    void Write(const CBodyFile& body, IByteSink& out) const override {
        body.Read(m_nOffset, body.GetLength(), [&](const char* data, std::size_t size) {
            out.Put(data, size);
            return true;
        });
    }

private:
    std::uint64_t m_nOffset;
};

// The mail file's path as the record of a batch holds it: the same file however a run names it.
KVL::CString FullPath(const char* path) {
    char* full = ::realpath(path, nullptr);
    if (full == nullptr) return KVL::CString(path);
    KVL::CString text(full);
    std::free(full);
    return text;
}

// The approval line: the first line of the body (at most 256 bytes, up to a NUL).
KVL::CString FirstBodyLine(const CMail& mail) {
    std::string head = BodyHead(mail, 256);
    std::size_t size = head.size();
    const char* data = head.data();
    std::size_t length = 0;
    while (length < size && data[length] != 0 && data[length] != '\n') ++length;
    return KVL::CString(data, static_cast<unsigned>(length));
}

}  // namespace

bool CarriesListId(const CMail& mail, const char* listId) {
    const char* const kName = "List-Id:";
    const std::size_t length = std::strlen(kName);
    for (CHeaderLines::CIterator it(mail.m_lstHeaders); it.HasNext(); it.Advance()) {
        std::string_view line = it.Current();
        if (line.size() < length || strncasecmp(line.data(), kName, length) != 0) continue;
        // The identifier is the text in angle brackets, after an optional phrase.
        std::size_t open = line.find('<', length);
        std::size_t close = open == std::string_view::npos ? open : line.find('>', open);
        if (close == std::string_view::npos) continue;
        // Blanks inside the brackets are no part of the identifier.
        KVL::CString id(line.data() + open + 1, static_cast<unsigned>(close - open - 1));
        id.Trim();
        if (id.CompareNoCase(listId) == 0) return true;
    }
    return false;
}

bool CListSenderApp::Admit(const CMailList& list, const CMail& mail) const {
    const KVL::CConfigFile& settings = list.GetSettings();
    // A copy of this list coming back (the list is its own member, or reaches itself through
    // another list or a forward) would be distributed for ever.
    if (CarriesListId(mail, m_strListId)) {
        KVL::GetLogger().Warning("mail <%s> from <%s> already carries the mark of list <%s>: a loop, not distributed",
                                 mail.m_strMessageID.GetBuffer(), mail.m_strEnvelopeFrom.GetBuffer(),
                                 m_strListId.GetBuffer());
        std::fputs("error: Sender is not allowed to send to mailing list.\n", stderr);
        return false;
    }
    int maxSize = settings.GetInt("MaxSize", 0);
    if (maxSize > 0 && BodyLength(mail) > static_cast<std::size_t>(maxSize)) {
        std::fputs("error: Body is bigger than allowed MaxSize.\n", stderr);
        return false;
    }
    KVL::CString from;
    NormalizeAddress(mail.m_strFromAddress, from);
    if (HasOption("-mo") || settings.GetInt("MembersOnly", 0) != 0) {
        if (!list.IsMember(from, true)) {
            std::fputs("error: Sender is not member of mailing list.\n", stderr);
            return false;
        }
    }
    KVL::CStringList allowed;
    list.GetAddressList("AllowedAddresses", allowed);
    if (!allowed.IsEmpty() && !allowed.Contains(from, true)) {
        std::fputs("error: Sender is not allowed to send to mailing list.\n", stderr);
        return false;
    }
    KVL::CString password = settings.GetString("ApprovalPassword", "");
    if (!password.IsEmpty()) {
        KVL::CString line = FirstBodyLine(mail);
        int colon = line.Find(':');
        if (line.IsEmpty() || colon < 0) {
            std::fputs("error: Could not find approval password.\n", stderr);
            return false;
        }
        KVL::CString given = line.Mid(static_cast<unsigned>(colon + 1));
        given.Trim();
        if (given != password) {
            std::fputs("error: Incorrect approval password.\n", stderr);
            return false;
        }
    }
    return true;
}

CListSenderApp::EOutcome CListSenderApp::Distribute(CMailList& list, const char* mailPath, CListQueueWriter& writer) {
    CMail mail;
    // The body stays in its file and goes into each copy from there in pieces.
    if (!mail.LoadKeepingBody(mailPath)) {
        // The reader has logged it with the path.
        if (mail.IsHeaderTooLarge())
            std::fprintf(stderr, "error: the mail's header block is larger than %zu bytes.\n",
                         CMessage::kMaxHeaderBlockRead);
        return EOutcome::notLoaded;
    }
    return Distribute(list, mailPath, writer, mail) ? EOutcome::distributed : EOutcome::notDistributed;
}

bool CListSenderApp::Distribute(CMailList& list, const char* mailPath, CListQueueWriter& writer, CMail& mail) {
    // Without the envelope the mail would count as a bounce and go to the owner alone.
    if (!mail.HasEnvelopeSenderField()) {
        std::fputs("error: the mail file has no X-Envelope-From field (the envelope sender, empty for a bounce).\n",
                   stderr);
        return false;
    }
    if (!Admit(list, mail)) return false;
    // Mail that a program sent by itself (an automatic answer, a forged command's reply)
    // is not for every member: a bounce still goes to the owner.
    KVL::CString submitted = mail.m_strEnvelopeFrom.IsEmpty() ? KVL::CString() : FindAutoSubmitted(mail);
    if (!submitted.IsEmpty()) {
        std::fprintf(stderr, "error: Mail is marked 'Auto-Submitted: %s', not distributed.\n", submitted.GetBuffer());
        KVL::GetLogger().Warning("mail <%s> from <%s> is marked 'Auto-Submitted: %s': not distributed to list '%s'",
                                 mail.m_strMessageID.GetBuffer(), mail.m_strEnvelopeFrom.GetBuffer(),
                                 submitted.GetBuffer(), list.GetName().GetBuffer());
        return false;
    }
    const KVL::CConfigFile& settings = list.GetSettings();

    KVL::CString replyTo = settings.GetString("ReplyTo", "");
    if (!replyTo.IsEmpty()) mail.m_strReplyTo = replyTo;
    KVL::CString prefix = settings.GetString("SubjectPrefix", "");
    if (!prefix.IsEmpty() && mail.m_strSubject.Find(prefix) < 0) mail.m_strSubject = prefix + " " + mail.m_strSubject;

    KVL::CString owner = list.GetOwner();
    if (owner.IsEmpty() && GetOption("-ef") != nullptr) owner = GetOption("-ef");

    CQueueBatch::SJob job{list.GetPostRecordPath(), mail.m_strMessageID, FullPath(mailPath)};
    if (std::find(m_recovered.begin(), m_recovered.end(), job) != m_recovered.end()) {
        std::printf("note: mail <%s> was distributed by a run that stopped midway: its copies are queued now\n",
                    mail.m_strMessageID.GetBuffer());
        return true;
    }
    // The copies go into the queue all together or not at all. The batch is made before the
    // record takes the Message-ID for it: the record counts the mail only once the batch is
    // whole, and a batch undone (by this run on any failure, or by the next one after a
    // kill) has the Message-ID forgotten.
    if (!writer.BeginBatch(job)) return false;
    // A mail that comes back to the list, or one of a flood from one sender, goes to no
    // member; a bounce goes to the owner alone anyway.
    if (!mail.m_strEnvelopeFrom.IsEmpty()) {
        CPostGuard guard(list, m_strDomain);
        if (!guard.Admit(mail, mailPath, owner, writer.GetBatch()->GetFolder())) return false;
    }

    KVL::CStringList recipients;
    KVL::CString rewritten;
    if (mail.m_strEnvelopeFrom.IsEmpty()) {
        // A bounce that reaches the list goes to its owner only, never to the members.
        if (owner.IsEmpty()) {
            std::fputs("error: Received bounce (empty envelope from) but cannot deliver it to (empty) list owner.\n",
                       stderr);
            return false;
        }
        recipients.AddTail(owner);
    } else {
        // A line that names no address, or several, is never split into recipients; it would
        // only bring the owner a bounce for each post.
        KVL::CStringList notAddresses;
        list.GetMemberAddresses(recipients, notAddresses);
        for (KVL::CStringList::CIterator it(notAddresses); it.HasNext(); it.Advance()) {
            std::fprintf(stderr, "warning: \"%s\": member line \"%s\" names no single address, no copy sent to it.\n",
                         list.GetMemberPath().GetBuffer(), it.Current().GetBuffer());
            KVL::GetLogger().Warning("\"%s\": member line \"%s\" names no single address, no copy sent to it",
                                     list.GetMemberPath().GetBuffer(), it.Current().GetBuffer());
        }
        mail.m_strPrecedence = "bulk";
        if (!owner.IsEmpty()) mail.SetSender(owner);
        KVL::CString domain = KVL::GetConfig().GetString("SRS.Domain", "");
        KVL::CString key = KVL::GetConfig().GetString("SRS.Challenge", "");
        if (!IsLocalMailbox(mail.m_strEnvelopeFrom)) rewritten = SrsRewriteSender(mail, domain, key);
    }

    // The approval password opened the list for this mail only: it never reaches a member.
    if (!settings.GetString("ApprovalPassword", "").IsEmpty()) {
        KVL::CString line = FirstBodyLine(mail);
        std::size_t size = mail.IsBodyInFile() ? static_cast<std::size_t>(mail.GetBodyFile()->GetLength())
                                               : static_cast<std::size_t>(mail.m_body.GetSize());
        std::size_t cut = line.GetLength() + (size > line.GetLength() ? 1 : 0);
        if (mail.IsBodyFileAsRead()) {
            mail.SetBodyRewrite(std::make_shared<CBodyFrom>(cut));
        } else {
            CByteArray rest;
            rest.Append(mail.m_body.GetData() + cut, mail.m_body.GetSize() - static_cast<int>(cut));
            mail.m_body = std::move(rest);
        }
    }

    // Other lists' marks stay, so that a loop through several lists ends as well.
    mail.AddHeaderLine(KVL::CString("List-Id: <") + m_strListId + ">");

    bool allWritten = true;
    bool setTo = HasOption("-t");
    for (KVL::CStringList::CIterator it(recipients); it.HasNext() && allWritten;) {
        KVL::CString address = it.Next();
        CMail copy(mail);
        if (setTo) copy.m_strTo = KVL::CString("<") + address + ">";
        copy.SetRecipients(address);
        if (!rewritten.IsEmpty() && !IsLocalMailbox(address)) copy.SetSender(rewritten);
        allWritten = writer.Write(copy);
    }
    CQueueBatch::ECommit queued = allWritten ? writer.CommitBatch() : CQueueBatch::ECommit::notQueued;
    if (queued == CQueueBatch::ECommit::partly) {
        // Whole, and so sent: the record keeps the Message-ID, and the next run moves the rest.
        std::fprintf(stderr, "error: copies of <%s> wait in \"%s\"; the next run of morvassy or nettlor queues them.\n",
                     mail.m_strMessageID.GetBuffer(), writer.GetBatch()->GetFolder().GetBuffer());
        return false;
    }
    if (queued == CQueueBatch::ECommit::notQueued) {
        // Undone now: the record forgets the Message-ID it took for the batch.
        writer.GetBatch()->Abandon();
        std::fprintf(stderr, "error: no copy of <%s> was queued; the mail may be distributed again.\n",
                     mail.m_strMessageID.GetBuffer());
        return false;
    }
    return true;
}

int CListSenderApp::Run() {
    if (ShowBannerOrUsage(kBanner, kUsage)) return 0;
    if (m_argc < 3) {
        std::fputs("error: not enough parameters, use -? for help\n", stderr);
        return 1;
    }
    if (!ReadCommandLine(kCommandLine)) return 1;
    SetLogDestination("Morvassy", false);
    bool missingFolder = false;
    bool loaded = LoadProgramConfig("lists.cfg", &missingFolder);
    if (missingFolder) {
        std::fputs("error: could not find MAILCONFIGDIR in environment\n", stderr);
        return 1;
    }
    if (!loaded) {
        std::fputs("error: could not load lists.cfg\n", stderr);
        return 1;
    }
    if (!LoadDomains()) {
        std::fputs("error: could not load 'domains'-file\n", stderr);
        return 1;
    }
    // The accounts and aliases tell local members (who need no rewritten sender) from
    // remote ones; without them every member counts as remote.
    GetUsers().Create();
    LoadAliases();

    CMailList list(&KVL::GetConfig());
    if (!list.Load(m_argv[1], true)) {
        std::fprintf(stderr, "error: could not load list '%s'\n", m_argv[1]);
        return 1;
    }
    KVL::CString domain;
    if (!GetLocalDomains().IsEmpty()) domain = GetLocalDomains().GetHead();
    if (domain.IsEmpty()) {
        CLocalHost host;
        host.Resolve();
        domain = host.m_strHostName;
    }
    m_strDomain = domain;
    m_strListId = list.GetName() + "." + domain;
    m_strListId.MakeLower();
    const char* mailPath = m_argv[2];
    // Batches of runs that stopped midway are finished first: a whole one is queued (and a
    // run of its mail ends here), any other undone.
    m_recovered = CQueueBatch::Recover(list.GetQueueFolder());
    // Local to the run: whatever ends it, the batch is finished or undone while every object
    // it uses is still there, never at the program's exit.
    CListQueueWriter writer(list.GetQueueFolder(), 0);
    EOutcome outcome = EOutcome::notDistributed;
    try {
        outcome = Distribute(list, mailPath, writer);
    } catch (const KVL::CFileException& e) {
        ReportUnreadable(e);
    }
    if (outcome != EOutcome::distributed) {
        std::fputs(outcome == EOutcome::notLoaded ? "error: could not load mail\n" : "error: mail not distributed\n",
                   stderr);
        return 1;
    }
    RemoveHandledMail(mailPath);
    // The batch goes once the mail is gone (with the writer): a run that stops before finds
    // it and ends there.
    return 0;
}

namespace {
CListSenderApp g_app;
}
